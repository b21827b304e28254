// One bidirectional recurrent layer over a whole sequence of rows. The result
// is exactly that of the frame-by-frame form (forward steps in time order,
// backward steps in reverse order, each backward hidden state added to the
// forward one with saturation), computed faster: each direction first
// projects a block of input rows through its input weights in one multi-row
// linear call, then runs only the recurrent half of each step, and the two
// directions run at the same time when the context has worker threads.
#pragma once

#include <cstdint>

#include "model/nb_network.h"

// Which part of a layer run failed; callers report them differently.
enum nb_layer_fault_t : int {
    NB_LAYER_FAULT_NONE,
    NB_LAYER_FAULT_MEMORY, // a working buffer could not be had
    NB_LAYER_FAULT_STEP,   // a linear, cell or copy operator of a step
    NB_LAYER_FAULT_ADD,    // the add of the two directions
};

// Rows [first_row, first_row + rows) of `in` (in_width int16 values each)
// through `forward` and `backward`; row t of `out` (H int16 values, from byte
// 0) receives the sum for input row first_row + t. The states carry on from
// where they were and are left as after the last step of each direction.
// Returns NB_STATUS_SUCCESS, NB_STATUS_OUT_OF_MEMORY (nothing pushed) or the
// failing operator's status, with *fault saying which.
nb_status_t nb_bidirectional_layer_run(nb_device_t *ctx, const nb_recurrent_cell_t *forward,
                                       nb_recurrent_state_t *forward_state, const nb_recurrent_cell_t *backward,
                                       nb_recurrent_state_t *backward_state, nb_tensor_t *in, int32_t in_width,
                                       int64_t first_row, int64_t rows, nb_tensor_t *out, nb_layer_fault_t *fault);

// The forward pass of a network's recurrent stack, shared by the recognition
// network and the speaker network: rows [first_row, first_row + rows) of `in`
// (in_width int16 values each) through every bidirectional layer in turn, each
// layer reading the previous one's output. On success *out is a buffer of the
// context's cache (the caller gives it back) holding `rows` rows of the last
// layer's hidden width. The states in `state` carry on and are left as after
// the last step; callers reset them. On failure every buffer taken is given back,
// *out is null and *fault says what failed (NB_LAYER_FAULT_MEMORY also when a
// layer's output buffer cannot be had). Pushes nothing.
nb_status_t nb_network_forward(nb_device_t *ctx, const nb_network_t *network, nb_network_state_t *state,
                               nb_tensor_t *in, int32_t in_width, int64_t first_row, int64_t rows, nb_tensor_t **out,
                               nb_layer_fault_t *fault);

namespace nb_layer_run_testing {
// Input rows projected per multi-row call; a value <= 0 restores the default.
void set_rows_per_block(int64_t rows);
// Runs every layer frame by frame through nb_recurrent_step, as the reference.
void force_stepwise(bool on);
} // namespace nb_layer_run_testing
