/* lookups.cpp: margin mapping, cell lookups and index queries over a
   collapse transform */

#include "quadrix.h"

/* ---- margin mapping ---------------------------------------------------- */

/* Maps a before margin (m entries, m at most the length of 'indices') to
   its after margin of p entries.  Returns true, with the after margin all
   zero, for an excluded cell.  Entries that no 'dims' entry names are left
   as they were. */
static bool map_before(int *marA, int p, const int *marB, int m,
                       const int *dims, SEXP indices)
{
    for (int i = 0; i < m; i++) {
        SEXP ind = qx_int_elt(indices, i, "indices");
        int s = marB[i];
        if (s < 1 || s > LENGTH(ind))
            Rf_error("before subscript %s on before-dimension %d is outside "
                     "'indices' element %d (length %d)",
                     qx_str(s), i + 1, i + 1, LENGTH(ind));
        int v = INTEGER(ind)[s - 1];
        if (v < 1) {
            for (int k = 0; k < p; k++)
                marA[k] = 0;
            return true;
        }
        int d = dims[i];
        if (d >= 1) {
            if (d > p)
                Rf_error("'dims' entry %d is %d but the after array has %d "
                         "dimensions", i + 1, d, p);
            marA[d - 1] = v;
        }
    }
    return false;
}

void marBeforeToMarAfter(int *marAfter, int nAfter, int *marBefore,
                         int *dims, SEXP indices)
{
    qx_check_list(indices, "indices");
    map_before(marAfter, nAfter, marBefore, LENGTH(indices), dims, indices);
}

SEXP marBeforeToMarAfter_R(SEXP marBefore, SEXP indices, SEXP dims,
                           SEXP afterLike)
{
    qx_check_int(marBefore, "marBefore");
    qx_check_list(indices, "indices");
    qx_check_int(dims, "dims");
    int m = LENGTH(indices), p = Rf_length(afterLike);
    if (LENGTH(marBefore) < m)
        Rf_error("'marBefore' has %d entries but 'indices' has %d elements",
                 LENGTH(marBefore), m);
    if (LENGTH(dims) < m)
        Rf_error("'dims' has %d entries but 'indices' has %d elements",
                 LENGTH(dims), m);
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, p));
    int *a = INTEGER(ans);
    for (int k = 0; k < p; k++)
        a[k] = NA_INTEGER; /* an after-dimension that no 'dims' entry names */
    map_before(a, p, INTEGER(marBefore), m, INTEGER(dims), indices);
    UNPROTECT(1); /* ans */
    return ans;
}

/* ---- enumeration of the before cells of one after cell ----------------- */

void qx_group_init(qx_group *g, SEXP invIndices, const int *dims, int nDims,
                   const int *multBefore, int nMult, int nAfter)
{
    qx_check_list(invIndices, "invIndices");
    int m = LENGTH(invIndices);
    if (nDims < m)
        Rf_error("'dims' has %d entries but 'invIndices' has %d elements",
                 nDims, m);
    if (nMult < m)
        Rf_error("'multiplierBefore' has %d entries but 'invIndices' has %d "
                 "elements", nMult, m);
    g->m = m;
    g->nAfter = nAfter;
    g->invIndices = invIndices;
    g->dims = dims;
    g->multBefore = multBefore;
    g->rPtr = NULL;
    g->rLen = NULL;
    if (m <= QX_NDIM_FIXED) {
        g->cand = g->candFixed;
        g->len = g->lenFixed;
        g->ctr = g->ctrFixed;
    } else {
        g->cand = (const int **) R_alloc((size_t) m, sizeof(int *));
        g->len = (int *) R_alloc((size_t) m, sizeof(int));
        g->ctr = (int *) R_alloc((size_t) m, sizeof(int));
    }
}

/* Candidate list number k (1-based) of before-dimension i, checked. */
static SEXP candidate(SEXP lists, int i, int k)
{
    if (k < 1 || k > LENGTH(lists))
        Rf_error("after subscript %s selects no vector of element %d of "
                 "'invIndices', which has %d", qx_str(k), i + 1, LENGTH(lists));
    SEXP cand = VECTOR_ELT(lists, k - 1);
    if (TYPEOF(cand) != INTSXP)
        Rf_error("vector %d of element %d of 'invIndices' must be an "
                 "integer vector, not %s", k, i + 1,
                 Rf_type2char(TYPEOF(cand)));
    return cand;
}

/* The after-dimension of before-dimension i, 0 when it is dropped. */
static int after_dim(const qx_group *g, int i)
{
    int d = g->dims[i];
    if (d < 1)
        return 0;
    if (d > g->nAfter)
        Rf_error("'dims' entry %d is %s but the after array has %d "
                 "dimensions", i + 1, qx_str(d), g->nAfter);
    return d;
}

/* Resolves, once, the candidate lists of every after subscript, for a
   caller that visits many after cells; ext holds the after extents.  From
   then on qx_group_choose reads plain tables only.  Returns the largest
   number of before cells that one after cell can have, capped at
   INT_MAX. */
int qx_group_resolve(qx_group *g, const int *ext)
{
    int m = g->m;
    g->rPtr = (const int ***) R_alloc((size_t) m + 1, sizeof(int **));
    g->rLen = (int **) R_alloc((size_t) m + 1, sizeof(int *));
    long long most = 1;
    for (int i = 0; i < m; i++) {
        SEXP lists = qx_list_elt(g->invIndices, i, "invIndices");
        int d = after_dim(g, i), nk = d > 0 ? ext[d - 1] : 1, longest = 0;
        if (nk > LENGTH(lists)) /* the loop's error, before the tables */
            candidate(lists, i, LENGTH(lists) + 1);
        g->rPtr[i] = (const int **) R_alloc((size_t) nk + 1, sizeof(int *));
        g->rLen[i] = (int *) R_alloc((size_t) nk + 1, sizeof(int));
        for (int k = 0; k < nk; k++) {
            SEXP cand = candidate(lists, i, k + 1);
            g->rPtr[i][k] = INTEGER(cand);
            g->rLen[i][k] = LENGTH(cand);
            if (LENGTH(cand) > longest)
                longest = LENGTH(cand);
        }
        most *= longest;
        if (most > INT_MAX)
            most = INT_MAX;
    }
    return (int) most;
}

/* Chooses the candidate list of every before-dimension for the after cell
   with this margin and returns the number of before cells: the product of
   the list lengths, or 0 when a list is empty. */
int qx_group_choose(qx_group *g, const int *marAfter)
{
    long long n = 1;
    for (int i = 0; i < g->m; i++) {
        if (g->rPtr) {
            int d = g->dims[i], k = d > 0 ? marAfter[d - 1] - 1 : 0;
            g->cand[i] = g->rPtr[i][k];
            g->len[i] = g->rLen[i][k];
        } else {
            int d = after_dim(g, i);
            SEXP cand = candidate(qx_list_elt(g->invIndices, i, "invIndices"),
                                  i, d > 0 ? marAfter[d - 1] : 1);
            g->cand[i] = INTEGER(cand);
            g->len[i] = LENGTH(cand);
        }
        n *= g->len[i];
        if (n > INT_MAX)
            Rf_error("the after cell has more than 2147483647 before cells");
    }
    return (int) n;
}

/* Writes the before positions of the chosen lists, first before-dimension
   fastest, each dimension in its list's order.  Returns false if a
   position falls outside 1..maxPos. */
bool qx_group_fill(const qx_group *g, int *out, int maxPos)
{
    int m = g->m;
    if (m == 0) {
        out[0] = 1;
        return maxPos >= 1;
    }
    const int *const *cand = g->cand;
    const int *len = g->len, *mult = g->multBefore;
    int *ctr = g->ctr;
    for (int i = 0; i < m; i++)
        ctr[i] = 0;
    const int *c0 = cand[0];
    int n0 = len[0];
    long long m0 = mult[0];
    for (;;) {
        long long base = 1;
        for (int i = 1; i < m; i++) {
            base += (cand[i][ctr[i]] - 1LL) * mult[i];
            if (base < 1 || base > maxPos)
                return false;
        }
        for (int k = 0; k < n0; k++) {
            long long pos = base + (c0[k] - 1LL) * m0;
            if (pos < 1 || pos > maxPos)
                return false;
            *out++ = (int) pos;
        }
        int i = 1;
        while (i < m && ++ctr[i] == len[i])
            ctr[i++] = 0;
        if (i == m)
            return true;
    }
}

/* The vector of before positions of the chosen lists, unprotected. */
static SEXP group_vector(qx_group *g, int n)
{
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, n));
    if (n > 0 && !qx_group_fill(g, INTEGER(ans), INT_MAX))
        Rf_error("'invIndices' and 'multiplierBefore' give a before "
                 "position outside 1..2147483647");
    UNPROTECT(1); /* ans */
    return ans;
}

SEXP marAfterToPosBefore(int *dims, int *marAfter, int *multBefore,
                         SEXP invIndices)
{
    /* The caller vouches for the lengths of the plain arrays. */
    const void *vmax = vmaxget();
    qx_group g;
    qx_group_init(&g, invIndices, dims, INT_MAX, multBefore, INT_MAX,
                  INT_MAX);
    SEXP ans = group_vector(&g, qx_group_choose(&g, marAfter));
    vmaxset(vmax);
    return ans;
}

SEXP marAfterToPosBefore_R(SEXP marAfter, SEXP dims, SEXP multBefore,
                           SEXP invIndices)
{
    qx_check_int(marAfter, "marAfter");
    qx_check_int(dims, "dims");
    qx_check_int(multBefore, "multiplierBefore");
    const void *vmax = vmaxget();
    qx_group g;
    qx_group_init(&g, invIndices, INTEGER(dims), LENGTH(dims),
                  INTEGER(multBefore), LENGTH(multBefore), LENGTH(marAfter));
    SEXP ans = group_vector(&g, qx_group_choose(&g, INTEGER(marAfter)));
    vmaxset(vmax);
    return ans;
}

/* ---- cell lookups ------------------------------------------------------- */

static void check_dims_length(SEXP dims, int m, const char *of)
{
    if (LENGTH(dims) < m)
        Rf_error("'dims' has %d entries but '%s' has %d", LENGTH(dims), of, m);
}

/* Decodes a 1-based position against the extents in 'slot' of the
   transform ("before" or "after" names the array). */
static void decode(int *mar, int pos, SEXP ext, const char *slot,
                   const char *array)
{
    int n = LENGTH(ext);
    int cells = qx_ncells(INTEGER(ext), n, slot);
    if (pos == NA_INTEGER)
        Rf_error("the %s position is NA", array);
    if (pos < 1 || pos > cells)
        Rf_error("the %s position is %d but the %s array has %d cells",
                 array, pos, array, cells);
    qx_pos_to_mar(mar, pos, INTEGER(ext), n);
}

/* The after margin of a before position; returns true for an excluded
   cell.  Entries of after-dimensions that no 'dims' entry names are 1. */
static bool before_to_after(int *marA, int p, int pos, SEXP indices,
                            SEXP dims, SEXP dimBefore, int *marB)
{
    int m = LENGTH(dimBefore);
    if (LENGTH(indices) < m)
        Rf_error("'indices' has %d elements but 'dimBefore' has %d",
                 LENGTH(indices), m);
    check_dims_length(dims, m, "dimBefore");
    decode(marB, pos, dimBefore, "dimBefore", "before");
    for (int k = 0; k < p; k++)
        marA[k] = 1;
    return map_before(marA, p, marB, m, INTEGER(dims), indices);
}

/* The before cells of the after cell with margin marA (p entries). */
static SEXP before_cells(SEXP invIndices, SEXP dims, SEXP multBefore, int p,
                         const int *marA)
{
    qx_group g;
    qx_group_init(&g, invIndices, INTEGER(dims), LENGTH(dims),
                  INTEGER(multBefore), LENGTH(multBefore), p);
    return group_vector(&g, qx_group_choose(&g, marA));
}

int getIAfter(int iBefore, SEXP transform)
{
    SEXP indices = qx_list_slot(transform, indices_sym);
    SEXP dims = qx_int_slot(transform, dims_sym);
    SEXP dimBefore = qx_int_slot(transform, dimBefore_sym);
    SEXP multAfter = qx_int_slot(transform, multiplierAfter_sym);
    int m = LENGTH(dimBefore), p = LENGTH(multAfter);
    const void *vmax = vmaxget();
    int fixB[QX_NDIM_FIXED], fixA[QX_NDIM_FIXED];
    int *marB = qx_ints(fixB, m), *marA = qx_ints(fixA, p);
    int ans = 0;
    if (!before_to_after(marA, p, iBefore, indices, dims, dimBefore, marB)) {
        const int *mult = INTEGER(multAfter);
        long long pos = 1;
        for (int k = 0; k < p; k++) {
            pos += (long long) (marA[k] - 1) * mult[k];
            if (pos < 1 || pos > INT_MAX)
                Rf_error("'multiplierAfter' gives an after position outside "
                         "1..2147483647");
        }
        ans = (int) pos;
    }
    vmaxset(vmax);
    return ans;
}

SEXP getIBefore(int iAfter, SEXP transform)
{
    SEXP invIndices = qx_list_slot(transform, invIndices_sym);
    SEXP dims = qx_int_slot(transform, dims_sym);
    SEXP dimAfter = qx_int_slot(transform, dimAfter_sym);
    SEXP multBefore = qx_int_slot(transform, multiplierBefore_sym);
    int p = LENGTH(dimAfter);
    const void *vmax = vmaxget();
    int fixA[QX_NDIM_FIXED];
    int *marA = qx_ints(fixA, p);
    decode(marA, iAfter, dimAfter, "dimAfter", "after");
    SEXP ans = before_cells(invIndices, dims, multBefore, p, marA);
    vmaxset(vmax);
    return ans;
}

SEXP getIShared(int iBefore, SEXP transform)
{
    SEXP indices = qx_list_slot(transform, indices_sym);
    SEXP invIndices = qx_list_slot(transform, invIndices_sym);
    SEXP dims = qx_int_slot(transform, dims_sym);
    SEXP dimBefore = qx_int_slot(transform, dimBefore_sym);
    SEXP dimAfter = qx_slot(transform, dimAfter_sym);
    SEXP multBefore = qx_int_slot(transform, multiplierBefore_sym);
    int m = LENGTH(dimBefore), p = Rf_length(dimAfter);
    const void *vmax = vmaxget();
    int fixB[QX_NDIM_FIXED], fixA[QX_NDIM_FIXED];
    int *marB = qx_ints(fixB, m), *marA = qx_ints(fixA, p);
    SEXP ans;
    if (before_to_after(marA, p, iBefore, indices, dims, dimBefore, marB)) {
        ans = Rf_allocVector(INTSXP, 0);
    } else {
        ans = before_cells(invIndices, dims, multBefore, p, marA);
    }
    vmaxset(vmax);
    return ans;
}

SEXP getIAfter_R(SEXP iBefore, SEXP transform)
{
    return Rf_ScalarInteger(
        getIAfter(qx_first_int(iBefore, "position"), transform));
}

SEXP getIBefore_R(SEXP iAfter, SEXP transform)
{
    return getIBefore(qx_first_int(iAfter, "position"), transform);
}

SEXP getIShared_R(SEXP iBefore, SEXP transform)
{
    return getIShared(qx_first_int(iBefore, "position"), transform);
}

/* ---- index queries ------------------------------------------------------ */

static void check_margin(SEXP margin, int n, const char *what)
{
    qx_check_int(margin, "margin");
    if (LENGTH(margin) < n)
        Rf_error("'margin' has %d entries but the %s array has %d "
                 "dimensions", LENGTH(margin), what, n);
}

/* Before subscript i of a margin, checked against 'indices' element i. */
static int subscript(SEXP margin, int i, SEXP ind)
{
    int s = INTEGER(margin)[i];
    if (s < 1 || s > LENGTH(ind)) {
        if (s == NA_INTEGER)
            Rf_error("'margin' entry %d is NA", i + 1);
        Rf_error("'margin' entry %d is %d but before-dimension %d has "
                 "extent %d", i + 1, s, i + 1, LENGTH(ind));
    }
    return s;
}

/* The subscripts s in 1..n with ind[s] == target, in increasing order. */
static SEXP matching(const int *ind, int n, int target)
{
    int count = 0;
    for (int s = 0; s < n; s++)
        count += ind[s] == target;
    SEXP ans = Rf_allocVector(INTSXP, count);
    int *a = INTEGER(ans);
    for (int s = 0; s < n; s++)
        if (ind[s] == target)
            *a++ = s + 1;
    return ans;
}

/* 'indices' element i, long enough for the extent of before-dimension i. */
static SEXP extent_elt(SEXP indices, int i, const int *ext)
{
    SEXP ind = qx_int_elt(indices, i, "indices");
    if (ext[i] < 0 || LENGTH(ind) < ext[i])
        Rf_error("element %d of 'indices' has %d entries but 'dimBefore' "
                 "entry %d is %d", i + 1, LENGTH(ind), i + 1, ext[i]);
    return ind;
}

SEXP get_transformed_index_R(SEXP margin, SEXP transform)
{
    SEXP indices = qx_list_slot(transform, indices_sym);
    SEXP dims = qx_int_slot(transform, dims_sym);
    int nB = Rf_length(qx_slot(transform, dimBefore_sym));
    int nA = Rf_length(qx_slot(transform, dimAfter_sym));
    check_margin(margin, nB, "before");
    if (LENGTH(indices) < nB)
        Rf_error("'indices' has %d elements but 'dimBefore' has %d",
                 LENGTH(indices), nB);
    check_dims_length(dims, nB, "dimBefore");
    const int *d = INTEGER(dims);
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, nA));
    int *a = INTEGER(ans);
    for (int k = 0; k < nA; k++)
        a[k] = NA_INTEGER; /* an after-dimension that no 'dims' entry names */
    for (int i = 0; i < nB; i++) {
        if (d[i] == 0)
            continue;
        if (d[i] < 0 || d[i] > nA)
            Rf_error("'dims' entry %d is %s but the after array has %d "
                     "dimensions", i + 1, qx_str(d[i]), nA);
        SEXP ind = qx_int_elt(indices, i, "indices");
        int v = INTEGER(ind)[subscript(margin, i, ind) - 1];
        if (v == 0) {
            UNPROTECT(1); /* ans */
            return R_NilValue;
        }
        a[d[i] - 1] = v;
    }
    UNPROTECT(1); /* ans */
    return ans;
}

SEXP get_affecting_indices_R(SEXP margin, SEXP transform)
{
    SEXP indices = qx_list_slot(transform, indices_sym);
    SEXP dimBefore = qx_int_slot(transform, dimBefore_sym);
    SEXP dims = qx_int_slot(transform, dims_sym);
    int nB = LENGTH(dimBefore);
    qx_check_int(margin, "margin");
    if (LENGTH(indices) < nB)
        Rf_error("'indices' has %d elements but 'dimBefore' has %d",
                 LENGTH(indices), nB);
    check_dims_length(dims, nB, "dimBefore");
    const int *d = INTEGER(dims), *ext = INTEGER(dimBefore);
    const int *mar = INTEGER(margin);
    int nMar = LENGTH(margin);
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, nB));
    for (int i = 0; i < nB; i++) {
        SEXP ind = extent_elt(indices, i, ext);
        int target = 1;
        if (d[i] != 0) {
            if (d[i] < 0 || d[i] > nMar)
                Rf_error("'dims' entry %d is %s but 'margin' has %d entries",
                         i + 1, qx_str(d[i]), nMar);
            target = mar[d[i] - 1];
            if (target < 1)
                Rf_error("'margin' entry %d is %s but must be at least 1",
                         d[i], qx_str(target));
        }
        SET_VECTOR_ELT(ans, i, matching(INTEGER(ind), ext[i], target));
    }
    UNPROTECT(1); /* ans */
    return ans;
}

SEXP get_related_indices_R(SEXP margin, SEXP transform)
{
    SEXP indices = qx_list_slot(transform, indices_sym);
    SEXP dimBefore = qx_int_slot(transform, dimBefore_sym);
    int nB = LENGTH(dimBefore);
    check_margin(margin, nB, "before");
    if (LENGTH(indices) < nB)
        Rf_error("'indices' has %d elements but 'dimBefore' has %d",
                 LENGTH(indices), nB);
    const int *ext = INTEGER(dimBefore), *mar = INTEGER(margin);
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, nB));
    bool excluded = false;
    for (int i = 0; i < nB; i++) {
        SEXP ind = extent_elt(indices, i, ext);
        if (subscript(margin, i, ind) > ext[i])
            Rf_error("'margin' entry %d is %d but before-dimension %d has "
                     "extent %d", i + 1, mar[i], i + 1, ext[i]);
        if (!excluded && INTEGER(ind)[mar[i] - 1] == 0)
            excluded = true;
    }
    for (int i = 0; i < nB; i++) {
        SEXP elt;
        if (excluded) {
            elt = Rf_ScalarInteger(mar[i]);
        } else {
            const int *ind = INTEGER(VECTOR_ELT(indices, i));
            elt = matching(ind, ext[i], ind[mar[i] - 1]);
        }
        SET_VECTOR_ELT(ans, i, elt);
    }
    UNPROTECT(1); /* ans */
    return ans;
}
