/* diagnostics.cpp: printers and the no-op entry

   The printers show an intermediate array from native code through R's own
   printer; doStuff_R is the cheapest registered entry, a floor for the cost
   of a .Call. */

#include <string.h>
#include "quadrix.h"

void doStuff(void)
{
}

SEXP doStuff_R(SEXP, SEXP)
{
    doStuff();
    return Rf_ScalarInteger(0);
}

void printDblArray(const double *x, int n)
{
    SEXP v = PROTECT(Rf_allocVector(REALSXP, n));
    if (n > 0)
        memcpy(REAL(v), x, (size_t) n * sizeof(double));
    Rf_PrintValue(v);
    UNPROTECT(1); /* v */
}

void printIntArray(const int *x, int n)
{
    SEXP v = PROTECT(Rf_allocVector(INTSXP, n));
    if (n > 0)
        memcpy(INTEGER(v), x, (size_t) n * sizeof(int));
    Rf_PrintValue(v);
    UNPROTECT(1); /* v */
}
