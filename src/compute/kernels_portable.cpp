// Kernels for processors without SSE4.1: plain loops, and the SSE2
// instructions every x86-64 processor has where the compiler needs help.
#include <emmintrin.h>

#include "compute/kernels_api.h"
#include "compute/ops_tables.h"

// Both the vector step and the scalar tail saturate, so an element's result does not depend on
// which one handles it: 30000 + 10000 gives 32767 in either.
void nb_kernel_add_portable(int16_t *out, const int16_t *a, const int16_t *b, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i sum = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), sum);
    }
    for (; i < n; i++) out[i] = nb_sat16(int32_t{a[i]} + b[i]);
}

namespace {

// Inner product with wrapping 32-bit lanes, 16 weights per step, on the SSE2
// instructions every x86-64 processor has: int8 weights are sign-extended by
// interleaving them with themselves and shifting right.
inline void madd16(const int8_t *w, const int16_t *x, __m128i *acc0, __m128i *acc1) {
    __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w));
    // Pairing a byte with itself puts a copy in the high half, and the arithmetic shift brings it
    // down with its sign: -3 is 0xFD, becomes 0xFDFD, then 0xFFFD, which is -3 again.
    __m128i w0 = _mm_srai_epi16(_mm_unpacklo_epi8(wb, wb), 8);
    __m128i w1 = _mm_srai_epi16(_mm_unpackhi_epi8(wb, wb), 8);
    *acc0 = _mm_add_epi32(*acc0, _mm_madd_epi16(w0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(x))));
    *acc1 = _mm_add_epi32(*acc1, _mm_madd_epi16(w1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + 8))));
}

uint32_t dot_portable(const int8_t *w, const int16_t *x, int32_t n) {
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    __m128i acc2 = _mm_setzero_si128(), acc3 = _mm_setzero_si128();
    int32_t k = 0;
    for (; k + 32 <= n; k += 32) {
        madd16(w + k, x + k, &acc0, &acc1);
        madd16(w + k + 16, x + k + 16, &acc2, &acc3);
    }
    // Fewer than 32 weights remain here, so one step of 16 is enough; k must advance with it or
    // the scalar tail would count those products twice.
    if (k + 16 <= n) {
        madd16(w + k, x + k, &acc0, &acc1);
        k += 16;
    }
    __m128i v = _mm_add_epi32(_mm_add_epi32(acc0, acc1), _mm_add_epi32(acc2, acc3));
    // Folds four lanes into one: first the two halves are added, then the neighbours, leaving the
    // full sum in lane 0.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    uint32_t acc = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    for (; k < n; k++) acc += static_cast<uint32_t>(int32_t{w[k]} * x[k]);
    return acc;
}

} // namespace

void nb_kernel_linear_outputs_portable(const nb_linear_view_t *v, int64_t begin, int64_t end) {
    int64_t of = v->out_features;
    int64_t inf = v->in_features;
    for (int64_t i = begin; i < end; i++) {
        // Splits the flattened index into row and output: with 5 outputs per row, i = 13 is row 2,
        // output 3.
        int64_t r = i / of;
        int64_t o = i - r * of;
        uint32_t acc = dot_portable(v->weights + o * inf, v->in + r * inf, v->in_features);
        // The 64 is half of the 128 divided out next, so the shift rounds to nearest: bias 3 and a
        // dot product of 100 give 3072 + 100 + 64 = 3236, and 3236 >> 7 = 25.
        acc += static_cast<uint32_t>(1024 * int32_t{v->bias[o]} + 64);
        int32_t shifted = static_cast<int32_t>(acc) >> 7;
        v->out[i] = nb_sat16(v->accumulate ? v->out[i] + shifted : shifted);
    }
}

// The gates buffer holds three runs of `count` values and is overwritten with the activations, so
// each index must be processed just once per fill.
void nb_kernel_cell_portable(const nb_cell_view_t *v, int32_t begin, int32_t end) {
    int16_t *z = v->gates;
    int16_t *g = v->gates + v->count;
    int16_t *o = v->gates + 2 * static_cast<int64_t>(v->count);
    for (int32_t i = begin; i < end; i++) {
        int32_t zi = nb_sigmoid_q15(z[i]);
        int32_t gi = nb_tanh_q15(g[i]);
        int32_t oi = nb_sigmoid_q15(o[i]);
        // Blends the old cell with the candidate by zi. The shift by 20 brings a full-scale
        // product to about 1024: cell 1000, zi 16384 and gi 32767 give 500 + 512 = 1012.
        int32_t c = nb_sat16(((v->cell[i] * (32767 - zi) + 16384) >> 15) + ((zi * gi + 524288) >> 20));
        int32_t t = nb_tanh_q15(static_cast<int16_t>(c));
        v->cell[i] = static_cast<int16_t>(c);
        z[i] = static_cast<int16_t>(t);
        g[i] = static_cast<int16_t>(gi);
        o[i] = static_cast<int16_t>(oi);
        v->hidden[i] = static_cast<int16_t>((t * oi + 524288) >> 20);
    }
}

void nb_kernel_softmax_portable(const nb_softmax_view_t *v, int64_t begin, int64_t end) {
    int32_t cols = v->cols;
    for (int64_t r = begin; r < end; r++) {
        const int16_t *x = v->in + r * cols;
        int32_t *y = v->out + r * cols;
        // Starting from the first element means a row needs at least one column.
        int32_t m = x[0];
        for (int32_t c = 1; c < cols; c++) m = x[c] > m ? x[c] : m;
        int64_t sum = 0;
        for (int32_t c = 0; c < cols; c++) {
            // Distances beyond 16383 all give the table's floor, 242.
            int32_t g = m - x[c];
            y[c] = nb_exp_q31(g < 16383 ? g : 16383);
            sum += y[c];
        }
        // The scale depends on the whole row's sum, so y holds raw exponentials until this second
        // pass rewrites them.
        int64_t q = nb_softmax_scale(sum);
        for (int32_t c = 0; c < cols; c++) y[c] = nb_softmax_apply(q, y[c]);
    }
}

void nb_kernel_normalise_portable(const nb_normalise_view_t *v, int64_t begin, int64_t end) {
    int32_t count = v->count;
    for (int64_t r = begin; r < end; r++) {
        const int16_t *x = v->in + r * count;
        int16_t *y = v->out + r * count;
        // Offset and scale are per column and shared by all rows. The shift has no rounding term,
        // so a product of -1 becomes -1, not 0.
        for (int32_t i = 0; i < count; i++) y[i] = nb_sat16(((int32_t{x[i]} - v->offset[i]) * v->scale[i]) >> 10);
    }
}
