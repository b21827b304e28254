// A bidirectional layer over a sequence: input projections in blocks of rows,
// then the recurrent half of each step; the two directions as two tasks.
//
// Equivalence with the frame-by-frame step: the step computes
// gates = sat16(W_in x + b_in), then gates = sat16(gates + W_rec h + b_rec).
// The multi-row linear call stores the same saturated first half for every
// row, and the step then runs the same linear-accumulate on that row.
#include "model/nb_layer_run.h"

#include <atomic>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "compute/ops_operators.h"

namespace {

// Rows per input-projection block: large enough that the weights are read
// once for many rows, small enough that the gate rows of one block (for
// H = 384, 512 rows x 2304 bytes) stay in the second-level cache.
constexpr int64_t kRowsPerBlock = 512;
std::atomic<int64_t> rows_per_block{kRowsPerBlock};
std::atomic<bool> stepwise_only{false};

int32_t hidden_of(const nb_recurrent_cell_t *cell) { return cell->recurrent->in_features; }

// The block form needs the shapes of a well-formed layer; anything else runs
// frame by frame, where the operators' range checks catch every mismatch.
bool well_formed(const nb_recurrent_cell_t *cell, int32_t in_width, int32_t hidden) {
    const nb_linear_t *input = cell->input, *recurrent = cell->recurrent;
    return input->op_select == 0 && recurrent->op_select == 1 && input->in_features == in_width &&
           recurrent->in_features == hidden && input->out_features == 3 * hidden &&
           recurrent->out_features == 3 * hidden;
}

struct direction_t {
    nb_device_t *ctx;
    const nb_recurrent_cell_t *cell;
    nb_recurrent_state_t *state;
    nb_tensor_t *in;
    nb_tensor_t *gates; // block x 3H int16
    nb_tensor_t *out;   // rows x H int16
    int32_t in_width;
    int64_t first_row;
    int64_t rows;
    int64_t block;
    bool reverse;
    nb_status_t status;
};

nb_status_t run_direction(const direction_t *d) {
    const nb_linear_t *input = d->cell->input, *recurrent = d->cell->recurrent;
    const int64_t hidden = hidden_of(d->cell);
    const int64_t gate_row_bytes = 6 * hidden;
    for (int64_t done = 0; done < d->rows;) {
        int64_t n = d->rows - done < d->block ? d->rows - done : d->block;
        int64_t t0 = d->reverse ? d->rows - done - n : done;
        nb_linear_args_t project = {d->gates,           d->in,      input->weights,
                                    input->bias,        (int32_t)n, input->out_features,
                                    input->in_features, 0,          (int32_t)(2 * d->in_width * (d->first_row + t0))};
        nb_status_t status = nb_op_run(d->ctx, NB_OP_LINEAR + input->op_select, &project);
        if (status != NB_STATUS_SUCCESS) return status;
        for (int64_t k = 0; k < n; k++) {
            int64_t t = d->reverse ? t0 + n - 1 - k : t0 + k;
            auto gate_offset = (int32_t)(gate_row_bytes * (t - t0));
            nb_linear_args_t step = {d->gates, d->state->hidden,        recurrent->weights,     recurrent->bias,
                                     1,        recurrent->out_features, recurrent->in_features, gate_offset,
                                     0};
            status = nb_op_run(d->ctx, NB_OP_LINEAR + recurrent->op_select, &step);
            if (status != NB_STATUS_SUCCESS) return status;
            nb_cell_args_t cell = {d->state->hidden, d->state->cell, d->gates, (int32_t)hidden, 0, 0, gate_offset};
            status = nb_op_recurrent_cell(d->ctx, &cell);
            if (status != NB_STATUS_SUCCESS) return status;
            nb_unary_args_t copy = {d->out, d->state->hidden, (int32_t)(2 * hidden), (int32_t)(2 * hidden * t), 0};
            status = nb_op_copy(d->ctx, &copy);
            if (status != NB_STATUS_SUCCESS) return status;
        }
        done += n;
    }
    return NB_STATUS_SUCCESS;
}

void direction_task(void *user, int64_t task) {
    auto *d = static_cast<direction_t *>(user) + task;
    d->status = run_direction(d);
}

// The reference form: one nb_recurrent_step per row and direction.
nb_status_t run_stepwise(nb_device_t *ctx, const nb_recurrent_cell_t *forward, nb_recurrent_state_t *forward_state,
                         const nb_recurrent_cell_t *backward, nb_recurrent_state_t *backward_state, nb_tensor_t *in,
                         int32_t in_width, int64_t first_row, int64_t rows, nb_tensor_t *out, nb_layer_fault_t *fault) {
    const int64_t h = hidden_of(forward), hb = hidden_of(backward);
    nb_tensor_t *state = nb_buffer_cache_take(ctx, (int32_t)(2 * (h > hb ? h : hb)));
    if (!state) {
        *fault = NB_LAYER_FAULT_MEMORY;
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_status_t status = NB_STATUS_SUCCESS;
    for (int64_t t = 0; t < rows && status == NB_STATUS_SUCCESS; ++t)
        status = nb_recurrent_step(ctx, forward, forward_state, out, in, (uint32_t)(2 * h * t),
                                   (int32_t)(2 * in_width * (first_row + t)));
    for (int64_t t = rows - 1; t >= 0 && status == NB_STATUS_SUCCESS; --t) {
        status =
            nb_recurrent_step(ctx, backward, backward_state, state, in, 0, (int32_t)(2 * in_width * (first_row + t)));
        if (status != NB_STATUS_SUCCESS) break;
        nb_binary_args_t add = {out, out, state, (int32_t)h, (int32_t)(2 * h * t), (int32_t)(2 * h * t), 0};
        status = nb_op_add(ctx, &add);
        if (status != NB_STATUS_SUCCESS) *fault = NB_LAYER_FAULT_ADD;
    }
    if (status != NB_STATUS_SUCCESS && *fault == NB_LAYER_FAULT_NONE) *fault = NB_LAYER_FAULT_STEP;
    nb_buffer_cache_give(ctx, state);
    return status;
}

// A working buffer of `bytes`; beyond the 32-bit tensor range it cannot be had.
nb_tensor_t *take(nb_device_t *ctx, int64_t bytes) {
    if (bytes <= 0 || bytes > INT32_MAX) return nullptr;
    return nb_buffer_cache_take(ctx, (int32_t)bytes);
}

} // namespace

nb_status_t nb_bidirectional_layer_run(nb_device_t *ctx, const nb_recurrent_cell_t *forward,
                                       nb_recurrent_state_t *forward_state, const nb_recurrent_cell_t *backward,
                                       nb_recurrent_state_t *backward_state, nb_tensor_t *in, int32_t in_width,
                                       int64_t first_row, int64_t rows, nb_tensor_t *out, nb_layer_fault_t *fault) {
    *fault = NB_LAYER_FAULT_NONE;
    if (rows <= 0) return NB_STATUS_SUCCESS;
    const int32_t h = hidden_of(forward);
    if (stepwise_only.load(std::memory_order_relaxed) || !well_formed(forward, in_width, h) ||
        !well_formed(backward, in_width, h))
        return run_stepwise(ctx, forward, forward_state, backward, backward_state, in, in_width, first_row, rows, out,
                            fault);

    int64_t block = rows_per_block.load(std::memory_order_relaxed);
    if (block > rows) block = rows;
    direction_t dirs[2] = {
        {ctx, forward, forward_state, in, take(ctx, 6 * h * block), out, in_width, first_row, rows, block, false,
         NB_STATUS_SUCCESS},
        {ctx, backward, backward_state, in, take(ctx, 6 * h * block), take(ctx, 2 * h * rows), in_width, first_row,
         rows, block, true, NB_STATUS_SUCCESS},
    };
    nb_status_t status = NB_STATUS_SUCCESS;
    if (!dirs[0].gates || !dirs[1].gates || !dirs[1].out) {
        *fault = NB_LAYER_FAULT_MEMORY;
        status = NB_STATUS_OUT_OF_MEMORY;
    } else {
        nb_device_run_tasks(ctx, 2, direction_task, dirs);
        status = dirs[0].status != NB_STATUS_SUCCESS ? dirs[0].status : dirs[1].status;
        if (status != NB_STATUS_SUCCESS) {
            *fault = NB_LAYER_FAULT_STEP;
        } else {
            nb_binary_args_t add = {out, out, dirs[1].out, (int32_t)(h * rows), 0, 0, 0};
            status = nb_op_add(ctx, &add);
            if (status != NB_STATUS_SUCCESS) *fault = NB_LAYER_FAULT_ADD;
        }
    }
    nb_buffer_cache_give(ctx, dirs[1].out);
    nb_buffer_cache_give(ctx, dirs[1].gates);
    nb_buffer_cache_give(ctx, dirs[0].gates);
    return status;
}

void nb_layer_run_testing::set_rows_per_block(int64_t rows) {
    rows_per_block.store(rows <= 0 ? kRowsPerBlock : rows, std::memory_order_relaxed);
}

void nb_layer_run_testing::force_stepwise(bool on) { stepwise_only.store(on, std::memory_order_relaxed); }
