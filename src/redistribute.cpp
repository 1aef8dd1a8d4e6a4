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

void redistributeInnerMeans_Internal(double *result, int n, SEXP counts,
                                     SEXP weights, SEXP transform)
{
    Groups G;
    groups_open(&G, counts, weights, n, transform);
    memset(result, 0, (size_t) n * sizeof(double));
    const double *wt = REAL(weights);
    const int *c = INTEGER(counts);
    int m = LENGTH(counts);
    for (int i = 1; i <= m; i++) {
        if (c[i - 1] < 1)
            continue;
        int K = group_of(&G, i);
        double r = (double) c[i - 1] / group_weights(&G, K, wt, i);
        for (int j = 0; j < K; j++)
            result[G.pos[j] - 1] = G.w[j] * r;
    }
}

void redistributeInnerDistn_Internal(int *result, int n, SEXP counts,
                                     SEXP weights, SEXP transform)
{
    Groups G;
    groups_open(&G, counts, weights, n, transform);
    memset(result, 0, (size_t) n * sizeof(int));
    const double *wt = REAL(weights);
    const int *c = INTEGER(counts);
    int m = LENGTH(counts);
    for (int i = 1; i <= m; i++) {
        if (c[i - 1] < 1)
            continue;
        int K = group_of(&G, i);
        double sum = group_weights(&G, K, wt, i), *w = G.w;
        bool ok = R_FINITE(sum);
        for (int j = 0; j < K; j++) {
            ok = ok && R_FINITE(w[j]) && w[j] >= 0;
            w[j] = w[j] / sum;
        }
        if (!ok)
            Rf_error("weights for element %d of 'counts' must be finite, "
                     "non-negative and of finite sum", i);
        Rf_rmultinom(c[i - 1], w, K, G.draw);
        for (int j = 0; j < K; j++)
            result[G.pos[j] - 1] = G.draw[j];
    }
}

static void check_result(SEXP result, SEXPTYPE type, int n)
{
    if (TYPEOF(result) != type || XLENGTH(result) < n)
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
