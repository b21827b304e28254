// 256-bit kernels (16 int16 lanes). Compiled with -mavx2; called only when
// the context's instruction-set bits say the processor has AVX2.
#include <immintrin.h>

#include <cstring>

#include "compute/kernels_api.h"
#include "compute/kernels_linear_blocks.h"
#include "compute/ops_tables.h"

namespace {

// Runs saturating add, linear, recurrent cell, softmax and normalise on int16 arrays, sixteen
// lanes at a time. The exported functions at the end choose between aligned and unaligned
// instantiations of a lane loop, or pass Avx2Blocks to the shared linear drivers, which call back
// into its block method. Cell and softmax widen to 32-bit lanes for table lookups and products,
// then narrow or scale back. There is no shared mutable state, so calls on separate output ranges
// are independent. Lane loops have no tail: their length must be a multiple of 16 or they run past
// the end.
template <bool Aligned> inline __m256i load(const void *p) {
    if constexpr (Aligned)
        return _mm256_load_si256(static_cast<const __m256i *>(p));
    else
        return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}

template <bool Aligned> inline void store(void *p, __m256i v) {
    if constexpr (Aligned)
        _mm256_store_si256(static_cast<__m256i *>(p), v);
    else
        _mm256_storeu_si256(static_cast<__m256i *>(p), v);
}

// An aligned load or store faults on an address that is not a multiple of 32, so this has to hold
// for each array before an Aligned = true form is chosen.
inline bool aligned32(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 31) == 0; }

// Sixteen int8 weights sign-extended to int16.
inline __m256i load_weights16(const int8_t *w) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w)));
}

inline uint32_t hsum32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Sums saturate instead of wrapping: 30000 + 10000 gives 32767.
template <bool Aligned> void add_lanes(int16_t *out, const int16_t *a, const int16_t *b, int64_t n) {
    for (int64_t i = 0; i < n; i += 16)
        store<Aligned>(out + i, _mm256_adds_epi16(load<Aligned>(a + i), load<Aligned>(b + i)));
}

// Sigmoid of eight int16 values held in 32-bit lanes. One gather fetches
// T[i] and T[i + 1] together; a multiply-add interpolates between them.
inline __m256i sigmoid8(__m256i x) {
    // The upper bound is 8128 and not 8191 because the last positive step has no right-hand
    // neighbour: entry 128 already belongs to -8192. At 8128 the index is 127 and the fraction 0,
    // so entry 128 is fetched but weighs nothing.
    __m256i b = _mm256_min_epi32(_mm256_max_epi32(x, _mm256_set1_epi32(-8192)), _mm256_set1_epi32(8128));
    // Masking to 14 bits wraps negative inputs into the upper half of the table: -8192 becomes
    // 8192, index 128, and -1 becomes 16383, index 255. Entry 256 is therefore read as the right
    // neighbour of the last step.
    __m256i u = _mm256_and_si256(b, _mm256_set1_epi32(0x3FFF));
    __m256i f = _mm256_and_si256(u, _mm256_set1_epi32(63));
    // The low half of each lane holds 64 - f for T[i] and the high half f for T[i + 1]. An input
    // of 100 has index 1 and fraction 36, giving (28 * T[1] + 36 * T[2]) >> 6.
    __m256i weights = _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(64), f), _mm256_slli_epi32(f, 16));
    // The scale of 2 steps by int16 entries while each gather reads 4 bytes, which is how two
    // neighbouring entries arrive in one lane.
    __m256i pairs = _mm256_i32gather_epi32(reinterpret_cast<const int *>(nb_sigmoid_table), _mm256_srli_epi32(u, 6), 2);
    return _mm256_srai_epi32(_mm256_madd_epi16(pairs, weights), 6);
}

// Uses tanh(x) = 2 * sigmoid(2x) - 1, with 32768 standing for one. A sigmoid of 16384, one half,
// gives 0.
inline __m256i tanh8(__m256i x) {
    __m256i d =
        _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x, x), _mm256_set1_epi32(-32768)), _mm256_set1_epi32(32767));
    __m256i s = sigmoid8(d);
    return _mm256_sub_epi32(_mm256_add_epi32(s, s), _mm256_set1_epi32(32768));
}

struct cell8_t {
    __m256i z, g, o, c, h;
};

// Steps 1 to 6 of the cell on eight units held in 32-bit lanes.
inline cell8_t cell8(__m256i z_in, __m256i g_in, __m256i o_in, __m256i c_in) {
    cell8_t r;
    __m256i z = sigmoid8(z_in);
    r.g = tanh8(g_in);
    r.o = sigmoid8(o_in);
    // The old cell value is scaled by 32767 - z and rounded by half of 2^15. With c_in = 1000 and
    // z = 16384 this is (1000 * 16383 + 16384) >> 15 = 500.
    __m256i keep =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(c_in, _mm256_sub_epi32(_mm256_set1_epi32(32767), z)),
                                           _mm256_set1_epi32(16384)),
                          15);
    // The product of two 15-bit fractions is shifted by 20, which leaves 10 fractional bits, the
    // scale of the cell value. With z and g both 16384 the result is 256, so together with a kept
    // 500 the new cell is 756.
    __m256i admit = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(z, r.g), _mm256_set1_epi32(524288)), 20);
    r.c = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(keep, admit), _mm256_set1_epi32(-32768)),
                           _mm256_set1_epi32(32767));
    // The z slot does not return the gate: it carries the tanh of the new cell value, which the
    // next line multiplies by the output gate. cell_lanes writes it back over the z gates.
    r.z = tanh8(r.c);
    r.h = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r.z, r.o), _mm256_set1_epi32(524288)), 20);
    return r;
}

inline __m256i lo32(__m256i v) { return _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)); }
inline __m256i hi32(__m256i v) { return _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)); }

// Packs two vectors of eight int32 back to sixteen int16 in unit order.
inline __m256i pack16(__m256i lo, __m256i hi) {
    // The pack works within 128-bit halves and yields lo 0-3, hi 0-3, lo 4-7, hi 4-7. Swapping the
    // two middle quarters restores unit order. Values outside int16 saturate.
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
}

template <bool Aligned> void cell_lanes(const nb_cell_view_t *v, int32_t begin, int32_t end) {
    int16_t *z = v->gates;
    int16_t *g = v->gates + v->count;
    // Widening before the multiplication keeps twice the count from overflowing 32 bits.
    int16_t *o = v->gates + 2 * static_cast<int64_t>(v->count);
    for (int32_t i = begin; i < end; i += 16) {
        // The gates and the cell are updated in place, so the inputs of a step are loaded before
        // its first store.
        __m256i zv = load<Aligned>(z + i), gv = load<Aligned>(g + i), ov = load<Aligned>(o + i);
        __m256i cv = load<Aligned>(v->cell + i);
        cell8_t a = cell8(lo32(zv), lo32(gv), lo32(ov), lo32(cv));
        cell8_t b = cell8(hi32(zv), hi32(gv), hi32(ov), hi32(cv));
        store<Aligned>(z + i, pack16(a.z, b.z));
        store<Aligned>(g + i, pack16(a.g, b.g));
        store<Aligned>(o + i, pack16(a.o, b.o));
        store<Aligned>(v->cell + i, pack16(a.c, b.c));
        store<Aligned>(v->hidden + i, pack16(a.h, b.h));
    }
}

// Checking the first unit is enough, since a step of 16 int16 values is 32 bytes. The g and o
// parts need checks of their own because their addresses also depend on count.
bool cell_aligned(const nb_cell_view_t *v, int32_t begin) {
    const int16_t *g = v->gates + v->count;
    const int16_t *o = v->gates + 2 * static_cast<int64_t>(v->count);
    return aligned32(v->gates + begin) && aligned32(g + begin) && aligned32(o + begin) && aligned32(v->cell + begin) &&
           aligned32(v->hidden + begin);
}

// Exponentials of eight Q10 distances (already clamped to 0..16383) held in 32-bit lanes.
inline __m256i exp8(__m256i g) {
    // The exponential of a sum is the product of exponentials: the low 7 bits index the fine table
    // and the rest the coarse one. A distance of 300 splits into 44 and 2, as 2 * 128 + 44 = 300.
    __m256i f = _mm256_i32gather_epi32(nb_exp_fine_table, _mm256_and_si256(g, _mm256_set1_epi32(127)), 4);
    __m256i c = _mm256_i32gather_epi32(nb_exp_coarse_table, _mm256_srli_epi32(g, 7), 4);
    const __m256i round = _mm256_set1_epi64x(int64_t{1} << 30);
    // The 32-bit multiply reads only the even lanes, so the odd lanes are shifted down, multiplied
    // separately, shifted back up and blended in by mask 0xAA. Adding 2^30 before the shift by 31
    // rounds to nearest.
    __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(f, c), round), 31);
    __m256i odd = _mm256_srli_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(f, 32), _mm256_srli_epi64(c, 32)), round), 31);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

// Adds the eight values pairwise in 64-bit lanes, where the sum of a row cannot overflow as it
// could in 32 bits. The order of the lanes does not matter for a total.
inline __m256i widen_sum(__m256i e) {
    return _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(e)),
                            _mm256_cvtepu32_epi64(_mm256_extracti128_si256(e, 1)));
}

template <bool Aligned> void softmax_rows(const nb_softmax_view_t *v, int64_t begin, int64_t end) {
    int32_t cols = v->cols;
    for (int64_t r = begin; r < end; r++) {
        const int16_t *x = v->in + r * cols;
        int32_t *y = v->out + r * cols;
        // The first sixteen columns are read unconditionally, so cols must be at least 16 as well
        // as a multiple of 16.
        __m256i mv = load<Aligned>(x);
        for (int32_t c = 16; c < cols; c += 16) mv = _mm256_max_epi16(mv, load<Aligned>(x + c));
        __m128i m = _mm_max_epi16(_mm256_castsi256_si128(mv), _mm256_extracti128_si256(mv, 1));
        // Each round swaps halves, then 32-bit neighbours, then 16-bit neighbours, so at the end
        // every lane holds the row maximum, ready to be broadcast.
        m = _mm_max_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm_max_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
        m = _mm_max_epi16(
            m, _mm_shufflelo_epi16(_mm_shufflehi_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
        mv = _mm256_broadcastsi128_si256(m);
        // m - x is the distance as an unsigned 16-bit number; beyond 16383 the
        // exponential is the table floor 242, whatever the exact distance.
        __m256i sum = _mm256_setzero_si256();
        for (int32_t c = 0; c < cols; c += 16) {
            // The subtraction may wrap as a signed number but is right as an unsigned one: a
            // maximum of 20000 and an input of -20000 give 40000, which the unsigned minimum cuts
            // to 16383. A signed minimum would keep it as a negative distance.
            __m256i g = _mm256_min_epu16(_mm256_sub_epi16(mv, load<Aligned>(x + c)), _mm256_set1_epi16(16383));
            __m256i lo = exp8(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(g)));
            __m256i hi = exp8(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(g, 1)));
            // The output row serves as scratch space: it holds the raw exponentials until the
            // second pass scales them in place by a factor that depends on the full row's total.
            store<Aligned>(y + c, lo);
            store<Aligned>(y + c + 8, hi);
            sum = _mm256_add_epi64(sum, _mm256_add_epi64(widen_sum(lo), widen_sum(hi)));
        }
        __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        int64_t total = _mm_cvtsi128_si64(s2) + _mm_extract_epi64(s2, 1);
        __m256i q = _mm256_set1_epi64x(nb_softmax_scale(total));
        const __m256i round = _mm256_set1_epi64x(int64_t{1} << 30);
        for (int32_t c = 0; c < cols; c += 8) {
            // q and the values are below 2^31, so each result is below 2^31 + 1
            // and the saturation is an unsigned 32-bit minimum.
            __m256i e = load<Aligned>(y + c);
            __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(q, e), round), 31);
            __m256i odd = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(q, _mm256_srli_epi64(e, 32)), round), 31);
            __m256i s = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
            store<Aligned>(y + c, _mm256_min_epu32(s, _mm256_set1_epi32(INT32_MAX)));
        }
    }
}

template <bool Aligned> void normalise_rows(const nb_normalise_view_t *v, int64_t begin, int64_t end) {
    int32_t count = v->count;
    for (int64_t r = begin; r < end; r++) {
        const int16_t *x = v->in + r * count;
        int16_t *y = v->out + r * count;
        for (int32_t i = 0; i < count; i += 16) {
            // The offset and scale arrays hold one row of count values that every input row
            // shares, so they are indexed without r.
            __m256i d = _mm256_sub_epi16(load<Aligned>(x + i), load<Aligned>(v->offset + i));
            __m256i s = load<Aligned>(v->scale + i);
            // The low and high halves of the 16-bit products are interleaved below into full
            // 32-bit products. A difference of 300 and a scale of 2048 give 614400, and the shift
            // by 10 makes that 600. The shift rounds down, so a product of -1 stays -1.
            __m256i lo = _mm256_mullo_epi16(d, s);
            __m256i hi = _mm256_mulhi_epi16(d, s);
            // Unpack and pack both work within 128-bit halves, so the order survives.
            __m256i p0 = _mm256_srai_epi32(_mm256_unpacklo_epi16(lo, hi), 10);
            __m256i p1 = _mm256_srai_epi32(_mm256_unpackhi_epi16(lo, hi), 10);
            store<Aligned>(y + i, _mm256_packs_epi32(p0, p1));
        }
    }
}

} // namespace

// ---- register-blocked linear

namespace {

// Sums of up to eight accumulators of eight 32-bit lanes each, reduced
// together by three rounds of horizontal adds.
template <int N> inline void reduce8(const __m256i *a, uint32_t *sums) {
    __m256i v[8];
    // Unused slots are filled with zero so that the same three rounds serve any N up to 8.
    for (int i = 0; i < 8; i++) v[i] = i < N ? a[i] : _mm256_setzero_si256();
    __m256i h01 = _mm256_hadd_epi32(v[0], v[1]), h23 = _mm256_hadd_epi32(v[2], v[3]);
    __m256i h45 = _mm256_hadd_epi32(v[4], v[5]), h67 = _mm256_hadd_epi32(v[6], v[7]);
    __m256i lo = _mm256_hadd_epi32(h01, h23), hi = _mm256_hadd_epi32(h45, h67);
    // After the horizontal adds each 128-bit half holds partial sums of four accumulators. The two
    // permutes line up the lower and the upper halves, and their sum puts the total of accumulator
    // i in lane i.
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
    if constexpr (Outs == 8) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sums));
        __m256i bias = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v->bias + o)));
        // The bias is scaled by 1024 and 64 rounds the shift by 7. A sum of 1000 with a bias of 2
        // gives (1000 + 2048 + 64) >> 7 = 24.
        s = _mm256_add_epi32(s, _mm256_add_epi32(_mm256_slli_epi32(bias, 10), _mm256_set1_epi32(64)));
        s = _mm256_srai_epi32(s, 7);
        // The old output is added after the shift, at output scale and in 32 bits, so saturation
        // happens once, in the final pack.
        if (v->accumulate)
            s = _mm256_add_epi32(s, _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y))));
        __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y), packed);
    } else if constexpr (Outs == 4) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sums));
        int32_t b4;
        // Copies exactly four biases; a wider load could read past the end of the bias array.
        memcpy(&b4, v->bias + o, 4);
        __m128i bias = _mm_cvtepi8_epi32(_mm_cvtsi32_si128(b4));
        s = _mm_add_epi32(s, _mm_add_epi32(_mm_slli_epi32(bias, 10), _mm_set1_epi32(64)));
        s = _mm_srai_epi32(s, 7);
        if (v->accumulate)
            s = _mm_add_epi32(s, _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(y))));
        // Stores only the low 8 bytes, leaving the outputs after these four untouched.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(y), _mm_packs_epi32(s, s));
    } else {
        for (int j = 0; j < Outs; j++) finish_linear_output(v, row, o + j, sums[j]);
    }
}

struct Avx2Blocks {
    static constexpr int R = 2, O = 4, O1 = 4;

    // Computes Rows x Outs dot products together, so that each loaded weight or input vector is
    // used several times. Rows * Outs must not exceed 8, the most reduce8 can take. The full 2 x 4
    // block keeps 8 accumulators, 4 weight vectors and 1 input vector live, which fits the 16
    // vector registers.
    template <int Rows, int Outs> static void block(const nb_linear_view_t *v, int64_t row, int64_t o) {
        const int32_t n = v->in_features;
        const int16_t *x[Rows];
        const int8_t *w[Outs];
#pragma GCC unroll 8
        // The row offset is formed in 64 bits, as rows times features may exceed 32 bits.
        for (int i = 0; i < Rows; i++) x[i] = v->in + (row + i) * int64_t{n};
#pragma GCC unroll 8
        for (int j = 0; j < Outs; j++) w[j] = v->weights + (o + j) * int64_t{n};
        __m256i acc[Rows * Outs];
#pragma GCC unroll 8
        for (int i = 0; i < Rows * Outs; i++) acc[i] = _mm256_setzero_si256();
        int32_t k = 0;
        // Only whole groups of 16 are loaded, so nothing past a row is read. With 20 features this
        // loop covers 0 to 15 and the scalar loop below adds the last four.
        for (; k + 16 <= n; k += 16) {
            __m256i wv[Outs];
#pragma GCC unroll 8
            for (int j = 0; j < Outs; j++) wv[j] = load_weights16(w[j] + k);
#pragma GCC unroll 8
            for (int i = 0; i < Rows; i++) {
                __m256i xv = load<false>(x[i] + k);
#pragma GCC unroll 8
                for (int j = 0; j < Outs; j++)
                    acc[i * Outs + j] = _mm256_add_epi32(acc[i * Outs + j], _mm256_madd_epi16(wv[j], xv));
            }
        }
        // Unsigned sums wrap modulo 2^32 just like the vector lanes, so the scalar tail cannot run
        // into signed overflow.
        uint32_t sums[Rows * Outs];
        reduce8<Rows * Outs>(acc, sums);
        for (; k < n; k++)
            for (int i = 0; i < Rows; i++)
                for (int j = 0; j < Outs; j++) sums[i * Outs + j] += static_cast<uint32_t>(int32_t{w[j][k]} * x[i][k]);
        for (int i = 0; i < Rows; i++) finish_outputs<Outs>(v, row + i, o, sums + i * Outs);
    }
};

} // namespace

// A single misaligned array sends the whole call to the unaligned form.
void nb_kernel_add_avx2(int16_t *out, const int16_t *a, const int16_t *b, int64_t n) {
    if (aligned32(out) && aligned32(a) && aligned32(b))
        add_lanes<true>(out, a, b, n);
    else
        add_lanes<false>(out, a, b, n);
}

// The tails need no separate forms: blocks finish odd widths with scalar steps
// and use unaligned loads, which cost nothing extra on aligned rows.
void nb_kernel_linear_outputs_avx2(const nb_linear_view_t *v, int64_t begin, int64_t end) {
    linear_blocked_range<Avx2Blocks>(v, begin, end);
}

void nb_kernel_linear_outputs_exact_avx2(const nb_linear_view_t *v, int64_t begin, int64_t end) {
    linear_blocked_range<Avx2Blocks>(v, begin, end);
}

void nb_kernel_linear_pairs_avx2(const nb_linear_view_t *v, int64_t item, int64_t items) {
    linear_pairs_blocked<Avx2Blocks>(v, item, items);
}

void nb_kernel_linear_pairs_exact_avx2(const nb_linear_view_t *v, int64_t item, int64_t items) {
    linear_pairs_blocked<Avx2Blocks>(v, item, items);
}

void nb_kernel_cell_avx2(const nb_cell_view_t *v, int32_t begin, int32_t end) {
    // Rounds the block length down to a multiple of 16 and leaves the rest to the portable kernel:
    // units 0 to 40 split into 0 to 32 and 32 to 40. A block shorter than 16 goes to the portable
    // kernel entirely.
    int32_t lanes_end = begin + ((end - begin) & ~15);
    cell_lanes<false>(v, begin, lanes_end);
    nb_kernel_cell_portable(v, lanes_end, end);
}

// Without a tail, a length that is not a multiple of 16 would make the last step overwrite units
// past end.
void nb_kernel_cell_exact_avx2(const nb_cell_view_t *v, int32_t begin, int32_t end) {
    if (cell_aligned(v, begin))
        cell_lanes<true>(v, begin, end);
    else
        cell_lanes<false>(v, begin, end);
}

void nb_kernel_softmax_avx2(const nb_softmax_view_t *v, int64_t begin, int64_t end) {
    // Checking the first row suffices: cols is a multiple of 16, so each later row starts a
    // multiple of 32 bytes further on.
    if (aligned32(v->in + begin * v->cols) && aligned32(v->out + begin * v->cols))
        softmax_rows<true>(v, begin, end);
    else
        softmax_rows<false>(v, begin, end);
}

void nb_kernel_normalise_avx2(const nb_normalise_view_t *v, int64_t begin, int64_t end) {
    // Input and output are checked at the first row of the range, offset and scale at their start,
    // because these two are read from the beginning for each row.
    bool aligned = aligned32(v->in + begin * v->count) && aligned32(v->out + begin * v->count) &&
                   aligned32(v->offset) && aligned32(v->scale);
    if (aligned)
        normalise_rows<true>(v, begin, end);
    else
        normalise_rows<false>(v, begin, end);
}
