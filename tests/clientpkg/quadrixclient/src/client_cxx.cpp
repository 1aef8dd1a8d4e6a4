// client_cxx.cpp: the public header used from C++.

#define R_NO_REMAP
#include <Rinternals.h>
#include <quadrixAPI.h>

extern "C" SEXP qc_collapse_cxx(SEXP x, SEXP transform)
{
    return quadrix_collapse(x, transform);
}

// getIAfter of every position in 'pos'.
extern "C" SEXP qc_getIAfter_cxx(SEXP pos, SEXP transform)
{
    if (TYPEOF(pos) != INTSXP)
        Rf_error("'pos' must be of type integer");
    R_xlen_t n = XLENGTH(pos);
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, n));
    for (R_xlen_t i = 0; i < n; i++)
        INTEGER(ans)[i] = quadrix_getIAfter(INTEGER(pos)[i], transform);
    UNPROTECT(1); // ans
    return ans;
}

// The interface version the C++ side compiled against.
extern "C" int qc_api_version_cxx(void)
{
    return QUADRIX_API_VERSION;
}
