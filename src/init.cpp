/* init.cpp: load-time registration and installed symbols */

#include <limits.h>
#include "quadrix.h"

SEXP indices_sym, dims_sym, dimBefore_sym, dimAfter_sym, invIndices_sym,
    multiplierBefore_sym, multiplierAfter_sym, map_sym, iTime_sym,
    iOrigin_sym, iDest_sym, iDirection_sym, iAge_sym, iTriangle_sym,
    dUpper_sym;

/* A routine as R's DL_FUNC, through the generic function type, which
   compilers accept as a cast from and to any function type. */
#define QX_DL_FUNC(f) ((DL_FUNC) (void (*)(void)) &(f))
#define CALLDEF(name, n) {#name, QX_DL_FUNC(name), n}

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
    /* The integer kernels test for the missing value as the most negative
       int and keep 32-bit totals above it; refuse to load where R's
       missing integer is anything else. */
    if (NA_INTEGER != INT_MIN)
        Rf_error("quadrix cannot be loaded: its integer routines take "
                 "NA_INTEGER to be INT_MIN (%d), but here it is %d",
                 INT_MIN, NA_INTEGER);
    R_registerRoutines(info, NULL, callMethods, NULL, NULL);
    R_useDynamicSymbols(info, FALSE);

    R_RegisterCCallable("quadrix", "collapse_R", QX_DL_FUNC(collapse_R));
    R_RegisterCCallable("quadrix", "extend_R", QX_DL_FUNC(extend_R));
    R_RegisterCCallable("quadrix", "getIAfter", QX_DL_FUNC(getIAfter));
    R_RegisterCCallable("quadrix", "getIBefore", QX_DL_FUNC(getIBefore));
    R_RegisterCCallable("quadrix", "getIShared", QX_DL_FUNC(getIShared));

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
