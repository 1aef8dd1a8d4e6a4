/* reshape_collapse.cpp: collapse, and the walk of a collapse that the
   redistribution shares (qx_collapse_plan, qx_collapse_sum,
   qx_collapse_scale)

   Each call takes one route, picked by collapse_route from cheap tests on
   the offset tables (O(sum of the extents)), or LONG by the shape of the
   array.  Every route gives the result of the plain walk, bit for bit.

   route            picked when
   ---------------- ---------------------------------------------------
   ROWS             no route below applies: the rows add in order, the
                    first dimension kept in order or in runs of one
                    after cell
   STORE            large, one-to-one (no two kept cells share an after
                    cell): 0.0 + v stored, which is what adding v into a
                    cleared cell gives
   CHUNKS           STORE, with the first dimension kept whole in order
                    at after stride 1: copies of the longest runs that
                    are contiguous on both sides
   TILES            STORE, with the first dimension scattering (after
                    offsets 8 or more apart, 4 or more kept) and another
                    (its plane) running along the result (gap below 8):
                    square tiles of the two
   TRANSPOSE        TILES, both dimensions of the plane kept whole in
                    order, the plane's at after stride 1, with AVX2:
                    register transposes in the tiles (4 x 4 reals, 8 x 8
                    integers)
   EXACT_VERTICAL   integers, large, at least 16 before cells per after
                    cell (or ROWS of integers whose 32-bit totals
                    overflowed), the first dimension kept in order, fewer
                    than 2^22 rows per after row: rows added into exact
                    double totals
   EXACT_SHADOW     the same, not after an overflow, but the first
                    dimension in short runs (more than one per 8
                    subscripts) and a shadow of at most 1/16 of the
                    array: rows into the shadow, its runs summed after
   EXACT_WIDE       the other cases of the two above: runs added in 64
                    bits
   LONG             one before-dimension, large (long data into an
                    array): one pass that checks each entry of 'indices'
                    and adds its cell

   The function that runs each route, and whether it needs a cleared
   result, are in QX_COLLAPSE_ROUTES.  Large means QX_LARGE before cells
   or more.  Rows whose cells take some work ask for the memory ahead of
   them. */

#include <string.h>
#include <stdint.h>
#include <algorithm>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "quadrix.h"

/* The routes of a collapse, in the order of the table above:
   X(name, clears, run), where clears says whether the route needs a
   cleared result (it adds into it, or leaves after cells that no before
   cell reaches) and run runs it, on the plan P from x into r.  The list
   gives the enum, the names that a traced build reports, the clearing
   flags and the dispatch (collapse_run). */
#define QX_COLLAPSE_ROUTES(X)                                           \
    X(ROWS,           true,     collapse_added(P, x, r))                \
    X(STORE,          !P->onto, collapse_store(P, x, r))                \
    X(CHUNKS,         !P->onto, collapse_chunks(P, x, r))               \
    X(TILES,          !P->onto, collapse_tiles(P, x, r, false))         \
    X(TRANSPOSE,      !P->onto, collapse_tiles(P, x, r, true))          \
    X(EXACT_VERTICAL, false,    collapse_exact(P, x, r, route))         \
    X(EXACT_SHADOW,   false,    collapse_exact(P, x, r, route))         \
    X(EXACT_WIDE,     false,    collapse_exact(P, x, r, route))         \
    X(LONG,           true,     (void) 0) /* collapse_long, by shape */

enum qx_collapse_route {
#define QX_ROUTE_ENUM(name, clears, run) ROUTE_##name,
    QX_COLLAPSE_ROUTES(QX_ROUTE_ENUM)
#undef QX_ROUTE_ENUM
};


/* Inner dimension of a collapse: runs of consecutive kept subscripts that
   go to the same after cell.  A dimension kept in order (ident) is one run
   per subscript, and the routes that see it so build its runs only when
   they need them (ensure_runs). */
static void make_runs(qx_runs *r, const int *tab, int e, qx_arena *a)
{
    r->start = qx_take<int>(a, (size_t) e);
    r->len = qx_take<int>(a, (size_t) e);
    r->off = qx_take<int>(a, (size_t) e);
    r->n = 0;
    for (int s = 0; s < e; s++) {
        if (tab[s] < 0)
            continue;
        if (r->n > 0 && tab[s] == r->off[r->n - 1] &&
            r->start[r->n - 1] + r->len[r->n - 1] == s) {
            r->len[r->n - 1]++;
        } else {
            r->start[r->n] = s;
            r->len[r->n] = 1;
            r->off[r->n] = tab[s];
            r->n++;
        }
    }
    int L = r->n > 1 ? r->len[0] : 0, j = 1;
    while (j < r->n && r->len[j] == L &&
           r->start[j] == r->start[j - 1] + L &&
           r->off[j] - r->off[j - 1] == r->off[1] - r->off[0])
        j++;
    bool even = L >= 2 && L <= 8 && j >= 2;
    r->even = even ? L : 0;
    r->nEven = even ? j : 0;
    r->step = even ? r->off[1] - r->off[0] : 0;
}

static void ensure_runs(qx_collapse *P)
{
    if (!P->runs.start)
        make_runs(&P->runs, P->tab[0], P->ext[0], P->arena);
}

/* Walks every row of a collapse plan through the odometer over dimensions
   1..nB-1, with the offset tables tab. */
template <class Row>
static void collapse_rows(qx_collapse *P, int *const *tab, Row &row)
{
    qx_odometer(P->nB, P->ext, tab, P->mult, row, P->arena, P->ext[0]);
}

/* A run of n reals added into a, in order; short runs unrolled, indexed
   from the end of the run. */
static inline double add_run(double a, const double *v, int n)
{
    const double *e = v + n;
    switch (n) {
    case 8: a += e[-8]; [[fallthrough]];
    case 7: a += e[-7]; [[fallthrough]];
    case 6: a += e[-6]; [[fallthrough]];
    case 5: a += e[-5]; [[fallthrough]];
    case 4: a += e[-4]; [[fallthrough]];
    case 3: a += e[-3]; [[fallthrough]];
    case 2: a += e[-2]; [[fallthrough]];
    case 1: a += e[-1];
        return a;
    default:
        for (int i = 0; i < n; i++)
            a += v[i];
        return a;
    }
}

/* n runs of L reals each, one after the other from v, added in order into
   accumulators step apart from r. */
template <int L>
static inline void add_even(double *r, const double *v, int n, int step)
{
    for (int j = 0; j < n; j++, v += L, r += step)
        *r = add_run(*r, v, L);
}

/* Addition rules, each for a run of values added into one accumulator
   and for a row added cell by cell.  Reals add plainly, in order.  Integers
   keep NA and flag a total outside the 32-bit range (a run is summed
   exactly in 64 bits first), for the exact pass to redo. */
struct qx_add_real {
    typedef double T;
    void run(double &acc, const double *v, int n)
    {
        acc = add_run(acc, v, n);
    }
    void row(double *__restrict__ r, const double *__restrict__ x, int n)
    {
        int s = 0;
#if defined(__SSE2__)
        for (; s + 4 <= n; s += 4) {
            __m128d a0 = _mm_add_pd(_mm_loadu_pd(r + s), _mm_loadu_pd(x + s));
            __m128d a1 = _mm_add_pd(_mm_loadu_pd(r + s + 2),
                                    _mm_loadu_pd(x + s + 2));
            _mm_storeu_pd(r + s, a0);
            _mm_storeu_pd(r + s + 2, a1);
        }
#endif
        for (; s < n; s++)
            r[s] += x[s];
    }
};

struct qx_add_int {
    typedef int T;
    bool overflow;
    /* acc + t, where t is exact and na says whether an NA was added */
    int total(int acc, long long t, bool na)
    {
        if (acc == NA_INTEGER || na)
            return NA_INTEGER;
        t += acc;
        if (t > INT_MAX || t <= INT_MIN) {
            overflow = true;
            return NA_INTEGER;
        }
        return (int) t;
    }
    void run(int &acc, const int *v, int n)
    {
        long long t = 0;
        bool na = false;
        for (int i = 0; i < n; i++) {
            na |= v[i] == NA_INTEGER;
            t += v[i];
        }
        acc = total(acc, t, na);
    }
    void row(int *__restrict__ r, const int *__restrict__ x, int n)
    {
        for (int s = 0; s < n; s++)
            r[s] = total(r[s], x[s], x[s] == NA_INTEGER);
    }
};

/* A row of a collapse: the first dimension kept in order (ident), or in
   runs. */
template <class Add, bool ident>
struct qx_collapse_row {
    const typename Add::T *x;
    typename Add::T *r;
    const qx_runs *runs;
    int e0;
    bool ahead;
    Add *add;
    void operator()(int aoff, int soff)
    {
        const typename Add::T *xx = x + soff;
        typename Add::T *rr = r + aoff;
        if (ahead)
            qx_prefetch_ahead(xx, (size_t) e0 * sizeof(*xx));
        if (ident) {
            add->row(rr, xx, e0);
            return;
        }
        const int *off = runs->off, *start = runs->start, *len = runs->len;
        int j = 0;
        if constexpr (std::is_same<Add, qx_add_real>::value) {
            /* runs of one length, one after the other */
            int ne = runs->nEven, st = runs->step;
            double *r0 = ne ? rr + off[0] : rr;
            const double *x0 = ne ? xx + start[0] : xx;
            switch (runs->even) {
            case 2: add_even<2>(r0, x0, ne, st); break;
            case 3: add_even<3>(r0, x0, ne, st); break;
            case 4: add_even<4>(r0, x0, ne, st); break;
            case 5: add_even<5>(r0, x0, ne, st); break;
            case 6: add_even<6>(r0, x0, ne, st); break;
            case 7: add_even<7>(r0, x0, ne, st); break;
            case 8: add_even<8>(r0, x0, ne, st); break;
            default: ne = 0;
            }
            j = ne;
        }
        for (int nr = runs->n; j < nr; j++)
            add->run(rr[off[j]], xx + start[j], len[j]);
    }
};

/* A row of a one-to-one collapse: every run has one cell. */
template <class T>
struct qx_store_row {
    const T *x;
    T *r;
    const qx_runs *runs;
    void operator()(int aoff, int soff)
    {
        const T *__restrict__ xx = x + soff;
        T *__restrict__ rr = r + aoff;
        qx_plus0 op;
        for (int j = 0; j < runs->n; j++)
            rr[runs->off[j]] = op(xx[runs->start[j]]);
    }
};

/* ---- one-to-one collapses ------------------------------------------------ */

/* STORE: row by row. */
template <class T>
static void collapse_store(qx_collapse *P, const T *x, T *r)
{
    qx_store_row<T> row = {x, r, &P->runs};
    collapse_rows(P, P->tab, row);
}

/* Chunks of a row of CHUNKS: n runs, each len[j] cells from source offset
   start[j] to after offset off[j]. */
template <class T>
struct qx_chunk_row {
    const T *x;
    T *r;
    const int *start, *off, *len;
    int n;
    bool avx2;
    void operator()(int aoff, int soff)
    {
        for (int j = 0; j < n; j++)
            qx_store_plus0(r + aoff + off[j], x + soff + start[j],
                        (size_t) len[j], avx2);
    }
};

/* CHUNKS: the leading P->prefix dimensions form blocks of before cells
   that land on as many consecutive after cells; the kept subscripts of
   the next dimension whose blocks follow each other on both sides join
   into one chunk, and the odometer walks the dimensions above. */
template <class T>
static void collapse_chunks(qx_collapse *P, const T *x, T *r)
{
    bool avx2 = qx_have_avx2();
    int n = P->nB, p = P->prefix;
    if (p == n) {
        qx_store_plus0(r, x, (size_t) P->cells, avx2);
        return;
    }
    qx_arena *a = P->arena;
    int e = P->ext[p], block = P->mult[p];
    const int *t = P->tab[p];
    int *start = qx_take<int>(a, (size_t) e);
    int *off = qx_take<int>(a, (size_t) e);
    int *len = qx_take<int>(a, (size_t) e), nc = 0;
    for (int s = 0; s < e; s++) {
        if (t[s] < 0)
            continue;
        int src = s * block;
        if (nc > 0 && start[nc - 1] + len[nc - 1] == src &&
            off[nc - 1] + len[nc - 1] == t[s]) {
            len[nc - 1] += block;
        } else {
            start[nc] = src;
            off[nc] = t[s];
            len[nc++] = block;
        }
    }
    qx_chunk_row<T> row = {x, r, start, off, len, nc, avx2};
    qx_odometer(n - p, P->ext + p, P->tab + p, P->mult + p, row, a, e * block);
}

/* TILES and TRANSPOSE: the plane of the first dimension and dimension
   P->plane in tiles, the odometer over the others. */
template <class T>
static void collapse_tiles(qx_collapse *P, const T *x, T *r, bool transpose)
{
    qx_arena *a = P->arena;
    int p = P->plane, e0 = P->ext[0], ep = P->ext[p];
#ifdef QX_AVX2
    if (transpose) {
        qx_transpose<T, false> row = {x, r, P->mult[p], P->tab[0][1], e0, ep};
        qx_plane_walk(row, P->nB, p, P->ext, P->tab, P->mult, e0 * ep, false,
                      a);
        return;
    }
#endif
    (void) transpose;
    int *s0 = qx_take<int>(a, (size_t) e0), *d0 = qx_take<int>(a, (size_t) e0);
    int *s1 = qx_take<int>(a, (size_t) ep), *d1 = qx_take<int>(a, (size_t) ep);
    int n0 = 0, n1 = 0;
    for (int i = 0; i < e0; i++)
        if (P->tab[0][i] >= 0) {
            s0[n0] = i;
            d0[n0++] = P->tab[0][i];
        }
    for (int j = 0; j < ep; j++)
        if (P->tab[p][j] >= 0) {
            s1[n1] = j * P->mult[p];
            d1[n1++] = P->tab[p][j];
        }
    qx_plane<T, qx_plus0, false> row = {x, r, s0, d0, s1, d1, n0, n1};
    qx_plane_walk(row, P->nB, p, P->ext, P->tab, P->mult, n0 * n1, false, a);
}

template <class Add>
static void collapse_walk(qx_collapse *P, const typename Add::T *x,
                          typename Add::T *r, Add &add)
{
    if (P->runs.ident) {
        qx_collapse_row<Add, true> row = {x, r, &P->runs, P->ext[0],
                                          P->large != 0, &add};
        collapse_rows(P, P->tab, row);
    } else {
        qx_collapse_row<Add, false> row = {x, r, &P->runs, P->ext[0],
                                           P->large != 0, &add};
        collapse_rows(P, P->tab, row);
    }
}

/* ---- exact integer totals ------------------------------------------------ */

/* Rows of integers added cell by cell into totals held as doubles, which
   are exact while fewer than 2^22 rows add into one total (each total
   stays below 2^53 in magnitude); a row marks its NA cells in na only
   when it has one. */
#define QX_EXACT_ROWS (1 << 22)

struct qx_vertical_row {
    const int *x;
    double *w;
    int *na;
    int e0;
    bool avx2;
    void operator()(int aoff, int soff)
    {
        const int *xx = x + soff;
        int any = 0;
        qx_prefetch_ahead(xx, (size_t) e0 * sizeof(int));
        qx_add_ints(xx, w + aoff, e0, &any, avx2);
        if (any)
            qx_mark_na(xx, na + aoff, e0);
    }
};

/* The rows of a plan added cell by cell into w, with the kernel the
   processor runs best. */
static void vertical_rows(qx_collapse *P, int *const *tab, const int *x,
                          double *w, int *na)
{
    qx_vertical_row row = {x, w, na, P->ext[0], qx_have_avx2()};
    collapse_rows(P, tab, row);
}

/* Runs of the first dimension added into 64-bit totals w, with NA
   marks na. */
struct qx_wide_row {
    const int *x;
    long long *w;
    int *na;
    const qx_runs *runs;
    void operator()(int aoff, int soff)
    {
        const int *xx = x + soff;
        long long *ww = w + aoff;
        int *nn = na + aoff;
        for (int j = 0; j < runs->n; j++) {
            const int *v = xx + runs->start[j];
            long long t = 0;
            int c = 0;
            for (int i = 0, len = runs->len[j]; i < len; i++) {
                t += v[i];
                c |= v[i] == NA_INTEGER;
            }
            ww[runs->off[j]] += t;
            nn[runs->off[j]] |= c;
        }
    }
};

/* r[i] from the exact total w[i] and its NA mark; a total outside the
   32-bit range becomes NA, with one warning for the call. */
template <class W>
static void exact_store(const W *w, const int *na, int *r, int n)
{
    int bad = 0;
    for (int i = 0; i < n; i++) {
        if (na[i]) {
            r[i] = NA_INTEGER;
        } else if (w[i] > INT_MAX || w[i] <= INT_MIN) {
            r[i] = NA_INTEGER;
            bad++;
        } else {
            r[i] = (int) w[i];
        }
    }
    if (bad > 0)
        Rf_warning("integer overflow: %d %s of the result set to NA", bad,
                   bad == 1 ? "cell" : "cells");
}

/* Integer totals of a collapse of x into r, exact, in any order, by one
   of the EXACT routes.  VERTICAL adds the rows cell by cell
   (qx_vertical_row); SHADOW, for a first dimension that falls into short
   runs, first adds the rows into a shadow of the result that keeps that
   dimension whole (its extent, then the after extents but the one it
   feeds, of extent shadowF0 and shadowM cells below it), whose runs are
   summed after; WIDE adds the runs in 64 bits. */
static void collapse_exact(qx_collapse *P, const int *x, int *r,
                           qx_collapse_route route)
{
    qx_arena *a = P->arena;
    int nAfter = P->nAfter, e0 = P->ext[0], n = P->nB;
    int m = P->shadowM, f0 = P->shadowF0;
    const qx_runs *runs = &P->runs;
    long long rows = nAfter / f0;
    int *na = qx_take<int>(a, (size_t) nAfter);
    memset(na, 0, (size_t) nAfter * sizeof(int));
    if (route == ROUTE_EXACT_VERTICAL) {
        double *w = qx_take<double>(a, (size_t) nAfter);
        memset(w, 0, (size_t) nAfter * sizeof(double));
        vertical_rows(P, P->tab, x, w, na);
        exact_store(w, na, r, nAfter);
        return;
    }
    long long *w = qx_take<long long>(a, (size_t) nAfter);
    memset(w, 0, (size_t) nAfter * sizeof(long long));
    if (route == ROUTE_EXACT_SHADOW) {
        size_t sc = (size_t) (rows * e0);
        double *sw = qx_take<double>(a, sc);
        int *sn = qx_take<int>(a, sc);
        memset(sw, 0, sc * sizeof(double));
        memset(sn, 0, sc * sizeof(int));
        int **tab = qx_take<int *>(a, (size_t) n);
        tab[0] = P->tab[0];
        for (int k = 1; k < n; k++) {
            int *t = tab[k] = qx_take<int>(a, (size_t) P->ext[k]);
            for (int i = 0; i < P->ext[k]; i++) {
                int v = P->tab[k][i];
                t[i] = v < 0 ? -1 : e0 * (v < m ? v : v / f0);
            }
        }
        vertical_rows(P, tab, x, sw, sn);
        for (long long q = 0; q < rows; q++) {
            long long at = q % m + q / m * m * f0;
            const double *sq = sw + q * e0;
            const int *nq = sn + q * e0;
            for (int j = 0; j < runs->n; j++) {
                long long t = 0;
                int z = 0;
                for (int i = runs->start[j], e = i + runs->len[j]; i < e; i++) {
                    t += (long long) sq[i];
                    z |= nq[i];
                }
                w[at + runs->off[j]] += t;
                na[at + runs->off[j]] |= z;
            }
        }
    } else {
        ensure_runs(P);
        qx_wide_row row = {x, w, na, runs};
        collapse_rows(P, P->tab, row);
    }
    exact_store(w, na, r, nAfter);
}

/* The exact routes are picked for integers only. */
static void collapse_exact(qx_collapse *, const double *, double *,
                           qx_collapse_route)
{
}

/* ---- plans and routes of a collapse -------------------------------------- */

/* The tests of the routes for a large collapse: a one-to-one map when each
   dimension maps one-to-one (its kept subscripts have distinct after
   offsets); its prefix of dimensions that map as they are; a plane when
   the first dimension scatters (its after offsets 8 or more apart) and
   another dimension runs along the result. */
static void plan_large(qx_collapse *P, qx_arena *a)
{
    int n = P->nB, gap0 = INT_MAX, kept0 = 0, near = INT_MAX;
    bool all = true;
    long long kept = 1, rows = 1;
    for (int k = 0; k < n; k++) {
        qx_table_stats st = qx_table_stats_of(P->tab[k], P->ext[k], a);
        kept *= st.kept;
        all = all && st.most <= 1;
        if (k == 0) {
            gap0 = st.gap;
            kept0 = st.kept;
            continue;
        }
        rows = std::min(rows * std::max(st.most, 1), (long long) INT_MAX);
        if (st.kept >= 4 && st.gap < near) {
            near = st.gap;
            P->plane = k;
        }
    }
    P->oneToOne = all;
    P->onto = all && kept == P->nAfter;
    P->maxRows = (int) rows;
    if (!all || gap0 < 8 || gap0 == INT_MAX || kept0 < 4 || near >= 8)
        P->plane = 0;
    int p = P->plane, e0 = P->ext[0];
    P->planeOrdered = p > 0 && qx_whole_at(P->tab[0], e0, P->tab[0][1]) &&
                      qx_whole_at(P->tab[p], P->ext[p], 1);
    if (all)
        while (P->prefix < n && qx_whole_at(P->tab[P->prefix], P->ext[P->prefix],
                                         P->mult[P->prefix]))
            P->prefix++;
}

/* Checks the open transform against the before extents ext (nB of them)
   and the after extents fext (nA, already checked: nAfter cells), and
   builds the offset tables of the walk in the arena: one pass per
   'indices' vector checks its entries and turns them into after offsets. */
void qx_collapse_plan(qx_collapse *P, const qx_transform *t, const int *ext,
                      int nB, const int *fext, int nA, int nAfter, qx_arena *a)
{
    qx_need(t, nB, "before");
    qx_check_dims(t, nB, nA, "before", a);
    const int *dims = t->dims;
    P->arena = a;
    P->nB = nB;
    P->ext = ext;
    P->nAfter = nAfter;
    int *amult = qx_multipliers(fext, nA, a);
    P->tab = qx_take<int *>(a, (size_t) nB);
    for (int k = 0; k < nB; k++) {
        SEXP ind = qx_index(t, k);
        int e = ext[k], d = dims[k];
        if (LENGTH(ind) < e)
            Rf_error("element %d of 'indices' has %d entries but "
                     "before-dimension %d has extent %d",
                     k + 1, LENGTH(ind), k + 1, e);
        int lim = d > 0 ? fext[d - 1] : 1, stride = d > 0 ? amult[d - 1] : 0;
        const int *v = INTEGER(ind);
        int *tab = P->tab[k] = qx_take<int>(a, (size_t) e);
        for (int i = 0; i < e; i++) {
            /* NA and negative entries are above any limit unsigned */
            if ((unsigned) v[i] > (unsigned) lim)
                Rf_error("element %d of 'indices' has %s at subscript %d, "
                         "outside 0..%d", k + 1, qx_str(v[i]), i + 1, lim);
            tab[i] = v[i] == 0 ? -1 : (v[i] - 1) * stride;
        }
    }
    qx_collapse_finish(P, a);
    int d0 = dims[0];
    if (d0 > 0) {
        P->shadowF0 = fext[d0 - 1];
        P->shadowM = amult[d0 - 1];
    }
}

/* Completes a plan whose nB, ext, nAfter and tab are set: the before
   multipliers, the runs of the first dimension and, for a large array,
   the tests of its routes. */
void qx_collapse_finish(qx_collapse *P, qx_arena *a)
{
    P->arena = a;
    P->mult = qx_multipliers(P->ext, P->nB, a);
    P->cells = (long long) P->mult[P->nB - 1] * P->ext[P->nB - 1];
    P->runs.ident = qx_whole_at(P->tab[0], P->ext[0], 1);
    P->runs.start = NULL;
    P->runs.n = P->ext[0];
    if (!P->runs.ident)
        make_runs(&P->runs, P->tab[0], P->ext[0], a);
    P->oneToOne = P->onto = P->plane = P->planeOrdered = P->prefix = 0;
    P->maxRows = INT_MAX;
    P->shadowM = P->nAfter;
    P->shadowF0 = 1;
    P->large = P->cells >= QX_LARGE;
    if (P->large)
        plan_large(P, a);
}

/* ---- routes ------------------------------------------------------------- */

template <class T>
static void collapse_run(qx_collapse *P, qx_collapse_route route, const T *x,
                         T *r);
static qx_collapse_route collapse_pick(qx_collapse *P, int type, bool redo);

/* ROWS: the rows added in order; integer totals that left the 32-bit range
   are redone by an exact route. */
static void collapse_added(qx_collapse *P, const double *x, double *r)
{
    qx_add_real add;
    collapse_walk(P, x, r, add);
}

static void collapse_added(qx_collapse *P, const int *x, int *r)
{
    qx_add_int add = {false};
    collapse_walk(P, x, r, add);
    if (add.overflow)
        collapse_run(P, collapse_pick(P, INTSXP, true), x, r);
}

static const char *route_name(qx_collapse_route route)
{
    static const char *const names[] = {
#define QX_ROUTE_NAME(name, clears, run) #name,
        QX_COLLAPSE_ROUTES(QX_ROUTE_NAME)
#undef QX_ROUTE_NAME
    };
    return names[route];
}

/* The route of a collapse of an array of type type; redo: after the
   32-bit totals of ROWS overflowed. */
static qx_collapse_route collapse_route(const qx_collapse *P, int type,
                                        bool redo)
{
    if (P->oneToOne) {
        if (P->plane)
            return P->planeOrdered && qx_have_avx2() ? ROUTE_TRANSPOSE
                                                     : ROUTE_TILES;
        return P->prefix > 0 ? ROUTE_CHUNKS : ROUTE_STORE;
    }
    bool few = P->large && (long long) P->nAfter * 16 <= P->cells;
    if (type == REALSXP || (!few && !redo))
        return ROUTE_ROWS;
    if (P->maxRows < QX_EXACT_ROWS) {
        if (P->runs.ident)
            return ROUTE_EXACT_VERTICAL;
        long long shadow = (long long) (P->nAfter / P->shadowF0) * P->ext[0];
        if (!redo && P->nB > 1 && (long long) P->runs.n * 8 > P->ext[0] &&
            shadow * 16 <= P->cells)
            return ROUTE_EXACT_SHADOW;
    }
    return ROUTE_EXACT_WIDE;
}

/* The route picked for P, reported. */
static qx_collapse_route collapse_pick(qx_collapse *P, int type, bool redo)
{
    qx_collapse_route route = collapse_route(P, type, redo);
    qx_trace_route("collapse", route_name(route));
    return route;
}

/* Whether a route needs a cleared result. */
static bool route_clears(const qx_collapse *P, qx_collapse_route route)
{
    switch (route) {
#define QX_ROUTE_CLEARS(name, clears, run) \
    case ROUTE_##name:                     \
        return clears;
        QX_COLLAPSE_ROUTES(QX_ROUTE_CLEARS)
#undef QX_ROUTE_CLEARS
    }
    return true;
}

template <class T>
static void collapse_run(qx_collapse *P, qx_collapse_route route, const T *x,
                         T *r)
{
    switch (route) {
#define QX_ROUTE_RUN(name, clears, run) \
    case ROUTE_##name:                  \
        run;                            \
        return;
        QX_COLLAPSE_ROUTES(QX_ROUTE_RUN)
#undef QX_ROUTE_RUN
    }
}

/* r (zero-filled, P->nAfter cells) receives the collapse of x. */
void qx_collapse_sum(qx_collapse *P, const double *x, double *r)
{
    collapse_run(P, collapse_pick(P, REALSXP, false), x, r);
}

/* ---- one long dimension ------------------------------------------------- */

/* LONG: the array has one dimension, of QX_LARGE cells or more; each cell
   goes to after cell (v - 1) * stride of its entry v of 'indices' (0:
   excluded).  One pass reads the entries, checks them and adds each cell
   into the total of its entry, in order: into w[v], where w[0] takes the
   excluded cells.  Blocks of cells whose entries mostly repeat the one
   before keep the current total in a register.  Integers add into exact
   64-bit totals, NA marked by entry. */
#define QX_LONG_BLOCK 4096

template <class T, class W>
static void long_totals(const int *ind, const T *x, int e, int lim, W *w,
                        int *na)
{
    bool runs = false;
    int bad = -1;
    for (int b = 0, left = QX_INTERRUPT_CELLS / QX_LONG_BLOCK; b < e;
         b += QX_LONG_BLOCK) {
        int end = e - b < QX_LONG_BLOCK ? e : b + QX_LONG_BLOCK;
        int changes = 0, prev = ind[b], i = b;
        if ((unsigned) prev > (unsigned) lim) {
            bad = b;
            break;
        }
        if (runs) {
            W acc = w[prev];
            for (; i < end; i++) {
                int v = ind[i];
                if ((unsigned) v > (unsigned) lim)
                    break;
                if (v != prev) {
                    w[prev] = acc;
                    acc = w[v];
                    prev = v;
                    changes++;
                }
                acc += x[i];
                if constexpr (std::is_same<T, int>::value)
                    if (x[i] == NA_INTEGER)
                        na[v] = 1;
            }
            w[prev] = acc;
        } else {
            for (; i < end; i++) {
                int v = ind[i];
                if ((unsigned) v > (unsigned) lim)
                    break;
                changes += v != prev;
                prev = v;
                w[v] += x[i];
                if constexpr (std::is_same<T, int>::value)
                    if (x[i] == NA_INTEGER)
                        na[v] = 1;
            }
        }
        if (i < end) {
            bad = i;
            break;
        }
        runs = changes * 16 < end - b;
        if (--left == 0) {
            left = QX_INTERRUPT_CELLS / QX_LONG_BLOCK;
            R_CheckUserInterrupt();
        }
    }
    if (bad >= 0)
        Rf_error("element 1 of 'indices' has %s at subscript %d, outside "
                 "0..%d", qx_str(ind[bad]), bad + 1, lim);
}

static void collapse_long(const qx_shape *s, SEXP x, SEXP ans, qx_arena *a)
{
    const qx_transform *t = &s->t;
    int e = s->ext[0], d = t->dims[0];
    SEXP ind = qx_index(t, 0);
    if (LENGTH(ind) < e)
        Rf_error("element 1 of 'indices' has %d entries but "
                 "before-dimension 1 has extent %d", LENGTH(ind), e);
    int lim = d > 0 ? s->fext[d - 1] : 1, stride = 1;
    for (int k = 0; k < d - 1; k++)
        stride *= s->fext[k];
    const int *v = INTEGER(ind);
    int *na = qx_take<int>(a, (size_t) lim + 1);
    memset(na, 0, ((size_t) lim + 1) * sizeof(int));
    if (TYPEOF(x) == REALSXP) {
        double *w = qx_take<double>(a, (size_t) lim + 1), *r = REAL(ans);
        memset(w, 0, ((size_t) lim + 1) * sizeof(double));
        long_totals(v, REAL(x), e, lim, w, na);
        memset(r, 0, (size_t) s->nAfter * sizeof(double));
        for (int g = 1; g <= lim; g++)
            r[(size_t) (g - 1) * stride] = w[g];
        return;
    }
    long long *w = qx_take<long long>(a, (size_t) lim + 1);
    memset(w, 0, ((size_t) lim + 1) * sizeof(long long));
    long_totals(v, INTEGER(x), e, lim, w, na);
    int *r = INTEGER(ans);
    memset(r, 0, (size_t) s->nAfter * sizeof(int));
    int *tot = qx_take<int>(a, (size_t) lim);
    exact_store(w + 1, na + 1, tot, lim);
    for (int g = 0; g < lim; g++)
        r[(size_t) g * stride] = tot[g];
}

/* ---- the routine --------------------------------------------------------- */

SEXP collapse_R(SEXP x, SEXP transform)
{
    qx_shape s;
    SEXP early = qx_reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    /* scratch is released on return: native callers may loop over this */
    qx_arena a;
    qx_arena_open(&a, 0);
    if (s.nB == 1 && s.ext[0] >= QX_LARGE) {
        qx_need(&s.t, 1, "before");
        qx_check_dims(&s.t, 1, s.nA, "before", &a);
        qx_trace_route("collapse", route_name(ROUTE_LONG));
        SEXP ans = qx_reshape_result(x, &s);
        collapse_long(&s, x, ans, &a);
        qx_arena_close(&a);
        UNPROTECT(1); /* ans */
        return ans;
    }
    qx_collapse P;
    qx_collapse_plan(&P, &s.t, s.ext, s.nB, s.fext, s.nA, s.nAfter, &a);
    qx_collapse_route route = collapse_pick(&P, TYPEOF(x), false);
    SEXP ans = qx_reshape_result(x, &s);
    bool clear = route_clears(&P, route);
    if (TYPEOF(x) == REALSXP) {
        double *r = REAL(ans);
        if (clear)
            memset(r, 0, (size_t) P.nAfter * sizeof(double));
        collapse_run(&P, route, REAL(x), r);
    } else {
        int *r = INTEGER(ans);
        if (clear)
            memset(r, 0, (size_t) P.nAfter * sizeof(int));
        collapse_run(&P, route, INTEGER(x), r);
    }
    qx_arena_close(&a);
    UNPROTECT(1); /* ans */
    return ans;
}

/* Each kept before cell b gets w[b] times the ratio of its after cell, or
   0 where that ratio is NaN; res is zero-filled, so excluded cells stay 0. */
template <bool ident>
struct qx_scale_row {
    const double *w, *ratio;
    double *res;
    const qx_runs *runs;
    int e0;
    void operator()(int aoff, int soff)
    {
        const double *ww = w + soff, *rr = ratio + aoff;
        double *out = res + soff;
        if (ident) {
            int s = 0;
#if defined(__SSE2__)
            /* the product where the ratio is a number, else +0 */
            for (; s + 2 <= e0; s += 2) {
                __m128d r2 = _mm_loadu_pd(rr + s);
                _mm_storeu_pd(out + s,
                              _mm_and_pd(_mm_cmpeq_pd(r2, r2),
                                         _mm_mul_pd(_mm_loadu_pd(ww + s), r2)));
            }
#endif
            for (; s < e0; s++)
                out[s] = rr[s] == rr[s] ? ww[s] * rr[s] : 0.0;
            return;
        }
        for (int j = 0; j < runs->n; j++) {
            double r = rr[runs->off[j]];
            if (r != r)
                continue;
            for (int s = runs->start[j], e = s + runs->len[j]; s < e; s++)
                out[s] = ww[s] * r;
        }
    }
};

void qx_collapse_scale(qx_collapse *P, const double *w,
                       const double *ratio, double *res)
{
    if (P->runs.ident) {
        qx_scale_row<true> row = {w, ratio, res, &P->runs, P->ext[0]};
        collapse_rows(P, P->tab, row);
    } else {
        qx_scale_row<false> row = {w, ratio, res, &P->runs, P->ext[0]};
        collapse_rows(P, P->tab, row);
    }
}


