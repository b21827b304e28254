// Fixed-point activation helpers shared by the generic operators and every
// CPU kernel. All of them are table lookups: no floating point, so every
// backend and every instruction-set level agrees to the bit.
//
// The helpers are static so that each kernel file gets its own copy compiled
// with its own instruction-set flags: a shared inline copy could be taken from
// the AVX2 file and then run on a processor without AVX2.
#pragma once

#include <climits>
#include <cstdint>

constexpr int NB_SIGMOID_TABLE_SIZE = 257;
constexpr int NB_EXP_TABLE_SIZE = 128;

extern const int16_t nb_sigmoid_table[NB_SIGMOID_TABLE_SIZE]; // Q15 sigma on a 1/16 grid
extern const int32_t nb_exp_fine_table[NB_EXP_TABLE_SIZE];    // Q31 exp(-k/1024)
extern const int32_t nb_exp_coarse_table[NB_EXP_TABLE_SIZE];  // Q31 exp(-k/8)

// Clamp an integer to the int16 range; applied after every integer operator.
static inline int16_t nb_sat16(int32_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// sigma(x / 1024) in Q15, 11..32755. Inputs beyond +-8 saturate; the low 14
// bits of a negative input index the table's upper half.
static inline int16_t nb_sigmoid_q15(int16_t x) {
    int32_t b = x < -8192 ? -8192 : (x > 8128 ? 8128 : x);
    int32_t u = b & 0x3FFF;
    int32_t i = u >> 6;
    int32_t f = u & 63;
    int32_t j = (u + 63) >> 6;
    return static_cast<int16_t>((nb_sigmoid_table[i] * (64 - f) + nb_sigmoid_table[j] * f) >> 6);
}

// tanh(x / 1024) in Q15 through 2 * sigma(2x) - 1, with the doubling saturated.
static inline int16_t nb_tanh_q15(int16_t x) {
    int32_t d = x < 16384 ? (2 * x < -32768 ? -32768 : 2 * x) : 32767;
    int32_t s = nb_sigmoid_q15(static_cast<int16_t>(d));
    return static_cast<int16_t>(2 * s - 32768);
}

// About 2^31 * exp(-g / 1024) for a Q10 distance g in 0..16383.
static inline int32_t nb_exp_q31(int32_t g) {
    int64_t p = static_cast<int64_t>(nb_exp_fine_table[g & 127]) * nb_exp_coarse_table[g >> 7];
    return static_cast<int32_t>((p + (int64_t{1} << 30)) >> 31);
}

// Softmax normaliser: 2^62 / S for the row sum S of the exponentials (S > 0),
// clamped to the int32 range.
static inline int64_t nb_softmax_scale(int64_t sum) {
    int64_t q = (int64_t{1} << 62) / sum;
    if (q > INT32_MAX) return INT32_MAX;
    if (q < INT32_MIN) return INT32_MIN;
    return q;
}

// One exponential scaled by the row normaliser, back in Q31. The product can
// pass 2^62 by a hair only when the row is a single dominant value.
static inline int32_t nb_softmax_apply(int64_t q, int32_t v) {
    int64_t p = q * v;
    if (p > 4611686017353646079LL) return INT32_MAX;
    return static_cast<int32_t>((p + (int64_t{1} << 30)) >> 31);
}
