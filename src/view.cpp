/* view.cpp: the view of a transform that every routine opens, checked
   access to arguments and the scratch of one call */

#include <stdio.h>
#include <string.h>
#include <stdint.h>
#include "quadrix.h"

/* ---- checked access to arguments ----------------------------------------- */

/* The length of x, which must be at most 2^31 - 1: checked before any
   LENGTH on x, since R's own error for a long vector names nothing. */
int qx_length(SEXP x, const char *what)
{
    R_xlen_t n = Rf_xlength(x);
    if (n > INT_MAX)
        Rf_error("'%s' has %lld elements but at most 2147483647 are "
                 "supported", what, (long long) n);
    return (int) n;
}

static int typed_arg(SEXP x, SEXPTYPE type, const char *kind,
                     const char *what)
{
    if (TYPEOF(x) != (int) type)
        Rf_error("'%s' must be %s, not %s", what, kind,
                 Rf_type2char(TYPEOF(x)));
    return qx_length(x, what);
}

int qx_int_arg(SEXP x, const char *what)
{
    return typed_arg(x, INTSXP, "an integer vector", what);
}

int qx_real_arg(SEXP x, const char *what)
{
    return typed_arg(x, REALSXP, "a real vector", what);
}

int qx_list_arg(SEXP x, const char *what)
{
    return typed_arg(x, VECSXP, "a list", what);
}

/* Element i (0-based) of a list, of the given type; its length is then
   safe to take with LENGTH. */
static SEXP typed_elt(SEXP list, int i, SEXPTYPE type, const char *kind,
                      const char *what)
{
    SEXP x = VECTOR_ELT(list, i);
    if (TYPEOF(x) != (int) type)
        Rf_error("element %d of '%s' must be %s, not %s", i + 1, what, kind,
                 Rf_type2char(TYPEOF(x)));
    if (XLENGTH(x) > INT_MAX)
        Rf_error("element %d of '%s' has %lld elements but at most "
                 "2147483647 are supported", i + 1, what,
                 (long long) XLENGTH(x));
    return x;
}

SEXP qx_int_elt(SEXP list, int i, const char *what)
{
    return typed_elt(list, i, INTSXP, "an integer vector", what);
}

SEXP qx_list_elt(SEXP list, int i, const char *what)
{
    return typed_elt(list, i, VECSXP, "a list", what);
}

/* The first element of an integer vector, for routines that take a scalar. */
int qx_first_int(SEXP x, const char *what)
{
    if (qx_int_arg(x, what) < 1)
        Rf_error("'%s' is empty", what);
    return INTEGER(x)[0];
}

/* The number of cells of an array with these extents, which must be
   non-negative and multiply to at most 2^31 - 1. */
int qx_ncells(const int *ext, int n, const char *what)
{
    bool empty = false;
    for (int i = 0; i < n; i++) {
        if (ext[i] == NA_INTEGER)
            Rf_error("'%s' entry %d is NA", what, i + 1);
        if (ext[i] < 0)
            Rf_error("'%s' entry %d is %d but extents cannot be negative",
                     what, i + 1, ext[i]);
        empty = empty || ext[i] == 0;
    }
    if (empty)
        return 0;
    long long cells = 1;
    for (int i = 0; i < n; i++) {
        cells *= ext[i];
        if (cells > INT_MAX)
            Rf_error("the extents in '%s' give more than 2147483647 cells",
                     what);
    }
    return (int) cells;
}

/* The extents of an array: its 'dim' attribute, n entries. */
const int *qx_dim(SEXP x, int *n)
{
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (dim == R_NilValue)
        Rf_error("the array has no 'dim' attribute");
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) == 0)
        Rf_error("the array's 'dim' attribute must be a non-empty integer "
                 "vector");
    *n = qx_length(dim, "dim");
    return INTEGER(dim);
}

/* An integer for an error message: its digits, or "NA".  A few buffers
   rotate so that one message can show several values. */
const char *qx_str(int v)
{
    static char buf[4][16];
    static int next = 0;
    char *b = buf[next];
    next = (next + 1) % 4;
    if (v == NA_INTEGER)
        return "NA";
    snprintf(b, sizeof buf[0], "%d", v);
    return b;
}

/* ---- scratch ------------------------------------------------------------- */

void qx_arena_open(qx_arena *a, size_t hint)
{
    a->vmax = vmaxget();
    a->used = 0;
    a->hint = hint;
    if (hint <= QX_ARENA_FIXED) {
        a->base = a->fixed;
        a->cap = QX_ARENA_FIXED;
    } else {
        a->base = R_alloc(hint, 1);
        a->cap = hint;
    }
}

void qx_arena_refuse(size_t n)
{
    Rf_error("cannot allocate scratch for %.0f entries", (double) n);
}

/* The block in use is full: bytes from a new one, at least the estimate
   and twice the last block, so that a walk with many takes allocates a
   few blocks. */
void *qx_arena_grow(qx_arena *a, size_t bytes)
{
    size_t cap = a->cap > (size_t) -1 / 4 ? a->cap : 2 * a->cap;
    if (cap < a->hint)
        cap = a->hint;
    if (cap < bytes)
        cap = bytes;
    a->base = R_alloc(cap, 1);
    a->cap = cap;
    a->used = bytes;
    return a->base;
}

void qx_arena_close(qx_arena *a)
{
    vmaxset(a->vmax);
}

/* ---- the processor ----------------------------------------------------- */

bool qx_have_avx2(void)
{
#ifdef QX_AVX2
    static int have = -1;
    if (have < 0) {
        __builtin_cpu_init();
        have = __builtin_cpu_supports("avx2") ? 1 : 0;
    }
    return have == 1;
#else
    return false;
#endif
}

/* ---- the view of a transform ------------------------------------------- */

/* Slots are read with R_do_slot, so an S4 object of any class and a plain
   object carrying the same attributes are read alike; a missing slot is
   R's own error, raised in the order the routine reads its slots. */
static const int *int_data(SEXP x, const char *name, int *n)
{
    *n = qx_int_arg(x, name);
    return INTEGER(x);
}

static const int *int_slot(SEXP transform, SEXP sym, const char *name,
                          int *n)
{
    return int_data(R_do_slot(transform, sym), name, n);
}

void qx_open(qx_transform *t, SEXP transform, const qx_slot *read)
{
    t->indices = t->invIndices = t->dimAfterVec = R_NilValue;
    t->dims = t->dimBefore = t->dimAfter = NULL;
    t->multBefore = t->multAfter = NULL;
    t->nIndices = t->nInv = t->nDims = t->nB = t->nA = 0;
    t->nMultBefore = t->nMultAfter = 0;
    for (; *read != QX_END; read++) {
        switch (*read) {
        case QX_INDICES:
            t->indices = R_do_slot(transform, indices_sym);
            t->nIndices = qx_list_arg(t->indices, "indices");
            break;
        case QX_INVINDICES:
            t->invIndices = R_do_slot(transform, invIndices_sym);
            t->nInv = qx_list_arg(t->invIndices, "invIndices");
            break;
        case QX_DIMS:
            t->dims = int_slot(transform, dims_sym, "dims", &t->nDims);
            break;
        case QX_DIMBEFORE:
            t->dimBefore = int_slot(transform, dimBefore_sym, "dimBefore",
                                    &t->nB);
            break;
        case QX_DIMAFTER:
            t->dimAfterVec = R_do_slot(transform, dimAfter_sym);
            t->dimAfter = int_data(t->dimAfterVec, "dimAfter", &t->nA);
            break;
        case QX_MULTBEFORE:
            t->multBefore = int_slot(transform, multiplierBefore_sym,
                                     "multiplierBefore",
                                     &t->nMultBefore);
            break;
        case QX_MULTAFTER:
            t->multAfter = int_slot(transform, multiplierAfter_sym,
                                    "multiplierAfter",
                                    &t->nMultAfter);
            break;
        case QX_DIMBEFORE_LEN:
            t->nB = qx_length(R_do_slot(transform, dimBefore_sym),
                              "dimBefore");
            break;
        case QX_DIMAFTER_LEN:
            t->nA = qx_length(R_do_slot(transform, dimAfter_sym),
                              "dimAfter");
            break;
        case QX_END:
            break;
        }
    }
}

void qx_need_n(const char *what, int have, const char *unit, int n,
               const char *other, const char *otherUnit)
{
    if (have < n)
        Rf_error("'%s' has %d %s but %s has %d %s", what, have, unit, other,
                 n, otherUnit);
}

/* 'slot' has an entry per dimension of the named array. */
static void need(const char *slot, int have, const char *unit, int n,
                 const char *array)
{
    if (have < n) {
        char other[32];
        snprintf(other, sizeof other, "the %s array", array);
        qx_need_n(slot, have, unit, n, other, "dimensions");
    }
}

/* Every open slot with an entry per dimension of the named array ("before"
   or "after") has at least n of them. */
void qx_need(const qx_transform *t, int n, const char *array)
{
    if (t->indices != R_NilValue)
        need("indices", t->nIndices, "elements", n, array);
    if (t->dims)
        need("dims", t->nDims, "entries", n, array);
    if (t->invIndices != R_NilValue)
        need("invIndices", t->nInv, "elements", n, array);
    if (t->multBefore)
        need("multiplierBefore", t->nMultBefore, "entries", n, array);
}

/* Entries 1..n of 'dims' lie in 0..limit and the non-zero ones are
   distinct: each names a dimension of the other array at most once. */
void qx_check_dims(const qx_transform *t, int n, int limit,
                   const char *array, qx_arena *a)
{
    need("dims", t->nDims, "entries", n, array);
    char small[64];
    char *seen = limit < 64 ? small : qx_take<char>(a, (size_t) limit + 1);
    memset(seen, 0, (size_t) limit + 1);
    for (int i = 0; i < n; i++) {
        int d = t->dims[i];
        if (d < 0 || d > limit)
            Rf_error("'dims' entry %d is %s but must lie in 0..%d", i + 1,
                     qx_str(d), limit);
        if (d > 0 && seen[d]++)
            Rf_error("'dims' names dimension %d twice", d);
    }
}

/* Element i (0-based) of 'indices', an integer vector. */
SEXP qx_index(const qx_transform *t, int i)
{
    return qx_int_elt(t->indices, i, "indices");
}
