/* init.cpp: load-time registration, installed symbols, and checked access
   to arguments and transform slots */

#include <stdio.h>
#include "quadrix.h"

SEXP indices_sym, dims_sym, dimBefore_sym, dimAfter_sym, invIndices_sym,
    multiplierBefore_sym, multiplierAfter_sym, map_sym, iTime_sym,
    iOrigin_sym, iDest_sym, iDirection_sym, iAge_sym, iTriangle_sym,
    dUpper_sym;

#define CALLDEF(name, n) {#name, (DL_FUNC) &name, n}

static const R_CallMethodDef callMethods[] = {
    CALLDEF(collapse_R, 2),
    CALLDEF(extend_R, 2),
    CALLDEF(get_transformed_index_R, 2),
    CALLDEF(get_affecting_indices_R, 2),
    CALLDEF(get_related_indices_R, 2),
    CALLDEF(rpoisDiffConstr_R, 4),
    CALLDEF(posToMar_R, 2),
    CALLDEF(marToPos_R, 2),
    CALLDEF(marBeforeToMarAfter_R, 4),
    CALLDEF(marAfterToPosBefore_R, 4),
    CALLDEF(getIAfter_R, 2),
    CALLDEF(getIBefore_R, 2),
    CALLDEF(getIShared_R, 2),
    CALLDEF(redistributeInnerMeans_R, 3),
    CALLDEF(redistributeInnerDistn_R, 3),
    CALLDEF(doStuff_R, 2),
    {NULL, NULL, 0}
};

void R_init_quadrix(DllInfo *info)
{
    R_registerRoutines(info, NULL, callMethods, NULL, NULL);
    R_useDynamicSymbols(info, FALSE);

    R_RegisterCCallable("quadrix", "collapse_R", (DL_FUNC) &collapse_R);
    R_RegisterCCallable("quadrix", "extend_R", (DL_FUNC) &extend_R);
    R_RegisterCCallable("quadrix", "getIAfter", (DL_FUNC) &getIAfter);
    R_RegisterCCallable("quadrix", "getIBefore", (DL_FUNC) &getIBefore);
    R_RegisterCCallable("quadrix", "getIShared", (DL_FUNC) &getIShared);

    indices_sym = Rf_install("indices");
    dims_sym = Rf_install("dims");
    dimBefore_sym = Rf_install("dimBefore");
    dimAfter_sym = Rf_install("dimAfter");
    invIndices_sym = Rf_install("invIndices");
    multiplierBefore_sym = Rf_install("multiplierBefore");
    multiplierAfter_sym = Rf_install("multiplierAfter");
    map_sym = Rf_install("map");
    iTime_sym = Rf_install("iTime");
    iOrigin_sym = Rf_install("iOrigin");
    iDest_sym = Rf_install("iDest");
    iDirection_sym = Rf_install("iDirection");
    iAge_sym = Rf_install("iAge");
    iTriangle_sym = Rf_install("iTriangle");
    dUpper_sym = Rf_install("dUpper");
}

/* Slots are read with R_do_slot, so an S4 object of any class and a plain
   object carrying the same attributes are read alike; a missing slot is
   R's own error. */
SEXP qx_slot(SEXP obj, SEXP sym)
{
    return R_do_slot(obj, sym);
}

void qx_check_int(SEXP x, const char *what)
{
    if (TYPEOF(x) != INTSXP)
        Rf_error("'%s' must be an integer vector, not %s", what,
                 Rf_type2char(TYPEOF(x)));
}

void qx_check_list(SEXP x, const char *what)
{
    if (TYPEOF(x) != VECSXP)
        Rf_error("'%s' must be a list, not %s", what,
                 Rf_type2char(TYPEOF(x)));
}

SEXP qx_int_slot(SEXP obj, SEXP sym)
{
    SEXP x = R_do_slot(obj, sym);
    qx_check_int(x, CHAR(PRINTNAME(sym)));
    return x;
}

SEXP qx_list_slot(SEXP obj, SEXP sym)
{
    SEXP x = R_do_slot(obj, sym);
    qx_check_list(x, CHAR(PRINTNAME(sym)));
    return x;
}

/* Element i (0-based) of a list, which must be an integer vector. */
SEXP qx_int_elt(SEXP list, int i, const char *what)
{
    SEXP x = VECTOR_ELT(list, i);
    if (TYPEOF(x) != INTSXP)
        Rf_error("element %d of '%s' must be an integer vector, not %s",
                 i + 1, what, Rf_type2char(TYPEOF(x)));
    return x;
}

SEXP qx_list_elt(SEXP list, int i, const char *what)
{
    SEXP x = VECTOR_ELT(list, i);
    if (TYPEOF(x) != VECSXP)
        Rf_error("element %d of '%s' must be a list, not %s", i + 1, what,
                 Rf_type2char(TYPEOF(x)));
    return x;
}

/* The first element of an integer vector, for routines that take a scalar. */
int qx_first_int(SEXP x, const char *what)
{
    qx_check_int(x, what);
    if (LENGTH(x) < 1)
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

SEXP qx_dim(SEXP x)
{
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (dim == R_NilValue)
        Rf_error("the array has no 'dim' attribute");
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) == 0)
        Rf_error("the array's 'dim' attribute must be a non-empty integer vector");
    return dim;
}

/* Scratch of n ints: the caller's fixed buffer of QX_NDIM_FIXED entries
   when it is large enough, else R_alloc memory that the caller releases
   with vmaxset. */
int *qx_ints(int *fixed, int n)
{
    if (n <= QX_NDIM_FIXED)
        return fixed;
    return (int *) R_alloc((size_t) n, sizeof(int));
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
