/* client.c: a package that uses quadrix from C.
 *
 * The five cross-package routines are reached only through quadrixAPI.h.
 * The other routines that quadrix exports have no registration; they are
 * looked up by name in quadrix's loaded shared object (qc_attach, called
 * from .onLoad with the path that getLoadedDLLs() reports).
 */

#include <dlfcn.h>
#include <string.h>
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <quadrixAPI.h>

/* ---- routines looked up in the shared object ---------------------------- */

typedef void (*getPosToMar_t)(int *mar, int pos, int *ext, int n);
typedef int (*getMarToPos_t)(int *mar, int *mult, int n);
typedef int (*getCoordFromPos_t)(int *coord, int pos, int *mult, int n);
typedef void (*marBeforeToMarAfter_t)(int *marAfter, int nAfter,
                                      int *marBefore, int *dims,
                                      SEXP indices);
typedef SEXP (*marAfterToPosBefore_t)(int *dims, int *marAfter,
                                      int *multBefore, SEXP invIndices);
typedef void (*redistribute_t)(SEXP result, SEXP counts, SEXP weights,
                               SEXP transform);
typedef void (*redistributeMeansInternal_t)(double *result, int n,
                                            SEXP counts, SEXP weights,
                                            SEXP transform);
typedef void (*redistributeDistnInternal_t)(int *result, int n, SEXP counts,
                                            SEXP weights, SEXP transform);
typedef void (*rpoisDiffConstr_t)(SEXP mean1, SEXP mean2, SEXP lower,
                                  SEXP maxAttempt, int *y1, int *y2, int *y3,
                                  int n);
typedef void (*printDblArray_t)(const double *x, int n);
typedef void (*printIntArray_t)(const int *x, int n);
typedef void (*doStuff_t)(void);

enum {
    GET_POS_TO_MAR, GET_MAR_TO_POS, GET_COORD_FROM_POS,
    MAR_BEFORE_TO_MAR_AFTER, MAR_AFTER_TO_POS_BEFORE,
    REDIST_MEANS, REDIST_MEANS_INTERNAL, REDIST_DISTN, REDIST_DISTN_INTERNAL,
    RPOIS_DIFF_CONSTR, PRINT_DBL_ARRAY, PRINT_INT_ARRAY, DO_STUFF,
    COLLAPSE_R, EXTEND_R, GET_I_AFTER, GET_I_BEFORE, GET_I_SHARED,
    N_ROUTINES
};

static const char *routine_names[N_ROUTINES] = {
    "getPosToMar", "getMarToPos", "getCoordFromPos",
    "marBeforeToMarAfter", "marAfterToPosBefore",
    "redistributeInnerMeans", "redistributeInnerMeans_Internal",
    "redistributeInnerDistn", "redistributeInnerDistn_Internal",
    "rpoisDiffConstr", "printDblArray", "printIntArray", "doStuff",
    "collapse_R", "extend_R", "getIAfter", "getIBefore", "getIShared"
};

static void *handle = NULL;
static void *addr[N_ROUTINES];

/* The generic function type, cast to the routine's own type at the call. */
typedef void (*generic_fn)(void);

/* dlsym gives an object pointer; copy it into a function pointer. */
static generic_fn as_function(void *p)
{
    generic_fn f;
    memcpy(&f, &p, sizeof f);
    return f;
}

static generic_fn routine(int which)
{
    if (!handle)
        error("quadrix's shared object is not attached");
    if (!addr[which])
        error("quadrix's shared object does not export '%s'",
              routine_names[which]);
    return as_function(addr[which]);
}

/* Opens the already loaded shared object at 'path' (never a second copy)
   and looks up every routine; returns which were found. */
SEXP qc_attach(SEXP path)
{
    if (!isString(path) || LENGTH(path) != 1)
        error("'path' must be a single string");
    int flags = RTLD_NOW | RTLD_LOCAL;
#ifdef RTLD_NOLOAD
    flags |= RTLD_NOLOAD;
#endif
    void *h = dlopen(R_ExpandFileName(translateChar(STRING_ELT(path, 0))),
                     flags);
    if (!h)
        error("cannot open quadrix's loaded shared object: %s", dlerror());
    if (handle)
        dlclose(handle);
    handle = h;
    SEXP found = PROTECT(allocVector(LGLSXP, N_ROUTINES));
    SEXP names = PROTECT(allocVector(STRSXP, N_ROUTINES));
    for (int i = 0; i < N_ROUTINES; i++) {
        addr[i] = dlsym(handle, routine_names[i]);
        LOGICAL(found)[i] = addr[i] != NULL;
        SET_STRING_ELT(names, i, mkChar(routine_names[i]));
    }
    setAttrib(found, R_NamesSymbol, names);
    UNPROTECT(2); /* found, names */
    return found;
}

/* The value of one of quadrix's exported *_sym globals. */
SEXP qc_sym_global(SEXP name)
{
    if (!isString(name) || LENGTH(name) != 1)
        error("'name' must be a single string");
    const char *s = CHAR(STRING_ELT(name, 0));
    size_t len = strlen(s);
    if (len < 5 || strcmp(s + len - 4, "_sym") != 0)
        error("'%s' is not a symbol global", s);
    if (!handle)
        error("quadrix's shared object is not attached");
    SEXP *g = (SEXP *) dlsym(handle, s);
    if (!g)
        error("quadrix's shared object does not export '%s'", s);
    return *g;
}

/* For each name: does R_GetCCallable("quadrix", name) give the function
   that the shared object exports under that name? */
SEXP qc_callable_identity(SEXP names)
{
    if (!isString(names))
        error("'names' must be a character vector");
    int n = LENGTH(names);
    SEXP ans = PROTECT(allocVector(LGLSXP, n));
    for (int i = 0; i < n; i++) {
        const char *s = CHAR(STRING_ELT(names, i));
        if (!handle)
            error("quadrix's shared object is not attached");
        void *p = dlsym(handle, s);
        if (!p)
            error("quadrix's shared object does not export '%s'", s);
        LOGICAL(ans)[i] =
            (generic_fn) R_GetCCallable("quadrix", s) == as_function(p);
    }
    setAttrib(ans, R_NamesSymbol, names);
    UNPROTECT(1); /* ans */
    return ans;
}

/* ---- argument helpers ---------------------------------------------------- */

static void need_type(SEXP x, SEXPTYPE type, const char *what)
{
    if (TYPEOF(x) != (int) type)
        error("'%s' must be of type %s", what, type2char(type));
}

static int scalar_int(SEXP x, const char *what)
{
    need_type(x, INTSXP, what);
    if (LENGTH(x) != 1)
        error("'%s' must have length 1", what);
    return INTEGER(x)[0];
}

/* ---- the cross-package routines, through quadrixAPI.h -------------------- */

SEXP qc_collapse(SEXP x, SEXP transform)
{
    return quadrix_collapse(x, transform);
}

SEXP qc_extend(SEXP x, SEXP transform)
{
    return quadrix_extend(x, transform);
}

/* getIAfter of every position in 'pos'. */
SEXP qc_getIAfter(SEXP pos, SEXP transform)
{
    need_type(pos, INTSXP, "pos");
    int n = LENGTH(pos);
    SEXP ans = PROTECT(allocVector(INTSXP, n));
    for (int i = 0; i < n; i++)
        INTEGER(ans)[i] = quadrix_getIAfter(INTEGER(pos)[i], transform);
    UNPROTECT(1); /* ans */
    return ans;
}

SEXP qc_getIBefore(SEXP pos, SEXP transform)
{
    return quadrix_getIBefore(scalar_int(pos, "pos"), transform);
}

SEXP qc_getIShared(SEXP pos, SEXP transform)
{
    return quadrix_getIShared(scalar_int(pos, "pos"), transform);
}

/* A list with one element per position: the vector of getIBefore (or of
   getIShared when 'shared' is TRUE) for that position, in reverse order.
   The lookup's unprotected vector is protected before the reversed vector
   is allocated; were it not, a collection at that allocation could hand
   its memory to the new vector (as gctorture shows). */
SEXP qc_groups(SEXP pos, SEXP transform, SEXP shared)
{
    need_type(pos, INTSXP, "pos");
    int useShared = asLogical(shared) == TRUE;
    int n = LENGTH(pos);
    SEXP ans = PROTECT(allocVector(VECSXP, n));
    for (int i = 0; i < n; i++) {
        int p = INTEGER(pos)[i];
        SEXP g = PROTECT(useShared ? quadrix_getIShared(p, transform)
                                   : quadrix_getIBefore(p, transform));
        int k = LENGTH(g);
        SEXP rev = PROTECT(allocVector(INTSXP, k));
        for (int j = 0; j < k; j++)
            INTEGER(rev)[j] = INTEGER(g)[k - 1 - j];
        SET_VECTOR_ELT(ans, i, rev);
        UNPROTECT(2); /* g, rev */
    }
    UNPROTECT(1); /* ans */
    return ans;
}

/* ---- the other exported routines, through dlsym --------------------------- */

SEXP qc_getPosToMar(SEXP pos, SEXP ext)
{
    int p = scalar_int(pos, "pos");
    need_type(ext, INTSXP, "ext");
    int n = LENGTH(ext);
    SEXP ans = PROTECT(allocVector(INTSXP, n));
    ((getPosToMar_t) routine(GET_POS_TO_MAR))(INTEGER(ans), p, INTEGER(ext),
                                                n);
    UNPROTECT(1); /* ans */
    return ans;
}

SEXP qc_getMarToPos(SEXP mar, SEXP mult)
{
    need_type(mar, INTSXP, "mar");
    need_type(mult, INTSXP, "mult");
    int n = LENGTH(mult);
    if (LENGTH(mar) < n)
        error("'mar' is shorter than 'mult'");
    return ScalarInteger(((getMarToPos_t) routine(GET_MAR_TO_POS))(
        INTEGER(mar), INTEGER(mult), n));
}

/* list(coord = the 0-based coordinates, value = the routine's result) */
SEXP qc_getCoordFromPos(SEXP pos, SEXP mult)
{
    int p = scalar_int(pos, "pos");
    need_type(mult, INTSXP, "mult");
    int n = LENGTH(mult);
    SEXP ans = PROTECT(allocVector(VECSXP, 2));
    SEXP coord = allocVector(INTSXP, n);
    SET_VECTOR_ELT(ans, 0, coord);
    for (int i = 0; i < n; i++)
        INTEGER(coord)[i] = NA_INTEGER;
    int r = ((getCoordFromPos_t) routine(GET_COORD_FROM_POS))(
        INTEGER(coord), p, INTEGER(mult), n);
    SET_VECTOR_ELT(ans, 1, ScalarInteger(r));
    SEXP names = PROTECT(allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, mkChar("coord"));
    SET_STRING_ELT(names, 1, mkChar("value"));
    setAttrib(ans, R_NamesSymbol, names);
    UNPROTECT(2); /* ans, names */
    return ans;
}

/* The after margin (of nAfter entries, all 0 to start with) of a before
   margin. */
SEXP qc_marBeforeToMarAfter(SEXP marBefore, SEXP indices, SEXP dims,
                            SEXP nAfter)
{
    need_type(marBefore, INTSXP, "marBefore");
    need_type(indices, VECSXP, "indices");
    need_type(dims, INTSXP, "dims");
    int p = scalar_int(nAfter, "nAfter");
    if (p < 0)
        error("'nAfter' must not be negative");
    int m = LENGTH(indices);
    if (LENGTH(marBefore) < m || LENGTH(dims) < m)
        error("'marBefore' and 'dims' need an entry per element of 'indices'");
    SEXP ans = PROTECT(allocVector(INTSXP, p));
    for (int k = 0; k < p; k++)
        INTEGER(ans)[k] = 0;
    ((marBeforeToMarAfter_t) routine(MAR_BEFORE_TO_MAR_AFTER))(
        INTEGER(ans), p, INTEGER(marBefore), INTEGER(dims), indices);
    UNPROTECT(1); /* ans */
    return ans;
}

/* The plain routine's own argument order: dims first. */
SEXP qc_marAfterToPosBefore(SEXP dims, SEXP marAfter, SEXP multBefore,
                            SEXP invIndices)
{
    need_type(dims, INTSXP, "dims");
    need_type(marAfter, INTSXP, "marAfter");
    need_type(multBefore, INTSXP, "multBefore");
    need_type(invIndices, VECSXP, "invIndices");
    int m = LENGTH(invIndices);
    if (LENGTH(dims) < m || LENGTH(multBefore) < m)
        error("'dims' and 'multBefore' need an entry per element of "
              "'invIndices'");
    for (int i = 0; i < m; i++) {
        int d = INTEGER(dims)[i];
        if (d != NA_INTEGER && d > LENGTH(marAfter))
            error("'marAfter' has no entry %d", d);
    }
    return ((marAfterToPosBefore_t) routine(MAR_AFTER_TO_POS_BEFORE))(
        INTEGER(dims), INTEGER(marAfter), INTEGER(multBefore), invIndices);
}

/* Redistribution through the middle layer or the _Internal layer; the draw
   version is bracketed by the random state here, as its _R routine does. */
SEXP qc_redistribute(SEXP counts, SEXP weights, SEXP transform, SEXP distn,
                     SEXP internal)
{
    need_type(counts, INTSXP, "counts");
    need_type(weights, REALSXP, "weights");
    int draw = asLogical(distn) == TRUE, inner = asLogical(internal) == TRUE;
    int n = LENGTH(weights);
    SEXP ans = PROTECT(allocVector(draw ? INTSXP : REALSXP, n));
    if (draw) {
        GetRNGstate();
        if (inner)
            ((redistributeDistnInternal_t) routine(REDIST_DISTN_INTERNAL))(
                INTEGER(ans), n, counts, weights, transform);
        else
            ((redistribute_t) routine(REDIST_DISTN))(ans, counts, weights,
                                                     transform);
        PutRNGstate();
    } else if (inner) {
        ((redistributeMeansInternal_t) routine(REDIST_MEANS_INTERNAL))(
            REAL(ans), n, counts, weights, transform);
    } else {
        ((redistribute_t) routine(REDIST_MEANS))(ans, counts, weights,
                                                 transform);
    }
    UNPROTECT(1); /* ans */
    return ans;
}

SEXP qc_rpoisDiffConstr(SEXP mean1, SEXP mean2, SEXP lower, SEXP maxAttempt)
{
    need_type(mean1, REALSXP, "mean1");
    need_type(mean2, REALSXP, "mean2");
    need_type(lower, INTSXP, "lower");
    need_type(maxAttempt, INTSXP, "maxAttempt");
    int n = LENGTH(mean1);
    if (LENGTH(mean2) < n || LENGTH(lower) < n || LENGTH(maxAttempt) < 1)
        error("'mean2' and 'lower' must be as long as 'mean1', and "
              "'maxAttempt' not empty");
    SEXP ans = PROTECT(allocVector(VECSXP, 3));
    SEXP names = PROTECT(allocVector(STRSXP, 3));
    int *y[3];
    for (int k = 0; k < 3; k++) {
        SET_VECTOR_ELT(ans, k, allocVector(INTSXP, n));
        y[k] = INTEGER(VECTOR_ELT(ans, k));
    }
    SET_STRING_ELT(names, 0, mkChar("y1"));
    SET_STRING_ELT(names, 1, mkChar("y2"));
    SET_STRING_ELT(names, 2, mkChar("y3"));
    setAttrib(ans, R_NamesSymbol, names);
    GetRNGstate();
    ((rpoisDiffConstr_t) routine(RPOIS_DIFF_CONSTR))(
        mean1, mean2, lower, maxAttempt, y[0], y[1], y[2], n);
    PutRNGstate();
    UNPROTECT(2); /* ans, names */
    return ans;
}

SEXP qc_printDblArray(SEXP x)
{
    need_type(x, REALSXP, "x");
    ((printDblArray_t) routine(PRINT_DBL_ARRAY))(REAL(x), LENGTH(x));
    return R_NilValue;
}

SEXP qc_printIntArray(SEXP x)
{
    need_type(x, INTSXP, "x");
    ((printIntArray_t) routine(PRINT_INT_ARRAY))(INTEGER(x), LENGTH(x));
    return R_NilValue;
}

SEXP qc_doStuff(void)
{
    ((doStuff_t) routine(DO_STUFF))();
    return R_NilValue;
}

/* ---- registration ------------------------------------------------------- */

SEXP qc_collapse_cxx(SEXP x, SEXP transform);
SEXP qc_getIAfter_cxx(SEXP pos, SEXP transform);

/* Whether one call leaves R_alloc scratch behind, which would grow memory
   in a native loop inside one .Call. */
SEXP qc_scratch_kept(SEXP which, SEXP a, SEXP b, SEXP c)
{
    const void *vmax = vmaxget();
    SEXP res;
    switch (INTEGER(which)[0]) {
    case 1: quadrix_collapse(a, b); break;
    case 2: quadrix_extend(a, b); break;
    case 3: quadrix_getIAfter(INTEGER(a)[0], b); break;
    case 4: quadrix_getIBefore(INTEGER(a)[0], b); break;
    case 5: quadrix_getIShared(INTEGER(a)[0], b); break;
    case 6:
        res = PROTECT(Rf_allocVector(REALSXP, LENGTH(b)));
        ((redistribute_t) routine(REDIST_MEANS))(res, a, b, c);
        UNPROTECT(1);
        break;
    }
    return Rf_ScalarLogical(vmaxget() != vmax);
}

/* The interface version that the C and the C++ sides compiled against. */
int qc_api_version_cxx(void);
SEXP qc_api_version(void)
{
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(ans)[0] = QUADRIX_API_VERSION;
    INTEGER(ans)[1] = qc_api_version_cxx();
    UNPROTECT(1);
    return ans;
}

#define CALLDEF(name, n) {#name, (DL_FUNC) &name, n}

static const R_CallMethodDef callMethods[] = {
    CALLDEF(qc_attach, 1),
    CALLDEF(qc_sym_global, 1),
    CALLDEF(qc_callable_identity, 1),
    CALLDEF(qc_collapse, 2),
    CALLDEF(qc_extend, 2),
    CALLDEF(qc_getIAfter, 2),
    CALLDEF(qc_getIBefore, 2),
    CALLDEF(qc_getIShared, 2),
    CALLDEF(qc_groups, 3),
    CALLDEF(qc_collapse_cxx, 2),
    CALLDEF(qc_getIAfter_cxx, 2),
    CALLDEF(qc_getPosToMar, 2),
    CALLDEF(qc_getMarToPos, 2),
    CALLDEF(qc_getCoordFromPos, 2),
    CALLDEF(qc_marBeforeToMarAfter, 4),
    CALLDEF(qc_marAfterToPosBefore, 4),
    CALLDEF(qc_redistribute, 5),
    CALLDEF(qc_rpoisDiffConstr, 4),
    CALLDEF(qc_printDblArray, 1),
    CALLDEF(qc_printIntArray, 1),
    CALLDEF(qc_doStuff, 0),
    CALLDEF(qc_scratch_kept, 4),
    CALLDEF(qc_api_version, 0),
    {NULL, NULL, 0}
};

void R_init_quadrixclient(DllInfo *info)
{
    R_registerRoutines(info, NULL, callMethods, NULL, NULL);
    R_useDynamicSymbols(info, FALSE);
}
