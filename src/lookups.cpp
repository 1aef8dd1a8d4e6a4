/* lookups.cpp: margin mapping, cell lookups and index queries over a
   collapse transform */

#include "quadrix.h"

/* ---- margin mapping ---------------------------------------------------- */

/* 'dims' entry i (0-based) names no after-dimension of p. */
[[noreturn]] static void bad_after_dim(int i, int d, int p)
{
    Rf_error("'dims' entry %d is %s but the after array has %d dimensions",
             i + 1, qx_str(d), p);
}

/* The after-dimension (1..p) that 'dims' entry i (0-based) names, or 0 for
   an entry below 1, which marks a dropped before-dimension. */
static int after_dim_of(const int *dims, int i, int p)
{
    int d = dims[i];
    if (d < 1)
        return 0;
    if (d > p)
        bad_after_dim(i, d, p);
    return d;
}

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
                     "element %d of 'indices' (length %d)",
                     qx_str(s), i + 1, i + 1, LENGTH(ind));
        int v = INTEGER(ind)[s - 1];
        if (v < 1) {
            for (int k = 0; k < p; k++)
                marA[k] = 0;
            return true;
        }
        int d = after_dim_of(dims, i, p);
        if (d >= 1)
            marA[d - 1] = v;
    }
    return false;
}

void marBeforeToMarAfter(int *marAfter, int nAfter, int *marBefore,
                         int *dims, SEXP indices)
{
    int m = qx_list_arg(indices, "indices");
    map_before(marAfter, nAfter, marBefore, m, dims, indices);
}

SEXP marBeforeToMarAfter_R(SEXP marBefore, SEXP indices, SEXP dims,
                           SEXP afterLike)
{
    int nMar = qx_int_arg(marBefore, "marBefore");
    int m = qx_list_arg(indices, "indices");
    int nDims = qx_int_arg(dims, "dims");
    int p = qx_length(afterLike, "dimAfter");
    qx_need_n("marBefore", nMar, "entries", m, "'indices'", "elements");
    qx_need_n("dims", nDims, "entries", m, "'indices'", "elements");
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, p));
    int *a = INTEGER(ans);
    for (int k = 0; k < p; k++)
        a[k] = NA_INTEGER; /* an after-dimension that no 'dims' entry names */
    map_before(a, p, INTEGER(marBefore), m, INTEGER(dims), indices);
    UNPROTECT(1); /* ans */
    return ans;
}

/* ---- enumeration of the before cells of one after cell ----------------- */

size_t qx_group_bytes(int m)
{
    return qx_bytes((size_t) m, sizeof(int *)) +
           2 * qx_bytes((size_t) m, sizeof(int));
}

/* The caller has checked that dims and multBefore have m entries. */
void qx_group_init(qx_group *g, SEXP invIndices, int m, const int *dims,
                   const int *multBefore, int nAfter, qx_arena *a)
{
    g->m = m;
    g->nAfter = nAfter;
    g->invIndices = invIndices;
    g->dims = dims;
    g->multBefore = multBefore;
    g->rPtr = NULL;
    g->rLen = NULL;
    g->cand = qx_take<const int *>(a, (size_t) m);
    g->len = qx_take<int>(a, (size_t) m);
    g->ctr = qx_take<int>(a, (size_t) m);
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
    if (XLENGTH(cand) > INT_MAX)
        Rf_error("vector %d of element %d of 'invIndices' has %lld elements "
                 "but at most 2147483647 are supported", k, i + 1,
                 (long long) XLENGTH(cand));
    return cand;
}

/* The after-dimension of before-dimension i, 0 when it is dropped. */
static int after_dim(const qx_group *g, int i)
{
    return after_dim_of(g->dims, i, g->nAfter);
}

/* Resolves, once, the candidate lists of every after subscript, for a
   caller that visits many after cells; ext holds the after extents.  From
   then on qx_group_choose reads plain tables only.  Returns the largest
   number of before cells that one after cell can have, capped at
   INT_MAX. */
int qx_group_resolve(qx_group *g, const int *ext, qx_arena *a)
{
    int m = g->m;
    g->rPtr = qx_take<const int **>(a, (size_t) m + 1);
    g->rLen = qx_take<int *>(a, (size_t) m + 1);
    long long most = 1;
    for (int i = 0; i < m; i++) {
        SEXP lists = qx_list_elt(g->invIndices, i, "invIndices");
        int d = after_dim(g, i), nk = d > 0 ? ext[d - 1] : 1, longest = 0;
        if (nk > LENGTH(lists)) /* the loop's error, before the tables */
            candidate(lists, i, LENGTH(lists) + 1);
        g->rPtr[i] = qx_take<const int *>(a, (size_t) nk + 1);
        g->rLen[i] = qx_take<int>(a, (size_t) nk + 1);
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
    int m = qx_list_arg(invIndices, "invIndices");
    qx_arena a;
    qx_arena_open(&a, qx_group_bytes(m));
    qx_group g;
    qx_group_init(&g, invIndices, m, dims, multBefore, INT_MAX, &a);
    SEXP ans = group_vector(&g, qx_group_choose(&g, marAfter));
    qx_arena_close(&a);
    return ans;
}

SEXP marAfterToPosBefore_R(SEXP marAfter, SEXP dims, SEXP multBefore,
                           SEXP invIndices)
{
    int p = qx_int_arg(marAfter, "marAfter");
    int nDims = qx_int_arg(dims, "dims");
    int nMult = qx_int_arg(multBefore, "multiplierBefore");
    int m = qx_list_arg(invIndices, "invIndices");
    qx_need_n("dims", nDims, "entries", m, "'invIndices'", "elements");
    qx_need_n("multiplierBefore", nMult, "entries", m, "'invIndices'",
              "elements");
    qx_arena a;
    qx_arena_open(&a, qx_group_bytes(m));
    qx_group g;
    qx_group_init(&g, invIndices, m, INTEGER(dims), INTEGER(multBefore), p,
                  &a);
    SEXP ans = group_vector(&g, qx_group_choose(&g, INTEGER(marAfter)));
    qx_arena_close(&a);
    return ans;
}

/* ---- cell lookups ------------------------------------------------------- */

/* Decodes a 1-based position against n extents, from 'slot' of the
   transform ("before" or "after" names the array). */
void qx_decode(int *mar, int pos, const int *ext, int n, const char *slot,
               const char *array)
{
    int cells = qx_ncells(ext, n, slot);
    if (pos == NA_INTEGER)
        Rf_error("the %s position is NA", array);
    if (pos < 1 || pos > cells)
        Rf_error("the %s position is %d but the %s array has %d cells",
                 array, pos, array, cells);
    qx_pos_to_mar(mar, pos, ext, n);
}

/* The after margin (p entries) of a before position; returns true for an
   excluded cell.  Entries of after-dimensions that no 'dims' entry names
   are 1. */
static bool before_to_after(int *marA, int p, int pos, const qx_transform *t,
                            int *marB)
{
    int m = t->nB;
    qx_need(t, m, "before");
    qx_decode(marB, pos, t->dimBefore, m, "dimBefore", "before");
    for (int k = 0; k < p; k++)
        marA[k] = 1;
    return map_before(marA, p, marB, m, t->dims, t->indices);
}

/* The before cells of the after cell with margin marA (p entries). */
static SEXP before_cells(const qx_transform *t, int p, const int *marA,
                         qx_arena *a)
{
    qx_need(t, t->nInv, "before");
    qx_group g;
    qx_group_init(&g, t->invIndices, t->nInv, t->dims, t->multBefore, p, a);
    return group_vector(&g, qx_group_choose(&g, marA));
}

/* What a lookup works on: the open transform, its scratch, and the before
   margin (nB entries) and after margin (p entries). */
struct qx_lookup {
    qx_transform t;
    qx_arena a;
    int p, *marB, *marA;
};

/* p is the length of 'multiplierAfter' when the lookup reads it, else that
   of 'dimAfter'. */
static void lookup_open(qx_lookup *L, SEXP transform, const qx_slot *slots)
{
    qx_transform *t = &L->t;
    qx_open(t, transform, slots);
    L->p = t->multAfter ? t->nMultAfter : t->nA;
    qx_arena_open(&L->a, qx_bytes((size_t) t->nB, sizeof(int)) +
                             qx_bytes((size_t) L->p, sizeof(int)) +
                             qx_group_bytes(t->nInv));
    L->marB = qx_take<int>(&L->a, (size_t) t->nB);
    L->marA = qx_take<int>(&L->a, (size_t) L->p);
}

static const qx_slot getIAfter_slots[] = {QX_INDICES, QX_DIMS, QX_DIMBEFORE,
                                          QX_MULTAFTER, QX_END};
static const qx_slot getIBefore_slots[] = {QX_INVINDICES, QX_DIMS,
                                           QX_DIMAFTER, QX_MULTBEFORE,
                                           QX_END};
static const qx_slot getIShared_slots[] = {QX_INDICES, QX_INVINDICES,
                                           QX_DIMS, QX_DIMBEFORE,
                                           QX_DIMAFTER_LEN, QX_MULTBEFORE,
                                           QX_END};

int getIAfter(int iBefore, SEXP transform)
{
    qx_lookup L;
    lookup_open(&L, transform, getIAfter_slots);
    int ans = 0;
    if (!before_to_after(L.marA, L.p, iBefore, &L.t, L.marB)) {
        const int *mult = L.t.multAfter;
        long long pos = 1;
        for (int k = 0; k < L.p; k++) {
            pos += (long long) (L.marA[k] - 1) * mult[k];
            if (pos < 1 || pos > INT_MAX)
                Rf_error("'multiplierAfter' gives an after position outside "
                         "1..2147483647");
        }
        ans = (int) pos;
    }
    qx_arena_close(&L.a);
    return ans;
}

SEXP getIBefore(int iAfter, SEXP transform)
{
    qx_lookup L;
    lookup_open(&L, transform, getIBefore_slots);
    qx_decode(L.marA, iAfter, L.t.dimAfter, L.p, "dimAfter", "after");
    SEXP ans = before_cells(&L.t, L.p, L.marA, &L.a);
    qx_arena_close(&L.a);
    return ans;
}

SEXP getIShared(int iBefore, SEXP transform)
{
    qx_lookup L;
    lookup_open(&L, transform, getIShared_slots);
    SEXP ans;
    if (before_to_after(L.marA, L.p, iBefore, &L.t, L.marB))
        ans = Rf_allocVector(INTSXP, 0);
    else
        ans = before_cells(&L.t, L.p, L.marA, &L.a);
    qx_arena_close(&L.a);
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

/* The margin argument: an integer vector of at least n entries. */
static const int *margin_arg(SEXP margin, int n, const char *array)
{
    int have = qx_int_arg(margin, "margin");
    if (have < n)
        Rf_error("'margin' has %d entries but the %s array has %d "
                 "dimensions", have, array, n);
    return INTEGER(margin);
}

/* Before subscript s of before-dimension i, checked against its extent. */
static int subscript(int s, int i, int extent)
{
    if (s == NA_INTEGER)
        Rf_error("'margin' entry %d is NA", i + 1);
    if (s < 1 || s > extent)
        Rf_error("'margin' entry %d is %d but before-dimension %d has "
                 "extent %d", i + 1, s, i + 1, extent);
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
static SEXP extent_elt(const qx_transform *t, int i)
{
    SEXP ind = qx_index(t, i);
    int e = t->dimBefore[i];
    if (e < 0 || LENGTH(ind) < e)
        Rf_error("element %d of 'indices' has %d entries but 'dimBefore' "
                 "entry %d is %s", i + 1, LENGTH(ind), i + 1, qx_str(e));
    return ind;
}

static const qx_slot transformed_slots[] = {QX_INDICES, QX_DIMS,
                                            QX_DIMBEFORE_LEN, QX_DIMAFTER_LEN,
                                            QX_END};
static const qx_slot affecting_slots[] = {QX_INDICES, QX_DIMBEFORE, QX_DIMS,
                                          QX_END};
static const qx_slot related_slots[] = {QX_INDICES, QX_DIMBEFORE, QX_END};

SEXP get_transformed_index_R(SEXP margin, SEXP transform)
{
    qx_transform t;
    qx_open(&t, transform, transformed_slots);
    int nB = t.nB, nA = t.nA;
    const int *mar = margin_arg(margin, nB, "before");
    qx_need(&t, nB, "before");
    const int *d = t.dims;
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, nA));
    int *a = INTEGER(ans);
    for (int k = 0; k < nA; k++)
        a[k] = NA_INTEGER; /* an after-dimension that no 'dims' entry names */
    for (int i = 0; i < nB; i++) {
        if (d[i] == 0)
            continue;
        if (after_dim_of(d, i, nA) == 0) /* negative: no dropped mark here */
            bad_after_dim(i, d[i], nA);
        SEXP ind = qx_index(&t, i);
        int v = INTEGER(ind)[subscript(mar[i], i, LENGTH(ind)) - 1];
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
    qx_transform t;
    qx_open(&t, transform, affecting_slots);
    int nB = t.nB;
    int nMar = qx_int_arg(margin, "margin");
    qx_need(&t, nB, "before");
    const int *d = t.dims, *ext = t.dimBefore, *mar = INTEGER(margin);
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, nB));
    for (int i = 0; i < nB; i++) {
        SEXP ind = extent_elt(&t, i);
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
    qx_transform t;
    qx_open(&t, transform, related_slots);
    int nB = t.nB;
    const int *mar = margin_arg(margin, nB, "before");
    qx_need(&t, nB, "before");
    const int *ext = t.dimBefore;
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, nB));
    bool excluded = false;
    for (int i = 0; i < nB; i++) {
        SEXP ind = extent_elt(&t, i);
        subscript(mar[i], i, ext[i]);
        if (!excluded && INTEGER(ind)[mar[i] - 1] == 0)
            excluded = true;
    }
    for (int i = 0; i < nB; i++) {
        SEXP elt;
        if (excluded) {
            elt = Rf_ScalarInteger(mar[i]);
        } else {
            const int *ind = INTEGER(VECTOR_ELT(t.indices, i));
            elt = matching(ind, ext[i], ind[mar[i] - 1]);
        }
        SET_VECTOR_ELT(ans, i, elt);
    }
    UNPROTECT(1); /* ans */
    return ans;
}
