/* reshape.cpp: collapse and extend

   Both walks turn each 'indices' vector into a table of offsets before
   they start: in a collapse, the after offset of each before subscript
   (negative for an excluded one); in an extend, the source offset of each
   after subscript.  The higher dimensions move as an odometer that keeps
   partial offsets, and the first dimension runs in a tight inner loop.

   Routes.  Each call takes one route, picked by collapse_route or
   extend_route from cheap tests on the tables (O(sum of the extents));
   the scratch of the route is reserved once it is picked
   (collapse_route_bytes, extend_route_bytes).  Every route gives the
   result of the plain walk, bit for bit.

   route              run by               picked when
   ------------------ -------------------- -------------------------------
   collapse
   ROWS               collapse_walk        no route below applies: the
                                           rows add in order, the first
                                           dimension kept in order or in
                                           runs of one after cell
   STORE              collapse_store       large, one-to-one (no two kept
                                           cells share an after cell):
                                           0.0 + v stored, which is what
                                           adding v into a cleared cell
                                           gives
   CHUNKS             collapse_chunks      STORE, with the first dimension
                                           kept whole in order at after
                                           stride 1: copies of the longest
                                           runs that are contiguous on both
                                           sides
   TILES              collapse_tiles       STORE, with the first dimension
                                           scattering (after offsets 8 or
                                           more apart, 4 or more kept) and
                                           another (its plane) running
                                           along the result (gap below 8):
                                           square tiles of the two
   TRANSPOSE          collapse_tiles       TILES of reals, both dimensions
                                           of the plane kept whole in
                                           order, the plane's at after
                                           stride 1, with AVX2: 4 x 4
                                           register transposes in the tiles
   EXACT_VERTICAL     collapse_exact       integers, large, at least 16
                                           before cells per after cell (or
                                           ROWS of integers whose 32-bit
                                           totals overflowed), the first
                                           dimension kept in order, fewer
                                           than 2^22 rows per after row:
                                           rows added into exact double
                                           totals
   EXACT_SHADOW       collapse_exact       the same, not after an overflow,
                                           but the first dimension in short
                                           runs (more than one per 8
                                           subscripts) and a shadow of at
                                           most 1/16 of the array: rows into
                                           the shadow, its runs summed after
   EXACT_WIDE         collapse_exact       the other cases of the two
                                           above: runs added in 64 bits
   extend
   GATHER             extend_rows,         the first after-dimension
                      qx_gather_row        gathers; none below applies
   BROADCAST          extend_rows,         the first after-dimension is
                      qx_broadcast_row     new: each source cell stored
                                           along it, over the following
                                           dimensions that copy the source
                                           contiguously
   BLOCKS             extend_rows,         the leading after-dimensions
                      qx_block_row         copy the source contiguously:
                                           one copy per block of them
                                           (of a large block copied
                                           several times, piece by piece)
   EXTEND_TILES       extend_tiles         large, the first after-dimension
                                           gathering from offsets 8 or more
                                           apart (4 or more subscripts),
                                           another (the plane) from closer
                                           offsets: square tiles of the two
   EXTEND_TRANSPOSE   extend_tiles         EXTEND_TILES of reals, the first
                                           after-dimension in order at a
                                           fixed stride, the plane copying
                                           before-dimension 1 in order, with
                                           AVX2: 4 x 4 register transposes

   Large means QX_LARGE cells or more (before cells for a collapse, after
   cells for an extend).  Rows whose cells take some work ask for the
   memory ahead of them, and fresh results of 8 MB or more get huge pages
   where the system offers them. */

#include <string.h>
#include <stdint.h>
#include <algorithm>
#include <type_traits>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "quadrix.h"
#ifdef QX_AVX2
#include <immintrin.h>
#endif

/* Cells of an array from which the routes for large arrays are tried. */
#define QX_LARGE (1 << 16)
/* Side of a tile of a one-to-one map. */
#define QX_TILE 16

enum qx_route {
    QX_ROUTE_ROWS, QX_ROUTE_STORE, QX_ROUTE_CHUNKS, QX_ROUTE_TILES,
    QX_ROUTE_TRANSPOSE, QX_ROUTE_EXACT_VERTICAL, QX_ROUTE_EXACT_SHADOW,
    QX_ROUTE_EXACT_WIDE, QX_ROUTE_GATHER, QX_ROUTE_BROADCAST,
    QX_ROUTE_BLOCKS, QX_ROUTE_EXTEND_TILES, QX_ROUTE_EXTEND_TRANSPOSE
};

/* Rows whose cells take some work load the data QX_AHEAD bytes on first,
   so that memory keeps up. */
#define QX_AHEAD 4096

static inline void prefetch_ahead(const void *p, size_t bytes)
{
#if defined(__GNUC__)
    const char *c = (const char *) p + QX_AHEAD;
    for (size_t b = 0; b < bytes; b += 64)
        __builtin_prefetch(c + b);
#else
    (void) p;
    (void) bytes;
#endif
}
/* ---- huge pages for fresh results --------------------------------------- */

#define QX_HUGE_MIN ((size_t) 8 << 20)
#define QX_HUGE_PAGE ((uintptr_t) 2 << 20)

/* Asks for huge pages over the 2 MB-aligned interior of v, a fresh integer
   or double vector of QX_HUGE_MIN bytes or more that nothing has written
   yet: its first writes then cost one page fault per 2 MB instead of one
   per 4 KB.  Advice only: a system without it, or a refusal, changes
   nothing. */
void qx_advise_fresh(SEXP v)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    size_t size = TYPEOF(v) == REALSXP ? sizeof(double)
                  : TYPEOF(v) == INTSXP ? sizeof(int) : 0;
    size_t bytes = (size_t) XLENGTH(v) * size;
    if (size == 0 || bytes < QX_HUGE_MIN)
        return;
    uintptr_t p = (uintptr_t) (size == sizeof(double) ? (void *) REAL(v)
                                                      : (void *) INTEGER(v));
    uintptr_t lo = (p + QX_HUGE_PAGE - 1) & ~(QX_HUGE_PAGE - 1);
    uintptr_t hi = (p + bytes) & ~(QX_HUGE_PAGE - 1);
    if (hi > lo)
        (void) madvise((void *) lo, hi - lo, MADV_HUGEPAGE);
#else
    (void) v;
#endif
}

/* ---- the odometer ------------------------------------------------------- */

/* Scratch of the odometer over n dimensions. */
static size_t odometer_bytes(int n)
{
    return 3 * qx_bytes((size_t) n + 1, sizeof(int));
}

/* Calls row(tableOffset, linearOffset) for every combination of the
   subscripts of dimensions 1..n-1, in increasing position order, passing
   over every subscript whose table entry is negative (and so over the
   whole block of cells below it).  Dimension 1 runs in a loop of its own.
   A row is rowCells cells of work; an interrupt is checked every
   QX_INTERRUPT_CELLS of them. */
template <class Row>
static void odometer(int n, const int *ext, int *const *tab, const int *lin,
                     Row &row, qx_arena *a, int rowCells)
{
    if (n == 1) {
        row(0, 0);
        return;
    }
    int *c = qx_take<int>(a, (size_t) n + 1);
    int *tp = qx_take<int>(a, (size_t) n + 1);
    int *lp = qx_take<int>(a, (size_t) n + 1);
    int perCheck = QX_INTERRUPT_CELLS / std::max(rowCells, 1) + 1;
    int left = perCheck;
    for (int k = 0; k < n; k++)
        c[k] = 0;
    tp[n] = lp[n] = 0;
    const int *t1 = tab[1];
    int e1 = ext[1], l1 = lin[1], top = n - 1, k = top;
    for (;;) {
        if (k == 1) {
            int bt = tp[2], bl = lp[2];
            for (int c1 = 0; c1 < e1; c1++) {
                if (t1[c1] < 0)
                    continue;
                row(bt + t1[c1], bl + c1 * l1);
                if (--left == 0) {
                    left = perCheck;
                    R_CheckUserInterrupt();
                }
            }
            if (top == 1)
                return;
            c[++k]++;
        }
        const int *t = tab[k];
        int ck = c[k];
        while (ck < ext[k] && t[ck] < 0)
            ck++;
        if (ck == ext[k]) {
            if (k == top)
                return;
            c[k] = 0;
            c[++k]++;
            continue;
        }
        c[k] = ck;
        tp[k] = tp[k + 1] + t[ck];
        lp[k] = lp[k + 1] + ck * lin[k];
        k--;
    }
}

/* ---- steps shared by collapse and extend -------------------------------- */

/* The array and the slots both walks read: 'indices', 'dimAfter' and
   'dims', in that order. */
struct qx_shape {
    qx_transform t;
    const int *ext;  /* before extents, from the array's 'dim' */
    int nB;
    const int *fext; /* after extents, from 'dimAfter' */
    int nA;
    int nAfter;      /* after cells */
};

static const qx_slot reshape_slots[] = {QX_INDICES, QX_DIMAFTER, QX_DIMS,
                                        QX_END};

/* Opens the transform and the array's 'dim'.  Returns the empty after
   array when an after extent is 0, else R_NilValue with the shape filled
   in. */
static SEXP reshape_open(SEXP x, SEXP transform, qx_shape *s)
{
    qx_open(&s->t, transform, reshape_slots);
    s->ext = qx_dim(x, &s->nB);
    s->nA = s->t.nA;
    s->fext = s->t.dimAfter;
    if (s->nA == 0)
        Rf_error("'dimAfter' is empty: the after array has no dimensions");
    s->nAfter = qx_ncells(s->fext, s->nA, "dimAfter");
    if (s->nAfter == 0)
        return Rf_allocArray(TYPEOF(x), s->t.dimAfterVec);
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)
        Rf_error("can only handle real and integer array types");
    int cells = qx_ncells(s->ext, s->nB, "dim");
    if (qx_length(x, "x") != cells)
        Rf_error("the array has %d elements but its 'dim' attribute gives "
                 "%d cells", LENGTH(x), cells);
    if (cells == 0)
        Rf_error("the array has a zero extent but the after array has cells");
    return R_NilValue;
}

/* The result, protected: a vector of the array's type whose 'dim' is the
   transform's 'dimAfter' vector itself.  That is what Rf_allocArray
   gives but for its copy: R marks a 'dim' not mutable when it sets it, so
   a later change to either makes a copy first.  Huge pages are asked for
   when it is large. */
static SEXP reshape_result(SEXP x, const qx_shape *s)
{
    SEXP ans = PROTECT(Rf_allocVector(TYPEOF(x), s->nAfter));
    Rf_setAttrib(ans, R_DimSymbol, s->t.dimAfterVec);
    if ((size_t) s->nAfter * sizeof(double) >= QX_HUGE_MIN)
        qx_advise_fresh(ans);
    return ans;
}

/* Scratch of the plan of a walk over n dimensions of extents ext, against
   m dimensions of the other array: offset tables, multipliers, the runs
   of the first dimension, the check of 'dims', the odometer, and for a
   large array the sorted copies of the tables that its routes are picked
   from.  The scratch of the route itself is reserved once it is picked. */
static size_t plan_bytes(const int *ext, int n, int m)
{
    long long cells = 1;
    size_t b = qx_bytes((size_t) n, sizeof(int *)) +
               3 * qx_bytes((size_t) ext[0], sizeof(int)) +
               2 * qx_bytes((size_t) n + m, sizeof(int)) +
               qx_bytes((size_t) m + 1, 1) + odometer_bytes(n);
    size_t tables = 0;
    for (int k = 0; k < n; k++) {
        tables += qx_bytes((size_t) ext[k], sizeof(int));
        cells *= ext[k];
    }
    return b + (cells < QX_LARGE ? 1 : 2) * tables;
}

/* Multiplier vector of n extents. */
static int *multipliers(const int *ext, int n, qx_arena *a)
{
    int *m = qx_take<int>(a, (size_t) n);
    m[0] = 1;
    for (int k = 1; k < n; k++)
        m[k] = m[k - 1] * ext[k - 1];
    return m;
}

/* Whether the table t[0..e) is t[i] = i * step, every subscript kept in
   order at that stride. */
static bool whole_at(const int *t, int e, int step)
{
    for (int i = 0; i < e; i++)
        if (t[i] != i * step)
            return false;
    return true;
}

/* The non-negative entries of a table t[0..e): how many there are, the
   largest number of them that are equal, and the smallest gap between two
   that differ (INT_MAX when they are all equal). */
struct qx_table_stats {
    int kept, most, gap;
};

static qx_table_stats table_stats(const int *t, int e, qx_arena *a)
{
    qx_table_stats st = {0, 0, INT_MAX};
    int *v = qx_take<int>(a, (size_t) e), m = 0;
    for (int s = 0; s < e; s++)
        if (t[s] >= 0)
            v[m++] = t[s];
    std::sort(v, v + m);
    for (int i = 0, same = 0; i < m; i++) {
        same = i > 0 && v[i] == v[i - 1] ? same + 1 : 1;
        st.most = std::max(st.most, same);
        if (i > 0 && v[i] != v[i - 1])
            st.gap = std::min(st.gap, v[i] - v[i - 1]);
    }
    st.kept = m;
    return st;
}

/* ---- one-to-one maps ---------------------------------------------------- */

/* What a one-to-one map stores: a collapse adds into a cleared cell
   (0.0 + v turns -0 into 0 and keeps NA and NaN), an extend copies. */
struct qx_plus0 {
    double operator()(double v) const { return 0.0 + v; }
    int operator()(int v) const { return v; }
};
struct qx_copy {
    double operator()(double v) const { return v; }
    int operator()(int v) const { return v; }
};

/* d[0..n) = 0.0 + s[0..n) for reals, a copy for integers. */
static void plus0_sse2(double *__restrict__ d, const double *__restrict__ s,
                       size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128d z = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_pd(d + i, _mm_add_pd(z, _mm_loadu_pd(s + i)));
        _mm_storeu_pd(d + i + 2, _mm_add_pd(z, _mm_loadu_pd(s + i + 2)));
    }
#endif
    for (; i < n; i++)
        d[i] = 0.0 + s[i];
}

#ifdef QX_AVX2
QX_TARGET_AVX2
static void plus0_avx2(double *__restrict__ d, const double *__restrict__ s,
                       size_t n)
{
    const __m256d z = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_pd(d + i, _mm256_add_pd(z, _mm256_loadu_pd(s + i)));
        _mm256_storeu_pd(d + i + 4,
                         _mm256_add_pd(z, _mm256_loadu_pd(s + i + 4)));
    }
    for (; i < n; i++)
        d[i] = 0.0 + s[i];
}
#endif

static void store_plus0(double *d, const double *s, size_t n, bool avx2)
{
#ifdef QX_AVX2
    if (avx2) {
        plus0_avx2(d, s, n);
        return;
    }
#endif
    (void) avx2;
    plus0_sse2(d, s, n);
}

static void store_plus0(int *d, const int *s, size_t n, bool)
{
    memcpy(d, s, n * sizeof(int));
}

/* A plane of two dimensions of a one-to-one map, in tiles of QX_TILE x
   QX_TILE cells: the i-th subscript of the first goes from source offset
   s0[i] to destination offset d0[i], the j-th of the second from s1[j] to
   d1[j].  The odometer gives the source offset of the other dimensions as
   its linear offset and the destination offset from its tables (a
   collapse), or the other way round (gather: an extend). */
template <class T, class Op, bool gather>
struct qx_plane {
    const T *x;
    T *r;
    const int *s0, *d0, *s1, *d1;
    int n0, n1;
    void operator()(int toff, int loff)
    {
        const T *src = x + (gather ? toff : loff);
        T *dst = r + (gather ? loff : toff);
        Op op;
        for (int jb = 0; jb < n1; jb += QX_TILE) {
            int je = std::min(jb + QX_TILE, n1);
            for (int ib = 0; ib < n0; ib += QX_TILE) {
                int ie = std::min(ib + QX_TILE, n0);
                for (int j = jb; j < je; j++) {
                    const T *sj = src + s1[j];
                    T *dj = dst + d1[j];
                    for (int i = ib; i < ie; i++)
                        dj[d0[i]] = op(sj[s0[i]]);
                }
            }
        }
    }
};

#ifdef QX_AVX2
/* d[a * ds + b] = op(s[a + b * ss]) for a, b in 0..3: one 4 x 4 transpose
   in registers. */
template <bool plus0>
QX_TARGET_AVX2 static inline void transpose4(const double *s, long ss,
                                             double *d, long ds)
{
    __m256d r0 = _mm256_loadu_pd(s), r1 = _mm256_loadu_pd(s + ss);
    __m256d r2 = _mm256_loadu_pd(s + 2 * ss), r3 = _mm256_loadu_pd(s + 3 * ss);
    __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    __m256d c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    __m256d c2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    __m256d c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
    if (plus0) {
        const __m256d z = _mm256_setzero_pd();
        c0 = _mm256_add_pd(z, c0);
        c1 = _mm256_add_pd(z, c1);
        c2 = _mm256_add_pd(z, c2);
        c3 = _mm256_add_pd(z, c3);
    }
    _mm256_storeu_pd(d, c0);
    _mm256_storeu_pd(d + ds, c1);
    _mm256_storeu_pd(d + 2 * ds, c2);
    _mm256_storeu_pd(d + 3 * ds, c3);
}

/* d[a * ds + b] = op(s[a + b * ss]) for a in 0..na, b in 0..nb: 4 x 4
   transposes in tiles of QX_TILE x QX_TILE, the edges cell by cell. */
template <bool plus0>
QX_TARGET_AVX2 static void transpose_plane(const double *s, long ss,
                                           double *d, long ds, int na,
                                           int nb)
{
    typename std::conditional<plus0, qx_plus0, qx_copy>::type op;
    int na4 = na & ~3, nb4 = nb & ~3;
    for (int bb = 0; bb < nb4; bb += QX_TILE) {
        int be = std::min(bb + QX_TILE, nb4);
        for (int ab = 0; ab < na4; ab += QX_TILE) {
            int ae = std::min(ab + QX_TILE, na4);
            for (int b = bb; b < be; b += 4)
                for (int a = ab; a < ae; a += 4)
                    transpose4<plus0>(s + a + b * ss, ss, d + a * ds + b, ds);
        }
    }
    for (int b = 0; b < nb; b++)
        for (int a = na4; a < na; a++)
            d[a * ds + b] = op(s[a + b * ss]);
    for (int b = nb4; b < nb; b++)
        for (int a = 0; a < na4; a++)
            d[a * ds + b] = op(s[a + b * ss]);
}

/* The transposes as a row of the odometer: a collapse of reals takes its
   source offset from the linear offset and its destination from the
   tables, an extend (gather) the other way round. */
template <bool gather>
struct qx_transpose {
    const double *x;
    double *r;
    long ss, ds;
    int na, nb;
    void operator()(int toff, int loff)
    {
        transpose_plane<!gather>(x + (gather ? toff : loff), ss,
                                 r + (gather ? loff : toff), ds, na, nb);
    }
};
#endif

/* The stride of a table of whole dimension: its second entry less its
   first (0 for an extent of 1 or a dimension that is not whole). */
static int table_step(const int *t, int e)
{
    return e > 1 && t[0] >= 0 && t[1] >= 0 ? t[1] - t[0] : 0;
}

/* Walks the plane of dimension 0 and dimension p of n (ext, tab, lin),
   with the odometer over the others: in their order, or (bySource, for a
   gather whose tables hold the source offsets) in the order of their
   source strides, so that the reads move through the source as they
   would in a walk of it. */
template <class Row>
static void plane_walk(Row &row, int n, int p, const int *ext,
                       int *const *tab, const int *lin, int planeCells,
                       bool bySource, qx_arena *a)
{
    int m = n - 1;
    int *ext2 = qx_take<int>(a, (size_t) m);
    int *lin2 = qx_take<int>(a, (size_t) m);
    int **tab2 = qx_take<int *>(a, (size_t) m);
    ext2[0] = ext[0];
    tab2[0] = tab[0];
    lin2[0] = lin[0];
    for (int k = 1, i = 1; k < n; k++) {
        if (k == p)
            continue;
        int j = i++;
        /* insertion by source stride: a dimension of extent 1 goes anywhere */
        while (bySource && j > 1 &&
               table_step(tab2[j - 1], ext2[j - 1]) >
                   table_step(tab[k], ext[k])) {
            ext2[j] = ext2[j - 1];
            tab2[j] = tab2[j - 1];
            lin2[j] = lin2[j - 1];
            j--;
        }
        ext2[j] = ext[k];
        tab2[j] = tab[k];
        lin2[j] = lin[k];
    }
    odometer(m, ext2, tab2, lin2, row, a, planeCells);
}

static size_t plane_walk_bytes(int n)
{
    return 2 * qx_bytes((size_t) n, sizeof(int)) +
           qx_bytes((size_t) n, sizeof(int *)) + odometer_bytes(n);
}

/* ---- collapse ------------------------------------------------------------ */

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
    odometer(P->nB, P->ext, tab, P->mult, row, P->arena, P->ext[0]);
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
            prefetch_ahead(xx, (size_t) e0 * sizeof(*xx));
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
            store_plus0(r + aoff + off[j], x + soff + start[j],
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
        store_plus0(r, x, (size_t) P->cells, avx2);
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
    odometer(n - p, P->ext + p, P->tab + p, P->mult + p, row, a, e * block);
}

/* TILES and TRANSPOSE: the plane of the first dimension and dimension
   P->plane in tiles, the odometer over the others. */
template <class T>
static void collapse_tiles(qx_collapse *P, const T *x, T *r, qx_route route)
{
    qx_arena *a = P->arena;
    int p = P->plane, e0 = P->ext[0], ep = P->ext[p];
#ifdef QX_AVX2
    if constexpr (std::is_same<T, double>::value) {
        if (route == QX_ROUTE_TRANSPOSE) {
            qx_transpose<false> row = {x, r, P->mult[p], P->tab[0][1], e0, ep};
            plane_walk(row, P->nB, p, P->ext, P->tab, P->mult, e0 * ep,
                       false, a);
            return;
        }
    }
#endif
    (void) route;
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
    plane_walk(row, P->nB, p, P->ext, P->tab, P->mult, n0 * n1, false, a);
}

template <class T>
static void collapse_one_to_one(qx_collapse *P, qx_route route, const T *x,
                                T *r)
{
    if (route == QX_ROUTE_CHUNKS)
        collapse_chunks(P, x, r);
    else if (route == QX_ROUTE_STORE)
        collapse_store(P, x, r);
    else
        collapse_tiles(P, x, r, route);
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

/* R's NA_INTEGER, as a constant the compiler can fold. */
#define QX_NA_INT INT_MIN


/* Rows of integers added cell by cell into totals held as doubles, which
   are exact while fewer than 2^22 rows add into one total (each total
   stays below 2^53 in magnitude); a row marks its NA cells in na only
   when it has one. */
#define QX_EXACT_ROWS (1 << 22)

/* Marks in nn the NA cells of a row xx of e cells. */
static void mark_na(const int *xx, int *nn, int e)
{
    int s = 0;
#if defined(__SSE2__)
    const __m128i na4 = _mm_set1_epi32(QX_NA_INT);
    for (; s + 4 <= e; s += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *) (xx + s));
        int m = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, na4)));
        for (int i = 0; m; i++, m >>= 1)
            if (m & 1)
                nn[s + i] = 1;
    }
#endif
    for (; s < e; s++)
        if (xx[s] == QX_NA_INT)
            nn[s] = 1;
}

/* Adds xx[0..e) into ww from the front and returns how many cells it
   did, with any NA among them marked in *any. */
static int vertical_sse2(const int *__restrict__ xx, double *__restrict__ ww,
                         int e, int *any)
{
    int s = 0;
#if defined(__SSE2__)
    const __m128i na4 = _mm_set1_epi32(QX_NA_INT);
    __m128i seen = _mm_setzero_si128();
    for (; s + 4 <= e; s += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *) (xx + s));
        __m128d lo = _mm_cvtepi32_pd(v);
        __m128d hi = _mm_cvtepi32_pd(_mm_srli_si128(v, 8));
        _mm_storeu_pd(ww + s, _mm_add_pd(_mm_loadu_pd(ww + s), lo));
        _mm_storeu_pd(ww + s + 2, _mm_add_pd(_mm_loadu_pd(ww + s + 2), hi));
        seen = _mm_or_si128(seen, _mm_cmpeq_epi32(v, na4));
    }
    *any |= _mm_movemask_epi8(seen);
#else
    (void) xx;
    (void) ww;
    (void) e;
    (void) any;
#endif
    return s;
}

#ifdef QX_AVX2
QX_TARGET_AVX2
static int vertical_avx2(const int *__restrict__ xx, double *__restrict__ ww,
                         int e, int *any)
{
    int s = 0;
    const __m256i na8 = _mm256_set1_epi32(QX_NA_INT);
    __m256i seen = _mm256_setzero_si256();
    for (; s + 8 <= e; s += 8) {
        __m256i v = _mm256_loadu_si256((const __m256i *) (xx + s));
        __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
        __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
        _mm256_storeu_pd(ww + s, _mm256_add_pd(_mm256_loadu_pd(ww + s), lo));
        _mm256_storeu_pd(ww + s + 4,
                         _mm256_add_pd(_mm256_loadu_pd(ww + s + 4), hi));
        seen = _mm256_or_si256(seen, _mm256_cmpeq_epi32(v, na8));
    }
    *any |= _mm256_movemask_epi8(seen);
    return s;
}
#endif

template <bool avx2>
struct qx_vertical_row {
    const int *x;
    double *w;
    int *na;
    int e0;
    void operator()(int aoff, int soff)
    {
        const int *xx = x + soff;
        double *ww = w + aoff;
        int e = e0, any = 0, s;
        prefetch_ahead(xx, (size_t) e * sizeof(int));
#ifdef QX_AVX2
        if (avx2)
            s = vertical_avx2(xx, ww, e, &any);
        else
#endif
            s = vertical_sse2(xx, ww, e, &any);
        for (; s < e; s++) {
            ww[s] += xx[s];
            any |= xx[s] == QX_NA_INT;
        }
        if (any)
            mark_na(xx, na + aoff, e);
    }
};

/* The rows of a plan added cell by cell into w, with the kernel the
   processor runs best. */
static void vertical_rows(qx_collapse *P, int *const *tab, const int *x,
                          double *w, int *na)
{
#ifdef QX_AVX2
    if (qx_have_avx2()) {
        qx_vertical_row<true> row = {x, w, na, P->ext[0]};
        collapse_rows(P, tab, row);
        return;
    }
#endif
    qx_vertical_row<false> row = {x, w, na, P->ext[0]};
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
                c |= v[i] == QX_NA_INT;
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
                           qx_route route)
{
    qx_arena *a = P->arena;
    int nAfter = P->nAfter, e0 = P->ext[0], n = P->nB;
    int m = P->shadowM, f0 = P->shadowF0;
    const qx_runs *runs = &P->runs;
    long long rows = nAfter / f0;
    int *na = qx_take<int>(a, (size_t) nAfter);
    memset(na, 0, (size_t) nAfter * sizeof(int));
    if (route == QX_ROUTE_EXACT_VERTICAL) {
        double *w = qx_take<double>(a, (size_t) nAfter);
        memset(w, 0, (size_t) nAfter * sizeof(double));
        vertical_rows(P, P->tab, x, w, na);
        exact_store(w, na, r, nAfter);
        return;
    }
    long long *w = qx_take<long long>(a, (size_t) nAfter);
    memset(w, 0, (size_t) nAfter * sizeof(long long));
    if (route == QX_ROUTE_EXACT_SHADOW) {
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
        qx_table_stats st = table_stats(P->tab[k], P->ext[k], a);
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
    P->planeOrdered = p > 0 && whole_at(P->tab[0], e0, P->tab[0][1]) &&
                      whole_at(P->tab[p], P->ext[p], 1);
    if (all)
        while (P->prefix < n && whole_at(P->tab[P->prefix], P->ext[P->prefix],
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
    int *amult = multipliers(fext, nA, a);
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
    P->mult = multipliers(P->ext, P->nB, a);
    P->cells = (long long) P->mult[P->nB - 1] * P->ext[P->nB - 1];
    P->runs.ident = whole_at(P->tab[0], P->ext[0], 1);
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

/* The route of a collapse of an array of type type; redo: after the
   32-bit totals of ROWS overflowed. */
static qx_route collapse_route(const qx_collapse *P, int type, bool redo)
{
    if (P->oneToOne) {
        if (P->plane)
            return type == REALSXP && P->planeOrdered && qx_have_avx2()
                       ? QX_ROUTE_TRANSPOSE : QX_ROUTE_TILES;
        return P->prefix > 0 ? QX_ROUTE_CHUNKS : QX_ROUTE_STORE;
    }
    bool few = P->large && (long long) P->nAfter * 16 <= P->cells;
    if (type == REALSXP || (!few && !redo))
        return QX_ROUTE_ROWS;
    if (P->maxRows < QX_EXACT_ROWS) {
        if (P->runs.ident)
            return QX_ROUTE_EXACT_VERTICAL;
        long long shadow = (long long) (P->nAfter / P->shadowF0) * P->ext[0];
        if (!redo && P->nB > 1 && (long long) P->runs.n * 8 > P->ext[0] &&
            shadow * 16 <= P->cells)
            return QX_ROUTE_EXACT_SHADOW;
    }
    return QX_ROUTE_EXACT_WIDE;
}

/* Scratch of a route of a collapse, beyond its plan. */
static size_t collapse_route_bytes(const qx_collapse *P, qx_route route)
{
    int n = P->nB;
    size_t b = odometer_bytes(n), nA = (size_t) P->nAfter;
    size_t totals = qx_bytes(nA, sizeof(int)) + qx_bytes(nA, sizeof(long long));
    switch (route) {
    case QX_ROUTE_CHUNKS:
        return P->prefix < n
                   ? b + 3 * qx_bytes((size_t) P->ext[P->prefix], sizeof(int))
                   : 0;
    case QX_ROUTE_TILES:
    case QX_ROUTE_TRANSPOSE:
        return plane_walk_bytes(n) +
               2 * qx_bytes((size_t) P->ext[0], sizeof(int)) +
               2 * qx_bytes((size_t) P->ext[P->plane], sizeof(int));
    case QX_ROUTE_EXACT_VERTICAL:
        return b + qx_bytes(nA, sizeof(int)) + qx_bytes(nA, sizeof(double));
    case QX_ROUTE_EXACT_SHADOW: {
        size_t sc = (size_t) (P->nAfter / P->shadowF0) * (size_t) P->ext[0];
        b += totals + qx_bytes(sc, sizeof(double)) + qx_bytes(sc, sizeof(int)) +
             qx_bytes((size_t) n, sizeof(int *));
        for (int k = 1; k < n; k++)
            b += qx_bytes((size_t) P->ext[k], sizeof(int));
        return b;
    }
    case QX_ROUTE_EXACT_WIDE:
        return b + totals + 3 * qx_bytes((size_t) P->ext[0], sizeof(int));
    default:
        return b;
    }
}

/* The route picked for P, its scratch reserved. */
static qx_route collapse_pick(qx_collapse *P, int type, bool redo)
{
    qx_route route = collapse_route(P, type, redo);
    qx_arena_reserve(P->arena, collapse_route_bytes(P, route));
    return route;
}

/* Whether a route needs a cleared result: it adds into it, or leaves after
   cells that no before cell reaches. */
static bool route_clears(const qx_collapse *P, qx_route route)
{
    switch (route) {
    case QX_ROUTE_ROWS:
        return true;
    case QX_ROUTE_EXACT_VERTICAL:
    case QX_ROUTE_EXACT_SHADOW:
    case QX_ROUTE_EXACT_WIDE:
        return false;
    default:
        return !P->onto;
    }
}

static void collapse_real(qx_collapse *P, qx_route route, const double *x,
                          double *r)
{
    if (route == QX_ROUTE_ROWS) {
        qx_add_real add;
        collapse_walk(P, x, r, add);
    } else {
        collapse_one_to_one(P, route, x, r);
    }
}

static void collapse_int(qx_collapse *P, qx_route route, const int *x, int *r)
{
    if (route == QX_ROUTE_ROWS) {
        qx_add_int add = {false};
        collapse_walk(P, x, r, add);
        if (add.overflow)
            collapse_exact(P, x, r, collapse_pick(P, INTSXP, true));
    } else if (route >= QX_ROUTE_EXACT_VERTICAL &&
               route <= QX_ROUTE_EXACT_WIDE) {
        collapse_exact(P, x, r, route);
    } else {
        collapse_one_to_one(P, route, x, r);
    }
}

/* r (zero-filled, P->nAfter cells) receives the collapse of x. */
void qx_collapse_sum(qx_collapse *P, const double *x, double *r)
{
    collapse_real(P, collapse_pick(P, REALSXP, false), x, r);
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

SEXP collapse_R(SEXP x, SEXP transform)
{
    qx_shape s;
    SEXP early = reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    /* scratch is released on return: native callers may loop over this */
    qx_arena a;
    qx_arena_open(&a, plan_bytes(s.ext, s.nB, s.nA));
    qx_collapse P;
    qx_collapse_plan(&P, &s.t, s.ext, s.nB, s.fext, s.nA, s.nAfter, &a);
    qx_route route = collapse_pick(&P, TYPEOF(x), false);
    SEXP ans = reshape_result(x, &s);
    bool clear = route_clears(&P, route);
    if (TYPEOF(x) == REALSXP) {
        double *r = REAL(ans);
        if (clear)
            memset(r, 0, (size_t) P.nAfter * sizeof(double));
        collapse_real(&P, route, REAL(x), r);
    } else {
        int *r = INTEGER(ans);
        if (clear)
            memset(r, 0, (size_t) P.nAfter * sizeof(int));
        collapse_int(&P, route, INTEGER(x), r);
    }
    qx_arena_close(&a);
    UNPROTECT(1); /* ans */
    return ans;
}

/* ---- extend -------------------------------------------------------------- */

/* The plan of an extend: the source offset tables of the after-dimensions
   and the after multipliers; for the rows of GATHER, BROADCAST and BLOCKS,
   the after-dimensions below 'first' form the block of a row; for the
   tiles, q is the plane's after-dimension. */
struct qx_extend {
    const qx_shape *s;
    int **tab;
    const int *amult;
    int first, q;
};

/* GATHER: a row of the first after-dimension, gathered. */
template <class T>
struct qx_gather_row {
    const T *x;
    T *r;
    const int *tab0;
    int f0;
    void operator()(int soff, int doff)
    {
        const T *xx = x + soff;
        T *rr = r + doff;
        for (int t = 0; t < f0; t++)
            rr[t] = xx[tab0[t]];
    }
};

/* n bytes from s to d with stores that bypass the cache, for copies into
   a large fresh result that nothing reads soon; else memcpy. */
static void copy_streaming(void *d, const void *s, size_t n)
{
#if defined(__SSE2__)
    char *dc = (char *) d;
    const char *sc = (const char *) s;
    size_t head = (16 - ((uintptr_t) dc & 15)) & 15;
    if (n < head + 64) {
        memcpy(d, s, n);
        return;
    }
    memcpy(dc, sc, head);
    dc += head;
    sc += head;
    n -= head;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m128i a0 = _mm_loadu_si128((const __m128i *) (sc + i));
        __m128i a1 = _mm_loadu_si128((const __m128i *) (sc + i + 16));
        __m128i a2 = _mm_loadu_si128((const __m128i *) (sc + i + 32));
        __m128i a3 = _mm_loadu_si128((const __m128i *) (sc + i + 48));
        _mm_stream_si128((__m128i *) (dc + i), a0);
        _mm_stream_si128((__m128i *) (dc + i + 16), a1);
        _mm_stream_si128((__m128i *) (dc + i + 32), a2);
        _mm_stream_si128((__m128i *) (dc + i + 48), a3);
    }
    memcpy(dc + i, sc + i, n - i);
    _mm_sfence();
#else
    memcpy(d, s, n);
#endif
}

/* BLOCKS: a block copied as it is. */
template <class T>
struct qx_block_row {
    const T *x;
    T *r;
    int cells;
    bool streaming;
    void operator()(int soff, int doff)
    {
        if (streaming)
            copy_streaming(r + doff, x + soff, (size_t) cells * sizeof(T));
        else
            memcpy(r + doff, x + soff, (size_t) cells * sizeof(T));
    }
};

/* BROADCAST: r[s * f + k] = x[s] for s in 0..n, k in 0..f; vector stores
   of the value, the last one ending at the end of the run. */
template <class T>
static void broadcast_plain(T *__restrict__ r, const T *__restrict__ x, int n,
                            int f)
{
    for (int s = 0; s < n; s++, r += f)
        for (int k = 0; k < f; k++)
            r[k] = x[s];
}

#define QX_BROADCAST(v, width, store)                                        \
    do {                                                                     \
        int k = 0;                                                           \
        for (; k + (width) <= f; k += (width))                               \
            store(r + k, v);                                                 \
        if (k < f)                                                           \
            store(r + f - (width), v);                                       \
    } while (0)

#if defined(__SSE2__)
static inline void store2d(double *p, __m128d v) { _mm_storeu_pd(p, v); }
static inline void store4i(int *p, __m128i v)
{
    _mm_storeu_si128((__m128i *) p, v);
}
#endif

static void broadcast_sse2(double *__restrict__ r,
                           const double *__restrict__ x, int n, int f)
{
#if defined(__SSE2__)
    if (f >= 2) {
        for (int s = 0; s < n; s++, r += f) {
            __m128d v = _mm_set1_pd(x[s]);
            QX_BROADCAST(v, 2, store2d);
        }
        return;
    }
#endif
    broadcast_plain(r, x, n, f);
}

static void broadcast_sse2(int *__restrict__ r, const int *__restrict__ x,
                           int n, int f)
{
#if defined(__SSE2__)
    if (f >= 4) {
        for (int s = 0; s < n; s++, r += f) {
            __m128i v = _mm_set1_epi32(x[s]);
            QX_BROADCAST(v, 4, store4i);
        }
        return;
    }
#endif
    broadcast_plain(r, x, n, f);
}

#ifdef QX_AVX2
QX_TARGET_AVX2 static inline void store4d(double *p, __m256d v)
{
    _mm256_storeu_pd(p, v);
}
QX_TARGET_AVX2 static inline void store8i(int *p, __m256i v)
{
    _mm256_storeu_si256((__m256i *) p, v);
}

QX_TARGET_AVX2
static void broadcast_avx2(double *__restrict__ r,
                           const double *__restrict__ x, int n, int f)
{
    for (int s = 0; s < n; s++, r += f) {
        __m256d v = _mm256_set1_pd(x[s]);
        QX_BROADCAST(v, 4, store4d);
    }
}

QX_TARGET_AVX2
static void broadcast_avx2(int *__restrict__ r, const int *__restrict__ x,
                           int n, int f)
{
    for (int s = 0; s < n; s++, r += f) {
        __m256i v = _mm256_set1_epi32(x[s]);
        QX_BROADCAST(v, 8, store8i);
    }
}
#endif

template <class T>
struct qx_broadcast_row {
    const T *x;
    T *r;
    int n, f;
    bool avx2;
    void operator()(int soff, int doff)
    {
#ifdef QX_AVX2
        if (avx2 && f >= (int) (32 / sizeof(T))) {
            broadcast_avx2(r + doff, x + soff, n, f);
            return;
        }
#endif
        broadcast_sse2(r + doff, x + soff, n, f);
    }
};

/* Rows of an extend whose after-dimensions below E->first form the block
   of one row: the odometer over the others. */
template <class Row>
static void extend_rows(const qx_extend *E, Row &row, qx_arena *a)
{
    const qx_shape *s = E->s;
    int first = E->first, n = s->nA - first + 1;
    int *ext = qx_take<int>(a, (size_t) n), *lin = qx_take<int>(a, (size_t) n);
    int **tab = qx_take<int *>(a, (size_t) n);
    ext[0] = first < s->nA ? E->amult[first] : s->nAfter;
    lin[0] = 1;
    tab[0] = E->tab[0];
    for (int k = 1; k < n; k++) {
        ext[k] = s->fext[first + k - 1];
        tab[k] = E->tab[first + k - 1];
        lin[k] = E->amult[first + k - 1];
    }
    odometer(n, ext, tab, lin, row, a, ext[0]);
}

/* After cells of the block of a row. */
static int extend_block(const qx_extend *E)
{
    return E->first < E->s->nA ? E->amult[E->first] : E->s->nAfter;
}

/* BLOCKS copies a block of more than 2 x QX_PIECE bytes that is copied
   several times piece by piece, each piece to every place while it is in
   cache; the cells of a piece. */
#define QX_PIECE (256 << 10)
static int block_piece(const qx_extend *E, size_t size)
{
    int block = extend_block(E), piece = (int) (QX_PIECE / size);
    return E->first < E->s->nA && block > 2 * piece ? piece : block;
}

static size_t extend_rows_bytes(int n)
{
    return 2 * qx_bytes((size_t) n + 1, sizeof(int)) +
           qx_bytes((size_t) n + 1, sizeof(int *)) + odometer_bytes(n + 1);
}

/* EXTEND_TILES and EXTEND_TRANSPOSE: the plane of after-dimension 0 and
   after-dimension q in tiles, the odometer over the others. */
template <class T>
static void extend_tiles(const qx_extend *E, qx_route route, const T *x, T *r,
                         qx_arena *a)
{
    const qx_shape *s = E->s;
    int q = E->q, f0 = s->fext[0], fq = s->fext[q];
    int *const *tab = E->tab;
#ifdef QX_AVX2
    if constexpr (std::is_same<T, double>::value) {
        if (route == QX_ROUTE_EXTEND_TRANSPOSE) {
            qx_transpose<true> row = {x, r, tab[0][1], E->amult[q], fq, f0};
            plane_walk(row, s->nA, q, s->fext, tab, E->amult, f0 * fq, true, a);
            return;
        }
    }
#endif
    (void) route;
    int *d0 = qx_take<int>(a, (size_t) f0), *d1 = qx_take<int>(a, (size_t) fq);
    for (int t = 0; t < f0; t++)
        d0[t] = t;
    for (int u = 0; u < fq; u++)
        d1[u] = u * E->amult[q];
    qx_plane<T, qx_copy, true> row = {x, r, tab[0], d0, tab[q], d1, f0, fq};
    plane_walk(row, s->nA, q, s->fext, tab, E->amult, f0 * fq, true, a);
}

/* For a large extend whose first after-dimension gathers from scattered
   source offsets (8 or more apart): the after-dimension q > 0 whose source
   offsets lie closest, when they lie closer than that; else 0. */
static int extend_plane(const qx_shape *s, int *const *tab, qx_arena *a)
{
    int q = 0, near = 8;
    if (s->nA < 2 || s->fext[0] < 4 || s->nAfter < QX_LARGE ||
        table_stats(tab[0], s->fext[0], a).gap < 8)
        return 0;
    for (int j = 1; j < s->nA; j++) {
        if (s->fext[j] < 4)
            continue;
        int gap = table_stats(tab[j], s->fext[j], a).gap;
        if (gap < near) {
            near = gap;
            q = j;
        }
    }
    return q;
}

/* The route of an extend of an array of type type. */
static qx_route extend_route(qx_extend *E, int type, qx_arena *a)
{
    const qx_shape *s = E->s;
    int nA = s->nA, f0 = s->fext[0], j = 0;
    int *const *tab = E->tab;
    const int *amult = E->amult;
    if (s->t.dims[0] == 0) {
        /* the after-dimensions above it that copy the source as it is */
        for (j = 1; j < nA && whole_at(tab[j], s->fext[j], amult[j] / f0);)
            j++;
        E->first = j;
        return QX_ROUTE_BROADCAST;
    }
    while (j < nA && whole_at(tab[j], s->fext[j], amult[j]))
        j++;
    E->first = j > 0 ? j : 1;
    if (j > 0)
        return QX_ROUTE_BLOCKS;
    int q = E->q = extend_plane(s, tab, a);
    if (q == 0)
        return QX_ROUTE_GATHER;
    return type == REALSXP && qx_have_avx2() &&
                   whole_at(tab[0], f0, tab[0][1]) &&
                   whole_at(tab[q], s->fext[q], 1)
               ? QX_ROUTE_EXTEND_TRANSPOSE : QX_ROUTE_EXTEND_TILES;
}

static size_t extend_route_bytes(const qx_extend *E, qx_route route)
{
    const qx_shape *s = E->s;
    if (route == QX_ROUTE_EXTEND_TILES || route == QX_ROUTE_EXTEND_TRANSPOSE)
        return plane_walk_bytes(s->nA) +
               qx_bytes((size_t) s->fext[0], sizeof(int)) +
               qx_bytes((size_t) s->fext[E->q], sizeof(int));
    size_t pieces = 1;
    if (route == QX_ROUTE_BLOCKS) {
        int piece = block_piece(E, sizeof(int));
        pieces = (size_t) (extend_block(E) / piece) + 1;
    }
    return pieces * extend_rows_bytes(s->nA);
}

template <class T>
static void extend_run(const qx_extend *E, qx_route route, const T *x, T *r,
                       qx_arena *a)
{
    const qx_shape *s = E->s;
    if (route == QX_ROUTE_BROADCAST) {
        int f0 = s->fext[0], block = extend_block(E);
        qx_broadcast_row<T> row = {x, r, block / f0, f0, qx_have_avx2()};
        extend_rows(E, row, a);
    } else if (route == QX_ROUTE_BLOCKS) {
        int block = extend_block(E), piece = block_piece(E, sizeof(T));
        for (int from = 0; from < block; from += piece) {
            qx_block_row<T> row = {x + from, r + from,
                                   std::min(piece, block - from),
                                   piece < block};
            extend_rows(E, row, a);
        }
    } else if (route == QX_ROUTE_GATHER) {
        qx_gather_row<T> row = {x, r, E->tab[0], s->fext[0]};
        extend_rows(E, row, a);
    } else {
        extend_tiles(E, route, x, r, a);
    }
}

SEXP extend_R(SEXP x, SEXP transform)
{
    qx_shape s;
    SEXP early = reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    int nB = s.nB, nA = s.nA;
    qx_arena a;
    qx_arena_open(&a, plan_bytes(s.fext, nA, nB));
    qx_need(&s.t, nA, "after");
    qx_check_dims(&s.t, nA, nB, "after", &a);
    const int *dims = s.t.dims;
    int *mult = multipliers(s.ext, nB, &a);
    int **tab = qx_take<int *>(&a, (size_t) nA);
    /* one pass per 'indices' vector checks its entries and turns them into
       source offsets */
    for (int j = 0; j < nA; j++) {
        SEXP ind = qx_index(&s.t, j);
        int f = s.fext[j], b = dims[j];
        tab[j] = qx_take<int>(&a, (size_t) f);
        if (b == 0) {
            memset(tab[j], 0, (size_t) f * sizeof(int));
            continue;
        }
        if (LENGTH(ind) < f)
            Rf_error("element %d of 'indices' has %d entries but "
                     "after-dimension %d has extent %d",
                     j + 1, LENGTH(ind), j + 1, f);
        const int *v = INTEGER(ind);
        int lim = s.ext[b - 1], m = mult[b - 1];
        for (int t = 0; t < f; t++) {
            /* 0, NA and negative entries are above any limit unsigned */
            if ((unsigned) v[t] - 1u >= (unsigned) lim)
                Rf_error("element %d of 'indices' has %s at subscript %d, "
                         "outside 1..%d", j + 1, qx_str(v[t]), t + 1, lim);
            tab[j][t] = (v[t] - 1) * m;
        }
    }
    qx_extend E = {&s, tab, multipliers(s.fext, nA, &a), 1, 0};
    qx_route route = extend_route(&E, TYPEOF(x), &a);
    qx_arena_reserve(&a, extend_route_bytes(&E, route));
    SEXP ans = reshape_result(x, &s);
    if (TYPEOF(x) == REALSXP)
        extend_run(&E, route, REAL(x), REAL(ans), &a);
    else
        extend_run(&E, route, INTEGER(x), INTEGER(ans), &a);
    qx_arena_close(&a);
    UNPROTECT(1); /* ans */
    return ans;
}
