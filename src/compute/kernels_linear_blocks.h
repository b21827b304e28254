// Register-blocked linear over a flattened output range, shared by the vector
// kernel files. A block computes R rows x O outputs at once, so that every
// weight vector loaded feeds R rows and every input vector feeds O outputs.
// Blocks of outputs form the outer loop and rows the inner one: a block's
// weights stay in the first-level cache while the rows stream past them.
//
// Included by files compiled with different instruction-set flags, so
// everything here has internal linkage: each file gets its own copy, and a
// copy built for a wider instruction set can never be linked into a narrower
// caller.
#pragma once

#include <cstdint>

#include "compute/kernels_api.h"
#include "compute/ops_tables.h"

namespace {

inline void finish_linear_output(const nb_linear_view_t *v, int64_t row, int64_t o, uint32_t acc) {
    acc += static_cast<uint32_t>(1024 * int32_t{v->bias[o]} + 64);
    int32_t shifted = static_cast<int32_t>(acc) >> 7;
    int16_t *y = v->out + row * v->out_features + o;
    *y = nb_sat16(v->accumulate ? *y + shifted : shifted);
}

// Kernel provides: static constexpr int R, O (the block of several rows) and
// O1 (outputs per block of a single row); and
// template <int Rows, int Outs> static void block(const nb_linear_view_t *, int64_t row, int64_t o)
// computing (and finishing) rows [row, row + Rows) x outputs [o, o + Outs).
template <typename Kernel> void linear_row_piece(const nb_linear_view_t *v, int64_t row, int64_t o, int64_t o_end) {
    for (; o + Kernel::O1 <= o_end; o += Kernel::O1) Kernel::template block<1, Kernel::O1>(v, row, o);
    for (; o + 2 <= o_end; o += 2) Kernel::template block<1, 2>(v, row, o);
    for (; o < o_end; o++) Kernel::template block<1, 1>(v, row, o);
}

template <typename Kernel> void linear_full_rows(const nb_linear_view_t *v, int64_t row, int64_t row_end) {
    const int64_t of = v->out_features;
    int64_t o = 0;
    for (; o + Kernel::O <= of; o += Kernel::O) {
        int64_t r = row;
        for (; r + Kernel::R <= row_end; r += Kernel::R) Kernel::template block<Kernel::R, Kernel::O>(v, r, o);
        for (; r < row_end; r++) Kernel::template block<1, Kernel::O>(v, r, o);
    }
    for (; o < of; o++) {
        int64_t r = row;
        for (; r + Kernel::R <= row_end; r += Kernel::R) Kernel::template block<Kernel::R, 1>(v, r, o);
        for (; r < row_end; r++) Kernel::template block<1, 1>(v, r, o);
    }
}

// Outputs [begin, end) of the flattened rows x out_features: a partial first
// row, whole rows in blocks, a partial last row.
template <typename Kernel> void linear_blocked_range(const nb_linear_view_t *v, int64_t begin, int64_t end) {
    if (begin >= end) return;
    const int64_t of = v->out_features;
    int64_t row = begin / of;
    int64_t o = begin - row * of;
    const int64_t last_row = (end - 1) / of;
    if (o != 0 || row == last_row) {
        int64_t o_end = row == last_row ? end - row * of : of;
        linear_row_piece<Kernel>(v, row, o, o_end);
        if (row == last_row) return;
        row++;
    }
    int64_t tail = end - last_row * of; // outputs of the last row inside the range
    int64_t full_end = tail == of ? last_row + 1 : last_row;
    linear_full_rows<Kernel>(v, row, full_end);
    if (full_end == last_row) linear_row_piece<Kernel>(v, last_row, 0, tail);
}

// Single input row by pairs of outputs: item `item` of `items` owns pairs
// item, item + items, ...; two of its pairs go through one block of four
// outputs where the kernel has one. Item 0 also does an odd last output.
template <typename Kernel> void linear_pairs_blocked(const nb_linear_view_t *v, int64_t item, int64_t items) {
    const int64_t of = v->out_features;
    const int64_t pairs = of / 2;
    if (items == 1) {
        // One item owns every pair: they are contiguous, block them freely.
        linear_row_piece<Kernel>(v, 0, 0, 2 * pairs);
    } else {
        for (int64_t p = item; p < pairs; p += items) Kernel::template block<1, 2>(v, 0, 2 * p);
    }
    if (item == 0 && (of & 1)) Kernel::template block<1, 1>(v, 0, of - 1);
}

} // namespace
