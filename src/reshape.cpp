/* reshape.cpp: collapse and extend

   Both walks turn each 'indices' vector into a table of offsets before
   they start: in a collapse, the after offset of each before subscript
   (negative for an excluded one); in an extend, the source offset of each
   after subscript.  The higher dimensions move as an odometer that keeps
   partial offsets, and the first dimension runs in a tight inner loop. */

#include <string.h>
#include "quadrix.h"

/* ---- the odometer ------------------------------------------------------- */

/* Scratch of the odometer over n dimensions. */
static size_t odometer_bytes(int n)
{
    return 3 * qx_bytes((size_t) n + 1, sizeof(int));
}

/* Calls row(tableOffset, linearOffset) for every combination of the
   subscripts of dimensions 1..n-1, in increasing position order, passing
   over every subscript whose table entry is negative (and so over the
   whole block of cells below it).  A row is ext[0] cells of work; an
   interrupt is checked every QX_INTERRUPT_CELLS of them. */
template <class Row>
static void odometer(int n, const int *ext, int *const *tab, const int *lin,
                     Row &row, qx_arena *a)
{
    if (n == 1) {
        row(0, 0);
        return;
    }
    int *c = qx_take<int>(a, (size_t) n + 1);
    int *tp = qx_take<int>(a, (size_t) n + 1);
    int *lp = qx_take<int>(a, (size_t) n + 1);
    int rowsPerCheck = QX_INTERRUPT_CELLS / ext[0] + 1, rows = 0;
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
        if (++rows == rowsPerCheck) {
            rows = 0;
            R_CheckUserInterrupt();
        }
    }
}

/* ---- steps shared by collapse and extend -------------------------------- */

/* The array and the slots both walks read: 'indices', 'dimAfter' and
   'dims', in that order. */
struct qx_shape {
    qx_transform t;
    const int *ext;  /* before extents, from the array's 'dim' */
    int nB;
    const int *fext; /* after extents, from 'dimAfter' */
    int nA;
};

static const qx_slot reshape_slots[] = {QX_INDICES, QX_DIMAFTER, QX_DIMS,
                                        QX_END};

/* Opens the transform and the array's 'dim'.  Returns the empty after
   array when an after extent is 0, else R_NilValue with the shape filled
   in. */
static SEXP reshape_open(SEXP x, SEXP transform, qx_shape *s)
{
    qx_open(&s->t, transform, reshape_slots);
    s->ext = qx_dim(x, &s->nB);
    s->nA = s->t.nA;
    s->fext = s->t.dimAfter;
    if (s->nA == 0)
        Rf_error("'dimAfter' is empty: the after array has no dimensions");
    if (qx_ncells(s->fext, s->nA, "dimAfter") == 0)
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

/* Scratch of a walk over n dimensions of extents ext, against m
   dimensions of the other array: offset tables, multipliers, the runs of
   the first dimension, the check of 'dims' and the odometer. */
static size_t walk_bytes(const int *ext, int n, int m)
{
    size_t b = qx_bytes((size_t) n, sizeof(int *)) +
               3 * qx_bytes((size_t) ext[0], sizeof(int)) +
               2 * qx_bytes((size_t) n + m, sizeof(int)) +
               qx_bytes((size_t) m + 1, 1) + odometer_bytes(n);
    for (int k = 0; k < n; k++)
        b += qx_bytes((size_t) ext[k], sizeof(int));
    return b;
}

/* Multiplier vector of n extents. */
static int *multipliers(const int *ext, int n, qx_arena *a)
{
    int *m = qx_take<int>(a, (size_t) n);
    m[0] = 1;
    for (int k = 1; k < n; k++)
        m[k] = m[k - 1] * ext[k - 1];
    return m;
}

/* ---- collapse ------------------------------------------------------------ */

/* Inner dimension of a collapse: runs of consecutive kept subscripts that
   go to the same after cell. */
static void make_runs(qx_runs *r, const int *tab, int e, qx_arena *a)
{
    r->start = qx_take<int>(a, (size_t) e);
    r->len = qx_take<int>(a, (size_t) e);
    r->off = qx_take<int>(a, (size_t) e);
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
struct qx_add_real {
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

struct qx_add_int {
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

struct qx_add_wide {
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
struct qx_collapse_row {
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
static void collapse_walk(qx_collapse *P, const typename Add::T *x,
                          typename Add::A *r, Add &add)
{
    qx_collapse_row<Add> row = {x, r, &P->runs, P->ext[0], &add};
    odometer(P->nB, P->ext, P->tab, P->mult, row, P->arena);
}

/* Integer totals again in 64 bits, when a partial sum left the 32-bit
   range; a total outside it becomes NA, with one warning. */
static void collapse_wide(qx_collapse *P, const int *x, int *r)
{
    int nAfter = P->nAfter;
    long long *w = qx_take<long long>(P->arena, (size_t) nAfter);
    memset(w, 0, (size_t) nAfter * sizeof(long long));
    qx_add_wide add;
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

/* Checks the open transform against the before extents ext (nB of them)
   and the after extents fext (nA), and builds the offset tables of the
   walk in the arena. */
void qx_collapse_plan(qx_collapse *P, const qx_transform *t, const int *ext,
                      int nB, const int *fext, int nA, qx_arena *a)
{
    qx_need(t, nB, "before");
    qx_check_dims(t, nB, nA, "before", a);
    const int *dims = t->dims;
    P->arena = a;
    P->nB = nB;
    P->ext = ext;
    P->nAfter = qx_ncells(fext, nA, "dimAfter");
    int *amult = multipliers(fext, nA, a);
    P->tab = qx_take<int *>(a, (size_t) nB);
    for (int k = 0; k < nB; k++) {
        SEXP ind = qx_index(t, k);
        int e = ext[k], d = dims[k];
        if (LENGTH(ind) < e)
            Rf_error("element %d of 'indices' has %d entries but "
                     "before-dimension %d has extent %d",
                     k + 1, LENGTH(ind), k + 1, e);
        int lim = d > 0 ? fext[d - 1] : 1, stride = d > 0 ? amult[d - 1] : 0;
        const int *v = INTEGER(ind);
        int *tab = P->tab[k] = qx_take<int>(a, (size_t) e);
        for (int i = 0; i < e; i++) {
            if (v[i] < 0 || v[i] > lim)
                Rf_error("element %d of 'indices' has %s at subscript %d, "
                         "outside 0..%d", k + 1, qx_str(v[i]), i + 1, lim);
            tab[i] = v[i] == 0 ? -1 : (v[i] - 1) * stride;
        }
    }
    qx_collapse_finish(P, a);
}

/* Completes a plan whose nB, ext, nAfter and tab are set: the before
   multipliers and the runs of the first dimension. */
void qx_collapse_finish(qx_collapse *P, qx_arena *a)
{
    P->arena = a;
    P->mult = multipliers(P->ext, P->nB, a);
    make_runs(&P->runs, P->tab[0], P->ext[0], a);
}

/* Scratch of qx_collapse_plan and a walk, for the arena's estimate. */
size_t qx_collapse_bytes(const int *ext, int nB, int nA)
{
    return walk_bytes(ext, nB, nA);
}

/* r (zero-filled, P->nAfter cells) receives the collapse of x. */
void qx_collapse_sum(qx_collapse *P, const double *x, double *r)
{
    qx_add_real add;
    collapse_walk(P, x, r, add);
}

/* Each kept before cell b gets w[b] times the ratio of its after cell, or
   0 where that ratio is NaN; res is zero-filled, so excluded cells stay 0. */
struct qx_scale_row {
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

void qx_collapse_scale(qx_collapse *P, const double *w,
                       const double *ratio, double *res)
{
    qx_scale_row row = {w, ratio, res, &P->runs, P->ext[0]};
    odometer(P->nB, P->ext, P->tab, P->mult, row, P->arena);
}

SEXP collapse_R(SEXP x, SEXP transform)
{
    qx_shape s;
    SEXP early = reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    /* scratch is released on return: native callers may loop over this */
    qx_arena a;
    qx_arena_open(&a, walk_bytes(s.ext, s.nB, s.nA));
    qx_collapse P;
    qx_collapse_plan(&P, &s.t, s.ext, s.nB, s.fext, s.nA, &a);
    SEXP ans = PROTECT(Rf_allocArray(TYPEOF(x), s.t.dimAfterVec));
    if (TYPEOF(x) == REALSXP) {
        double *r = REAL(ans);
        memset(r, 0, (size_t) P.nAfter * sizeof(double));
        qx_collapse_sum(&P, REAL(x), r);
    } else {
        int *r = INTEGER(ans);
        memset(r, 0, (size_t) P.nAfter * sizeof(int));
        qx_add_int add = {false};
        collapse_walk(&P, INTEGER(x), r, add);
        if (add.overflow)
            collapse_wide(&P, INTEGER(x), r);
    }
    qx_arena_close(&a);
    UNPROTECT(1); /* ans */
    return ans;
}

/* ---- extend -------------------------------------------------------------- */

template <class T>
struct qx_extend_row {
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
static void extend_walk(const qx_shape *s, int *const *tab, const int *amult,
                        const T *x, T *r, int kind, qx_arena *a)
{
    qx_extend_row<T> row = {x, r, tab[0], s->fext[0], kind};
    odometer(s->nA, s->fext, tab, amult, row, a);
}

SEXP extend_R(SEXP x, SEXP transform)
{
    qx_shape s;
    SEXP early = reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    int nB = s.nB, nA = s.nA;
    qx_arena a;
    qx_arena_open(&a, walk_bytes(s.fext, nA, nB));
    qx_need(&s.t, nA, "after");
    qx_check_dims(&s.t, nA, nB, "after", &a);
    const int *dims = s.t.dims;
    int *mult = multipliers(s.ext, nB, &a);
    int **tab = qx_take<int *>(&a, (size_t) nA);
    for (int j = 0; j < nA; j++) {
        SEXP ind = qx_index(&s.t, j);
        int f = s.fext[j], b = dims[j];
        tab[j] = qx_take<int>(&a, (size_t) f);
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
    int *amult = multipliers(s.fext, nA, &a);
    int kind = dims[0] == 0 ? 1 : 2;
    for (int t = 0; kind == 2 && t < s.fext[0]; t++)
        if (tab[0][t] != t)
            kind = 0;

    SEXP ans = PROTECT(Rf_allocArray(TYPEOF(x), s.t.dimAfterVec));
    if (TYPEOF(x) == REALSXP)
        extend_walk(&s, tab, amult, REAL(x), REAL(ans), kind, &a);
    else
        extend_walk(&s, tab, amult, INTEGER(x), INTEGER(ans), kind, &a);
    qx_arena_close(&a);
    UNPROTECT(1); /* ans */
    return ans;
}
