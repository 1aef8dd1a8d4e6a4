/* reshape_extend.cpp: extend

   The walk turns each 'indices' vector into a table of the source offset
   of each after subscript, and each call takes one route, picked by
   extend_route from cheap tests on those tables (O(sum of the extents)).
   Every route gives the result of the plain walk, bit for bit.

   route              picked when
   ------------------ -------------------------------------------------
   GATHER             the first after-dimension gathers; none below
                      applies
   BROADCAST          the first after-dimension is new: each source cell
                      stored along it, over the following dimensions
                      that copy the source contiguously
   BLOCKS             the leading after-dimensions copy the source
                      contiguously: one copy per block of them (of a
                      large block copied several times, piece by piece)
   EXTEND_TILES       large, the first after-dimension gathering from
                      offsets 8 or more apart (4 or more subscripts),
                      another (the plane) from closer offsets: square
                      tiles of the two
   EXTEND_TRANSPOSE   EXTEND_TILES, the first after-dimension in order at
                      a fixed stride, the plane copying before-dimension
                      1 in order, with AVX2: register transposes (4 x 4
                      reals, 8 x 8 integers)

   The function that runs each route is in QX_EXTEND_ROUTES.  Large means
   QX_LARGE after cells or more. */

#include <string.h>
#include <stdint.h>
#include <algorithm>
#include "quadrix.h"

/* The routes of an extend, in the order of the table above: X(name, run),
   where run runs it, on the plan E from x into r with the scratch a.  The
   list gives the enum, the names that a traced build reports and the
   dispatch (extend_run). */
#define QX_EXTEND_ROUTES(X)                                             \
    X(GATHER,           extend_gather(E, x, r, a))                      \
    X(BROADCAST,        extend_broadcast(E, x, r, a))                   \
    X(BLOCKS,           extend_blocks(E, x, r, a))                      \
    X(EXTEND_TILES,     extend_tiles(E, false, x, r, a))                \
    X(EXTEND_TRANSPOSE, extend_tiles(E, true, x, r, a))

enum qx_extend_route {
#define QX_ROUTE_ENUM(name, run) ROUTE_##name,
    QX_EXTEND_ROUTES(QX_ROUTE_ENUM)
#undef QX_ROUTE_ENUM
};


/* The plan of an extend: the source offset tables of the after-dimensions
   and the after multipliers; for the rows of GATHER, BROADCAST and BLOCKS,
   the after-dimensions below 'first' form the block of a row; for the
   tiles, q is the plane's after-dimension. */
struct qx_extend {
    const qx_shape *s;
    int **tab;
    const int *amult;
    int first, q;
};

/* GATHER: a row of the first after-dimension, gathered. */
template <class T>
struct qx_gather_row {
    const T *x;
    T *r;
    const int *tab0;
    int f0;
    void operator()(int soff, int doff)
    {
        const T *xx = x + soff;
        T *rr = r + doff;
        for (int t = 0; t < f0; t++)
            rr[t] = xx[tab0[t]];
    }
};

/* BLOCKS: a block copied as it is. */
template <class T>
struct qx_block_row {
    const T *x;
    T *r;
    int cells;
    bool streaming;
    void operator()(int soff, int doff)
    {
        if (streaming)
            qx_copy_streaming(r + doff, x + soff, (size_t) cells * sizeof(T));
        else
            memcpy(r + doff, x + soff, (size_t) cells * sizeof(T));
    }
};

/* BROADCAST: each source cell stored f times. */
template <class T>
struct qx_broadcast_row {
    const T *x;
    T *r;
    int n, f;
    bool avx2;
    void operator()(int soff, int doff)
    {
        qx_broadcast(r + doff, x + soff, n, f, avx2);
    }
};

/* Rows of an extend whose after-dimensions below E->first form the block
   of one row: the odometer over the others. */
template <class Row>
static void extend_rows(const qx_extend *E, Row &row, qx_arena *a)
{
    const qx_shape *s = E->s;
    int first = E->first, n = s->nA - first + 1;
    int *ext = qx_take<int>(a, (size_t) n), *lin = qx_take<int>(a, (size_t) n);
    int **tab = qx_take<int *>(a, (size_t) n);
    ext[0] = first < s->nA ? E->amult[first] : s->nAfter;
    lin[0] = 1;
    tab[0] = E->tab[0];
    for (int k = 1; k < n; k++) {
        ext[k] = s->fext[first + k - 1];
        tab[k] = E->tab[first + k - 1];
        lin[k] = E->amult[first + k - 1];
    }
    qx_odometer(n, ext, tab, lin, row, a, ext[0]);
}

/* After cells of the block of a row. */
static int extend_block(const qx_extend *E)
{
    return E->first < E->s->nA ? E->amult[E->first] : E->s->nAfter;
}

/* BLOCKS copies a block of more than 2 x QX_PIECE bytes that is copied
   several times piece by piece, each piece to every place while it is in
   cache; the cells of a piece. */
#define QX_PIECE (256 << 10)
static int block_piece(const qx_extend *E, size_t size)
{
    int block = extend_block(E), piece = (int) (QX_PIECE / size);
    return E->first < E->s->nA && block > 2 * piece ? piece : block;
}

/* EXTEND_TILES and EXTEND_TRANSPOSE: the plane of after-dimension 0 and
   after-dimension q in tiles, the odometer over the others. */
template <class T>
static void extend_tiles(const qx_extend *E, bool transpose, const T *x, T *r,
                         qx_arena *a)
{
    const qx_shape *s = E->s;
    int q = E->q, f0 = s->fext[0], fq = s->fext[q];
    int *const *tab = E->tab;
#ifdef QX_AVX2
    if (transpose) {
        qx_transpose<T, true> row = {x, r, tab[0][1], E->amult[q], fq, f0};
        qx_plane_walk(row, s->nA, q, s->fext, tab, E->amult, f0 * fq, true,
                      a);
        return;
    }
#endif
    (void) transpose;
    int *d0 = qx_take<int>(a, (size_t) f0), *d1 = qx_take<int>(a, (size_t) fq);
    for (int t = 0; t < f0; t++)
        d0[t] = t;
    for (int u = 0; u < fq; u++)
        d1[u] = u * E->amult[q];
    qx_plane<T, qx_copy, true> row = {x, r, tab[0], d0, tab[q], d1, f0, fq};
    qx_plane_walk(row, s->nA, q, s->fext, tab, E->amult, f0 * fq, true, a);
}

/* For a large extend whose first after-dimension gathers from scattered
   source offsets (8 or more apart): the after-dimension q > 0 whose source
   offsets lie closest, when they lie closer than that; else 0. */
static int extend_plane(const qx_shape *s, int *const *tab, qx_arena *a)
{
    int q = 0, near = 8;
    if (s->nA < 2 || s->fext[0] < 4 || s->nAfter < QX_LARGE ||
        qx_table_stats_of(tab[0], s->fext[0], a).gap < 8)
        return 0;
    for (int j = 1; j < s->nA; j++) {
        if (s->fext[j] < 4)
            continue;
        int gap = qx_table_stats_of(tab[j], s->fext[j], a).gap;
        if (gap < near) {
            near = gap;
            q = j;
        }
    }
    return q;
}

static const char *route_name(qx_extend_route route)
{
    static const char *const names[] = {
#define QX_ROUTE_NAME(name, run) #name,
        QX_EXTEND_ROUTES(QX_ROUTE_NAME)
#undef QX_ROUTE_NAME
    };
    return names[route];
}

/* The route of an extend. */
static qx_extend_route extend_route(qx_extend *E, qx_arena *a)
{
    const qx_shape *s = E->s;
    int nA = s->nA, f0 = s->fext[0], j = 0;
    int *const *tab = E->tab;
    const int *amult = E->amult;
    if (s->t.dims[0] == 0) {
        /* the after-dimensions above it that copy the source as it is */
        for (j = 1; j < nA && qx_whole_at(tab[j], s->fext[j], amult[j] / f0);)
            j++;
        E->first = j;
        return ROUTE_BROADCAST;
    }
    while (j < nA && qx_whole_at(tab[j], s->fext[j], amult[j]))
        j++;
    E->first = j > 0 ? j : 1;
    if (j > 0)
        return ROUTE_BLOCKS;
    int q = E->q = extend_plane(s, tab, a);
    if (q == 0)
        return ROUTE_GATHER;
    return qx_have_avx2() && qx_whole_at(tab[0], f0, tab[0][1]) &&
                   qx_whole_at(tab[q], s->fext[q], 1)
               ? ROUTE_EXTEND_TRANSPOSE : ROUTE_EXTEND_TILES;
}

/* BROADCAST: each row stores its source cells along the first
   after-dimension. */
template <class T>
static void extend_broadcast(const qx_extend *E, const T *x, T *r,
                             qx_arena *a)
{
    int f0 = E->s->fext[0], block = extend_block(E);
    qx_broadcast_row<T> row = {x, r, block / f0, f0, qx_have_avx2()};
    extend_rows(E, row, a);
}

/* BLOCKS: a copy per block, a large block in pieces. */
template <class T>
static void extend_blocks(const qx_extend *E, const T *x, T *r, qx_arena *a)
{
    int block = extend_block(E), piece = block_piece(E, sizeof(T));
    for (int from = 0; from < block; from += piece) {
        qx_block_row<T> row = {x + from, r + from,
                               std::min(piece, block - from), piece < block};
        extend_rows(E, row, a);
    }
}

/* GATHER: rows of the first after-dimension gathered; one row in pieces,
   an interrupt checked between them. */
template <class T>
static void extend_gather(const qx_extend *E, const T *x, T *r, qx_arena *a)
{
    const qx_shape *s = E->s;
    if (s->nA == 1) {
        for (int from = 0, f0 = s->fext[0]; from < f0;
             from += QX_INTERRUPT_CELLS) {
            int n = std::min(QX_INTERRUPT_CELLS, f0 - from);
            qx_gather_row<T> row = {x, r + from, E->tab[0] + from, n};
            row(0, 0);
            R_CheckUserInterrupt();
        }
        return;
    }
    qx_gather_row<T> row = {x, r, E->tab[0], s->fext[0]};
    extend_rows(E, row, a);
}

template <class T>
static void extend_run(const qx_extend *E, qx_extend_route route, const T *x,
                       T *r, qx_arena *a)
{
    switch (route) {
#define QX_ROUTE_RUN(name, run) \
    case ROUTE_##name:          \
        run;                    \
        return;
        QX_EXTEND_ROUTES(QX_ROUTE_RUN)
#undef QX_ROUTE_RUN
    }
}

SEXP extend_R(SEXP x, SEXP transform)
{
    qx_shape s;
    SEXP early = qx_reshape_open(x, transform, &s);
    if (early != R_NilValue)
        return early;
    int nB = s.nB, nA = s.nA;
    qx_arena a;
    qx_arena_open(&a, 0);
    qx_need(&s.t, nA, "after");
    qx_check_dims(&s.t, nA, nB, "after", &a);
    const int *dims = s.t.dims;
    int *mult = qx_multipliers(s.ext, nB, &a);
    int **tab = qx_take<int *>(&a, (size_t) nA);
    /* one pass per 'indices' vector checks its entries and turns them into
       source offsets */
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
        int lim = s.ext[b - 1], m = mult[b - 1];
        for (int t = 0; t < f; t++) {
            /* 0, NA and negative entries are above any limit unsigned */
            if ((unsigned) v[t] - 1u >= (unsigned) lim)
                Rf_error("element %d of 'indices' has %s at subscript %d, "
                         "outside 1..%d", j + 1, qx_str(v[t]), t + 1, lim);
            tab[j][t] = (v[t] - 1) * m;
        }
    }
    qx_extend E = {&s, tab, qx_multipliers(s.fext, nA, &a), 1, 0};
    qx_extend_route route = extend_route(&E, &a);
    qx_trace_route("extend", route_name(route));
    SEXP ans = qx_reshape_result(x, &s);
    if (TYPEOF(x) == REALSXP)
        extend_run(&E, route, REAL(x), REAL(ans), &a);
    else
        extend_run(&E, route, INTEGER(x), INTEGER(ans), &a);
    qx_arena_close(&a);
    UNPROTECT(1); /* ans */
    return ans;
}