/* quadrix.h: internal declarations of the quadrix native library */

#ifndef QUADRIX_H
#define QUADRIX_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <Rmath.h>

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

/* Scratch arrays of this many entries live on the stack; beyond, R_alloc. */
#define QX_NDIM_FIXED 32

/* init.cpp: symbols installed at load */
QX_EXPORT SEXP indices_sym, dims_sym, dimBefore_sym, dimAfter_sym,
    invIndices_sym, multiplierBefore_sym, multiplierAfter_sym, map_sym,
    iTime_sym, iOrigin_sym, iDest_sym, iDirection_sym, iAge_sym,
    iTriangle_sym, dUpper_sym;

/* init.cpp: checked access to arguments and transform slots */
SEXP qx_slot(SEXP obj, SEXP sym);
SEXP qx_int_slot(SEXP obj, SEXP sym);
SEXP qx_list_slot(SEXP obj, SEXP sym);
void qx_check_int(SEXP x, const char *what);
void qx_check_list(SEXP x, const char *what);
SEXP qx_int_elt(SEXP list, int i, const char *what);
SEXP qx_list_elt(SEXP list, int i, const char *what);
int qx_first_int(SEXP x, const char *what);
int qx_ncells(const int *ext, int n, const char *what);
SEXP qx_dim(SEXP x);
int *qx_ints(int *fixed, int n);
const char *qx_str(int v);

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
    const int *candFixed[QX_NDIM_FIXED];
    int lenFixed[QX_NDIM_FIXED], ctrFixed[QX_NDIM_FIXED];
    const int ***rPtr;      /* after qx_group_resolve: every candidate list */
    int **rLen;             /* and its length, by dimension and subscript */
};
void qx_group_init(qx_group *g, SEXP invIndices, const int *dims, int nDims,
                   const int *multBefore, int nMult, int nAfter);
int qx_group_resolve(qx_group *g, const int *ext);
int qx_group_choose(qx_group *g, const int *marAfter);
bool qx_group_fill(const qx_group *g, int *out, int maxPos);

/* reshape.cpp: the walk of a collapse over the before cells, also used by
   the redistribution */
struct qx_runs {            /* runs of first-dimension subscripts that go */
    int n, ident;           /* to one after cell; ident: kept in order */
    int *start, *len, *off;
};
struct qx_collapse {
    int nB;                 /* before-dimensions */
    const int *ext;         /* before extents */
    int nAfter;             /* after cells */
    int **tab;              /* after offset per before subscript, -1 excluded */
    int *mult;              /* before multipliers */
    qx_runs runs;
};
void qx_collapse_plan(qx_collapse *P, SEXP indices, const int *dims,
                      int nDims, const int *ext, int nB, const int *fext,
                      int nA);
void qx_collapse_sum(const qx_collapse *P, const double *x, double *r);
void qx_collapse_scale(const qx_collapse *P, const double *w,
                       const double *ratio, double *res);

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
