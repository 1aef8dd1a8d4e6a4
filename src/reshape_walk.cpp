/* reshape_walk.cpp: what the walks of collapse and extend share

   Both walks turn each 'indices' vector into a table of offsets before
   they start: in a collapse, the after offset of each before subscript
   (negative for an excluded one); in an extend, the source offset of each
   after subscript.  The higher dimensions move as an odometer that keeps
   partial offsets (qx_odometer, quadrix.h), and the first dimension runs
   in a tight inner loop.

   used by            what
   ------------------ ------------------------------------------------
   every route        qx_reshape_open: the transform and the array's
                      'dim', checked; qx_reshape_result: the result,
                      advised for huge pages (qx_advise_fresh)
   every route        qx_odometer; qx_multipliers
   route choosers     qx_whole_at, qx_table_step, qx_table_stats_of:
                      cheap tests on the tables, O(extent) each
   TILES, TRANSPOSE,  qx_plane_walk: the plane of two dimensions, the
   EXTEND_TILES,      odometer over the others
   EXTEND_TRANSPOSE

   A build with QX_ROUTE_TRACE reports each call's route (qx_trace_route). */

#include <string.h>
#include <stdint.h>
#include <algorithm>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include "quadrix.h"

#ifdef QX_ROUTE_TRACE
void qx_trace_route(const char *op, const char *route)
{
    REprintf("quadrix route: %s %s\n", op, route);
}
#endif

/* ---- huge pages for fresh results --------------------------------------- */

#define QX_HUGE_PAGE ((uintptr_t) 2 << 20)

/* Asks for huge pages over the 2 MB-aligned interior of v, a fresh integer
   or double vector that nothing has written yet, when that interior holds
   one or more: its first writes then cost one page fault per 2 MB instead
   of one per 4 KB.  Advice only: a system without it, or a refusal,
   changes nothing. */
void qx_advise_fresh(SEXP v)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    size_t size = TYPEOF(v) == REALSXP ? sizeof(double)
                  : TYPEOF(v) == INTSXP ? sizeof(int) : 0;
    size_t bytes = (size_t) XLENGTH(v) * size;
    if (size == 0 || bytes < QX_HUGE_PAGE)
        return;
    uintptr_t p = (uintptr_t) (size == sizeof(double) ? (void *) REAL(v)
                                                      : (void *) INTEGER(v));
    uintptr_t lo = (p + QX_HUGE_PAGE - 1) & ~(QX_HUGE_PAGE - 1);
    uintptr_t hi = (p + bytes) & ~(QX_HUGE_PAGE - 1);
    if (hi > lo)
        (void) madvise((void *) lo, hi - lo, MADV_HUGEPAGE);
#else
    (void) v;
#endif
}

/* ---- the array and the transform ----------------------------------------- */

static const qx_slot reshape_slots[] = {QX_INDICES, QX_DIMAFTER, QX_DIMS,
                                        QX_END};

/* Opens the transform and the array's 'dim'.  Returns the empty after
   array when an after extent is 0, else R_NilValue with the shape filled
   in. */
SEXP qx_reshape_open(SEXP x, SEXP transform, qx_shape *s)
{
    qx_open(&s->t, transform, reshape_slots);
    s->ext = qx_dim(x, &s->nB);
    s->nA = s->t.nA;
    s->fext = s->t.dimAfter;
    if (s->nA == 0)
        Rf_error("'dimAfter' is empty: the after array has no dimensions");
    s->nAfter = qx_ncells(s->fext, s->nA, "dimAfter");
    if (s->nAfter == 0)
        return Rf_allocArray(TYPEOF(x), s->t.dimAfterVec);
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)
        Rf_error("can only handle real and integer array types");
    int cells = qx_ncells(s->ext, s->nB, "dim");
    if (qx_length(x, "x") != cells)
        Rf_error("the array has %d elements but its 'dim' attribute gives "
                 "%d cells", LENGTH(x), cells);
    if (cells == 0)
        Rf_error("the array has a zero extent but the after array has cells");
    return R_NilValue;
}

/* The result, protected: a vector of the array's type whose 'dim' is the
   transform's 'dimAfter' vector itself.  That is what Rf_allocArray
   gives but for its copy: R marks a 'dim' not mutable when it sets it, so
   a later change to either makes a copy first. */
SEXP qx_reshape_result(SEXP x, const qx_shape *s)
{
    SEXP ans = PROTECT(Rf_allocVector(TYPEOF(x), s->nAfter));
    Rf_setAttrib(ans, R_DimSymbol, s->t.dimAfterVec);
    qx_advise_fresh(ans);
    return ans;
}

/* ---- tables -------------------------------------------------------------- */

/* Multiplier vector of n extents. */
int *qx_multipliers(const int *ext, int n, qx_arena *a)
{
    int *m = qx_take<int>(a, (size_t) n);
    m[0] = 1;
    for (int k = 1; k < n; k++)
        m[k] = m[k - 1] * ext[k - 1];
    return m;
}

/* Whether the table t[0..e) is t[i] = i * step, every subscript kept in
   order at that stride. */
bool qx_whole_at(const int *t, int e, int step)
{
    for (int i = 0; i < e; i++)
        if (t[i] != i * step)
            return false;
    return true;
}

/* The stride of a table of whole dimension: its second entry less its
   first (0 for an extent of 1 or a dimension that is not whole). */
int qx_table_step(const int *t, int e)
{
    return e > 1 && t[0] >= 0 && t[1] >= 0 ? t[1] - t[0] : 0;
}

static int gcd(int a, int b)
{
    while (b) {
        int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

/* Entries are multiples of one stride (an after or source multiplier):
   divided by their greatest common divisor they are counted in a table of
   their range when it is not much longer than t, else sorted. */
qx_table_stats qx_table_stats_of(const int *t, int e, qx_arena *a)
{
    qx_table_stats st = {0, 0, INT_MAX};
    int g = 0, hi = 0;
    for (int s = 0; s < e; s++)
        if (t[s] >= 0) {
            st.kept++;
            if (t[s] > hi)
                hi = t[s];
            if (g != 1 && t[s] > 0)
                g = gcd(t[s], g);
        }
    if (st.kept == 0)
        return st;
    if (g == 0) { /* every kept entry is 0 */
        st.most = st.kept;
        return st;
    }
    long long range = (long long) (hi / g) + 1;
    if (range <= 4LL * e + 4096) {
        int *count = qx_take<int>(a, (size_t) range);
        memset(count, 0, (size_t) range * sizeof(int));
        for (int s = 0; s < e; s++)
            if (t[s] >= 0)
                count[t[s] / g]++;
        for (int v = 0, last = -1; v < (int) range; v++) {
            if (count[v] == 0)
                continue;
            st.most = std::max(st.most, count[v]);
            if (last >= 0)
                st.gap = std::min(st.gap, (v - last) * g);
            last = v;
        }
        return st;
    }
    int *v = qx_take<int>(a, (size_t) st.kept), m = 0;
    for (int s = 0; s < e; s++)
        if (t[s] >= 0)
            v[m++] = t[s];
    std::sort(v, v + m);
    for (int i = 0, same = 0; i < m; i++) {
        same = i > 0 && v[i] == v[i - 1] ? same + 1 : 1;
        st.most = std::max(st.most, same);
        if (i > 0 && v[i] != v[i - 1])
            st.gap = std::min(st.gap, v[i] - v[i - 1]);
    }
    return st;
}
