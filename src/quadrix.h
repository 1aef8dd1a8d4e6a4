/* quadrix.h: internal declarations of the quadrix native library */

#ifndef QUADRIX_H
#define QUADRIX_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <Rmath.h>

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

/* Work between two interrupt checks in loops whose length is not bounded
   by the size of their result: about a millisecond. */
#define QX_INTERRUPT_CELLS (1 << 20)

/* init.cpp: symbols installed at load.  The first seven name the slots of
   a transform; map_sym .. dUpper_sym are installed and exported for native
   code of other packages, which reads those slots of its own objects. */
QX_EXPORT SEXP indices_sym, dims_sym, dimBefore_sym, dimAfter_sym,
    invIndices_sym, multiplierBefore_sym, multiplierAfter_sym, map_sym,
    iTime_sym, iOrigin_sym, iDest_sym, iDirection_sym, iAge_sym,
    iTriangle_sym, dUpper_sym;

/* view.cpp: checked access to arguments.  Each names the argument in its
   messages and refuses a vector longer than 2^31 - 1 before its length is
   used. */
int qx_length(SEXP x, const char *what);
int qx_int_arg(SEXP x, const char *what);
int qx_real_arg(SEXP x, const char *what);
int qx_list_arg(SEXP x, const char *what);
int qx_first_int(SEXP x, const char *what);
SEXP qx_int_elt(SEXP list, int i, const char *what);
SEXP qx_list_elt(SEXP list, int i, const char *what);
int qx_ncells(const int *ext, int n, const char *what);
const int *qx_dim(SEXP x, int *n);
const char *qx_str(int v);

/* view.cpp: scratch of one call.  Taken from a fixed automatic buffer
   while it lasts, then from R_alloc blocks, each at least the caller's
   estimate and twice the last; qx_arena_close releases the blocks, for
   routines that native code may call in a loop. */
#define QX_ARENA_FIXED 4096
struct qx_arena {
    char *base;
    size_t used, cap, hint;
    const void *vmax;
    alignas(16) char fixed[QX_ARENA_FIXED];
};
void qx_arena_open(qx_arena *a, size_t hint);
[[noreturn]] void qx_arena_refuse(size_t n);
void *qx_arena_grow(qx_arena *a, size_t bytes);
void qx_arena_close(qx_arena *a);
/* bytes of n entries of scratch, as the arena counts them */
static inline size_t qx_bytes(size_t n, size_t size)
{
    return (n * size + 15) & ~(size_t) 15;
}
template <class T>
static inline T *qx_take(qx_arena *a, size_t n)
{
    if (n > ((size_t) -1 / 2) / sizeof(T))
        qx_arena_refuse(n);
    size_t bytes = qx_bytes(n, sizeof(T));
    if (a->cap - a->used < bytes)
        return (T *) qx_arena_grow(a, bytes);
    void *p = a->base + a->used;
    a->used += bytes;
    return (T *) p;
}

/* view.cpp: AVX2 kernels are compiled on x86-64 with GCC or clang unless
   QX_NO_AVX2 is defined, and run only where qx_have_avx2() says the
   processor has AVX2; each has a portable twin of the same results. */
#if defined(__GNUC__) && defined(__x86_64__) && !defined(QX_NO_AVX2)
#define QX_AVX2 1
#define QX_TARGET_AVX2 __attribute__((target("avx2")))
#endif
bool qx_have_avx2(void);

/* view.cpp: the view of a transform.  A routine opens it once per call
   with the slots it reads, in the order it reads them; each slot is
   fetched, type-checked and measured there.  A slot read for its length
   only (QX_*_LEN) may be of any type. */
enum qx_slot {
    QX_END, QX_INDICES, QX_DIMS, QX_DIMBEFORE, QX_DIMAFTER, QX_INVINDICES,
    QX_MULTBEFORE, QX_MULTAFTER, QX_DIMBEFORE_LEN, QX_DIMAFTER_LEN
};
struct qx_transform {
    SEXP indices, invIndices; /* lists */
    SEXP dimAfterVec;         /* the 'dimAfter' slot, for Rf_allocArray */
    const int *dims, *dimBefore, *dimAfter, *multBefore, *multAfter;
    int nIndices, nInv, nDims, nB, nA, nMultBefore, nMultAfter;
};
void qx_open(qx_transform *t, SEXP transform, const qx_slot *read);
/* 'what' has at least n entries, one per unit of other: else "'what' has
   <have> <unit> but <other> has <n> <otherUnit>" */
void qx_need_n(const char *what, int have, const char *unit, int n,
               const char *other, const char *otherUnit);
/* every open slot with an entry per dimension of the named array ("before"
   or "after") has at least n of them */
void qx_need(const qx_transform *t, int n, const char *array);
void qx_check_dims(const qx_transform *t, int n, int limit,
                   const char *array, qx_arena *a);
SEXP qx_index(const qx_transform *t, int i);

/* addressing.cpp */
QX_EXPORT SEXP posToMar_R(SEXP pos, SEXP ext);
QX_EXPORT SEXP marToPos_R(SEXP mar, SEXP mult);
QX_EXPORT void getPosToMar(int *mar, int pos, int *ext, int n);
QX_EXPORT int getMarToPos(int *mar, int *mult, int n);
QX_EXPORT int getCoordFromPos(int *coord, int pos, int *mult, int n);
void qx_pos_to_mar(int *mar, int pos, const int *ext, int n);

/* lookups.cpp */
QX_EXPORT void marBeforeToMarAfter(int *marAfter, int nAfter, int *marBefore,
                                   int *dims, SEXP indices);
QX_EXPORT SEXP marAfterToPosBefore(int *dims, int *marAfter, int *multBefore,
                                   SEXP invIndices);
QX_EXPORT SEXP marBeforeToMarAfter_R(SEXP marBefore, SEXP indices, SEXP dims,
                                     SEXP afterLike);
QX_EXPORT SEXP marAfterToPosBefore_R(SEXP marAfter, SEXP dims, SEXP multBefore,
                                     SEXP invIndices);
QX_EXPORT int getIAfter(int iBefore, SEXP transform);
QX_EXPORT SEXP getIBefore(int iAfter, SEXP transform);
QX_EXPORT SEXP getIShared(int iBefore, SEXP transform);
QX_EXPORT SEXP getIAfter_R(SEXP iBefore, SEXP transform);
QX_EXPORT SEXP getIBefore_R(SEXP iAfter, SEXP transform);
QX_EXPORT SEXP getIShared_R(SEXP iBefore, SEXP transform);
QX_EXPORT SEXP get_transformed_index_R(SEXP margin, SEXP transform);
QX_EXPORT SEXP get_affecting_indices_R(SEXP margin, SEXP transform);
QX_EXPORT SEXP get_related_indices_R(SEXP margin, SEXP transform);

/* lookups.cpp: the before cells of one after cell, enumerated from the
   candidate lists of invIndices with the first before-dimension fastest */
struct qx_group {
    int m;                  /* before-dimensions: the length of invIndices */
    int nAfter;             /* entries of the after margin */
    SEXP invIndices;
    const int *dims;        /* at least m entries */
    const int *multBefore;  /* at least m entries */
    const int **cand;       /* candidate list chosen per before-dimension */
    int *len;               /* and its length */
    int *ctr;               /* enumeration counters */
    const int ***rPtr;      /* after qx_group_resolve: every candidate list */
    int **rLen;             /* and its length, by dimension and subscript */
};
size_t qx_group_bytes(int m);
void qx_group_init(qx_group *g, SEXP invIndices, int m, const int *dims,
                   const int *multBefore, int nAfter, qx_arena *a);
int qx_group_resolve(qx_group *g, const int *ext, qx_arena *a);
int qx_group_choose(qx_group *g, const int *marAfter);
bool qx_group_fill(const qx_group *g, int *out, int maxPos);
void qx_decode(int *mar, int pos, const int *ext, int n, const char *slot,
               const char *array);

/* reshape_walk.cpp, reshape_simd.cpp, reshape_collapse.cpp,
   reshape_extend.cpp: collapse and extend, whose walks the redistribution
   shares */

/* Cells of an array from which the routes for large arrays are tried. */
#define QX_LARGE (1 << 16)
/* Side of a tile of a one-to-one map. */
#define QX_TILE 16
/* Rows whose cells take some work load the data QX_AHEAD bytes on first,
   so that memory keeps up. */
#define QX_AHEAD 4096

/* The route each call takes, reported on R's error stream by a build with
   QX_ROUTE_TRACE defined ("quadrix route: <operation> <route>"); a no-op
   otherwise. */
#ifdef QX_ROUTE_TRACE
void qx_trace_route(const char *op, const char *route);
#else
static inline void qx_trace_route(const char *, const char *) {}
#endif

static inline void qx_prefetch_ahead(const void *p, size_t bytes)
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

/* reshape_walk.cpp: the array and the slots both walks read ('indices',
   'dimAfter', 'dims'), offset tables and huge pages */
struct qx_shape {
    qx_transform t;
    const int *ext;  /* before extents, from the array's 'dim' */
    int nB;
    const int *fext; /* after extents, from 'dimAfter' */
    int nA;
    int nAfter;      /* after cells */
};
SEXP qx_reshape_open(SEXP x, SEXP transform, qx_shape *s);
SEXP qx_reshape_result(SEXP x, const qx_shape *s);
int *qx_multipliers(const int *ext, int n, qx_arena *a);
bool qx_whole_at(const int *t, int e, int step);
int qx_table_step(const int *t, int e);
/* The non-negative entries of a table t[0..e): how many there are, the
   largest number of them that are equal, and the smallest gap between two
   that differ (INT_MAX when they are all equal). */
struct qx_table_stats {
    int kept, most, gap;
};
qx_table_stats qx_table_stats_of(const int *t, int e, qx_arena *a);
void qx_advise_fresh(SEXP v);

/* The odometer: calls row(tableOffset, linearOffset) for every combination
   of the subscripts of dimensions 1..n-1, in increasing position order,
   passing over every subscript whose table entry is negative (and so over
   the whole block of cells below it).  Dimension 1 runs in a loop of its
   own.  A row is rowCells cells of work; an interrupt is checked every
   QX_INTERRUPT_CELLS of them, and after every row of more. */
template <class Row>
static void qx_odometer(int n, const int *ext, int *const *tab,
                        const int *lin, Row &row, qx_arena *a, int rowCells)
{
    if (n == 1) {
        row(0, 0);
        return;
    }
    int *c = qx_take<int>(a, (size_t) n + 1);
    int *tp = qx_take<int>(a, (size_t) n + 1);
    int *lp = qx_take<int>(a, (size_t) n + 1);
    int perCheck = QX_INTERRUPT_CELLS / (rowCells > 1 ? rowCells : 1) + 1;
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

/* Walks the plane of dimension 0 and dimension p of n (ext, tab, lin),
   with the odometer over the others: in their order, or (bySource, for a
   gather whose tables hold the source offsets) in the order of their
   source strides, so that the reads move through the source as they
   would in a walk of it. */
template <class Row>
static void qx_plane_walk(Row &row, int n, int p, const int *ext,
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
               qx_table_step(tab2[j - 1], ext2[j - 1]) >
                   qx_table_step(tab[k], ext[k])) {
            ext2[j] = ext2[j - 1];
            tab2[j] = tab2[j - 1];
            lin2[j] = lin2[j - 1];
            j--;
        }
        ext2[j] = ext[k];
        tab2[j] = tab[k];
        lin2[j] = lin[k];
    }
    qx_odometer(m, ext2, tab2, lin2, row, a, planeCells);
}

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
            int je = jb + QX_TILE < n1 ? jb + QX_TILE : n1;
            for (int ib = 0; ib < n0; ib += QX_TILE) {
                int ie = ib + QX_TILE < n0 ? ib + QX_TILE : n0;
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

/* reshape_simd.cpp: kernels over plain arrays.  The AVX2 ones (avx2 true,
   or the register transposes) run only where qx_have_avx2() holds; each
   has a portable twin of the same results. */
void qx_store_plus0(double *d, const double *s, size_t n, bool avx2);
void qx_store_plus0(int *d, const int *s, size_t n, bool avx2);
void qx_copy_streaming(void *d, const void *s, size_t n);
void qx_broadcast(double *r, const double *x, int n, int f, bool avx2);
void qx_broadcast(int *r, const int *x, int n, int f, bool avx2);
void qx_add_ints(const int *x, double *w, int e, int *any, bool avx2);
void qx_mark_na(const int *x, int *na, int e);
#ifdef QX_AVX2
/* d[a * ds + b] = op(s[a + b * ss]) for a in 0..na, b in 0..nb, in
   register transposes (4 x 4 reals, 8 x 8 integers); plus0: a collapse's
   0.0 + v for reals, else a copy. */
void qx_transpose_plane(const double *s, long ss, double *d, long ds, int na,
                        int nb, bool plus0);
void qx_transpose_plane(const int *s, long ss, int *d, long ds, int na,
                        int nb, bool plus0);

/* The transposes as a row of the odometer: a collapse takes its source
   offset from the linear offset and its destination from the tables, an
   extend (gather) the other way round. */
template <class T, bool gather>
struct qx_transpose {
    const T *x;
    T *r;
    long ss, ds;
    int na, nb;
    void operator()(int toff, int loff)
    {
        qx_transpose_plane(x + (gather ? toff : loff), ss,
                           r + (gather ? loff : toff), ds, na, nb, !gather);
    }
};
#endif

/* reshape_collapse.cpp: the walk of a collapse over the before cells, also
   used by the redistribution */
struct qx_runs {            /* runs of first-dimension subscripts that go */
    int n, ident;           /* to one after cell; ident: kept in order */
    int *start, *len, *off;
    int even, nEven, step;  /* the first nEven runs follow each other, of
                               length even (2..8, else 0), their after
                               offsets step apart */
};
struct qx_collapse {
    int nB;                 /* before-dimensions */
    const int *ext;         /* before extents */
    int nAfter;             /* after cells */
    int **tab;              /* after offset per before subscript, -1 excluded */
    int *mult;              /* before multipliers */
    long long cells;        /* before cells */
    qx_runs runs;
    qx_arena *arena;        /* the scratch of the walk */
    int large;              /* QX_LARGE cells or more: the routes for large
                               arrays apply */
    int oneToOne, onto;     /* no two kept before cells share an after
                               cell; and every after cell has one */
    int plane;              /* one-to-one: the dimension tiled with the
                               first, or 0 */
    int planeOrdered;       /* and both kept whole, in order, the plane's
                               dimension at after stride 1 */
    int prefix;             /* leading dimensions kept whole, in order, at
                               after offsets equal to their before offsets */
    int maxRows;            /* the most rows that add into one after row */
    int shadowM, shadowF0;  /* the after dimension fed by the first before
                               dimension: cells below it and its extent */
};
void qx_collapse_plan(qx_collapse *P, const qx_transform *t, const int *ext,
                      int nB, const int *fext, int nA, int nAfter,
                      qx_arena *a);
void qx_collapse_finish(qx_collapse *P, qx_arena *a);
void qx_collapse_sum(qx_collapse *P, const double *x, double *r);
void qx_collapse_scale(qx_collapse *P, const double *w, const double *ratio,
                       double *res);

QX_EXPORT SEXP collapse_R(SEXP x, SEXP transform);

/* reshape_extend.cpp */
QX_EXPORT SEXP extend_R(SEXP x, SEXP transform);

/* redistribute.cpp */
QX_EXPORT SEXP redistributeInnerMeans_R(SEXP counts, SEXP weights,
                                        SEXP transform);
QX_EXPORT SEXP redistributeInnerDistn_R(SEXP counts, SEXP weights,
                                        SEXP transform);
QX_EXPORT void redistributeInnerMeans(SEXP result, SEXP counts, SEXP weights,
                                      SEXP transform);
QX_EXPORT void redistributeInnerDistn(SEXP result, SEXP counts, SEXP weights,
                                      SEXP transform);
QX_EXPORT void redistributeInnerMeans_Internal(double *result, int n,
                                               SEXP counts, SEXP weights,
                                               SEXP transform);
QX_EXPORT void redistributeInnerDistn_Internal(int *result, int n, SEXP counts,
                                               SEXP weights, SEXP transform);

/* poisson.cpp */
QX_EXPORT SEXP rpoisDiffConstr_R(SEXP mean1, SEXP mean2, SEXP lower,
                                 SEXP maxAttempt);
QX_EXPORT void rpoisDiffConstr(SEXP mean1, SEXP mean2, SEXP lower,
                               SEXP maxAttempt, int *y1, int *y2, int *y3,
                               int n);

/* diagnostics.cpp */
QX_EXPORT SEXP doStuff_R(SEXP a, SEXP b);
QX_EXPORT void doStuff(void);
QX_EXPORT void printDblArray(const double *x, int n);
QX_EXPORT void printIntArray(const int *x, int n);

QX_EXPORT void R_init_quadrix(DllInfo *info);

#endif
