// The operator tables and the dispatch rule: the backend's own entry first,
// the generic implementation when there is none or it declines the call.
#include <atomic>

#include "compute/nb_accel.h"
#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "compute/ops_cpu.h"
#include "compute/ops_generic.h"
#include "compute/ops_operators.h"

// nb_op_run indexes ctx->op_state with the operator number, so a new operator has to raise both
// counts.
static_assert(NB_OP_COUNT == NB_OPERATOR_COUNT, "one state word per operator");

namespace {

// Benchmarks compare whole runs against the generic implementations.
std::atomic<bool> generic_only{false};

// The device kind is the index into fast; a null slot sends the call straight to generic, which
// must therefore be set in every row.
struct nb_operator_t {
    nb_op_fast_fn fast[NB_DEVICE_KIND_SLOTS]; // slot 0 CPU fast path, slot 1 GPU library
    nb_op_generic_fn generic;
};

// Indexed by operator number, so the rows must stand in the order of the NB_OP_ values. Copy and
// zero have no CPU fast path and use the generic code there.
const nb_operator_t kOperators[NB_OP_COUNT] = {
    {{nullptr, nb_gpu_op_copy}, nb_op_copy_generic},
    {{nullptr, nb_gpu_op_zero}, nb_op_zero_generic},
    {{nb_cpu_op_add, nb_gpu_op_add}, nb_op_add_generic},
    {{nb_cpu_op_linear, nb_gpu_op_linear}, nb_op_linear_generic},
    {{nb_cpu_op_linear_acc, nb_gpu_op_linear_acc}, nb_op_linear_acc_generic},
    {{nb_cpu_op_recurrent_cell, nb_gpu_op_recurrent_cell}, nb_op_recurrent_cell_generic},
    {{nb_cpu_op_softmax, nb_gpu_op_softmax}, nb_op_softmax_generic},
    {{nb_cpu_op_normalise, nb_gpu_op_normalise}, nb_op_normalise_generic},
};

// Checks that a tensor holds `elements` items of `width` bytes from byte
// `offset`, starting on a multiple of the width. Shapes come from model files,
// so nothing here trusts them: every product is formed in 64 bits.
class RangeCheck {
public:
    explicit RangeCheck(nb_device_t *ctx) : ctx_(ctx) {}

    RangeCheck &tensor(nb_tensor_t *t, int64_t offset, int64_t elements, int64_t width) {
        // The first failure sticks and later checks return at once, so a chain can be written
        // without tests in between and its later sums are not formed.
        if (!ok_) return *this;
        if (!t || offset < 0 || elements < 0 || offset % width != 0) {
            ok_ = false;
            return *this;
        }
        int32_t size = nb_tensor_size(ctx_, t);
        // A negative size counts as failure. A range may end exactly at the tensor's end: 100
        // elements of 2 bytes at offset 56 need 56 + 200 = 256 bytes.
        ok_ = size >= 0 && offset + elements * width <= size;
        return *this;
    }
    RangeCheck &count(int64_t n) {
        ok_ = ok_ && n >= 0;
        return *this;
    }
    bool ok() const { return ok_; }

private:
    nb_device_t *ctx_;
    bool ok_ = true;
};

bool valid(nb_device_t *ctx, int op, const void *args) {
    RangeCheck check(ctx);
    switch (op) {
    case NB_OP_COPY: {
        auto *a = static_cast<const nb_unary_args_t *>(args);
        return check.count(a->count)
            .tensor(a->in, a->in_offset, a->count, 1)
            .tensor(a->out, a->out_offset, a->count, 1)
            .ok();
    }
    case NB_OP_ZERO: {
        auto *a = static_cast<const nb_fill_args_t *>(args);
        return check.count(a->length).tensor(a->tensor, a->offset, a->length, 1).ok();
    }
    case NB_OP_ADD: {
        auto *a = static_cast<const nb_binary_args_t *>(args);
        return check.count(a->count)
            .tensor(a->a, a->a_offset, a->count, 2)
            .tensor(a->b, a->b_offset, a->count, 2)
            .tensor(a->out, a->out_offset, a->count, 2)
            .ok();
    }
    case NB_OP_LINEAR:
    case NB_OP_LINEAR_ACC: {
        auto *a = static_cast<const nb_linear_args_t *>(args);
        int64_t rows = a->rows, outs = a->out_features, ins = a->in_features;
        // The dimensions are checked one by one before their products are used, because two
        // negative ones would multiply to a plausible positive count.
        return check.count(rows)
            .count(outs)
            .count(ins)
            .tensor(a->in, a->in_offset, rows * ins, 2)
            .tensor(a->weights, 0, outs * ins, 1)
            .tensor(a->bias, 0, outs, 1)
            .tensor(a->out, a->out_offset, rows * outs, 2)
            .ok();
    }
    case NB_OP_RECURRENT_CELL: {
        auto *a = static_cast<const nb_cell_args_t *>(args);
        // The gates tensor holds three values per unit, and 3 * count can exceed 32 bits, hence
        // the widening.
        return check.count(a->count)
            .tensor(a->gates, a->gates_offset, 3 * int64_t{a->count}, 2)
            .tensor(a->cell, a->cell_offset, a->count, 2)
            .tensor(a->hidden, a->hidden_offset, a->count, 2)
            .ok();
    }
    case NB_OP_SOFTMAX: {
        auto *a = static_cast<const nb_softmax_args_t *>(args);
        int64_t cells = int64_t{a->rows} * a->cols;
        // A row needs at least one column to have a maximum.
        if (a->rows > 0 && a->cols < 1) return false;
        // The input is checked before the output on purpose of range: passing it bounds cells by a
        // 32-bit byte size, so the later product with 4 cannot overflow, while huge shapes have
        // already failed.
        return check.count(a->rows)
            .count(a->cols)
            .tensor(a->in, a->in_offset, cells, 2)
            .tensor(a->out, a->out_offset, cells, 4)
            .ok();
    }
    case NB_OP_NORMALISE: {
        auto *a = static_cast<const nb_normalise_args_t *>(args);
        int64_t cells = int64_t{a->rows} * a->count;
        // Offset and scale need only one row's worth of values, whereas input and output need all
        // cells.
        return check.count(a->rows)
            .count(a->count)
            .tensor(a->offset, 0, a->count, 2)
            .tensor(a->scale, 0, a->count, 2)
            .tensor(a->in, a->in_offset, cells, 2)
            .tensor(a->out, a->out_offset, cells, 2)
            .ok();
    }
    default: return false;
    }
}

} // namespace

nb_status_t nb_op_run(nb_device_t *ctx, int op, const void *args) {
    if (!ctx || !args || op < 0 || op >= NB_OP_COUNT || ctx->kind >= NB_DEVICE_KIND_SLOTS)
        return NB_STATUS_INVALID_ARGUMENT;
    // Must come before both paths: the CPU fast paths use offsets and shapes without checking
    // them.
    if (!valid(ctx, op, args)) return NB_STATUS_INVALID_ARGUMENT;
    const nb_operator_t &entry = kOperators[op];
    // The switch skips the GPU entries as well as the CPU ones.
    nb_op_fast_fn fast = generic_only.load(std::memory_order_relaxed) ? nullptr : entry.fast[ctx->kind];
    if (fast) {
        nb_status_t status = fast(ctx->backend, ctx->op_state[op], args);
        // This status means the fast path declines, since the arguments have already passed; every
        // other status, failures included, is final. A fast path must decline before it writes
        // anything, or the accumulating linear operator would add to a partly updated output.
        if (status != NB_STATUS_INVALID_ARGUMENT) return status;
    }
    return entry.generic(ctx, args);
}

void nb_op_testing::force_generic(bool on) { generic_only.store(on, std::memory_order_relaxed); }
