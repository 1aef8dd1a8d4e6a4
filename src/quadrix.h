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
   while it lasts, else from one R_alloc block sized by the caller's
   estimate; qx_arena_reserve makes room for a known amount at once, and
   qx_arena_close releases the blocks, for routines that native code may
   call in a loop. */
#define QX_ARENA_FIXED 4096
struct qx_arena {
    char *base;
    size_t used, cap, hint;
    const void *vmax;
    alignas(16) char fixed[QX_ARENA_FIXED];
};
void qx_arena_open(qx_arena *a, size_t hint);
void *qx_arena_take(qx_arena *a, size_t n, size_t size);
[[noreturn]] void qx_arena_refuse(size_t n);
void *qx_arena_grow(qx_arena *a, size_t bytes);
void qx_arena_reserve(qx_arena *a, size_t bytes);
void qx_arena_close(qx_arena *a);
/* bytes of n entries of scratch, as qx_arena_take counts them */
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

/* reshape.cpp: the walk of a collapse over the before cells, also used by
   the redistribution, and huge pages for a fresh result */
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

void qx_advise_fresh(SEXP v);

QX_EXPORT SEXP collapse_R(SEXP x, SEXP transform);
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
