// 128-bit kernels (8 int16 lanes). Compiled with -msse4.1; called only when
// the context's instruction-set bits say the processor has SSE4.1.
#include <smmintrin.h>

#include <cstring>

#include "compute/kernels_api.h"
#include "compute/ops_tables.h"

namespace {

// With Aligned true the address must be a multiple of 16, because the aligned instruction faults
// otherwise; the entry points at the end test the pointers with aligned16 before they pick that
// variant.
template <bool Aligned> inline __m128i load(const void *p) {
    if constexpr (Aligned)
        return _mm_load_si128(static_cast<const __m128i *>(p));
    else
        return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

template <bool Aligned> inline void store(void *p, __m128i v) {
    if constexpr (Aligned)
        _mm_store_si128(static_cast<__m128i *>(p), v);
    else
        _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

inline bool aligned16(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// Eight int8 weights sign-extended to int16.
inline __m128i load_weights8(const int8_t *w) {
    return _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(w)));
}

// Adds the four 32-bit lanes: the first shuffle swaps the 64-bit halves, the second swaps
// neighbouring lanes, so (a, b, c, d) becomes a+c, b+d and then the full sum in lane 0. The result
// is unsigned so that scalar additions made to it afterwards wrap modulo 2^32, as the vector
// additions do, instead of being undefined.
inline uint32_t hsum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Turns a raw accumulator into one output. The 64 is half of the divisor 128, so the shift rounds
// to nearest with ties going up: with a zero bias, 192 gives 256 >> 7 = 2 and -192 gives -128 >> 7
// = -1. One unit of bias adds 1024 >> 7 = 8 to the output. With accumulate set, *y is read first,
// so it must already hold a valid value.
inline void finish_output(const nb_linear_view_t *v, int16_t *y, int64_t o, uint32_t acc) {
    acc += static_cast<uint32_t>(1024 * int32_t{v->bias[o]} + 64);
    int32_t shifted = static_cast<int32_t>(acc) >> 7;
    *y = nb_sat16(v->accumulate ? *y + shifted : shifted);
}

// n must be a multiple of 8, since each step reads and writes eight full lanes with no scalar
// remainder. Sums saturate: 32767 + 1 stays 32767.
template <bool Aligned> void add_lanes(int16_t *out, const int16_t *a, const int16_t *b, int64_t n) {
    for (int64_t i = 0; i < n; i += 8)
        store<Aligned>(out + i, _mm_adds_epi16(load<Aligned>(a + i), load<Aligned>(b + i)));
}

// Inner product of n weights and inputs; Tail handles n not a multiple of 8.
template <bool Aligned, bool Tail> inline uint32_t dot(const int8_t *w, const int16_t *x, int32_t n) {
    // Four independent accumulators let the multiply-adds overlap instead of each waiting for the
    // previous sum. Lane additions wrap modulo 2^32, so the way terms are spread over accumulators
    // cannot change the total.
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    __m128i acc2 = _mm_setzero_si128(), acc3 = _mm_setzero_si128();
    int32_t k = 0;
    for (; k + 32 <= n; k += 32) {
        // The multiply-add cannot overflow a lane: two products of an int8 and an int16 are at
        // most 2 * 128 * 32768 = 2^23 in magnitude. Aligned concerns x alone; the 8-byte weight
        // load has no alignment requirement.
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(load_weights8(w + k), load<Aligned>(x + k)));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(load_weights8(w + k + 8), load<Aligned>(x + k + 8)));
        acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(load_weights8(w + k + 16), load<Aligned>(x + k + 16)));
        acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(load_weights8(w + k + 24), load<Aligned>(x + k + 24)));
    }
    for (; k + 8 <= n; k += 8) acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(load_weights8(w + k), load<Aligned>(x + k)));
    uint32_t acc = hsum32(_mm_add_epi32(_mm_add_epi32(acc0, acc1), _mm_add_epi32(acc2, acc3)));
    // With n = 45 the loops above cover 32 and then 8 elements, leaving 5 for this one. Without
    // Tail such a remainder would be dropped silently, so those instantiations need n to be a
    // multiple of 8.
    if constexpr (Tail)
        for (; k < n; k++) acc += static_cast<uint32_t>(int32_t{w[k]} * x[k]);
    return acc;
}

// i counts outputs across all rows, so a range may start and stop in the middle of a row: with 4
// outputs per row, i = 6 is row 1, output 2. The weights of one output are in_features consecutive
// values, hence the offset o * inf; inf is 64-bit so that these products are computed in 64 bits.
template <bool Aligned, bool Tail> void linear_outputs(const nb_linear_view_t *v, int64_t begin, int64_t end) {
    int64_t of = v->out_features;
    int64_t inf = v->in_features;
    for (int64_t i = begin; i < end; i++) {
        int64_t r = i / of;
        int64_t o = i - r * of;
        finish_output(v, v->out + i, o, dot<Aligned, Tail>(v->weights + o * inf, v->in + r * inf, v->in_features));
    }
}

// Two weight rows against one input row, sharing each input load.
template <bool Aligned, bool Tail>
inline void dot_pair(const int8_t *w0, const int8_t *w1, const int16_t *x, int32_t n, uint32_t *s0, uint32_t *s1) {
    __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
    __m128i b0 = _mm_setzero_si128(), b1 = _mm_setzero_si128();
    int32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m128i x0 = load<Aligned>(x + k);
        __m128i x1 = load<Aligned>(x + k + 8);
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(load_weights8(w0 + k), x0));
        b0 = _mm_add_epi32(b0, _mm_madd_epi16(load_weights8(w1 + k), x0));
        a1 = _mm_add_epi32(a1, _mm_madd_epi16(load_weights8(w0 + k + 8), x1));
        b1 = _mm_add_epi32(b1, _mm_madd_epi16(load_weights8(w1 + k + 8), x1));
    }
    // Fewer than 16 elements remain here, so at most one group of eight fits and an if is enough.
    // For n = 29 the loop takes 16, this step 8 and the scalar tail 5.
    if (k + 8 <= n) {
        __m128i x0 = load<Aligned>(x + k);
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(load_weights8(w0 + k), x0));
        b0 = _mm_add_epi32(b0, _mm_madd_epi16(load_weights8(w1 + k), x0));
        k += 8;
    }
    uint32_t sa = hsum32(_mm_add_epi32(a0, a1));
    uint32_t sb = hsum32(_mm_add_epi32(b0, b1));
    if constexpr (Tail) {
        for (; k < n; k++) {
            sa += static_cast<uint32_t>(int32_t{w0[k]} * x[k]);
            sb += static_cast<uint32_t>(int32_t{w1[k]} * x[k]);
        }
    }
    *s0 = sa;
    *s1 = sb;
}

// Handles a single input row, v->in. Items take interleaved pairs and so write disjoint outputs:
// with 7 outputs and 2 items, item 0 computes 0, 1, 4, 5 and item 1 computes 2, 3.
template <bool Aligned, bool Tail> void linear_pairs(const nb_linear_view_t *v, int64_t item, int64_t items) {
    int64_t of = v->out_features;
    int64_t inf = v->in_features;
    for (int64_t o = 2 * item; o + 1 < of; o += 2 * items) {
        uint32_t s0, s1;
        dot_pair<Aligned, Tail>(v->weights + o * inf, v->weights + (o + 1) * inf, v->in, v->in_features, &s0, &s1);
        finish_output(v, v->out + o, o, s0);
        finish_output(v, v->out + o + 1, o + 1, s1);
    }
    // An odd last output belongs to no pair, so item 0 alone computes it, which keeps it from
    // being accumulated twice. The Tail = false variants leave it out and therefore need an even
    // out_features.
    if (Tail && item == 0 && (of & 1))
        finish_output(v, v->out + of - 1, of - 1, dot<false, true>(v->weights + (of - 1) * inf, v->in, v->in_features));
}

// Gathers the sigmoid table pairs (T[i], T[i + 1]) for four indices.
inline __m128i gather_pairs(__m128i idx) {
    alignas(16) int32_t at[4];
    alignas(16) int32_t pairs[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(at), idx);
    // One 4-byte copy fetches two adjacent table entries, with T[i] landing in the low half of the
    // lane, where sigmoid4 puts the weight 64 - f. Index 255 also reads T[256], so the table must
    // extend that far.
    for (int j = 0; j < 4; j++) std::memcpy(&pairs[j], nb_sigmoid_table + at[j], sizeof(int32_t));
    return _mm_load_si128(reinterpret_cast<const __m128i *>(pairs));
}

// Sigmoid of four int16 values held in 32-bit lanes.
inline __m128i sigmoid4(__m128i x) {
    // Masking with 0x3FFF wraps negative inputs into the upper half of the table: 0..8128 uses
    // indices 0..127 and -8192..-1 uses 128..255. The upper clamp is 8128, not 8191, so that index
    // 127 occurs only with f = 0; otherwise the interpolation would blend in T[128], the entry for
    // the most negative input.
    __m128i b = _mm_min_epi32(_mm_max_epi32(x, _mm_set1_epi32(-8192)), _mm_set1_epi32(8128));
    __m128i u = _mm_and_si128(b, _mm_set1_epi32(0x3FFF));
    __m128i f = _mm_and_si128(u, _mm_set1_epi32(63));
    // Linear interpolation between neighbours, with weights that sum to 64. For x = 100 the index
    // is 1 and f is 36, giving (28 * T[1] + 36 * T[2]) >> 6.
    __m128i weights = _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(64), f), _mm_slli_epi32(f, 16));
    return _mm_srai_epi32(_mm_madd_epi16(gather_pairs(_mm_srli_epi32(u, 6)), weights), 6);
}

// Uses tanh(x) = 2 * sigmoid(2x) - 1, where 32768 stands for one; a sigmoid of 16384 therefore
// gives 0. Doubling an int16 value cannot overflow its 32-bit lane.
inline __m128i tanh4(__m128i x) {
    __m128i d = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(x, x), _mm_set1_epi32(-32768)), _mm_set1_epi32(32767));
    __m128i s = sigmoid4(d);
    return _mm_sub_epi32(_mm_add_epi32(s, s), _mm_set1_epi32(32768));
}

// Steps 1 to 6 of the cell on four units held in 32-bit lanes.
struct cell4_t {
    // On return z holds the tanh of the new cell state, not the gate value that was computed from
    // z_in.
    __m128i z, g, o, c, h;
};

inline cell4_t cell4(__m128i z_in, __m128i g_in, __m128i o_in, __m128i c_in) {
    cell4_t r;
    __m128i z = sigmoid4(z_in);
    r.g = tanh4(g_in);
    r.o = sigmoid4(o_in);
    // Blends the old state with the candidate, z being the share of the candidate. 16384 is half
    // of 2^15, so z = 0 keeps c_in = 1000 at exactly 1000 despite the factor 32767.
    __m128i keep = _mm_srai_epi32(
        _mm_add_epi32(_mm_mullo_epi32(c_in, _mm_sub_epi32(_mm_set1_epi32(32767), z)), _mm_set1_epi32(16384)), 15);
    // Two factors scaled by 2^15 give a product scaled by 2^30, and the shift by 20 brings it to
    // the state's scale of 1024; 524288 is the rounding half. For z = g = 16384 the result is 256,
    // a quarter.
    __m128i admit = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(z, r.g), _mm_set1_epi32(524288)), 20);
    r.c = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(keep, admit), _mm_set1_epi32(-32768)), _mm_set1_epi32(32767));
    r.z = tanh4(r.c);
    r.h = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(r.z, r.o), _mm_set1_epi32(524288)), 20);
    return r;
}

inline __m128i lo32(__m128i v) { return _mm_cvtepi16_epi32(v); }
// The widening instruction reads the low four lanes only, so the upper half is moved down first.
// Packing the lo32 result before the hi32 result restores the original lane order.
inline __m128i hi32(__m128i v) { return _mm_cvtepi16_epi32(_mm_unpackhi_epi64(v, v)); }

// The gates buffer holds three consecutive arrays of count values. They are overwritten with the
// activated values, so a range must be run once per step: a second pass would take outputs for
// inputs. All loads of a group precede its stores. end - begin must be a multiple of 8, as whole
// groups are written.
template <bool Aligned> void cell_lanes(const nb_cell_view_t *v, int32_t begin, int32_t end) {
    int16_t *z = v->gates;
    int16_t *g = v->gates + v->count;
    int16_t *o = v->gates + 2 * static_cast<int64_t>(v->count);
    for (int32_t i = begin; i < end; i += 8) {
        __m128i zv = load<Aligned>(z + i), gv = load<Aligned>(g + i), ov = load<Aligned>(o + i);
        __m128i cv = load<Aligned>(v->cell + i);
        cell4_t a = cell4(lo32(zv), lo32(gv), lo32(ov), lo32(cv));
        cell4_t b = cell4(hi32(zv), hi32(gv), hi32(ov), hi32(cv));
        store<Aligned>(z + i, _mm_packs_epi32(a.z, b.z));
        store<Aligned>(g + i, _mm_packs_epi32(a.g, b.g));
        store<Aligned>(o + i, _mm_packs_epi32(a.o, b.o));
        store<Aligned>(v->cell + i, _mm_packs_epi32(a.c, b.c));
        store<Aligned>(v->hidden + i, _mm_packs_epi32(a.h, b.h));
    }
}

// Testing the addresses at begin is enough, because cell_lanes advances each of them by 16 bytes
// per step. All five must pass; g and o depend on count too, so a count that is not a multiple of
// 8 fails here.
bool cell_aligned(const nb_cell_view_t *v, int32_t begin) {
    const int16_t *g = v->gates + v->count;
    const int16_t *o = v->gates + 2 * static_cast<int64_t>(v->count);
    return aligned16(v->gates + begin) && aligned16(g + begin) && aligned16(o + begin) && aligned16(v->cell + begin) &&
           aligned16(v->hidden + begin);
}

// Exponentials of eight Q10 distances already clamped to 0..16383.
inline void exp8(__m128i g, __m128i *lo, __m128i *hi) {
    alignas(16) uint16_t at[8];
    alignas(16) int32_t fine[8];
    alignas(16) int32_t coarse[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(at), g);
    // Splits the exponent so that two small tables suffice: a distance of 1000 is 7 * 128 + 104,
    // so the result is fine[104] times coarse[7]. The clamp to 16383 keeps the coarse index at 127
    // or below.
    for (int j = 0; j < 8; j++) {
        fine[j] = nb_exp_fine_table[at[j] & 127];
        coarse[j] = nb_exp_coarse_table[at[j] >> 7];
    }
    const __m128i round = _mm_set1_epi64x(int64_t{1} << 30);
    for (int half = 0; half < 2; half++) {
        __m128i f = _mm_load_si128(reinterpret_cast<const __m128i *>(fine + 4 * half));
        __m128i c = _mm_load_si128(reinterpret_cast<const __m128i *>(coarse + 4 * half));
        // The 32-bit multiply uses lanes 0 and 2 only, giving 64-bit products that are rounded by
        // adding 2^30 and shifted down by 31. Lanes 1 and 3 are shifted into those positions for a
        // second multiply, then moved back up; mask 0xCC takes them from the odd result.
        __m128i even = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(f, c), round), 31);
        __m128i odd =
            _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(f, 32), _mm_srli_epi64(c, 32)), round), 31);
        __m128i v = _mm_blend_epi16(even, _mm_slli_epi64(odd, 32), 0xCC);
        *(half ? hi : lo) = v;
    }
}

// cols must be a nonzero multiple of 8: the first load takes eight values unconditionally and the
// loops have no remainder. The first pass leaves unscaled exponentials in y, and the second reads
// them back once the row total is known.
template <bool Aligned> void softmax_rows(const nb_softmax_view_t *v, int64_t begin, int64_t end) {
    int32_t cols = v->cols;
    for (int64_t r = begin; r < end; r++) {
        const int16_t *x = v->in + r * cols;
        int32_t *y = v->out + r * cols;
        __m128i m = load<Aligned>(x);
        for (int32_t c = 8; c < cols; c += 8) m = _mm_max_epi16(m, load<Aligned>(x + c));
        // Three folds, over halves, pairs and single lanes, leave the row maximum in all eight
        // lanes, ready to be subtracted from each group of inputs.
        m = _mm_max_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm_max_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
        m = _mm_max_epi16(
            m, _mm_shufflelo_epi16(_mm_shufflehi_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
        // m - x is the distance as an unsigned 16-bit number; beyond 16383 the
        // exponential is the table floor 242, whatever the exact distance.
        __m128i sum = _mm_setzero_si128();
        for (int32_t c = 0; c < cols; c += 8) {
            __m128i g = _mm_min_epu16(_mm_sub_epi16(m, load<Aligned>(x + c)), _mm_set1_epi16(16383));
            __m128i lo, hi;
            exp8(g, &lo, &hi);
            store<Aligned>(y + c, lo);
            store<Aligned>(y + c + 4, hi);
            // The exponentials are summed in 64-bit lanes because a few values near 2^31 would
            // already overflow 32 bits.
            sum = _mm_add_epi64(sum,
                                _mm_add_epi64(_mm_cvtepu32_epi64(lo), _mm_cvtepu32_epi64(_mm_unpackhi_epi64(lo, lo))));
            sum = _mm_add_epi64(sum,
                                _mm_add_epi64(_mm_cvtepu32_epi64(hi), _mm_cvtepu32_epi64(_mm_unpackhi_epi64(hi, hi))));
        }
        int64_t total = _mm_cvtsi128_si64(sum) + _mm_extract_epi64(sum, 1);
        __m128i q = _mm_set1_epi64x(nb_softmax_scale(total));
        const __m128i round = _mm_set1_epi64x(int64_t{1} << 30);
        for (int32_t c = 0; c < cols; c += 4) {
            // q and the values are below 2^31, so each result is below 2^31 + 1
            // and the saturation is an unsigned 32-bit minimum.
            __m128i e = load<Aligned>(y + c);
            __m128i even = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(q, e), round), 31);
            __m128i odd = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(q, _mm_srli_epi64(e, 32)), round), 31);
            __m128i s = _mm_blend_epi16(even, _mm_slli_epi64(odd, 32), 0xCC);
            store<Aligned>(y + c, _mm_min_epu32(s, _mm_set1_epi32(INT32_MAX)));
        }
    }
}

// The offset and scale arrays hold count entries and are reused for each row. count must be a
// multiple of 8, since groups are read and written whole.
template <bool Aligned> void normalise_rows(const nb_normalise_view_t *v, int64_t begin, int64_t end) {
    int32_t count = v->count;
    for (int64_t r = begin; r < end; r++) {
        const int16_t *x = v->in + r * count;
        int16_t *y = v->out + r * count;
        for (int32_t i = 0; i < count; i += 8) {
            __m128i d = _mm_sub_epi16(load<Aligned>(x + i), load<Aligned>(v->offset + i));
            __m128i s = load<Aligned>(v->scale + i);
            // The low and high halves of the 16-bit products are interleaved into full 32-bit
            // products. The shift by 10 rounds down, so a scale of 1024 means one: a difference of
            // 300 with scale 2048 gives 614400 >> 10 = 600. The final pack saturates to int16.
            __m128i lo = _mm_mullo_epi16(d, s);
            __m128i hi = _mm_mulhi_epi16(d, s);
            __m128i p0 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 10);
            __m128i p1 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 10);
            store<Aligned>(y + i, _mm_packs_epi32(p0, p1));
        }
    }
}

} // namespace

void nb_kernel_add_sse41(int16_t *out, const int16_t *a, const int16_t *b, int64_t n) {
    if (aligned16(out) && aligned16(a) && aligned16(b))
        add_lanes<true>(out, a, b, n);
    else
        add_lanes<false>(out, a, b, n);
}

void nb_kernel_linear_outputs_sse41(const nb_linear_view_t *v, int64_t begin, int64_t end) {
    linear_outputs<false, true>(v, begin, end);
}

// Needs in_features to be a multiple of 8, since no scalar tail is compiled in. Rows are then a
// multiple of 16 bytes apart, so testing v->in settles the alignment of each of them.
void nb_kernel_linear_outputs_exact_sse41(const nb_linear_view_t *v, int64_t begin, int64_t end) {
    if (aligned16(v->in))
        linear_outputs<true, false>(v, begin, end);
    else
        linear_outputs<false, false>(v, begin, end);
}

void nb_kernel_linear_pairs_sse41(const nb_linear_view_t *v, int64_t item, int64_t items) {
    linear_pairs<false, true>(v, item, items);
}

// Needs in_features to be a multiple of 8 and out_features to be even, because both the scalar
// tail and the odd last output are left out.
void nb_kernel_linear_pairs_exact_sse41(const nb_linear_view_t *v, int64_t item, int64_t items) {
    if (aligned16(v->in))
        linear_pairs<true, false>(v, item, items);
    else
        linear_pairs<false, false>(v, item, items);
}

void nb_kernel_cell_sse41(const nb_cell_view_t *v, int32_t begin, int32_t end) {
    // Rounds the length, not the end index, down to a multiple of 8: for 3..30 the vector part
    // covers 3..26 and the portable kernel finishes 27..29. The two parts must not overlap, as the
    // gates are updated in place.
    int32_t lanes_end = begin + ((end - begin) & ~7);
    cell_lanes<false>(v, begin, lanes_end);
    nb_kernel_cell_portable(v, lanes_end, end);
}

// end - begin must be a multiple of 8 here, as there is no portable remainder.
void nb_kernel_cell_exact_sse41(const nb_cell_view_t *v, int32_t begin, int32_t end) {
    if (cell_aligned(v, begin))
        cell_lanes<true>(v, begin, end);
    else
        cell_lanes<false>(v, begin, end);
}

void nb_kernel_softmax_sse41(const nb_softmax_view_t *v, int64_t begin, int64_t end) {
    // Checking the first row of the range is enough: with cols a multiple of 8, the following rows
    // start at multiples of 16 bytes from it.
    if (aligned16(v->in + begin * v->cols) && aligned16(v->out + begin * v->cols))
        softmax_rows<true>(v, begin, end);
    else
        softmax_rows<false>(v, begin, end);
}

void nb_kernel_normalise_sse41(const nb_normalise_view_t *v, int64_t begin, int64_t end) {
    // offset and scale are tested at their start, not at begin, because every row reads them from
    // index 0.
    bool aligned = aligned16(v->in + begin * v->count) && aligned16(v->out + begin * v->count) &&
                   aligned16(v->offset) && aligned16(v->scale);
    if (aligned)
        normalise_rows<true>(v, begin, end);
    else
        normalise_rows<false>(v, begin, end);
}
