/* reshape.cpp: collapse and extend

   Both walks turn each 'indices' vector into a table of offsets before
   they start: in a collapse, the after offset of each before subscript
   (negative for an excluded one); in an extend, the source offset of each
   after subscript.  The higher dimensions move as an odometer that keeps
   partial offsets, and the first dimension runs in a tight inner loop. */

#include <string.h>
#include "quadrix.h"

/* ---- the odometer ------------------------------------------------------- */

/* Calls row(tableOffset, linearOffset) for every combination of the
   subscripts of dimensions 1..n-1, in increasing position order, passing
   over every subscript whose table entry is negative (and so over the
   whole block of cells below it). */
template <class Row>
static void odometer(int n, const int *ext, int *const *tab, const int *lin,
                     Row &row)
{
    if (n == 1) {
        row(0, 0);
        return;
    }
    int *c = (int *) R_alloc((size_t) n, sizeof(int));
    int *tp = (int *) R_alloc((size_t) n + 1, sizeof(int));
    int *lp = (int *) R_alloc((size_t) n + 1, sizeof(int));
    for (int k = 0; k < n; k++)
        c[k] = 0;
    tp[n] = lp[n] = 0;
    int top = n - 1, k = top;
    for (;;) {
        const int *t = tab[k];
        int ck = c[k];
        while (ck < ext[k] && t[ck] < 0)
            ck++;
        if (ck == ext[k]) {
            if (k == top)
                return;
            c[k] = 0;
            c[++k]++;
            continue;
        }
        c[k] = ck;
        tp[k] = tp[k + 1] + t[ck];
        lp[k] = lp[k + 1] + ck * lin[k];
        if (k > 1) {
            k--;
            continue;
        }
        row(tp[1], lp[1]);
        c[1]++;
    }
}

/* ---- steps shared by collapse and extend -------------------------------- */

struct Shape {
    SEXP indices, dimAfter;
    const int *dims;
    int nDims;
    const int *ext;  /* before extents, from the array's 'dim' */
    int nB;
    const int *fext; /* after extents, from 'dimAfter' */
    int nA;
};

/* Fetches the slots and the array's 'dim'.  Returns the empty after array
   when an after extent is 0, else R_NilValue with the shape filled in. */
static SEXP reshape_open(SEXP x, SEXP transform, Shape *s)
{
    s->indices = qx_slot(transform, indices_sym);
    SEXP dimAfter = s->dimAfter = qx_int_slot(transform, dimAfter_sym);
    SEXP dims = qx_int_slot(transform, dims_sym);
    SEXP dim = qx_dim(x);
    s->nA = LENGTH(dimAfter);
    s->fext = INTEGER(dimAfter);
    s->nB = LENGTH(dim);
    s->ext = INTEGER(dim);
    s->dims = INTEGER(dims);
    s->nDims = LENGTH(dims);
    if (s->nA == 0)
        Rf_error("'dimAfter' is empty: the after array has no dimensions");
    if (qx_ncells(s->fext, s->nA, "dimAfter") == 0)
        return Rf_allocArray(TYPEOF(x), dimAfter);
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)
        Rf_error("can only handle real and integer array types");
    int cells = qx_ncells(s->ext, s->nB, "dim");
    if (XLENGTH(x) != cells)
        Rf_error("the array has %lld elements but its 'dim' attribute "
                 "gives %d cells", (long long) XLENGTH(x), cells);
    if (cells == 0)
        Rf_error("the array has a zero extent but the after array has cells");
    qx_check_list(s->indices, "indices");
    return R_NilValue;
}

/* Checks that 'indices' and 'dims' cover n dimensions, that the entries of
   'dims' lie in 0..limit and that the non-zero ones are distinct. */
static void check_dims(SEXP indices, const int *dims, int nDims, int n,
                       int limit, const char *other)
{
    if (LENGTH(indices) < n)
        Rf_error("'indices' has %d elements but the %s array has %d "
                 "dimensions", LENGTH(indices), other, n);
    if (nDims < n)
        Rf_error("'dims' has %d entries but the %s array has %d dimensions",
                 nDims, other, n);
    int *seen = (int *) R_alloc((size_t) limit + 1, sizeof(int));
    memset(seen, 0, ((size_t) limit + 1) * sizeof(int));
    for (int i = 0; i < n; i++) {
        int d = dims[i];
        if (d < 0 || d > limit)
            Rf_error("'dims' entry %d is %s but must lie in 0..%d", i + 1,
                     qx_str(d), limit);
        if (d > 0 && seen[d]++)
            Rf_error("'dims' names dimension %d twice", d);
    }
}

/* Multiplier vector of n extents. */
static int *multipliers(const int *ext, int n)
{
    int *m = (int *) R_alloc((size_t) n, sizeof(int));
    m[0] = 1;
    for (int k = 1; k < n; k++)
        m[k] = m[k - 1] * ext[k - 1];
    return m;
}

/* ---- collapse ------------------------------------------------------------ */

/* Inner dimension of a collapse: runs of consecutive kept subscripts that
   go to the same after cell. */
static void make_runs(qx_runs *r, const int *tab, int e)
{
    r->start = (int *) R_alloc((size_t) e, sizeof(int));
    r->len = (int *) R_alloc((size_t) e, sizeof(int));
    r->off = (int *) R_alloc((size_t) e, sizeof(int));
    r->n = 0;
    r->ident = 1;
    for (int s = 0; s < e; s++) {
        if (tab[s] != s)
            r->ident = 0;
        if (tab[s] < 0)
            continue;
        if (r->n > 0 && tab[s] == r->off[r->n - 1] &&
            r->start[r->n - 1] + r->len[r->n - 1] == s) {
            r->len[r->n - 1]++;
        } else {
            r->start[r->n] = s;
            r->len[r->n] = 1;
            r->off[r->n] = tab[s];
            r->n++;
        }
    }
}

/* Addition rules, each for a run of values added into one accumulator
   and for a row added cell by cell.  Reals add plainly, in order.  Integers
   keep NA and flag a total outside the 32-bit range (a run is summed
   exactly in 64 bits first); the wide rule adds integers exactly in 64
   bits, with NA as LLONG_MIN, for the pass that follows such a flag. */
struct AddReal {
    typedef double T;
    typedef double A;
    void run(double &acc, const double *v, int n)
    {
        double a = acc;
        for (int i = 0; i < n; i++)
            a += v[i];
        acc = a;
    }
    void row(double *__restrict__ r, const double *__restrict__ x, int n)
    {
        int s = 0;
        for (; s + 4 <= n; s += 4) {
            double a0 = r[s] + x[s], a1 = r[s + 1] + x[s + 1];
            double a2 = r[s + 2] + x[s + 2], a3 = r[s + 3] + x[s + 3];
            r[s] = a0;
            r[s + 1] = a1;
            r[s + 2] = a2;
            r[s + 3] = a3;
        }
        for (; s < n; s++)
            r[s] += x[s];
    }
};

struct AddInt {
    typedef int T;
    typedef int A;
    bool overflow;
    /* acc + t, where t is exact and na says whether an NA was added */
    int total(int acc, long long t, bool na)
    {
        if (acc == NA_INTEGER || na)
            return NA_INTEGER;
        t += acc;
        if (t > INT_MAX || t <= INT_MIN) {
            overflow = true;
            return NA_INTEGER;
        }
        return (int) t;
    }
    void run(int &acc, const int *v, int n)
    {
        long long t = 0;
        bool na = false;
        for (int i = 0; i < n; i++) {
            na |= v[i] == NA_INTEGER;
            t += v[i];
        }
        acc = total(acc, t, na);
    }
    void row(int *__restrict__ r, const int *__restrict__ x, int n)
    {
        for (int s = 0; s < n; s++)
            r[s] = total(r[s], x[s], x[s] == NA_INTEGER);
    }
};

struct AddWide {
    typedef int T;
    typedef long long A;
    void run(long long &acc, const int *v, int n)
    {
        for (int i = 0; i < n && acc != LLONG_MIN; i++)
            acc = v[i] == NA_INTEGER ? LLONG_MIN : acc + v[i];
    }
    void row(long long *r, const int *x, int n)
    {
        for (int s = 0; s < n; s++)
            run(r[s], x + s, 1);
    }
};

template <class Add>
struct CollapseRow {
    const typename Add::T *x;
    typename Add::A *r;
    const qx_runs *runs;
    int e0;
    Add *add;
    void operator()(int aoff, int soff)
    {
        const typename Add::T *xx = x + soff;
        typename Add::A *rr = r + aoff;
        if (runs->ident) {
            add->row(rr, xx, e0);
            return;
        }
        for (int j = 0; j < runs->n; j++)
            add->run(rr[runs->off[j]], xx + runs->start[j], runs->len[j]);
    }
};

template <class Add>
static void collapse_walk(const qx_collapse *P, const typename Add::T *x,
                          typename Add::A *r, Add &add)
{
    CollapseRow<Add> row = {x, r, &P->runs, P->ext[0], &add};
    odometer(P->nB, P->ext, P->tab, P->mult, row);
}

/* Integer totals again in 64 bits, when a partial sum left the 32-bit
   range; a total outside it becomes NA, with one warning. */
static void collapse_wide(const qx_collapse *P, const int *x, int *r)
{
    int nAfter = P->nAfter;
    long long *w = (long long *) R_alloc((size_t) nAfter, sizeof(long long));
    memset(w, 0, (size_t) nAfter * sizeof(long long));
    AddWide add;
    collapse_walk(P, x, w, add);
    int bad = 0;
    for (int i = 0; i < nAfter; i++) {
        if (w[i] == LLONG_MIN) {
            r[i] = NA_INTEGER;
        } else if (w[i] > INT_MAX || w[i] <= INT_MIN) {
            r[i] = NA_INTEGER;
            bad++;
        } else {
            r[i] = (int) w[i];
        }
    }
    if (bad > 0)
        Rf_warning("integer overflow: %d %s of the result set to NA", bad,
                   bad == 1 ? "cell" : "cells");
}

/* Checks 'indices' and 'dims' against the before extents ext and the after
   extents fext, and builds the offset tables of the walk. */
void qx_collapse_plan(qx_collapse *P, SEXP indices, const int *dims,
                      int nDims, const int *ext, int nB, const int *fext,
                      int nA)
{
    check_dims(indices, dims, nDims, nB, nA, "before");
    P->nB = nB;
    P->ext = ext;
    P->nAfter = qx_ncells(fext, nA, "dimAfter");
    int *amult = multipliers(fext, nA);
    P->tab = (int **) R_alloc((size_t) nB, sizeof(int *));
    for (int k = 0; k < nB; k++) {
        SEXP ind = qx_int_elt(indices, k, "indices");
        int e = ext[k], d = dims[k];
        if (LENGTH(ind) < e)
            Rf_error("element %d of 'indices' has %d entries but "
                     "before-dimension %d has extent %d",
                     k + 1, LENGTH(ind), k + 1, e);
        int lim = d > 0 ? fext[d - 1] : 1, stride = d > 0 ? amult[d - 1] : 0;
        const int *v = INTEGER(ind);
        int *t = P->tab[k] = (int *) R_alloc((size_t) e, sizeof(int));
        for (int i = 0; i < e; i++) {
            if (v[i] < 0 || v[i] > lim)
                Rf_error("element %d of 'indices' has %s at subscript %d, "
                         "outside 0..%d", k + 1, qx_str(v[i]), i + 1, lim);
            t[i] = v[i] == 0 ? -1 : (v[i] - 1) * stride;
        }
    }
    P->mult = multipliers(ext, nB);
    make_runs(&P->runs, P->tab[0], ext[0]);
}

/* r (zero-filled, P->nAfter cells) receives the collapse of x. */
void qx_collapse_sum(const qx_collapse *P, const double *x, double *r)
{
    AddReal add;
    collapse_walk(P, x, r, add);
}

/* Each kept before cell b gets w[b] times the ratio of its after cell, or
   0 where that ratio is NaN; res is zero-filled, so excluded cells stay 0. */
struct ScaleRow {
    const double *w, *ratio;
    double *res;
    const qx_runs *runs;
    int e0;
    void operator()(int aoff, int soff)
    {
        const double *ww = w + soff, *rr = ratio + aoff;
        double *out = res + soff;
        if (runs->ident) {
            for (int s = 0; s < e0; s++)
                out[s] = rr[s] == rr[s] ? ww[s] * rr[s] : 0.0;
            return;
        }
        for (int j = 0; j < runs->n; j++) {
            double r = rr[runs->off[j]];
            if (r != r)
                continue;
            for (int s = runs->start[j], e = s + runs->len[j]; s < e; s++)
                out[s] = ww[s] * r;
        }
    }
};

void qx_collapse_scale(const qx_collapse *P, const double *w,
                       const double *ratio, double *res)
{
    ScaleRow row = {w, ratio, res, &P->runs, P->ext[0]};
    odometer(P->nB, P->ext, P->tab, P->mult, row);
}

SEXP collapse_R(SEXP x, SEXP transform)
{
    Shape s;
    SEXP early = reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    /* scratch is released on return: native callers may loop over this */
    const void *vmax = vmaxget();
    qx_collapse P;
    qx_collapse_plan(&P, s.indices, s.dims, s.nDims, s.ext, s.nB, s.fext,
                     s.nA);
    SEXP ans = PROTECT(Rf_allocArray(TYPEOF(x), s.dimAfter));
    if (TYPEOF(x) == REALSXP) {
        double *r = REAL(ans);
        memset(r, 0, (size_t) P.nAfter * sizeof(double));
        qx_collapse_sum(&P, REAL(x), r);
    } else {
        int *r = INTEGER(ans);
        memset(r, 0, (size_t) P.nAfter * sizeof(int));
        AddInt add = {false};
        collapse_walk(&P, INTEGER(x), r, add);
        if (add.overflow)
            collapse_wide(&P, INTEGER(x), r);
    }
    vmaxset(vmax);
    UNPROTECT(1); /* ans */
    return ans;
}

/* ---- extend -------------------------------------------------------------- */

template <class T>
struct ExtendRow {
    const T *x;
    T *r;
    const int *tab0; /* source offsets of the first after-dimension */
    int f0;
    int kind;        /* 0: general, 1: new dimension, 2: copied in order */
    void operator()(int soff, int doff)
    {
        const T *xx = x + soff;
        T *rr = r + doff;
        if (kind == 1) {
            T v = xx[0];
            for (int t = 0; t < f0; t++)
                rr[t] = v;
        } else if (kind == 2) {
            memcpy(rr, xx, (size_t) f0 * sizeof(T));
        } else {
            for (int t = 0; t < f0; t++)
                rr[t] = xx[tab0[t]];
        }
    }
};

template <class T>
static void extend_walk(const Shape *s, int *const *tab, const int *amult,
                        const T *x, T *r, int kind)
{
    ExtendRow<T> row = {x, r, tab[0], s->fext[0], kind};
    odometer(s->nA, s->fext, tab, amult, row);
}

SEXP extend_R(SEXP x, SEXP transform)
{
    Shape s;
    SEXP early = reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    int nB = s.nB, nA = s.nA;
    const void *vmax = vmaxget();
    check_dims(s.indices, s.dims, s.nDims, nA, nB, "after");
    int *mult = multipliers(s.ext, nB);
    int **tab = (int **) R_alloc((size_t) nA, sizeof(int *));
    for (int j = 0; j < nA; j++) {
        SEXP ind = qx_int_elt(s.indices, j, "indices");
        int f = s.fext[j], b = s.dims[j];
        tab[j] = (int *) R_alloc((size_t) f, sizeof(int));
        if (b == 0) {
            memset(tab[j], 0, (size_t) f * sizeof(int));
            continue;
        }
        if (LENGTH(ind) < f)
            Rf_error("element %d of 'indices' has %d entries but "
                     "after-dimension %d has extent %d",
                     j + 1, LENGTH(ind), j + 1, f);
        const int *v = INTEGER(ind);
        int lim = s.ext[b - 1];
        for (int t = 0; t < f; t++) {
            if (v[t] < 1 || v[t] > lim)
                Rf_error("element %d of 'indices' has %s at subscript %d, "
                         "outside 1..%d", j + 1, qx_str(v[t]), t + 1, lim);
            tab[j][t] = (v[t] - 1) * mult[b - 1];
        }
    }
    int *amult = multipliers(s.fext, nA);
    int kind = s.dims[0] == 0 ? 1 : 2;
    for (int t = 0; kind == 2 && t < s.fext[0]; t++)
        if (tab[0][t] != t)
            kind = 0;

    SEXP ans = PROTECT(Rf_allocArray(TYPEOF(x), s.dimAfter));
    if (TYPEOF(x) == REALSXP)
        extend_walk(&s, tab, amult, REAL(x), REAL(ans), kind);
    else
        extend_walk(&s, tab, amult, INTEGER(x), INTEGER(ans), kind);
    vmaxset(vmax);
    UNPROTECT(1); /* ans */
    return ans;
}
