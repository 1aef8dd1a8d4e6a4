/* redistribute.cpp: redistribution of after-array counts over before cells

   The transform is read through the slots that getIBefore reads
   ('invIndices', 'dims', 'dimAfter', 'multiplierBefore') and no other. */

#include <string.h>
#include "quadrix.h"

/* What one call needs to walk the groups: the open transform, the after
   margin of the current group, and scratch for one group (its positions,
   weights and draws), sized for the largest group once the first group is
   visited. */
struct qx_groups {
    qx_transform t;
    qx_group g;
    int *marA;
    int cur;         /* after position held in marA, 0 before the first */
    int nAfter;      /* after cells */
    int n;           /* length of the result and the weights */
    int cap;         /* scratch entries */
    int *pos, *draw;
    double *w;
    qx_arena arena;
};

static const qx_slot group_slots[] = {QX_INVINDICES, QX_DIMS, QX_DIMAFTER,
                                      QX_MULTBEFORE, QX_END};

/* Checks the arguments and opens the transform; everything that can be
   refused without visiting a group is refused here. */
static void groups_open(qx_groups *G, SEXP counts, SEXP weights, int n,
                        SEXP transform)
{
    int m = qx_int_arg(counts, "counts");
    int nw = qx_real_arg(weights, "weights");
    if (n < 0 || nw < n)
        Rf_error("'weights' has %d elements but the result has %d", nw, n);
    qx_transform *t = &G->t;
    qx_open(t, transform, group_slots);
    G->nAfter = qx_ncells(t->dimAfter, t->nA, "dimAfter");
    if (m > G->nAfter)
        Rf_error("'counts' has %d elements but the after array has %d cells",
                 m, G->nAfter);
    qx_need(t, t->nInv, "before");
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
    qx_arena_open(&G->arena, hint);
    qx_group_init(&G->g, t->invIndices, t->nInv, t->dims, t->multBefore,
                  t->nA, &G->arena);
    G->marA = qx_take<int>(&G->arena, (size_t) t->nA);
    G->cur = 0;
    G->n = n;
    G->cap = 0;
}

/* Scratch for the groups, taken when the first group is visited. */
static void groups_start(qx_groups *G)
{
    int most = qx_group_resolve(&G->g, G->t.dimAfter, &G->arena);
    G->cap = most < G->n ? most : G->n;
    size_t cap = (size_t) G->cap + 1;
    G->pos = qx_take<int>(&G->arena, cap);
    G->draw = qx_take<int>(&G->arena, cap);
    G->w = qx_take<double>(&G->arena, cap);
}

/* The group of the after cell at position i (1-based) into G->pos; returns
   its size K, raising the documented error for an empty group. */
static int group_of(qx_groups *G, int i)
{
    if (G->cur == 0)
        groups_start(G);
    int *a = G->marA, p = G->t.nA;
    const int *ext = G->t.dimAfter;
    if (G->cur > 0 && i == G->cur + 1) {
        /* the next after cell: step the margin */
        int k = 0;
        while (k < p - 1 && a[k] == ext[k])
            a[k++] = 1;
        if (k < p)
            a[k]++;
    } else {
        qx_pos_to_mar(a, i, ext, p);
    }
    G->cur = i;
    int K = qx_group_choose(&G->g, a);
    if (K < 1)
        Rf_error("weights for element %d of 'counts' sum to 0", i);
    if (K > G->n)
        Rf_error("the group of element %d of 'counts' has %d cells but "
                 "'weights' has %d elements", i, K, G->n);
    if (!qx_group_fill(&G->g, G->pos, G->n))
        Rf_error("the group of element %d of 'counts' holds a position "
                 "outside 'weights' (%d elements)", i, G->n);
    return K;
}

/* Copies the group's weights into G->w and returns their sum, raising the
   documented error unless the sum is above 0. */
static double group_weights(const qx_groups *G, int K, const double *weights,
                            int i)
{
    double sum = 0.0, *w = G->w;
    const int *pos = G->pos;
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
   G->pos and G->w.  An interrupt is checked every QX_INTERRUPT_CELLS
   cells of work. */
template <class T, class Step>
static void each_group(qx_groups *G, T *result, SEXP counts, SEXP weights,
                       Step step)
{
    memset(result, 0, (size_t) G->n * sizeof(T));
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
        int K = group_of(G, i);
        work += K;
        step(i, c[i - 1], K, group_weights(G, K, wt, i));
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
static bool means_plain(qx_groups *G, double *result, SEXP counts,
                        SEXP weights)
{
    qx_collapse P;
    if (!plain_plan(&P, &G->t, G->n, &G->arena))
        return false;
    const int *c = INTEGER(counts);
    int m = LENGTH(counts);
    double *ratio = qx_take<double>(&G->arena, (size_t) P.nAfter);
    memset(ratio, 0, (size_t) P.nAfter * sizeof(double));
    qx_collapse_sum(&P, REAL(weights), ratio);
    for (int i = 1; i <= P.nAfter; i++) {
        if (i > m || c[i - 1] < 1) {
            ratio[i - 1] = R_NaN;
        } else {
            double sum = ratio[i - 1];
            if (!(sum > 0))
                Rf_error("weights for element %d of 'counts' sum to 0", i);
            ratio[i - 1] = (double) c[i - 1] / sum;
        }
    }
    memset(result, 0, (size_t) G->n * sizeof(double));
    qx_collapse_scale(&P, REAL(weights), ratio, result);
    return true;
}

/* ---- the two versions ---------------------------------------------------- */

static void means_walk(qx_groups *G, double *result, SEXP counts,
                       SEXP weights)
{
    if (means_plain(G, result, counts, weights))
        return;
    const qx_groups *g = G;
    each_group(G, result, counts, weights,
               [=](int, int c, int K, double sum) {
                   double r = (double) c / sum;
                   for (int j = 0; j < K; j++)
                       result[g->pos[j] - 1] = g->w[j] * r;
               });
}

static void draws_walk(qx_groups *G, int *result, SEXP counts, SEXP weights)
{
    const qx_groups *g = G;
    each_group(G, result, counts, weights,
               [=](int i, int c, int K, double sum) {
                   double *w = g->w;
                   bool ok = R_FINITE(sum);
                   for (int j = 0; j < K; j++) {
                       ok = ok && R_FINITE(w[j]) && w[j] >= 0;
                       w[j] = w[j] / sum;
                   }
                   if (!ok)
                       Rf_error("weights for element %d of 'counts' must be "
                                "finite, non-negative and of finite sum", i);
                   Rf_rmultinom(c, w, K, g->draw);
                   for (int j = 0; j < K; j++)
                       result[g->pos[j] - 1] = g->draw[j];
               });
}

void redistributeInnerMeans_Internal(double *result, int n, SEXP counts,
                                     SEXP weights, SEXP transform)
{
    qx_groups G;
    groups_open(&G, counts, weights, n, transform);
    means_walk(&G, result, counts, weights);
    qx_arena_close(&G.arena); /* native callers may loop over this */
}

void redistributeInnerDistn_Internal(int *result, int n, SEXP counts,
                                     SEXP weights, SEXP transform)
{
    qx_groups G;
    groups_open(&G, counts, weights, n, transform);
    draws_walk(&G, result, counts, weights);
    qx_arena_close(&G.arena);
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
    redistributeInnerMeans_Internal(REAL(result), n, counts, weights,
                                    transform);
}

void redistributeInnerDistn(SEXP result, SEXP counts, SEXP weights,
                            SEXP transform)
{
    int n = qx_real_arg(weights, "weights");
    check_result(result, INTSXP, n);
    redistributeInnerDistn_Internal(INTEGER(result), n, counts, weights,
                                    transform);
}

SEXP redistributeInnerMeans_R(SEXP counts, SEXP weights, SEXP transform)
{
    int n = qx_real_arg(weights, "weights");
    SEXP ans = PROTECT(Rf_allocVector(REALSXP, n));
    qx_advise_fresh(ans);
    redistributeInnerMeans(ans, counts, weights, transform);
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
    qx_groups G;
    groups_open(&G, counts, weights, n, transform);
    GetRNGstate();
    draws_walk(&G, INTEGER(ans), counts, weights);
    PutRNGstate();
    qx_arena_close(&G.arena);
    UNPROTECT(1); /* ans */
    return ans;
}
