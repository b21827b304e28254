// The eight neural operators. Callers fill an argument record on their stack
// and run it on a compute context; the context's backend may take the call
// (the CPU fast paths, a GPU library entry) or leave it to the generic
// implementation, which works on any backend through map and unmap.
//
// Number formats: activations int16 Q10, weights and biases int8 Q7, gate
// outputs Q15, softmax outputs int32 Q31; every integer result saturates to
// 16 bits. Offsets are byte offsets into their tensor; counts are int32.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_device_t;
struct nb_tensor_t;

// Operator numbers: the index of the operator's table and of its state word
// in the context.
enum nb_op_index_t : int {
    NB_OP_COPY = 0,
    NB_OP_ZERO = 1,
    NB_OP_ADD = 2,
    NB_OP_LINEAR = 3,
    NB_OP_LINEAR_ACC = 4,
    NB_OP_RECURRENT_CELL = 5,
    NB_OP_SOFTMAX = 6,
    NB_OP_NORMALISE = 7,
};
constexpr int NB_OP_COUNT = 8;

// copy: `count` bytes from in + in_offset to out + out_offset.
struct nb_unary_args_t {
    nb_tensor_t *out;
    nb_tensor_t *in;
    int32_t count; // bytes
    int32_t out_offset;
    int32_t in_offset;
};

// zero: `length` bytes of tensor from offset.
struct nb_fill_args_t {
    nb_tensor_t *tensor;
    int32_t length; // bytes
    int32_t offset;
};

// add: out[i] = sat16(a[i] + b[i]) over `count` int16 elements.
struct nb_binary_args_t {
    nb_tensor_t *out;
    nb_tensor_t *a;
    nb_tensor_t *b;
    int32_t count; // elements
    int32_t out_offset;
    int32_t a_offset;
    int32_t b_offset;
};

// linear and linear-accumulate: for each of `rows` input rows of in_features
// int16 values, out_features outputs sat16((1024 * bias + sum(w * x) + 64) >> 7)
// with the sum wrapping at 32 bits; linear-accumulate adds that to the old output.
// weights: out_features x in_features int8, row-major; bias: out_features int8.
struct nb_linear_args_t {
    nb_tensor_t *out;
    nb_tensor_t *in;
    nb_tensor_t *weights;
    nb_tensor_t *bias;
    int32_t rows;
    int32_t out_features;
    int32_t in_features;
    int32_t out_offset;
    int32_t in_offset;
};

// recurrent cell (coupled-gate LSTM) over `count` units: gates holds three
// blocks z | g | o of count int16 each and is clobbered; cell is read and
// written; hidden is overwritten with Q10 values in [-1024, 1024].
struct nb_cell_args_t {
    nb_tensor_t *hidden;
    nb_tensor_t *cell;
    nb_tensor_t *gates;
    int32_t count;
    int32_t hidden_offset;
    int32_t cell_offset;
    int32_t gates_offset;
};

// softmax of each of `rows` rows of `cols` int16 Q10 inputs into int32 Q31.
struct nb_softmax_args_t {
    nb_tensor_t *out; // int32
    nb_tensor_t *in;  // int16
    int32_t rows;
    int32_t cols;
    int32_t out_offset;
    int32_t in_offset;
};

// normalise: out[r][i] = sat16(((in[r][i] - offset[i]) * scale[i]) >> 10) for
// `count` channels and `rows` rows; offset and scale are count int16 from the
// start of their tensors. in and out may be the same region.
struct nb_normalise_args_t {
    nb_tensor_t *out;
    nb_tensor_t *in;
    nb_tensor_t *offset;
    nb_tensor_t *scale;
    int32_t rows;
    int32_t count; // channels
    int32_t out_offset;
    int32_t in_offset;
};

// A backend's own entry for one operator: (backend state, the context's state
// word of the operator, argument record). NB_STATUS_INVALID_ARGUMENT means "not
// handled here": the generic implementation then runs.
using nb_op_fast_fn = nb_status_t (*)(void *backend, void *op_state, const void *args);
// The generic implementation, on mapped tensors of any backend.
using nb_op_generic_fn = nb_status_t (*)(nb_device_t *ctx, const void *args);

// Runs operator `op` (an nb_op_index_t) with its argument record: the
// backend's entry first, the generic implementation when there is none or it
// declines. A record whose tensors, counts or offsets do not describe ranges
// inside the tensors (or whose int16/int32 ranges start at an odd place) is
// refused with NB_STATUS_INVALID_ARGUMENT before anything runs, as is an
// unknown operator; so is a softmax with rows but no columns, whose row
// maximum would not exist. Pushes no message: callers report nb_error_operator.
nb_status_t nb_op_run(nb_device_t *ctx, int op, const void *args);

inline nb_status_t nb_op_copy(nb_device_t *ctx, const nb_unary_args_t *args) {
    return nb_op_run(ctx, NB_OP_COPY, args);
}
inline nb_status_t nb_op_zero(nb_device_t *ctx, const nb_fill_args_t *args) { return nb_op_run(ctx, NB_OP_ZERO, args); }
inline nb_status_t nb_op_add(nb_device_t *ctx, const nb_binary_args_t *args) { return nb_op_run(ctx, NB_OP_ADD, args); }
inline nb_status_t nb_op_linear(nb_device_t *ctx, const nb_linear_args_t *args) {
    return nb_op_run(ctx, NB_OP_LINEAR, args);
}
inline nb_status_t nb_op_linear_acc(nb_device_t *ctx, const nb_linear_args_t *args) {
    return nb_op_run(ctx, NB_OP_LINEAR_ACC, args);
}
inline nb_status_t nb_op_recurrent_cell(nb_device_t *ctx, const nb_cell_args_t *args) {
    return nb_op_run(ctx, NB_OP_RECURRENT_CELL, args);
}
inline nb_status_t nb_op_softmax(nb_device_t *ctx, const nb_softmax_args_t *args) {
    return nb_op_run(ctx, NB_OP_SOFTMAX, args);
}
inline nb_status_t nb_op_normalise(nb_device_t *ctx, const nb_normalise_args_t *args) {
    return nb_op_run(ctx, NB_OP_NORMALISE, args);
}

namespace nb_op_testing {
// Makes nb_op_run ignore every backend's fast entry (on) or use them again
// (off): the generic implementations then run every operator.
void force_generic(bool on);
} // namespace nb_op_testing
