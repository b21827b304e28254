// 512-bit linear kernels with the VNNI dot-product instruction (32 int16
// lanes). Compiled with the AVX-512 F, BW and VNNI flags; called only when the
// context's instruction-set bits say the processor has all three and the
// operating system saves the 512-bit state. The other operators keep their
// AVX2 kernels on such a processor: they are too small to gain from it.
//
// vpdpwssd adds pairs of 16-bit products to 32-bit lanes with wrap-around,
// exactly the sum that multiply-add followed by a 32-bit add forms, so the
// results match the other levels to the bit.
// GCC 12 reports the undefined pass-through operand inside its own AVX-512
// intrinsics as uninitialised (fixed in GCC 13): a false alarm about the
// compiler's header, not about this file.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "compute/kernels_api.h"
#include "compute/kernels_linear_blocks.h"

namespace {

// Thirty-two int8 weights sign-extended to int16; lanes at or past `n` are zero.
inline __m512i load_weights32(const int8_t *w, __mmask32 mask) {
    return _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(mask, w));
}

inline __m512i load_weights32(const int8_t *w) {
    return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(w)));
}

inline __m256i upper256(__m512i a) { return _mm512_extracti64x4_epi64(a, 1); }

// Sums of up to eight accumulators of sixteen 32-bit lanes each.
template <int N> inline void reduce8(const __m512i *a, uint32_t *sums) {
    __m256i v[8];
    for (int i = 0; i < 8; i++)
        v[i] = i < N ? _mm256_add_epi32(_mm512_castsi512_si256(a[i]), upper256(a[i])) : _mm256_setzero_si256();
    __m256i h01 = _mm256_hadd_epi32(v[0], v[1]), h23 = _mm256_hadd_epi32(v[2], v[3]);
    __m256i h45 = _mm256_hadd_epi32(v[4], v[5]), h67 = _mm256_hadd_epi32(v[6], v[7]);
    __m256i lo = _mm256_hadd_epi32(h01, h23), hi = _mm256_hadd_epi32(h45, h67);
    __m256i s = _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_permute2x128_si256(lo, hi, 0x31));
    alignas(32) uint32_t all[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(all), s);
    for (int i = 0; i < N; i++) sums[i] = all[i];
}

// Finishes `Outs` consecutive outputs of one row from their sums: bias, round,
// shift, optional accumulation and saturation, four or eight at a time.
template <int Outs>
inline void finish_outputs(const nb_linear_view_t *v, int64_t row, int64_t o, const uint32_t *sums) {
    int16_t *y = v->out + row * v->out_features + o;
    if constexpr (Outs == 8 || Outs == 4) {
        constexpr __mmask8 lanes = Outs == 8 ? 0xFF : 0x0F;
        __m256i s = _mm256_maskz_loadu_epi32(lanes, sums);
        __m256i bias = _mm256_cvtepi8_epi32(_mm_maskz_loadu_epi8(lanes, v->bias + o));
        s = _mm256_add_epi32(s, _mm256_add_epi32(_mm256_slli_epi32(bias, 10), _mm256_set1_epi32(64)));
        s = _mm256_srai_epi32(s, 7);
        if (v->accumulate) s = _mm256_add_epi32(s, _mm256_cvtepi16_epi32(_mm_maskz_loadu_epi16(lanes, y)));
        // Signed saturation to int16 while narrowing, then only the live lanes are stored.
        _mm_mask_storeu_epi16(y, lanes, _mm256_cvtsepi32_epi16(s));
    } else {
        for (int j = 0; j < Outs; j++) finish_linear_output(v, row, o + j, sums[j]);
    }
}

struct VnniBlocks {
    static constexpr int R = 4, O = 4, O1 = 8;

    template <int Rows, int Outs> static void block(const nb_linear_view_t *v, int64_t row, int64_t o) {
        const int32_t n = v->in_features;
        const int16_t *x[Rows];
        const int8_t *w[Outs];
#pragma GCC unroll 8
        for (int i = 0; i < Rows; i++) x[i] = v->in + (row + i) * int64_t{n};
#pragma GCC unroll 8
        for (int j = 0; j < Outs; j++) w[j] = v->weights + (o + j) * int64_t{n};
        __m512i acc[Rows * Outs];
#pragma GCC unroll 16
        for (int i = 0; i < Rows * Outs; i++) acc[i] = _mm512_setzero_si512();
        int32_t k = 0;
        for (; k + 32 <= n; k += 32) {
            __m512i wv[Outs];
#pragma GCC unroll 8
            for (int j = 0; j < Outs; j++) wv[j] = load_weights32(w[j] + k);
#pragma GCC unroll 8
            for (int i = 0; i < Rows; i++) {
                __m512i xv = _mm512_loadu_si512(x[i] + k);
#pragma GCC unroll 8
                for (int j = 0; j < Outs; j++) acc[i * Outs + j] = _mm512_dpwssd_epi32(acc[i * Outs + j], wv[j], xv);
            }
        }
        if (k < n) {
            // The last partial step: masked loads read nothing past the row.
            __mmask32 mask = _cvtu32_mask32((1u << (n - k)) - 1);
            __m512i wv[Outs];
#pragma GCC unroll 8
            for (int j = 0; j < Outs; j++) wv[j] = load_weights32(w[j] + k, mask);
#pragma GCC unroll 8
            for (int i = 0; i < Rows; i++) {
                __m512i xv = _mm512_maskz_loadu_epi16(mask, x[i] + k);
#pragma GCC unroll 8
                for (int j = 0; j < Outs; j++) acc[i * Outs + j] = _mm512_dpwssd_epi32(acc[i * Outs + j], wv[j], xv);
            }
        }
        uint32_t sums[Rows * Outs];
        if constexpr (Rows * Outs > 8) {
            reduce8<8>(acc, sums);
            reduce8<Rows * Outs - 8>(acc + 8, sums + 8);
        } else {
            reduce8<Rows * Outs>(acc, sums);
        }
        for (int i = 0; i < Rows; i++) finish_outputs<Outs>(v, row + i, o, sums + i * Outs);
    }
};

// ---- single rows with byte dot products
//
// One input row meets each weight once, so sign-extending the weights to 16
// bits would cost as much as the products. Instead the row is split once per
// call into bytes, x = 256 hi + lo (lo unsigned, hi signed), and vpdpbusd
// multiplies unsigned by signed bytes directly:
//   sum w lo  = dpbusd(lo, w)
//   sum w hi  = dpbusd(w + 128, hi) - 128 sum hi      (w + 128 is unsigned)
// Everything wraps modulo 2^32 like the 32-bit sum of the other levels, so the
// result is the same to the bit.

// Longest row split on the stack; longer ones take the 16-bit kernel.
constexpr int32_t kMaxByteRow = 4096;

struct ByteRow {
    alignas(64) uint8_t lo[kMaxByteRow];
    alignas(64) int8_t hi[kMaxByteRow];
    uint32_t correction; // 32768 * sum hi, subtracted from every output
};

void split_row(const int16_t *x, int32_t n, ByteRow *row) {
    int32_t padded = (n + 63) & ~63;
    int32_t sum_hi = 0;
    for (int32_t k = 0; k < n; k++) {
        row->lo[k] = static_cast<uint8_t>(x[k] & 0xFF);
        row->hi[k] = static_cast<int8_t>(x[k] >> 8);
        sum_hi += row->hi[k];
    }
    for (int32_t k = n; k < padded; k++) row->lo[k] = 0, row->hi[k] = 0;
    row->correction = static_cast<uint32_t>(sum_hi) * 32768u;
}

// Outputs [o, o + Outs) of the single row.
template <int Outs> void byte_block(const nb_linear_view_t *v, const ByteRow *row, int64_t o) {
    const int32_t n = v->in_features;
    const int8_t *w[Outs];
#pragma GCC unroll 8
    for (int j = 0; j < Outs; j++) w[j] = v->weights + (o + j) * int64_t{n};
    __m512i lo_acc[Outs], hi_acc[Outs];
#pragma GCC unroll 8
    for (int j = 0; j < Outs; j++) lo_acc[j] = hi_acc[j] = _mm512_setzero_si512();
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    for (int32_t k = 0; k < n; k += 64) {
        // Weights past the row end load as zero; flipped they become 128 but
        // meet hi = 0 there, so they add nothing.
        __mmask64 mask = n - k >= 64 ? ~__mmask64{0} : (__mmask64{1} << (n - k)) - 1;
        __m512i lo = _mm512_load_si512(row->lo + k);
        __m512i hi = _mm512_load_si512(row->hi + k);
#pragma GCC unroll 8
        for (int j = 0; j < Outs; j++) {
            __m512i wv = _mm512_maskz_loadu_epi8(mask, w[j] + k);
            lo_acc[j] = _mm512_dpbusd_epi32(lo_acc[j], lo, wv);
            hi_acc[j] = _mm512_dpbusd_epi32(hi_acc[j], _mm512_xor_si512(wv, flip), hi);
        }
    }
    __m512i total[Outs];
#pragma GCC unroll 8
    for (int j = 0; j < Outs; j++) total[j] = _mm512_add_epi32(_mm512_slli_epi32(hi_acc[j], 8), lo_acc[j]);
    uint32_t sums[Outs];
    reduce8<Outs>(total, sums);
    for (int j = 0; j < Outs; j++) sums[j] -= row->correction;
    finish_outputs<Outs>(v, 0, o, sums);
}

} // namespace

// Single row by pairs, as nb_kernel_linear_pairs_blocked_avx512, through byte
// dot products when the row is short enough to split on the stack.
void nb_kernel_linear_pairs_bytes_avx512(const nb_linear_view_t *v, int64_t item, int64_t items) {
    if (v->in_features > kMaxByteRow) {
        linear_pairs_blocked<VnniBlocks>(v, item, items);
        return;
    }
    ByteRow row;
    split_row(v->in, v->in_features, &row);
    const int64_t of = v->out_features;
    const int64_t pairs = of / 2;
    if (items == 1) {
        int64_t o = 0;
        for (; o + 8 <= 2 * pairs; o += 8) byte_block<8>(v, &row, o);
        for (; o + 2 <= 2 * pairs; o += 2) byte_block<2>(v, &row, o);
    } else {
        for (int64_t p = item; p < pairs; p += items) byte_block<2>(v, &row, 2 * p);
    }
    if (item == 0 && (of & 1)) byte_block<1>(v, &row, of - 1);
}

void nb_kernel_linear_blocked_avx512(const nb_linear_view_t *v, int64_t begin, int64_t end) {
    linear_blocked_range<VnniBlocks>(v, begin, end);
}

void nb_kernel_linear_pairs_blocked_avx512(const nb_linear_view_t *v, int64_t item, int64_t items) {
    linear_pairs_blocked<VnniBlocks>(v, item, items);
}
