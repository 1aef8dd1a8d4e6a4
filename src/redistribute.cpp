/* redistribute.cpp: redistribution of after-array counts over before cells */

#include <string.h>
#include "quadrix.h"

/* What one call needs to walk the groups: the slots that getIBefore reads,
   fetched and checked once, the after margin of the current group, and
   scratch for one group (its positions, weights and draws), sized for the
   largest group once the first group is visited. */
struct Groups {
    qx_group g;
    const int *ext;  /* after extents */
    int p;           /* after-dimensions */
    int *marA, fixA[QX_NDIM_FIXED];
    int cur;         /* after position held in marA, 0 before the first */
    int n;           /* length of the result and the weights */
    int cap;         /* scratch entries */
    int *pos, *draw;
    double *w;
    SEXP transform;
};

static int weights_length(SEXP weights)
{
    if (TYPEOF(weights) != REALSXP)
        Rf_error("'weights' must be a real vector, not %s",
                 Rf_type2char(TYPEOF(weights)));
    return LENGTH(weights);
}

static void groups_open(Groups *G, SEXP counts, SEXP weights, int n,
                        SEXP transform)
{
    qx_check_int(counts, "counts");
    if (n < 0 || weights_length(weights) < n)
        Rf_error("'weights' has %d elements but the result has %d",
                 LENGTH(weights), n);
    SEXP invIndices = qx_list_slot(transform, invIndices_sym);
    SEXP dims = qx_int_slot(transform, dims_sym);
    SEXP dimAfter = qx_int_slot(transform, dimAfter_sym);
    SEXP multBefore = qx_int_slot(transform, multiplierBefore_sym);
    G->p = LENGTH(dimAfter);
    G->ext = INTEGER(dimAfter);
    int cells = qx_ncells(G->ext, G->p, "dimAfter");
    if (LENGTH(counts) > cells)
        Rf_error("'counts' has %d elements but the after array has %d cells",
                 LENGTH(counts), cells);
    qx_group_init(&G->g, invIndices, INTEGER(dims), LENGTH(dims),
                  INTEGER(multBefore), LENGTH(multBefore), G->p);
    G->marA = qx_ints(G->fixA, G->p);
    G->cur = 0;
    G->n = n;
    G->cap = 0;
    G->transform = transform;
}

/* Scratch for the groups, taken when the first group is visited: from then
   on the weights are read, so they must cover the before array. */
static void groups_start(Groups *G)
{
    SEXP dimBefore = qx_int_slot(G->transform, dimBefore_sym);
    int cells = qx_ncells(INTEGER(dimBefore), LENGTH(dimBefore), "dimBefore");
    if (G->n < cells)
        Rf_error("'weights' has %d elements but the before array has %d "
                 "cells", G->n, cells);
    int most = qx_group_resolve(&G->g, G->ext);
    G->cap = most < G->n ? most : G->n;
    size_t cap = (size_t) G->cap + 1;
    G->pos = (int *) R_alloc(cap, sizeof(int));
    G->draw = (int *) R_alloc(cap, sizeof(int));
    G->w = (double *) R_alloc(cap, sizeof(double));
}

/* The group of the after cell at position i (1-based) into G->pos; returns
   its size K, raising the documented error for an empty group. */
static int group_of(Groups *G, int i)
{
    if (G->cur == 0)
        groups_start(G);
    int *a = G->marA;
    if (G->cur > 0 && i == G->cur + 1) {
        /* the next after cell: step the margin */
        int k = 0;
        while (k < G->p - 1 && a[k] == G->ext[k])
            a[k++] = 1;
        if (k < G->p)
            a[k]++;
    } else {
        qx_pos_to_mar(a, i, G->ext, G->p);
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
static double group_weights(const Groups *G, int K, const double *weights,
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

/* True when invIndices is the exact inverse of indices with every
   candidate list strictly increasing, the multipliers agree with dimBefore
   and every after-dimension is fed: then each group lists its before cells
   in increasing position, exactly the cells that a collapse adds into that
   after cell and in the same order.  Checked in O(sum of the extents). */
static bool plain_groups(SEXP transform, qx_collapse *P)
{
    SEXP need[] = {indices_sym, dims_sym, dimBefore_sym, dimAfter_sym,
                   invIndices_sym, multiplierBefore_sym};
    for (SEXP sym : need)
        if (!R_has_slot(transform, sym))
            return false;
    SEXP indices = qx_slot(transform, indices_sym);
    SEXP dims = qx_slot(transform, dims_sym);
    SEXP dimBefore = qx_slot(transform, dimBefore_sym);
    SEXP dimAfter = qx_slot(transform, dimAfter_sym);
    SEXP invIndices = qx_slot(transform, invIndices_sym);
    SEXP multBefore = qx_slot(transform, multiplierBefore_sym);
    if (TYPEOF(indices) != VECSXP || TYPEOF(invIndices) != VECSXP ||
        TYPEOF(dims) != INTSXP || TYPEOF(dimBefore) != INTSXP ||
        TYPEOF(dimAfter) != INTSXP || TYPEOF(multBefore) != INTSXP)
        return false;
    int nB = LENGTH(dimBefore), nA = LENGTH(dimAfter);
    const int *ext = INTEGER(dimBefore), *fext = INTEGER(dimAfter);
    const int *d = INTEGER(dims), *mult = INTEGER(multBefore);
    if (nB == 0 || nA == 0 || LENGTH(indices) != nB ||
        LENGTH(invIndices) != nB || LENGTH(dims) != nB ||
        LENGTH(multBefore) != nB)
        return false;
    long long stride = 1;
    int fed = 0;
    for (int i = 0; i < nB; i++) {
        if (ext[i] < 1 || mult[i] != stride)
            return false;
        stride *= ext[i];
        if (stride > INT_MAX || d[i] < 0 || d[i] > nA)
            return false;
        fed += d[i] > 0;
    }
    if (fed != nA || qx_ncells(fext, nA, "dimAfter") == 0)
        return false;
    int *seen = (int *) R_alloc((size_t) nA + 1, sizeof(int));
    memset(seen, 0, ((size_t) nA + 1) * sizeof(int));
    for (int i = 0; i < nB; i++) {
        SEXP ind = VECTOR_ELT(indices, i), lists = VECTOR_ELT(invIndices, i);
        int nk = d[i] > 0 ? fext[d[i] - 1] : 1;
        if (TYPEOF(lists) != VECSXP || TYPEOF(ind) != INTSXP ||
            LENGTH(lists) != nk || LENGTH(ind) != ext[i] ||
            (d[i] > 0 && seen[d[i]]++))
            return false;
        const int *v = INTEGER(ind);
        int listed = 0, kept = 0;
        for (int s = 0; s < ext[i]; s++) {
            if (v[s] < 0 || v[s] > nk)
                return false;
            kept += v[s] != 0;
        }
        for (int k = 1; k <= nk; k++) {
            SEXP cand = VECTOR_ELT(lists, k - 1);
            if (TYPEOF(cand) != INTSXP)
                return false;
            const int *c = INTEGER(cand);
            for (int j = 0, len = LENGTH(cand); j < len; j++) {
                if (c[j] < 1 || c[j] > ext[i] || v[c[j] - 1] != k ||
                    (j > 0 && c[j] <= c[j - 1]))
                    return false;
            }
            listed += LENGTH(cand);
        }
        if (listed != kept)
            return false;
    }
    /* the checks of the collapse all hold: this raises no error */
    qx_collapse_plan(P, indices, d, nB, ext, nB, fext, nA);
    return true;
}

/* The means as two passes over the before cells: the group sums are the
   collapse of the weights, and each cell's share is its weight times its
   group's ratio.  The same additions, divisions and products, in the same
   order, as the group-by-group walk. */
static bool means_plain(double *result, int n, SEXP counts, SEXP weights,
                        SEXP transform)
{
    qx_collapse P;
    if (!plain_groups(transform, &P) || n < P.mult[P.nB - 1] * P.ext[P.nB - 1])
        return false;
    const int *c = INTEGER(counts);
    int m = LENGTH(counts);
    double *ratio = (double *) R_alloc((size_t) P.nAfter + 1, sizeof(double));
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
    memset(result, 0, (size_t) n * sizeof(double));
    qx_collapse_scale(&P, REAL(weights), ratio, result);
    return true;
}

/* The skeleton of both versions: the result cleared, then the group of
   every count of 1 or more, in increasing after position, with its weights
   copied and summed; step(i, count, K, sum) does the version's own work on
   G->pos and G->w. */
template <class T, class Step>
static void each_group(Groups *G, T *result, SEXP counts, SEXP weights,
                       Step step)
{
    memset(result, 0, (size_t) G->n * sizeof(T));
    const double *wt = REAL(weights);
    const int *c = INTEGER(counts);
    int m = LENGTH(counts);
    for (int i = 1; i <= m; i++) {
        if (c[i - 1] < 1)
            continue;
        int K = group_of(G, i);
        step(i, c[i - 1], K, group_weights(G, K, wt, i));
    }
}

void redistributeInnerMeans_Internal(double *result, int n, SEXP counts,
                                     SEXP weights, SEXP transform)
{
    const void *vmax = vmaxget(); /* scratch goes when the call ends */
    Groups G;
    groups_open(&G, counts, weights, n, transform);
    if (!means_plain(result, n, counts, weights, transform)) {
        const Groups *g = &G;
        each_group(&G, result, counts, weights,
                   [=](int, int c, int K, double sum) {
                       double r = (double) c / sum;
                       for (int j = 0; j < K; j++)
                           result[g->pos[j] - 1] = g->w[j] * r;
                   });
    }
    vmaxset(vmax);
}

void redistributeInnerDistn_Internal(int *result, int n, SEXP counts,
                                     SEXP weights, SEXP transform)
{
    const void *vmax = vmaxget(); /* scratch goes when the call ends */
    Groups G;
    groups_open(&G, counts, weights, n, transform);
    const Groups *g = &G;
    each_group(&G, result, counts, weights,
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
    vmaxset(vmax);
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
    int n = weights_length(weights);
    check_result(result, REALSXP, n);
    redistributeInnerMeans_Internal(REAL(result), n, counts, weights,
                                    transform);
}

void redistributeInnerDistn(SEXP result, SEXP counts, SEXP weights,
                            SEXP transform)
{
    int n = weights_length(weights);
    check_result(result, INTSXP, n);
    redistributeInnerDistn_Internal(INTEGER(result), n, counts, weights,
                                    transform);
}

SEXP redistributeInnerMeans_R(SEXP counts, SEXP weights, SEXP transform)
{
    int n = Rf_length(weights);
    SEXP ans = PROTECT(Rf_allocVector(REALSXP, n));
    redistributeInnerMeans(ans, counts, weights, transform);
    UNPROTECT(1); /* ans */
    return ans;
}

SEXP redistributeInnerDistn_R(SEXP counts, SEXP weights, SEXP transform)
{
    int n = Rf_length(weights);
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, n));
    GetRNGstate();
    redistributeInnerDistn(ans, counts, weights, transform);
    PutRNGstate();
    UNPROTECT(1); /* ans */
    return ans;
}
