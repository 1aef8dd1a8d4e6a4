/* poisson.cpp: pairs of Poisson draws whose difference reaches a bound */

#include "quadrix.h"

/* A draw as a 32-bit count, or NA_INTEGER for a NaN or a draw beyond the
   integer range (negative, infinite, NaN or huge means). */
static int draw(double mean)
{
    double u = Rf_rpois(mean);
    if (!(u >= 0 && u <= INT_MAX))
        return NA_INTEGER;
    return (int) u;
}

/* Checks the arguments for n elements; returns the maximum of attempts. */
static int check_args(SEXP mean1, SEXP mean2, SEXP lower, SEXP maxAttempt,
                      int n)
{
    const char *what[] = {"mean1", "mean2", "lower"};
    SEXP arg[] = {mean1, mean2, lower};
    for (int k = 0; k < 3; k++) {
        int len = k < 2 ? qx_real_arg(arg[k], what[k])
                        : qx_int_arg(arg[k], what[k]);
        if (len < n)
            Rf_error("'%s' has %d elements but the first means have %d",
                     what[k], len, n);
    }
    return qx_first_int(maxAttempt, "maxAttempt");
}

/* The draws, on checked arguments. */
static void draw_pairs(SEXP mean1, SEXP mean2, SEXP lower, int M, int *y1,
                       int *y2, int *y3, int n)
{
    const double *a = REAL(mean1), *b = REAL(mean2);
    const int *L = INTEGER(lower);
    bool nas = false;
    unsigned int tick = 0;
    for (int i = 0; i < n; i++) {
        y1[i] = y2[i] = y3[i] = NA_INTEGER;
        if (R_IsNA(a[i]) || R_IsNA(b[i]) || L[i] == NA_INTEGER)
            continue;
        y3[i] = L[i];
        for (int t = 0; M != NA_INTEGER && t < M; t++) {
            if (++tick % 65536 == 0)
                R_CheckUserInterrupt();
            int u = draw(a[i]), v = draw(b[i]);
            if (u == NA_INTEGER || v == NA_INTEGER) {
                y3[i] = NA_INTEGER;
                nas = true;
                break;
            }
            int d = u - v; /* both in 0..INT_MAX, so no overflow */
            if (d >= L[i]) {
                y1[i] = u;
                y2[i] = v;
                y3[i] = d;
                break;
            }
        }
    }
    if (nas)
        Rf_warning("NAs produced");
}

void rpoisDiffConstr(SEXP mean1, SEXP mean2, SEXP lower, SEXP maxAttempt,
                     int *y1, int *y2, int *y3, int n)
{
    int M = check_args(mean1, mean2, lower, maxAttempt, n);
    if (n >= 1)
        draw_pairs(mean1, mean2, lower, M, y1, y2, y3, n);
}

/* The arguments are checked before the random state is read, so that a
   refused call leaves it untouched. */
SEXP rpoisDiffConstr_R(SEXP mean1, SEXP mean2, SEXP lower, SEXP maxAttempt)
{
    int n = qx_real_arg(mean1, "mean1");
    int M = check_args(mean1, mean2, lower, maxAttempt, n);
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 3));
    int *y[3];
    for (int k = 0; k < 3; k++) {
        SET_VECTOR_ELT(ans, k, Rf_allocVector(INTSXP, n));
        y[k] = INTEGER(VECTOR_ELT(ans, k));
    }
    GetRNGstate();
    draw_pairs(mean1, mean2, lower, M, y[0], y[1], y[2], n);
    PutRNGstate();
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("y1"));
    SET_STRING_ELT(names, 1, Rf_mkChar("y2"));
    SET_STRING_ELT(names, 2, Rf_mkChar("y3"));
    Rf_setAttrib(ans, R_NamesSymbol, names);
    UNPROTECT(2); /* names, ans */
    return ans;
}
