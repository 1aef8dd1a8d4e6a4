/* reshape.cpp: collapse and extend

   Both walks turn each 'indices' vector into a table of offsets before
   they start: in a collapse, the after offset of each before subscript
   (negative for an excluded one); in an extend, the source offset of each
   after subscript.  The higher dimensions move as an odometer that keeps
   partial offsets, and the first dimension runs in a tight inner loop.

   Arrays of QX_LARGE cells or more take routes chosen by cheap tests on
   the tables, each giving the same result as the plain walk:
   - a one-to-one collapse (no two kept before cells share an after cell)
     stores 0.0 + v, which is what adding v into a cleared cell gives,
     and clears the result only when some after cell is not reached;
   - one-to-one maps whose first dimension scatters over the destination
     walk in square tiles of that dimension and the one that runs along
     the destination, so that reads and writes stay in a few cache lines
     and pages;
   - integer totals are formed exactly, where the order of the additions
     is free, with NA and the 32-bit range tested once per after cell;
   - rows whose cells take some work ask for the memory ahead of them;
   - fresh results of 8 MB or more get huge pages where the system offers
     them. */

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
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QX_AVX2 1 /* a row kernel for processors that have AVX2, chosen at
                     run time */
#endif
#include "quadrix.h"

/* Cells of an array from which the routes for large arrays are tried. */
#define QX_LARGE (1 << 16)
/* Side of a tile of a one-to-one map. */
#define QX_TILE 16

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

/* Scratch of a walk over n dimensions of extents ext, against m
   dimensions of the other array: offset tables, multipliers, the runs of
   the first dimension, the check of 'dims', the odometer, and the tests
   and tables of the routes for large arrays. */
static size_t walk_bytes(const int *ext, int n, int m)
{
    int most = 1;
    long long cells = 1;
    size_t b = qx_bytes((size_t) n, sizeof(int *)) +
               3 * qx_bytes((size_t) ext[0], sizeof(int)) +
               2 * qx_bytes((size_t) n + m, sizeof(int)) +
               qx_bytes((size_t) m + 1, 1) + 2 * odometer_bytes(n);
    for (int k = 0; k < n; k++) {
        b += qx_bytes((size_t) ext[k], sizeof(int));
        most = std::max(most, ext[k]);
        cells *= ext[k];
    }
    if (cells < QX_LARGE)
        return b;
    /* sorted copies of the tables, the plane's tables and odometer */
    for (int k = 0; k < n; k++)
        b += qx_bytes((size_t) ext[k], sizeof(int));
    return b + 4 * qx_bytes((size_t) most, sizeof(int)) +
           4 * qx_bytes((size_t) n, sizeof(int *)) + odometer_bytes(n);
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

/* ---- tiles of one-to-one maps ------------------------------------------ */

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

/* Walks the plane of dimension 0 and dimension p of n (ext, tab, lin),
   with the odometer over the others. */
template <class T, class Op, bool gather>
static void plane_walk(qx_plane<T, Op, gather> &row, int n, int p,
                       const int *ext, int *const *tab, const int *lin,
                       qx_arena *a)
{
    int m = n - 1;
    int *ext2 = qx_take<int>(a, (size_t) m), *lin2 = qx_take<int>(a, (size_t) m);
    int **tab2 = qx_take<int *>(a, (size_t) m);
    ext2[0] = ext[0];
    tab2[0] = tab[0];
    lin2[0] = lin[0];
    for (int k = 1, i = 1; k < n; k++) {
        if (k == p)
            continue;
        ext2[i] = ext[k];
        tab2[i] = tab[k];
        lin2[i++] = lin[k];
    }
    odometer(m, ext2, tab2, lin2, row, a, row.n0 * row.n1);
}

/* ---- collapse ------------------------------------------------------------ */

/* Inner dimension of a collapse: runs of consecutive kept subscripts that
   go to the same after cell. */
static void make_runs(qx_runs *r, const int *tab, int e, qx_arena *a)
{
    r->start = qx_take<int>(a, (size_t) e);
    r->len = qx_take<int>(a, (size_t) e);
    r->off = qx_take<int>(a, (size_t) e);
    r->n = 0;
    r->ident = 1;
    for (int s = 0; s < e; s++) {
        if (tab[s] != s)
            r->ident = 0;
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
    int e0;
    void operator()(int aoff, int soff)
    {
        const T *__restrict__ xx = x + soff;
        T *__restrict__ rr = r + aoff;
        qx_plus0 op;
        if (runs->ident) {
            for (int s = 0; s < e0; s++)
                rr[s] = op(xx[s]);
            return;
        }
        for (int j = 0; j < runs->n; j++)
            rr[runs->off[j]] = op(xx[runs->start[j]]);
    }
};

/* A one-to-one collapse of x into r, which is cleared unless P->onto. */
template <class T>
static void collapse_one_to_one(qx_collapse *P, const T *x, T *r)
{
    if (!P->plane) {
        qx_store_row<T> row = {x, r, &P->runs, P->ext[0]};
        collapse_rows(P, P->tab, row);
        return;
    }
    qx_arena *a = P->arena;
    int p = P->plane, e0 = P->ext[0], ep = P->ext[p];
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
    plane_walk(row, P->nB, p, P->ext, P->tab, P->mult, a);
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
__attribute__((target("avx2")))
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

static bool have_avx2(void)
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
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
    if (have_avx2()) {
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

/* Integer totals of a collapse of x into r, exact, in any order.  A first
   dimension kept in order adds row by row (qx_vertical_row); one that
   falls into short runs first adds its rows into a shadow of the result
   that keeps that dimension whole (its extent, then the after extents but
   the one it feeds, of extent f0 and multiplier m), whose runs are summed
   after.  Else, and when shadow is false, the runs add in 64 bits. */
static void collapse_exact(qx_collapse *P, const int *x, int *r, bool shadow,
                           int m, int f0)
{
    qx_arena *a = P->arena;
    int nAfter = P->nAfter, e0 = P->ext[0], n = P->nB;
    const qx_runs *runs = &P->runs;
    long long rows = nAfter / f0, cells = (long long) P->mult[n - 1] * P->ext[n - 1];
    bool vertical = P->maxRows < QX_EXACT_ROWS;
    int *na = qx_take<int>(a, (size_t) nAfter);
    memset(na, 0, (size_t) nAfter * sizeof(int));
    if (vertical && runs->ident) {
        double *w = qx_take<double>(a, (size_t) nAfter);
        memset(w, 0, (size_t) nAfter * sizeof(double));
        vertical_rows(P, P->tab, x, w, na);
        exact_store(w, na, r, nAfter);
        return;
    }
    long long *w = qx_take<long long>(a, (size_t) nAfter);
    memset(w, 0, (size_t) nAfter * sizeof(long long));
    if (vertical && shadow && n > 1 && (long long) runs->n * 8 > e0 &&
        rows * e0 * 16 <= cells) {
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
        qx_wide_row row = {x, w, na, runs};
        collapse_rows(P, P->tab, row);
    }
    exact_store(w, na, r, nAfter);
}

/* ---- plans ----------------------------------------------------------------- */

/* The routes of a large collapse: a one-to-one map when each dimension
   maps one-to-one (its kept subscripts have distinct after offsets),
   tiled when the first dimension scatters (its after offsets 8 or more
   apart) and another dimension runs along the result. */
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
}

/* Checks the open transform against the before extents ext (nB of them)
   and the after extents fext (nA), and builds the offset tables of the
   walk in the arena. */
void qx_collapse_plan(qx_collapse *P, const qx_transform *t, const int *ext,
                      int nB, const int *fext, int nA, qx_arena *a)
{
    qx_need(t, nB, "before");
    qx_check_dims(t, nB, nA, "before", a);
    const int *dims = t->dims;
    P->arena = a;
    P->nB = nB;
    P->ext = ext;
    P->nAfter = qx_ncells(fext, nA, "dimAfter");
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
            if (v[i] < 0 || v[i] > lim)
                Rf_error("element %d of 'indices' has %s at subscript %d, "
                         "outside 0..%d", k + 1, qx_str(v[i]), i + 1, lim);
            tab[i] = v[i] == 0 ? -1 : (v[i] - 1) * stride;
        }
    }
    qx_collapse_finish(P, a);
}

/* Completes a plan whose nB, ext, nAfter and tab are set: the before
   multipliers, the runs of the first dimension and, for a large array,
   the routes it takes. */
void qx_collapse_finish(qx_collapse *P, qx_arena *a)
{
    P->arena = a;
    P->mult = multipliers(P->ext, P->nB, a);
    make_runs(&P->runs, P->tab[0], P->ext[0], a);
    P->oneToOne = P->onto = P->plane = 0;
    P->maxRows = INT_MAX;
    P->large = (long long) P->mult[P->nB - 1] * P->ext[P->nB - 1] >= QX_LARGE;
    if (P->large)
        plan_large(P, a);
}

/* r (zero-filled, P->nAfter cells) receives the collapse of x. */
void qx_collapse_sum(qx_collapse *P, const double *x, double *r)
{
    if (P->oneToOne) {
        collapse_one_to_one(P, x, r);
        return;
    }
    qx_add_real add;
    collapse_walk(P, x, r, add);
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
    qx_arena_open(&a, walk_bytes(s.ext, s.nB, s.nA));
    qx_collapse P;
    qx_collapse_plan(&P, &s.t, s.ext, s.nB, s.fext, s.nA, &a);
    SEXP ans = PROTECT(Rf_allocArray(TYPEOF(x), s.t.dimAfterVec));
    qx_advise_fresh(ans);
    bool clear = !(P.oneToOne && P.onto);
    if (TYPEOF(x) == REALSXP) {
        double *r = REAL(ans);
        if (clear)
            memset(r, 0, (size_t) P.nAfter * sizeof(double));
        qx_collapse_sum(&P, REAL(x), r);
    } else if (P.oneToOne) {
        int *r = INTEGER(ans);
        if (clear)
            memset(r, 0, (size_t) P.nAfter * sizeof(int));
        collapse_one_to_one(&P, INTEGER(x), r);
    } else {
        /* the shadow's layout: the after dimension fed by the first
           before dimension (none when it is dropped) */
        int d0 = s.t.dims[0], m = P.nAfter, f0 = 1;
        if (d0 > 0) {
            f0 = s.fext[d0 - 1];
            m = 1;
            for (int k = 0; k < d0 - 1; k++)
                m *= s.fext[k];
        }
        long long cells = (long long) P.mult[P.nB - 1] * P.ext[P.nB - 1];
        int *r = INTEGER(ans);
        if (cells >= QX_LARGE && (long long) P.nAfter * 16 <= cells) {
            collapse_exact(&P, INTEGER(x), r, true, m, f0);
        } else {
            memset(r, 0, (size_t) P.nAfter * sizeof(int));
            qx_add_int add = {false};
            collapse_walk(&P, INTEGER(x), r, add);
            if (add.overflow)
                collapse_exact(&P, INTEGER(x), r, false, m, f0);
        }
    }
    qx_arena_close(&a);
    UNPROTECT(1); /* ans */
    return ans;
}

/* ---- extend -------------------------------------------------------------- */

/* A row of an extend: the first after-dimension gathered (kind 0), new
   (1) or copied in order (2). */
template <class T, int kind>
struct qx_extend_row {
    const T *x;
    T *r;
    const int *tab0; /* source offsets of the first after-dimension */
    int f0;
    void operator()(int soff, int doff)
    {
        const T *xx = x + soff;
        T *rr = r + doff;
        if (kind == 1) {
            T v = xx[0];
            for (int t = 0; t < f0; t++)
                rr[t] = v;
        } else if (kind == 2) {
            memcpy(rr, xx, (size_t) f0 * sizeof(T));
        } else {
            for (int t = 0; t < f0; t++)
                rr[t] = xx[tab0[t]];
        }
    }
};

template <class T, int kind>
static void extend_rows(const qx_shape *s, int *const *tab, const int *amult,
                        const T *x, T *r, qx_arena *a)
{
    qx_extend_row<T, kind> row = {x, r, tab[0], s->fext[0]};
    odometer(s->nA, s->fext, tab, amult, row, a, s->fext[0]);
}

/* The extend of x into r: in tiles of after-dimension 0 and after-dimension
   q when q > 0, else row by row. */
template <class T>
static void extend_walk(const qx_shape *s, int *const *tab, const int *amult,
                        const T *x, T *r, int kind, int q, qx_arena *a)
{
    if (q > 0) {
        int f0 = s->fext[0], fq = s->fext[q];
        int *d0 = qx_take<int>(a, (size_t) f0), *d1 = qx_take<int>(a, (size_t) fq);
        for (int t = 0; t < f0; t++)
            d0[t] = t;
        for (int u = 0; u < fq; u++)
            d1[u] = u * amult[q];
        qx_plane<T, qx_copy, true> row = {x, r, tab[0], d0, tab[q], d1, f0, fq};
        plane_walk(row, s->nA, q, s->fext, tab, amult, a);
        return;
    }
    if (kind == 1)
        extend_rows<T, 1>(s, tab, amult, x, r, a);
    else if (kind == 2)
        extend_rows<T, 2>(s, tab, amult, x, r, a);
    else
        extend_rows<T, 0>(s, tab, amult, x, r, a);
}

/* For a large extend whose first after-dimension gathers from scattered
   source offsets (8 or more apart): the after-dimension q > 0 whose source
   offsets lie closest, when they lie closer than that; else 0. */
static int extend_plane(const qx_shape *s, int *const *tab, int kind,
                        qx_arena *a)
{
    int q = 0, near = 8;
    if (kind != 0 || s->nA < 2 || s->fext[0] < 4 ||
        s->nAfter < QX_LARGE ||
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

SEXP extend_R(SEXP x, SEXP transform)
{
    qx_shape s;
    SEXP early = reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    int nB = s.nB, nA = s.nA;
    qx_arena a;
    qx_arena_open(&a, walk_bytes(s.fext, nA, nB));
    qx_need(&s.t, nA, "after");
    qx_check_dims(&s.t, nA, nB, "after", &a);
    const int *dims = s.t.dims;
    int *mult = multipliers(s.ext, nB, &a);
    int **tab = qx_take<int *>(&a, (size_t) nA);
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
        int lim = s.ext[b - 1];
        for (int t = 0; t < f; t++) {
            if (v[t] < 1 || v[t] > lim)
                Rf_error("element %d of 'indices' has %s at subscript %d, "
                         "outside 1..%d", j + 1, qx_str(v[t]), t + 1, lim);
            tab[j][t] = (v[t] - 1) * mult[b - 1];
        }
    }
    int *amult = multipliers(s.fext, nA, &a);
    int kind = dims[0] == 0 ? 1 : 2;
    for (int t = 0; kind == 2 && t < s.fext[0]; t++)
        if (tab[0][t] != t)
            kind = 0;
    int q = extend_plane(&s, tab, kind, &a);

    SEXP ans = PROTECT(Rf_allocArray(TYPEOF(x), s.t.dimAfterVec));
    qx_advise_fresh(ans);
    if (TYPEOF(x) == REALSXP)
        extend_walk(&s, tab, amult, REAL(x), REAL(ans), kind, q, &a);
    else
        extend_walk(&s, tab, amult, INTEGER(x), INTEGER(ans), kind, q, &a);
    qx_arena_close(&a);
    UNPROTECT(1); /* ans */
    return ans;
}
