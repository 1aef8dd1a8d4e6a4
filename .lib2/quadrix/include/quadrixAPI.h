/* quadrixAPI.h: calling quadrix's native routines from another package.
 *
 * A package whose C or C++ code uses these routines declares, in its
 * DESCRIPTION,
 *
 *     LinkingTo: quadrix
 *     Imports: quadrix
 *
 * and imports quadrix in its NAMESPACE (import(quadrix)), so that quadrix is
 * loaded, and its routines are registered, before the first call below.
 * Each wrapper fetches its routine with R_GetCCallable("quadrix", name) on
 * its first call and keeps the pointer for later calls; if quadrix cannot be
 * loaded, that first call raises an R error.
 *
 * The wrappers must be called on R's main thread, from code that R called
 * (a .Call routine, for instance).  Every routine raises an R error, which
 * does not return, on malformed input, and a long collapse or extend
 * answers a user interrupt (or a time limit) the same way, by a long jump
 * out of the call: a C++ caller must have no object with a non-trivial
 * destructor alive at the call.
 *
 * Valid as C (C99 or later) and as C++; needs only R's headers.
 *
 *   wrapper              routine         registered name
 *   quadrix_collapse     collapse_R      "collapse_R"
 *   quadrix_extend       extend_R        "extend_R"
 *   quadrix_getIAfter    getIAfter       "getIAfter"
 *   quadrix_getIBefore   getIBefore      "getIBefore"
 *   quadrix_getIShared   getIShared      "getIShared"
 *
 * These names are an interface and will not change.  QUADRIX_API_VERSION
 * is the version of this interface that a caller compiled against; it
 * grows when a routine is added, so that code can test for it with #if.
 */

#ifndef QUADRIX_API_H
#define QUADRIX_API_H

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#define QUADRIX_API_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

/* R_GetCCallable's result passes through this generic type, which compilers
   accept as a cast to any function type without a -Wcast-function-type
   warning. */
typedef void (*quadrix_generic_t)(void);

typedef SEXP (*quadrix_collapse_R_t)(SEXP x, SEXP transform);
typedef SEXP (*quadrix_extend_R_t)(SEXP x, SEXP transform);
typedef int (*quadrix_getIAfter_t)(int iBefore, SEXP transform);
typedef SEXP (*quadrix_getIBefore_t)(int iAfter, SEXP transform);
typedef SEXP (*quadrix_getIShared_t)(int iBefore, SEXP transform);

/* Collapses the integer or real array x through a collapse transform: a new
   array with the extents of the transform's 'dimAfter', each after cell the
   sum of the kept before cells that go to it.  Same routine and result as
   .Call("collapse_R", x, transform, PACKAGE = "quadrix").  The result is
   not protected. */
static inline SEXP quadrix_collapse(SEXP x, SEXP transform)
{
    static quadrix_collapse_R_t fn = NULL;
    if (!fn)
        fn = (quadrix_collapse_R_t) (quadrix_generic_t)
            R_GetCCallable("quadrix", "collapse_R");
    return fn(x, transform);
}

/* Extends the integer or real array x through an extend transform: a new
   array with the extents of 'dimAfter', each after cell a copy of one
   before cell.  Same routine as .Call("extend_R", ...).  The result is not
   protected. */
static inline SEXP quadrix_extend(SEXP x, SEXP transform)
{
    static quadrix_extend_R_t fn = NULL;
    if (!fn)
        fn = (quadrix_extend_R_t) (quadrix_generic_t)
            R_GetCCallable("quadrix", "extend_R");
    return fn(x, transform);
}

/* The 1-based after position that the before cell at 1-based position
   iBefore goes to in a collapse transform, or 0 for an excluded cell.
   Allocates no R object. */
static inline int quadrix_getIAfter(int iBefore, SEXP transform)
{
    static quadrix_getIAfter_t fn = NULL;
    if (!fn)
        fn = (quadrix_getIAfter_t) (quadrix_generic_t)
            R_GetCCallable("quadrix", "getIAfter");
    return fn(iBefore, transform);
}

/* A new integer vector of the 1-based before positions that feed the after
   cell at position iAfter, the first before-dimension varying fastest.
   The vector is NOT protected: PROTECT it before allocating anything else
   while it is still in use. */
static inline SEXP quadrix_getIBefore(int iAfter, SEXP transform)
{
    static quadrix_getIBefore_t fn = NULL;
    if (!fn)
        fn = (quadrix_getIBefore_t) (quadrix_generic_t)
            R_GetCCallable("quadrix", "getIBefore");
    return fn(iAfter, transform);
}

/* A new integer vector of the 1-based before positions that go to the same
   after cell as the before cell at position iBefore, that cell included, in
   the order of quadrix_getIBefore; of length 0 for an excluded cell.  The
   vector is NOT protected: PROTECT it before allocating anything else while
   it is still in use. */
static inline SEXP quadrix_getIShared(int iBefore, SEXP transform)
{
    static quadrix_getIShared_t fn = NULL;
    if (!fn)
        fn = (quadrix_getIShared_t) (quadrix_generic_t)
            R_GetCCallable("quadrix", "getIShared");
    return fn(iBefore, transform);
}

#ifdef __cplusplus
}
#endif

#endif /* QUADRIX_API_H */
