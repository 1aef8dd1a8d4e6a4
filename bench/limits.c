/* limits.c: the floors that the benchmarks compare against, compiled and
   loaded by bench.R at run time.

   qxb_limit(x, like, n, huge)
                          the honest limit of a job over x (a vector or a
                          list of vectors) with a result of n cells of
                          like's type: one pure read pass over x's 64-bit
                          words, then a fresh R vector of n cells filled
                          with memset, its page faults included.  huge
                          TRUE: the strict limit, the fresh vector advised
                          for huge pages (MADV_HUGEPAGE) over its 2 MB-
                          aligned interior before it is written, as quadrix
                          advises its own results; FALSE: in 4 KB pages
   qxb_read(x)            the read pass alone
   qxb_write(like, n, huge)  the fresh write alone
   qxb_alloc(like, dim)   a result as a routine allocates it: an array of
                          like's type with dim when dim is an integer
                          vector, else a plain vector of dim[1] cells
   qxb_null(a, b)         nothing: the cost of .Call itself
   qxb_minflt()           minor page faults of the process so far */

#include <string.h>
#include <stdint.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

static void *data(SEXP x)
{
    return TYPEOF(x) == REALSXP ? (void *) REAL(x) : (void *) INTEGER(x);
}

static size_t cell_bytes(SEXP x)
{
    return TYPEOF(x) == REALSXP ? 8 : 4;
}

/* x: an integer or double vector, or a list of them */
static double read_words(SEXP x)
{
    if (TYPEOF(x) == VECSXP) {
        double s = 0;
        for (R_xlen_t k = 0; k < XLENGTH(x); k++)
            s += read_words(VECTOR_ELT(x, k));
        return s;
    }
    const uint64_t *w = (const uint64_t *) data(x);
    size_t n = (size_t) XLENGTH(x) * cell_bytes(x) / 8, i = 0;
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += w[i];
        a1 += w[i + 1];
        a2 += w[i + 2];
        a3 += w[i + 3];
    }
    for (; i < n; i++)
        a0 += w[i];
    return (double) ((a0 + a1 + a2 + a3) & 0xffff);
}

/* Huge pages over the 2 MB-aligned interior of [p, p + bytes). */
static void advise_huge(void *p, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    uintptr_t page = (uintptr_t) 2 << 20, a = (uintptr_t) p;
    uintptr_t lo = (a + page - 1) & ~(page - 1), hi = (a + bytes) & ~(page - 1);
    if (hi > lo)
        (void) madvise((void *) lo, hi - lo, MADV_HUGEPAGE);
#else
    (void) p;
    (void) bytes;
#endif
}

static SEXP fresh(SEXP like, SEXP n, SEXP huge)
{
    R_xlen_t len = (R_xlen_t) asReal(n);
    size_t bytes = (size_t) len * cell_bytes(like);
    SEXP ans = PROTECT(allocVector(TYPEOF(like), len));
    if (asLogical(huge) == TRUE)
        advise_huge(data(ans), bytes);
    memset(data(ans), 0, bytes);
    UNPROTECT(1);
    return ans;
}

static SEXP qxb_read(SEXP x)
{
    return ScalarReal(read_words(x));
}

static SEXP qxb_write(SEXP like, SEXP n, SEXP huge)
{
    return fresh(like, n, huge);
}

static SEXP qxb_limit(SEXP x, SEXP like, SEXP n, SEXP huge)
{
    double s = read_words(x);
    SEXP ans = fresh(like, n, huge);
    if (s < 0) /* never: keeps the read pass */
        REAL(ans)[0] = s;
    return ans;
}

static SEXP qxb_alloc(SEXP like, SEXP dim)
{
    if (TYPEOF(dim) == INTSXP)
        return allocArray(TYPEOF(like), dim);
    return allocVector(TYPEOF(like), (R_xlen_t) asReal(dim));
}

static SEXP qxb_null(SEXP a, SEXP b)
{
    return R_NilValue;
}

static SEXP qxb_minflt(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return ScalarReal((double) u.ru_minflt);
}

static const R_CallMethodDef calls[] = {
    {"qxb_limit", (DL_FUNC) &qxb_limit, 4},
    {"qxb_read", (DL_FUNC) &qxb_read, 1},
    {"qxb_write", (DL_FUNC) &qxb_write, 3},
    {"qxb_alloc", (DL_FUNC) &qxb_alloc, 2},
    {"qxb_null", (DL_FUNC) &qxb_null, 2},
    {"qxb_minflt", (DL_FUNC) &qxb_minflt, 0},
    {NULL, NULL, 0}
};

void R_init_limits(DllInfo *info)
{
    R_registerRoutines(info, NULL, calls, NULL, NULL);
    R_useDynamicSymbols(info, FALSE);
}
