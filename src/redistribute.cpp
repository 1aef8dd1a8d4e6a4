/* redistribute.cpp: redistribution of after-array counts over before cells

   The transform is read through the slots that getIBefore reads
   ('invIndices', 'dims', 'dimAfter', 'multiplierBefore') and no other.

   Routes of the means, chosen by means_route; each gives the result of the
   group-by-group walk bit for bit (every group's weights added from 0.0 in
   group order, one division count / sum, each share weight * ratio):

   route           runs               when
   QX_MEANS_SLICES means_slices       blocks_plan sees the before array as
                                      A x L x B cells: kept dimensions in
                                      order (A cells), dropped ones listing
                                      all their subscripts in order (L),
                                      kept ones again (B); each group is L
                                      cells A apart, taken in blocks of
                                      QX_MEANS_BLOCK groups (AVX2 where the
                                      processor has it)
   QX_MEANS_RUNS   means_runs         the same with A = 1: groups of L
                                      cells one after the other
   QX_MEANS_PLAIN  means_plain        every candidate list increasing, each
                                      group the cells a collapse adds: the
                                      group sums as a collapse of the
                                      weights, then a scale pass
   QX_MEANS_GROUPS each_group         anything else: group by group

   The draws always walk group by group. */

#include <string.h>
#include <stdint.h>
#include "quadrix.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#ifdef QX_AVX2
#include <immintrin.h>
#endif

/* What one call needs to walk the groups: the open transform, the after
   margin of the current group, and scratch for one group (its positions,
   weights and draws), sized for the largest group once the first group is
   visited. */
struct qx_group_walk {
    qx_transform t;
    qx_group group;
    int *marA;
    int cur;         /* after position held in marA, 0 before the first */
    int nAfter;      /* after cells */
    int n;           /* length of the result and the weights */
    int cap;         /* scratch entries */
    int *pos, *draw;
    double *weight;
    bool scratch;    /* the arena is open */
    qx_arena arena;
};

static const qx_slot group_slots[] = {QX_INVINDICES, QX_DIMS, QX_DIMAFTER,
                                      QX_MULTBEFORE, QX_END};

/* Checks the arguments and opens the transform; everything that can be
   refused without visiting a group is refused here.  nw is the length of
   the weights when the caller has checked them, else -1. */
static void groups_open(qx_group_walk *walk, SEXP counts, SEXP weights, int nw,
                        int n, SEXP transform)
{
    int m = qx_int_arg(counts, "counts");
    if (nw < 0)
        nw = qx_real_arg(weights, "weights");
    if (n < 0 || nw < n)
        Rf_error("'weights' has %d elements but the result has %d", nw, n);
    qx_transform *t = &walk->t;
    qx_open(t, transform, group_slots);
    walk->nAfter = qx_ncells(t->dimAfter, t->nA, "dimAfter");
    if (m > walk->nAfter)
        Rf_error("'counts' has %d elements but the after array has %d cells",
                 m, walk->nAfter);
    qx_need(t, t->nInv, "before");
    walk->n = n;
    walk->scratch = false;
}

/* The scratch of the walks that enumerate groups. */
static void groups_scratch(qx_group_walk *walk)
{
    const qx_transform *t = &walk->t;
    /* the tables of qx_group_resolve: a list per after subscript, as many
       as there are (more is its error) */
    size_t hint = qx_group_bytes(t->nInv) + qx_bytes((size_t) t->nA, 4);
    for (int i = 0; i < t->nInv; i++) {
        SEXP lists = VECTOR_ELT(t->invIndices, i);
        int d = t->dims[i];
        R_xlen_t nk = d >= 1 && d <= t->nA ? t->dimAfter[d - 1] : 1;
        if (nk < 0 || nk > Rf_xlength(lists))
            nk = Rf_xlength(lists);
        hint += qx_bytes((size_t) nk + 1, sizeof(int *)) +
                qx_bytes((size_t) nk + 1, 4);
    }
    qx_arena_open(&walk->arena, hint);
    walk->scratch = true;
    qx_group_init(&walk->group, t->invIndices, t->nInv, t->dims, t->multBefore,
                  t->nA, &walk->arena);
    walk->marA = qx_take<int>(&walk->arena, (size_t) t->nA);
    walk->cur = 0;
    walk->cap = 0;
}

/* Releases the scratch: native callers may loop over these routines. */
static void groups_close(qx_group_walk *walk)
{
    if (walk->scratch)
        qx_arena_close(&walk->arena);
}

/* Scratch for the groups, taken when the first group is visited. */
static void groups_start(qx_group_walk *walk)
{
    int most = qx_group_resolve(&walk->group, walk->t.dimAfter, &walk->arena);
    walk->cap = most < walk->n ? most : walk->n;
    size_t cap = (size_t) walk->cap + 1;
    walk->pos = qx_take<int>(&walk->arena, cap);
    walk->draw = qx_take<int>(&walk->arena, cap);
    walk->weight = qx_take<double>(&walk->arena, cap);
}

/* The group of the after cell at position i (1-based) into walk->pos; returns
   its size K, raising the documented error for an empty group. */
static int group_of(qx_group_walk *walk, int i)
{
    if (walk->cur == 0)
        groups_start(walk);
    int *a = walk->marA, p = walk->t.nA;
    const int *ext = walk->t.dimAfter;
    if (walk->cur > 0 && i == walk->cur + 1) {
        /* the next after cell: step the margin */
        int k = 0;
        while (k < p - 1 && a[k] == ext[k])
            a[k++] = 1;
        if (k < p)
            a[k]++;
    } else {
        qx_pos_to_mar(a, i, ext, p);
    }
    walk->cur = i;
    int K = qx_group_choose(&walk->group, a);
    if (K < 1)
        Rf_error("weights for element %d of 'counts' sum to 0", i);
    if (K > walk->n)
        Rf_error("the group of element %d of 'counts' has %d cells but "
                 "'weights' has %d elements", i, K, walk->n);
    if (!qx_group_fill(&walk->group, walk->pos, walk->n))
        Rf_error("the group of element %d of 'counts' holds a position "
                 "outside 'weights' (%d elements)", i, walk->n);
    return K;
}

/* Copies the group's weights into walk->weight and returns their sum, raising the
   documented error unless the sum is above 0. */
static double group_weights(const qx_group_walk *walk, int K, const double *weights,
                            int i)
{
    double sum = 0.0, *w = walk->weight;
    const int *pos = walk->pos;
    for (int j = 0; j < K; j++) {
        w[j] = weights[pos[j] - 1];
        sum += w[j];
    }
    if (!(sum > 0))
        Rf_error("weights for element %d of 'counts' sum to 0", i);
    return sum;
}

/* The skeleton of both versions: the result cleared, then the group of
   every count of 1 or more, in increasing after position, with its weights
   copied and summed; step(i, count, K, sum) does the version's own work on
   walk->pos and walk->weight.  An interrupt is checked every QX_INTERRUPT_CELLS
   cells of work. */
template <class T, class Step>
static void each_group(qx_group_walk *walk, T *result, SEXP counts, SEXP weights,
                       Step step)
{
    memset(result, 0, (size_t) walk->n * sizeof(T));
    const double *wt = REAL(weights);
    const int *c = INTEGER(counts);
    int m = LENGTH(counts);
    long long work = 0;
    for (int i = 1; i <= m; i++) {
        if (++work >= QX_INTERRUPT_CELLS) {
            work = 0;
            R_CheckUserInterrupt();
        }
        if (c[i - 1] < 1)
            continue;
        int K = group_of(walk, i);
        work += K;
        step(i, c[i - 1], K, group_weights(walk, K, wt, i));
    }
}

/* ---- the means in two passes over the before cells ---------------------- */

/* The offset tables of a collapse, built from the candidate lists alone,
   when each group lists its before cells in increasing position and they
   are exactly the cells that a collapse adds into that after cell, in the
   same order: every list strictly increasing, no subscript listed twice in
   a dimension, every after-dimension fed once, and the before extents
   (from the multipliers and the length of the weights) exact.  Subscripts
   that no list holds are excluded.  Checked in O(sum of the extents). */
static bool plain_plan(qx_collapse *P, const qx_transform *t, int n,
                       qx_arena *a)
{
    int nB = t->nInv, nA = t->nA;
    const int *d = t->dims, *mult = t->multBefore, *fext = t->dimAfter;
    if (nB == 0 || nA == 0 || n == 0 || mult[0] != 1)
        return false;
    int *ext = qx_take<int>(a, (size_t) nB);
    for (int i = 0; i < nB; i++) {
        long long next = i + 1 < nB ? mult[i + 1] : n;
        if (mult[i] < 1 || next < mult[i] || next % mult[i] != 0)
            return false;
        ext[i] = (int) (next / mult[i]);
    }
    int fed = 0;
    for (int i = 0; i < nB; i++) {
        if (d[i] < 0 || d[i] > nA)
            return false;
        fed += d[i] > 0;
    }
    if (fed != nA)
        return false;
    for (int k = 0; k < nA; k++)
        if (fext[k] < 1)
            return false;
    char *seen = qx_take<char>(a, (size_t) nA + 1);
    memset(seen, 0, (size_t) nA + 1);
    int **tab = qx_take<int *>(a, (size_t) nB);
    long long amult = 1;
    long long *stride = qx_take<long long>(a, (size_t) nA + 1);
    for (int k = 0; k < nA; k++) {
        stride[k] = amult;
        amult *= fext[k];
    }
    for (int i = 0; i < nB; i++) {
        if (d[i] > 0 && seen[d[i]]++)
            return false;
        SEXP lists = VECTOR_ELT(t->invIndices, i);
        int nk = d[i] > 0 ? fext[d[i] - 1] : 1, e = ext[i];
        if (TYPEOF(lists) != VECSXP || XLENGTH(lists) != nk)
            return false;
        int *tb = tab[i] = qx_take<int>(a, (size_t) e);
        for (int s = 0; s < e; s++)
            tb[s] = -1;
        int step = d[i] > 0 ? (int) stride[d[i] - 1] : 0;
        for (int k = 0; k < nk; k++) {
            SEXP cand = VECTOR_ELT(lists, k);
            if (TYPEOF(cand) != INTSXP)
                return false;
            const int *c = INTEGER(cand);
            for (R_xlen_t j = 0, len = XLENGTH(cand); j < len; j++) {
                if (c[j] < 1 || c[j] > e || tb[c[j] - 1] >= 0 ||
                    (j > 0 && c[j] <= c[j - 1]))
                    return false;
                tb[c[j] - 1] = k * step;
            }
        }
    }
    P->nB = nB;
    P->ext = ext;
    P->nAfter = (int) amult;
    P->tab = tab;
    qx_collapse_finish(P, a);
    return true;
}

/* The group sums are the collapse of the weights, and each cell's share is
   its weight times its group's ratio: the same additions, divisions and
   products, in the same order, as the group-by-group walk. */
static void means_plain(qx_collapse *P, int n, double *result, SEXP counts,
                        SEXP weights)
{
    const int *c = INTEGER(counts);
    int m = LENGTH(counts);
    double *ratio = qx_take<double>(P->arena, (size_t) P->nAfter);
    memset(ratio, 0, (size_t) P->nAfter * sizeof(double));
    qx_collapse_sum(P, REAL(weights), ratio);
    for (int i = 1; i <= P->nAfter; i++) {
        if (i > m || c[i - 1] < 1) {
            ratio[i - 1] = R_NaN;
        } else {
            double sum = ratio[i - 1];
            if (!(sum > 0))
                Rf_error("weights for element %d of 'counts' sum to 0", i);
            ratio[i - 1] = (double) c[i - 1] / sum;
        }
    }
    memset(result, 0, (size_t) n * sizeof(double));
    qx_collapse_scale(P, REAL(weights), ratio, result);
}

/* ---- the means over groups of regular shape -------------------------- */

/* Groups of the before array seen as A x L x B cells: each group is L
   cells A apart; group a + A * b (0-based after position) starts at cell
   a + A * L * b. */
struct qx_blocks {
    int A, L, B;
    int cells;       /* A * L * B: cells beyond stay 0 */
};

/* The length of candidate vector v if it is exactly 1, 2, ..., len, else
   0. */
static int in_order(SEXP v)
{
    if (TYPEOF(v) != INTSXP || XLENGTH(v) > INT_MAX)
        return 0;
    int len = LENGTH(v);
    const int *s = INTEGER(v);
    for (int k = 0; k < len; k++)
        if (s[k] != k + 1)
            return 0;
    return len;
}

/* The shape of the groups when the before dimensions are, in order, kept
   ones (after-dimensions 1, 2, ... in turn, each before subscript its own
   after subscript), dropped ones listing every subscript in order, and
   kept ones again; the multipliers the products of these extents, and the
   cells within the n weights.  Reads each candidate list once and raises
   nothing: anything else is left to the other routes. */
static bool blocks_plan(qx_blocks *b, const qx_transform *t, int n)
{
    int nB = t->nInv, nA = t->nA, next = 1, part = 0;
    const int *d = t->dims, *mult = t->multBefore;
    long long ext[3] = {1, 1, 1}, stride = 1;
    if (nB == 0)
        return false;
    for (int i = 0; i < nB; i++) {
        SEXP lists = VECTOR_ELT(t->invIndices, i);
        if (mult[i] != stride || TYPEOF(lists) != VECSXP)
            return false;
        int e;
        if (d[i] == 0) {
            if (part == 2 || XLENGTH(lists) < 1)
                return false;
            e = in_order(VECTOR_ELT(lists, 0));
            if (e < 1)
                return false;
            part = 1;
        } else {
            if (d[i] != next || next > nA)
                return false;
            e = t->dimAfter[next++ - 1];
            if (e < 1 || XLENGTH(lists) < e)
                return false;
            for (int k = 0; k < e; k++) {
                SEXP v = VECTOR_ELT(lists, k);
                if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 ||
                    INTEGER(v)[0] != k + 1)
                    return false;
            }
            if (part == 1)
                part = 2;
        }
        ext[part] *= e;
        stride *= e;
        if (stride > n)
            return false;
    }
    if (next != nA + 1)
        return false;
    b->A = (int) ext[0];
    b->L = (int) ext[1];
    b->B = (int) ext[2];
    b->cells = (int) stride;
    return true;
}

/* The count of group grp (0-based), 0 beyond the m counts. */
static inline int count_of(const int *c, int m, size_t grp)
{
    return grp < (size_t) m ? c[grp] : 0;
}

/* The shares of one group of L consecutive cells with count count and weight
   sum s; false when the sum is not above 0 for a count of 1 or more. */
static inline bool run_shares(double *r, const double *w, int L, int count,
                              double s)
{
    if (count < 1) {
        for (int k = 0; k < L; k++)
            r[k] = 0.0;
        return true;
    }
    if (!(s > 0))
        return false;
    double ratio = (double) count / s;
    int k = 0;
#if defined(__SSE2__)
    __m128d q = _mm_set1_pd(ratio);
    for (; k + 2 <= L; k += 2)
        _mm_storeu_pd(r + k, _mm_mul_pd(_mm_loadu_pd(w + k), q));
#endif
    for (; k < L; k++)
        r[k] = w[k] * ratio;
    return true;
}

/* Groups from..to-1 of L consecutive cells: the sums of four groups at a time
   side by side, each added in its own order, then their shares while the
   groups are in L1.  Returns 0, or the 1-based after position of the first
   group whose sum is not above 0. */
static int means_runs(const double *w, double *r, const int *c, int m,
                      int from, int to, int L)
{
    size_t grp = (size_t) from, L4 = (size_t) L;
    for (; grp + 4 <= (size_t) to; grp += 4) {
        const double *w0 = w + grp * L4;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (size_t k = 0; k < L4; k++) {
            s0 += w0[k];
            s1 += w0[L4 + k];
            s2 += w0[2 * L4 + k];
            s3 += w0[3 * L4 + k];
        }
        double s[4] = {s0, s1, s2, s3};
        for (size_t j = 0; j < 4; j++)
            if (!run_shares(r + (grp + j) * L4, w0 + j * L4, L,
                            count_of(c, m, grp + j), s[j]))
                return (int) (grp + j + 1);
    }
    for (; grp < (size_t) to; grp++) {
        const double *wg = w + grp * L4;
        double s = 0.0;
        for (size_t k = 0; k < L4; k++)
            s += wg[k];
        if (!run_shares(r + grp * L4, wg, L, count_of(c, m, grp), s))
            return (int) (grp + 1);
    }
    return 0;
}

/* Groups of one block of a slice-wise layout: nb groups whose L cells lie
   A apart, from w and r.  sums: q[i] = 0.0 + w[i] + w[i + A] + ..., in
   that order; shares: r[i + l * A] = w[i + l * A] * q[i] where q[i] is a
   number, else 0. */
static void slice_sums(double *__restrict__ q, const double *__restrict__ w,
                       int nb, int L, size_t A)
{
    for (int i = 0; i < nb; i++)
        q[i] = 0.0;
    for (int l = 0; l < L; l++, w += A) {
        int i = 0;
#if defined(__SSE2__)
        for (; i + 2 <= nb; i += 2)
            _mm_storeu_pd(q + i, _mm_add_pd(_mm_loadu_pd(q + i),
                                            _mm_loadu_pd(w + i)));
#endif
        for (; i < nb; i++)
            q[i] += w[i];
    }
}

static void slice_shares(double *__restrict__ r, const double *__restrict__ w,
                         const double *__restrict__ q, int nb, int L,
                         size_t A)
{
    for (int l = 0; l < L; l++, w += A, r += A) {
        int i = 0;
#if defined(__SSE2__)
        for (; i + 2 <= nb; i += 2) {
            __m128d v = _mm_loadu_pd(q + i);
            _mm_storeu_pd(r + i, _mm_and_pd(_mm_cmpeq_pd(v, v),
                                            _mm_mul_pd(_mm_loadu_pd(w + i), v)));
        }
#endif
        for (; i < nb; i++)
            r[i] = q[i] == q[i] ? w[i] * q[i] : 0.0;
    }
}

#ifdef QX_AVX2
QX_TARGET_AVX2
static void slice_sums_avx2(double *__restrict__ q,
                            const double *__restrict__ w, int nb, int L,
                            size_t A)
{
    int i = 0;
    for (; i + 8 <= nb; i += 8) {
        __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
        const double *wl = w + i;
        for (int l = 0; l < L; l++, wl += A) {
            a = _mm256_add_pd(a, _mm256_loadu_pd(wl));
            b = _mm256_add_pd(b, _mm256_loadu_pd(wl + 4));
        }
        _mm256_storeu_pd(q + i, a);
        _mm256_storeu_pd(q + i + 4, b);
    }
    for (; i < nb; i++) {
        double a = 0.0;
        const double *wl = w + i;
        for (int l = 0; l < L; l++, wl += A)
            a += *wl;
        q[i] = a;
    }
}

QX_TARGET_AVX2
static void slice_shares_avx2(double *__restrict__ r,
                              const double *__restrict__ w,
                              const double *__restrict__ q, int nb, int L,
                              size_t A)
{
    for (int l = 0; l < L; l++, w += A, r += A) {
        int i = 0;
        for (; i + 4 <= nb; i += 4) {
            __m256d v = _mm256_loadu_pd(q + i);
            __m256d p = _mm256_mul_pd(_mm256_loadu_pd(w + i), v);
            _mm256_storeu_pd(r + i,
                             _mm256_and_pd(_mm256_cmp_pd(v, v, _CMP_EQ_OQ), p));
        }
        for (; i < nb; i++)
            r[i] = q[i] == q[i] ? w[i] * q[i] : 0.0;
    }
}

#endif

/* Groups of a block in slices, by blocks of QX_MEANS_BLOCK groups, so that
   the slices of a block are still in L2 when their shares are written. */
#define QX_MEANS_BLOCK 8192

/* The ratio count / sum of each group of the block (0-based after
   positions from, from + 1, ...), or NaN for a group without a count;
   returns as means_runs does. */
static int slice_ratios(double *q, int nb, const int *c, int m, size_t from)
{
    for (int i = 0; i < nb; i++) {
        int count = count_of(c, m, from + i);
        if (count < 1) {
            q[i] = R_NaN;
        } else {
            if (!(q[i] > 0))
                return (int) (from + i + 1);
            q[i] = (double) count / q[i];
        }
    }
    return 0;
}

static int means_slices(const qx_blocks *b, const double *w, double *r,
                        const int *c, int m, double *q)
{
    size_t A = (size_t) b->A, slab = A * (size_t) b->L;
    bool avx2 = qx_have_avx2();
    long long work = 0;
    for (int j = 0; j < b->B; j++) {
        const double *ws = w + j * slab;
        double *rs = r + j * slab;
        for (size_t a0 = 0; a0 < A; a0 += QX_MEANS_BLOCK) {
            int nb = (int) (A - a0 < QX_MEANS_BLOCK ? A - a0 : QX_MEANS_BLOCK);
            if (avx2) {
#ifdef QX_AVX2
                slice_sums_avx2(q, ws + a0, nb, b->L, A);
#endif
            } else {
                slice_sums(q, ws + a0, nb, b->L, A);
            }
            int bad = slice_ratios(q, nb, c, m, j * A + a0);
            if (bad)
                return bad;
            if (avx2) {
#ifdef QX_AVX2
                slice_shares_avx2(rs + a0, ws + a0, q, nb, b->L, A);
#endif
            } else {
                slice_shares(rs + a0, ws + a0, q, nb, b->L, A);
            }
            work += (long long) nb * b->L;
            if (work >= QX_INTERRUPT_CELLS) {
                work = 0;
                R_CheckUserInterrupt();
            }
        }
    }
    return 0;
}

/* The means of a regular layout into result (n cells). */
static void means_blocks(const qx_blocks *b, double *result, int n,
                         SEXP counts, SEXP weights)
{
    const double *w = REAL(weights);
    const int *c = INTEGER(counts);
    int m = LENGTH(counts), bad = 0;
    if (b->A == 1) {
        int nGroups = b->B, step = QX_INTERRUPT_CELLS / b->L + 4;
        for (int grp = 0; grp < nGroups && !bad; grp += step) {
            if (grp > 0)
                R_CheckUserInterrupt();
            bad = means_runs(w, result, c, m, grp,
                             nGroups - grp < step ? nGroups : grp + step,
                             b->L);
        }
    } else {
        double fixed[512];
        if (b->A <= 512) {
            bad = means_slices(b, w, result, c, m, fixed);
        } else {
            const void *vmax = vmaxget();
            int nq = b->A < QX_MEANS_BLOCK ? b->A : QX_MEANS_BLOCK;
            bad = means_slices(b, w, result, c, m,
                               (double *) R_alloc(nq, sizeof(double)));
            vmaxset(vmax);
        }
    }
    if (bad)
        Rf_error("weights for element %d of 'counts' sum to 0", bad);
    if (b->cells < n)
        memset(result + b->cells, 0, (size_t) (n - b->cells) * sizeof(double));
}

/* ---- the two versions ---------------------------------------------------- */

/* GROUPS: group by group. */
static void means_groups(qx_group_walk *walk, double *result, SEXP counts,
                         SEXP weights)
{
    each_group(walk, result, counts, weights,
               [walk, result](int, int c, int K, double sum) {
                   double r = (double) c / sum;
                   for (int j = 0; j < K; j++)
                       result[walk->pos[j] - 1] = walk->weight[j] * r;
               });
}

/* The routes of the means, in the order of the table at the top of this
   file: X(name, run), where run runs it from the plan in b (RUNS, SLICES),
   P (PLAIN) or the walk.  The list gives the enum and the dispatch
   (means_run). */
#define QX_MEANS_ROUTES(X)                                              \
    X(SLICES, means_blocks(&b, result, n, counts, weights))             \
    X(RUNS,   means_blocks(&b, result, n, counts, weights))             \
    X(PLAIN,  means_plain(&P, walk.n, result, counts, weights))         \
    X(GROUPS, means_groups(&walk, result, counts, weights))

enum qx_means_route {
#define QX_MEANS_ENUM(name, run) QX_MEANS_##name,
    QX_MEANS_ROUTES(QX_MEANS_ENUM)
#undef QX_MEANS_ENUM
};

/* The route of the means (the table at the top of this file), with its
   plan in b or P. */
static qx_means_route means_route(qx_group_walk *walk, qx_blocks *b,
                                  qx_collapse *P)
{
    if (blocks_plan(b, &walk->t, walk->n))
        return b->A == 1 ? QX_MEANS_RUNS : QX_MEANS_SLICES;
    groups_scratch(walk);
    if (plain_plan(P, &walk->t, walk->n, &walk->arena))
        return QX_MEANS_PLAIN;
    return QX_MEANS_GROUPS;
}

static void means_run(double *result, int n, int nw, SEXP counts,
                      SEXP weights, SEXP transform)
{
    qx_group_walk walk;
    groups_open(&walk, counts, weights, nw, n, transform);
    qx_blocks b;
    qx_collapse P;
    switch (means_route(&walk, &b, &P)) {
#define QX_MEANS_RUN(name, run) \
    case QX_MEANS_##name:       \
        run;                    \
        break;
        QX_MEANS_ROUTES(QX_MEANS_RUN)
#undef QX_MEANS_RUN
    }
    groups_close(&walk);
}

static void draws_walk(qx_group_walk *walk, int *result, SEXP counts, SEXP weights)
{
    each_group(walk, result, counts, weights,
               [=](int i, int c, int K, double sum) {
                   double *w = walk->weight;
                   bool ok = R_FINITE(sum);
                   for (int j = 0; j < K; j++) {
                       ok = ok && R_FINITE(w[j]) && w[j] >= 0;
                       w[j] = w[j] / sum;
                   }
                   if (!ok)
                       Rf_error("weights for element %d of 'counts' must be "
                                "finite, non-negative and of finite sum", i);
                   Rf_rmultinom(c, w, K, walk->draw);
                   for (int j = 0; j < K; j++)
                       result[walk->pos[j] - 1] = walk->draw[j];
               });
}

/* The draws; the caller brackets the call with the random state when it
   is the .Call routine (rng), after every argument has been checked. */
static void draws_run(int *result, int n, int nw, SEXP counts, SEXP weights,
                      SEXP transform, bool rng)
{
    qx_group_walk walk;
    groups_open(&walk, counts, weights, nw, n, transform);
    groups_scratch(&walk);
    if (rng)
        GetRNGstate();
    draws_walk(&walk, result, counts, weights);
    if (rng)
        PutRNGstate();
    groups_close(&walk);
}

void redistributeInnerMeans_Internal(double *result, int n, SEXP counts,
                                     SEXP weights, SEXP transform)
{
    means_run(result, n, -1, counts, weights, transform);
}

void redistributeInnerDistn_Internal(int *result, int n, SEXP counts,
                                     SEXP weights, SEXP transform)
{
    draws_run(result, n, -1, counts, weights, transform, false);
}

static void check_result(SEXP result, SEXPTYPE type, int n)
{
    if (TYPEOF(result) != (int) type || XLENGTH(result) < n)
        Rf_error("'result' must be a %s vector of at least %d elements",
                 Rf_type2char(type), n);
}

void redistributeInnerMeans(SEXP result, SEXP counts, SEXP weights,
                            SEXP transform)
{
    int n = qx_real_arg(weights, "weights");
    check_result(result, REALSXP, n);
    means_run(REAL(result), n, n, counts, weights, transform);
}

void redistributeInnerDistn(SEXP result, SEXP counts, SEXP weights,
                            SEXP transform)
{
    int n = qx_real_arg(weights, "weights");
    check_result(result, INTSXP, n);
    draws_run(INTEGER(result), n, n, counts, weights, transform, false);
}

SEXP redistributeInnerMeans_R(SEXP counts, SEXP weights, SEXP transform)
{
    int n = qx_real_arg(weights, "weights");
    SEXP ans = PROTECT(Rf_allocVector(REALSXP, n));
    qx_advise_fresh(ans);
    means_run(REAL(ans), n, n, counts, weights, transform);
    UNPROTECT(1); /* ans */
    return ans;
}

/* The arguments are checked before the random state is read, so that a
   refused call leaves it untouched. */
SEXP redistributeInnerDistn_R(SEXP counts, SEXP weights, SEXP transform)
{
    int n = qx_real_arg(weights, "weights");
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, n));
    qx_advise_fresh(ans);
    draws_run(INTEGER(ans), n, n, counts, weights, transform, true);
    UNPROTECT(1); /* ans */
    return ans;
}
