// The CPU kernels of the six hot operators, on plain arrays, one set per
// instruction-set level. The SSE4.1 and AVX2 sets live in files compiled with
// their own instruction-set flags and may only be called on a processor that
// has them; the portable set runs on any x86-64 processor.
//
// Every kernel reproduces the generic operators' fixed-point arithmetic to the
// bit, except that the vector normalise kernels form in - offset with 16-bit
// wrap-around. Kernels use aligned vector loads and stores only when the
// addresses they touch are aligned; otherwise they use unaligned accesses.
#pragma once

#include <cstdint>

// One linear or linear-accumulate call: rows x in_features inputs, out_features
// x in_features int8 weights, out_features int8 biases, rows x out_features outputs.
struct nb_linear_view_t {
    int16_t *out;
    const int16_t *in;
    const int8_t *weights;
    const int8_t *bias;
    int32_t rows;
    int32_t out_features;
    int32_t in_features;
    bool accumulate; // add to the old output instead of overwriting it
};

// One recurrent cell call: gates holds z | g | o, count units each.
struct nb_cell_view_t {
    int16_t *hidden;
    int16_t *cell;
    int16_t *gates;
    int32_t count;
};

struct nb_softmax_view_t {
    int32_t *out;
    const int16_t *in;
    int32_t rows;
    int32_t cols;
};

struct nb_normalise_view_t {
    int16_t *out;
    const int16_t *in;
    const int16_t *offset;
    const int16_t *scale;
    int32_t rows;
    int32_t count;
};

// Saturating add of n elements. The vector forms need n a multiple of their lanes.
void nb_kernel_add_portable(int16_t *out, const int16_t *a, const int16_t *b, int64_t n);
void nb_kernel_add_sse41(int16_t *out, const int16_t *a, const int16_t *b, int64_t n);
void nb_kernel_add_avx2(int16_t *out, const int16_t *a, const int16_t *b, int64_t n);

// Linear over the flattened outputs [begin, end) of rows x out_features, one
// output at a time. The "exact" forms need in_features a multiple of 8 (SSE4.1)
// or 16 (AVX2) and have no scalar tail.
void nb_kernel_linear_outputs_portable(const nb_linear_view_t *v, int64_t begin, int64_t end);
void nb_kernel_linear_outputs_sse41(const nb_linear_view_t *v, int64_t begin, int64_t end);
void nb_kernel_linear_outputs_exact_sse41(const nb_linear_view_t *v, int64_t begin, int64_t end);
void nb_kernel_linear_outputs_avx2(const nb_linear_view_t *v, int64_t begin, int64_t end);
void nb_kernel_linear_outputs_exact_avx2(const nb_linear_view_t *v, int64_t begin, int64_t end);

// Linear of a single input row by pairs of output features: item `item` of
// `items` computes features 2a and 2a + 1 for a = item, item + items, ... Item 0
// also computes an odd last feature. The "exact" forms need out_features even
// and in_features a multiple of 16.
void nb_kernel_linear_pairs_sse41(const nb_linear_view_t *v, int64_t item, int64_t items);
void nb_kernel_linear_pairs_exact_sse41(const nb_linear_view_t *v, int64_t item, int64_t items);
void nb_kernel_linear_pairs_avx2(const nb_linear_view_t *v, int64_t item, int64_t items);
void nb_kernel_linear_pairs_exact_avx2(const nb_linear_view_t *v, int64_t item, int64_t items);

// The 512-bit VNNI level has linear kernels only: flattened output ranges in
// register blocks of rows x outputs, and single rows by pairs (the split of
// the pair kernels above). Any in_features, any alignment.
void nb_kernel_linear_blocked_avx512(const nb_linear_view_t *v, int64_t begin, int64_t end);
void nb_kernel_linear_pairs_blocked_avx512(const nb_linear_view_t *v, int64_t item, int64_t items);
// The same split, with the input row turned into bytes once per call so that
// the weights need no widening (vpdpbusd); the fast form for single rows.
void nb_kernel_linear_pairs_bytes_avx512(const nb_linear_view_t *v, int64_t item, int64_t items);

// Recurrent cell on units [begin, end). The "exact" forms need count and the
// block length to be multiples of 8 (SSE4.1) or 16 (AVX2).
void nb_kernel_cell_portable(const nb_cell_view_t *v, int32_t begin, int32_t end);
void nb_kernel_cell_sse41(const nb_cell_view_t *v, int32_t begin, int32_t end);
void nb_kernel_cell_exact_sse41(const nb_cell_view_t *v, int32_t begin, int32_t end);
void nb_kernel_cell_avx2(const nb_cell_view_t *v, int32_t begin, int32_t end);
void nb_kernel_cell_exact_avx2(const nb_cell_view_t *v, int32_t begin, int32_t end);

// Softmax of rows [begin, end). The vector forms need cols a multiple of their lanes.
void nb_kernel_softmax_portable(const nb_softmax_view_t *v, int64_t begin, int64_t end);
void nb_kernel_softmax_sse41(const nb_softmax_view_t *v, int64_t begin, int64_t end);
void nb_kernel_softmax_avx2(const nb_softmax_view_t *v, int64_t begin, int64_t end);

// Normalise rows [begin, end). The vector forms need count a multiple of their
// lanes and wrap in - offset to 16 bits.
void nb_kernel_normalise_portable(const nb_normalise_view_t *v, int64_t begin, int64_t end);
void nb_kernel_normalise_sse41(const nb_normalise_view_t *v, int64_t begin, int64_t end);
void nb_kernel_normalise_avx2(const nb_normalise_view_t *v, int64_t begin, int64_t end);
