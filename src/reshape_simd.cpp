/* reshape_simd.cpp: the vector kernels of collapse and extend, over plain
   arrays

   used by            kernel                 AVX2 / portable twin
   ------------------ ---------------------- ----------------------------
   CHUNKS             qx_store_plus0         plus0_avx2 / plus0_sse2
   TRANSPOSE,         qx_transpose_plane     4 x 4 reals, 8 x 8 integers
   EXTEND_TRANSPOSE                          / the TILES routes (qx_plane)
   BLOCKS             qx_copy_streaming      SSE2 streaming stores /
                                             memcpy
   BROADCAST          qx_broadcast           broadcast_avx2 /
                                             broadcast_sse2, plain loop
   EXACT_VERTICAL,    qx_add_ints, qx_mark_na  add_ints_avx2 /
   EXACT_SHADOW                              add_ints_sse2, plain loop

   Every kernel reads and writes only the cells its counts give. */

#include <string.h>
#include <stdint.h>
#include "quadrix.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#ifdef QX_AVX2
#include <immintrin.h>
#endif

#ifndef QX_TILE_INT
#define QX_TILE_INT 32
#endif

/* R's NA_INTEGER, as a constant the compiler can fold. */
#define QX_NA_INT INT_MIN

/* ---- one-to-one copies ----------------------------------------------------- */

/* d[0..n) = 0.0 + s[0..n) for reals, a copy for integers. */
static void plus0_sse2(double *__restrict__ d, const double *__restrict__ s,
                       size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128d z = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_pd(d + i, _mm_add_pd(z, _mm_loadu_pd(s + i)));
        _mm_storeu_pd(d + i + 2, _mm_add_pd(z, _mm_loadu_pd(s + i + 2)));
    }
#endif
    for (; i < n; i++)
        d[i] = 0.0 + s[i];
}

#ifdef QX_AVX2
QX_TARGET_AVX2
static void plus0_avx2(double *__restrict__ d, const double *__restrict__ s,
                       size_t n)
{
    const __m256d z = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_pd(d + i, _mm256_add_pd(z, _mm256_loadu_pd(s + i)));
        _mm256_storeu_pd(d + i + 4,
                         _mm256_add_pd(z, _mm256_loadu_pd(s + i + 4)));
    }
    for (; i < n; i++)
        d[i] = 0.0 + s[i];
}
#endif

void qx_store_plus0(double *d, const double *s, size_t n, bool avx2)
{
#ifdef QX_AVX2
    if (avx2) {
        plus0_avx2(d, s, n);
        return;
    }
#endif
    (void) avx2;
    plus0_sse2(d, s, n);
}

void qx_store_plus0(int *d, const int *s, size_t n, bool)
{
    memcpy(d, s, n * sizeof(int));
}

/* ---- register transposes ----------------------------------------------------- */

#ifdef QX_AVX2
/* d[a * ds + b] = op(s[a + b * ss]) for a, b in 0..3. */
template <bool plus0>
QX_TARGET_AVX2 static inline void transpose4(const double *s, long ss,
                                             double *d, long ds)
{
    __m256d r0 = _mm256_loadu_pd(s), r1 = _mm256_loadu_pd(s + ss);
    __m256d r2 = _mm256_loadu_pd(s + 2 * ss), r3 = _mm256_loadu_pd(s + 3 * ss);
    __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    __m256d c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    __m256d c2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    __m256d c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
    if (plus0) {
        const __m256d z = _mm256_setzero_pd();
        c0 = _mm256_add_pd(z, c0);
        c1 = _mm256_add_pd(z, c1);
        c2 = _mm256_add_pd(z, c2);
        c3 = _mm256_add_pd(z, c3);
    }
    _mm256_storeu_pd(d, c0);
    _mm256_storeu_pd(d + ds, c1);
    _mm256_storeu_pd(d + 2 * ds, c2);
    _mm256_storeu_pd(d + 3 * ds, c3);
}

/* d[a * ds + b] = s[a + b * ss] for a, b in 0..7, 32-bit values moved as
   single-precision lanes (their bits unchanged). */
QX_TARGET_AVX2 static inline void transpose8(const int *s, long ss, int *d,
                                             long ds)
{
    __m256 r[8], t[8], u[8];
    for (int b = 0; b < 8; b++)
        r[b] = _mm256_castsi256_ps(
            _mm256_loadu_si256((const __m256i *) (s + b * ss)));
    for (int b = 0; b < 8; b += 2) {
        t[b] = _mm256_unpacklo_ps(r[b], r[b + 1]);
        t[b + 1] = _mm256_unpackhi_ps(r[b], r[b + 1]);
    }
    for (int b = 0; b < 8; b += 4) {
        u[b] = _mm256_shuffle_ps(t[b], t[b + 2], 0x44);
        u[b + 1] = _mm256_shuffle_ps(t[b], t[b + 2], 0xEE);
        u[b + 2] = _mm256_shuffle_ps(t[b + 1], t[b + 3], 0x44);
        u[b + 3] = _mm256_shuffle_ps(t[b + 1], t[b + 3], 0xEE);
    }
    for (int a = 0; a < 4; a++) {
        _mm256_storeu_si256((__m256i *) (d + a * ds), _mm256_castps_si256(
            _mm256_permute2f128_ps(u[a], u[a + 4], 0x20)));
        _mm256_storeu_si256((__m256i *) (d + (a + 4) * ds), _mm256_castps_si256(
            _mm256_permute2f128_ps(u[a], u[a + 4], 0x31)));
    }
}

template <bool plus0>
struct transpose_block {
    static const int side = 4;
    QX_TARGET_AVX2 static void run(const double *s, long ss, double *d,
                                   long ds)
    {
        transpose4<plus0>(s, ss, d, ds);
    }
};
template <bool plus0>
struct transpose_int_block {
    static const int side = 8;
    QX_TARGET_AVX2 static void run(const int *s, long ss, int *d, long ds)
    {
        transpose8(s, ss, d, ds);
    }
};

/* d[a * ds + b] = op(s[a + b * ss]) for a in 0..na, b in 0..nb: register
   transposes of Block::side cells square in tiles of QX_TILE x QX_TILE
   (twice as many integers: 128 bytes a line), the edges cell by cell. */
template <class Block, class T, class Op>
QX_TARGET_AVX2 static void transpose_tiles(const T *s, long ss, T *d, long ds,
                                           int na, int nb)
{
    const int w = Block::side, tile = sizeof(T) == 4 ? QX_TILE_INT : QX_TILE;
    Op op;
    int naw = na / w * w, nbw = nb / w * w;
    for (int bb = 0; bb < nbw; bb += tile) {
        int be = bb + tile < nbw ? bb + tile : nbw;
        for (int ab = 0; ab < naw; ab += tile) {
            int ae = ab + tile < naw ? ab + tile : naw;
            for (int b = bb; b < be; b += w)
                for (int a = ab; a < ae; a += w)
                    Block::run(s + a + b * ss, ss, d + a * ds + b, ds);
        }
    }
    for (int b = 0; b < nb; b++)
        for (int a = naw; a < na; a++)
            d[a * ds + b] = op(s[a + b * ss]);
    for (int b = nbw; b < nb; b++)
        for (int a = 0; a < naw; a++)
            d[a * ds + b] = op(s[a + b * ss]);
}

void qx_transpose_plane(const double *s, long ss, double *d, long ds, int na,
                        int nb, bool plus0)
{
    if (plus0)
        transpose_tiles<transpose_block<true>, double, qx_plus0>(s, ss, d, ds,
                                                                  na, nb);
    else
        transpose_tiles<transpose_block<false>, double, qx_copy>(s, ss, d, ds,
                                                                  na, nb);
}

void qx_transpose_plane(const int *s, long ss, int *d, long ds, int na,
                        int nb, bool)
{
    transpose_tiles<transpose_int_block<false>, int, qx_copy>(s, ss, d, ds, na,
                                                               nb);
}
#endif

/* ---- copies of blocks -------------------------------------------------------- */

/* n bytes from s to d with stores that bypass the cache, for copies into
   a large fresh result that nothing reads soon; else memcpy. */
void qx_copy_streaming(void *d, const void *s, size_t n)
{
#if defined(__SSE2__)
    char *dc = (char *) d;
    const char *sc = (const char *) s;
    size_t head = (16 - ((uintptr_t) dc & 15)) & 15;
    if (n < head + 64) {
        memcpy(d, s, n);
        return;
    }
    memcpy(dc, sc, head);
    dc += head;
    sc += head;
    n -= head;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m128i a0 = _mm_loadu_si128((const __m128i *) (sc + i));
        __m128i a1 = _mm_loadu_si128((const __m128i *) (sc + i + 16));
        __m128i a2 = _mm_loadu_si128((const __m128i *) (sc + i + 32));
        __m128i a3 = _mm_loadu_si128((const __m128i *) (sc + i + 48));
        _mm_stream_si128((__m128i *) (dc + i), a0);
        _mm_stream_si128((__m128i *) (dc + i + 16), a1);
        _mm_stream_si128((__m128i *) (dc + i + 32), a2);
        _mm_stream_si128((__m128i *) (dc + i + 48), a3);
    }
    memcpy(dc + i, sc + i, n - i);
    _mm_sfence();
#else
    memcpy(d, s, n);
#endif
}

/* ---- broadcasts ------------------------------------------------------------ */

/* r[s * f + k] = x[s] for s in 0..n, k in 0..f; vector stores of the
   value, the last one ending at the end of the run. */
template <class T>
static void broadcast_plain(T *__restrict__ r, const T *__restrict__ x, int n,
                            int f)
{
    for (int s = 0; s < n; s++, r += f)
        for (int k = 0; k < f; k++)
            r[k] = x[s];
}

#define QX_BROADCAST(v, width, store)                                        \
    do {                                                                     \
        int k = 0;                                                           \
        for (; k + (width) <= f; k += (width))                               \
            store(r + k, v);                                                 \
        if (k < f)                                                           \
            store(r + f - (width), v);                                       \
    } while (0)

#if defined(__SSE2__)
static inline void store2d(double *p, __m128d v) { _mm_storeu_pd(p, v); }
static inline void store4i(int *p, __m128i v)
{
    _mm_storeu_si128((__m128i *) p, v);
}
#endif

static void broadcast_sse2(double *__restrict__ r,
                           const double *__restrict__ x, int n, int f)
{
#if defined(__SSE2__)
    if (f >= 2) {
        for (int s = 0; s < n; s++, r += f) {
            __m128d v = _mm_set1_pd(x[s]);
            QX_BROADCAST(v, 2, store2d);
        }
        return;
    }
#endif
    broadcast_plain(r, x, n, f);
}

static void broadcast_sse2(int *__restrict__ r, const int *__restrict__ x,
                           int n, int f)
{
#if defined(__SSE2__)
    if (f >= 4) {
        for (int s = 0; s < n; s++, r += f) {
            __m128i v = _mm_set1_epi32(x[s]);
            QX_BROADCAST(v, 4, store4i);
        }
        return;
    }
#endif
    broadcast_plain(r, x, n, f);
}

#ifdef QX_AVX2
QX_TARGET_AVX2 static inline void store4d(double *p, __m256d v)
{
    _mm256_storeu_pd(p, v);
}
QX_TARGET_AVX2 static inline void store8i(int *p, __m256i v)
{
    _mm256_storeu_si256((__m256i *) p, v);
}

QX_TARGET_AVX2
static void broadcast_avx2(double *__restrict__ r,
                           const double *__restrict__ x, int n, int f)
{
    for (int s = 0; s < n; s++, r += f) {
        __m256d v = _mm256_set1_pd(x[s]);
        QX_BROADCAST(v, 4, store4d);
    }
}

QX_TARGET_AVX2
static void broadcast_avx2(int *__restrict__ r, const int *__restrict__ x,
                           int n, int f)
{
    for (int s = 0; s < n; s++, r += f) {
        __m256i v = _mm256_set1_epi32(x[s]);
        QX_BROADCAST(v, 8, store8i);
    }
}
#endif

void qx_broadcast(double *r, const double *x, int n, int f, bool avx2)
{
#ifdef QX_AVX2
    if (avx2 && f >= 4) {
        broadcast_avx2(r, x, n, f);
        return;
    }
#endif
    (void) avx2;
    broadcast_sse2(r, x, n, f);
}

void qx_broadcast(int *r, const int *x, int n, int f, bool avx2)
{
#ifdef QX_AVX2
    if (avx2 && f >= 8) {
        broadcast_avx2(r, x, n, f);
        return;
    }
#endif
    (void) avx2;
    broadcast_sse2(r, x, n, f);
}

/* ---- integers added into exact double totals -------------------------------- */

/* Marks in na the NA cells of a row x of e cells. */
void qx_mark_na(const int *x, int *na, int e)
{
    int s = 0;
#if defined(__SSE2__)
    const __m128i na4 = _mm_set1_epi32(QX_NA_INT);
    for (; s + 4 <= e; s += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *) (x + s));
        int m = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, na4)));
        for (int i = 0; m; i++, m >>= 1)
            if (m & 1)
                na[s + i] = 1;
    }
#endif
    for (; s < e; s++)
        if (x[s] == QX_NA_INT)
            na[s] = 1;
}

/* Adds x[0..e) into w from the front and returns how many cells it did,
   with any NA among them marked in *any. */
static int add_ints_sse2(const int *__restrict__ x, double *__restrict__ w,
                         int e, int *any)
{
    int s = 0;
#if defined(__SSE2__)
    const __m128i na4 = _mm_set1_epi32(QX_NA_INT);
    __m128i seen = _mm_setzero_si128();
    for (; s + 4 <= e; s += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *) (x + s));
        __m128d lo = _mm_cvtepi32_pd(v);
        __m128d hi = _mm_cvtepi32_pd(_mm_srli_si128(v, 8));
        _mm_storeu_pd(w + s, _mm_add_pd(_mm_loadu_pd(w + s), lo));
        _mm_storeu_pd(w + s + 2, _mm_add_pd(_mm_loadu_pd(w + s + 2), hi));
        seen = _mm_or_si128(seen, _mm_cmpeq_epi32(v, na4));
    }
    *any |= _mm_movemask_epi8(seen);
#else
    (void) x;
    (void) w;
    (void) e;
    (void) any;
#endif
    return s;
}

#ifdef QX_AVX2
QX_TARGET_AVX2
static int add_ints_avx2(const int *__restrict__ x, double *__restrict__ w,
                         int e, int *any)
{
    int s = 0;
    const __m256i na8 = _mm256_set1_epi32(QX_NA_INT);
    __m256i seen = _mm256_setzero_si256();
    for (; s + 8 <= e; s += 8) {
        __m256i v = _mm256_loadu_si256((const __m256i *) (x + s));
        __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
        __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
        _mm256_storeu_pd(w + s, _mm256_add_pd(_mm256_loadu_pd(w + s), lo));
        _mm256_storeu_pd(w + s + 4,
                         _mm256_add_pd(_mm256_loadu_pd(w + s + 4), hi));
        seen = _mm256_or_si256(seen, _mm256_cmpeq_epi32(v, na8));
    }
    *any |= _mm256_movemask_epi8(seen);
    return s;
}
#endif

/* w[0..e) += x[0..e), *any set when an NA was among them. */
void qx_add_ints(const int *x, double *w, int e, int *any, bool avx2)
{
    int s;
#ifdef QX_AVX2
    if (avx2)
        s = add_ints_avx2(x, w, e, any);
    else
#endif
        s = add_ints_sse2(x, w, e, any);
    (void) avx2;
    for (; s < e; s++) {
        w[s] += x[s];
        *any |= x[s] == QX_NA_INT;
    }
}
