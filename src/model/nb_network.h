// Networks instantiated on a compute context: parameters uploaded to the
// device (used in place on the CPU), the recurrent states of a run kept apart
// from them, and the one time step of a recurrent layer. The records they come
// from must outlive them: on the CPU their weights are the records' own
// buffers.
#pragma once

#include <cstdint>

#include "model/nb_network_record.h"

struct nb_linear_t {
    nb_linear_record_t *record;
    nb_tensor_t *weights;
    nb_tensor_t *bias;
    int32_t in_features;
    int32_t out_features;
    uint8_t op_select; // 0: linear, 1: linear-accumulate
};

struct nb_normaliser_t {
    nb_tensor_t *offset;
    nb_tensor_t *scale;
    int32_t count;
};

// The loaded weights of one recurrent cell; they do not change while it runs.
struct nb_recurrent_cell_t {
    nb_recurrent_record_t *record;
    nb_linear_t *input;     // op_select 0
    nb_linear_t *recurrent; // op_select 1
};

// What one cell carries from step to step.
struct nb_recurrent_state_t {
    nb_tensor_t *hidden; // H int16, the h state
    nb_tensor_t *cell;   // H int16, the c state
};

// A bidirectional stack's weights: the recognition network of an engine and
// the speaker network of the diarizer.
struct nb_network_t {
    const void *record; // nb_acoustic_record_t or nb_embedding_record_t, not owned
    int32_t num_layers;
    nb_recurrent_cell_t **forward; // num_layers cells, layer 0 first
    nb_recurrent_cell_t **backward;
    nb_linear_t *output;         // op_select 0
    nb_normaliser_t *normaliser; // null when the record has none
};

// The engine's recognition network.
struct nb_acoustic_model_t : nb_network_t {};

// The recurrent states of a run of a network, one per cell.
struct nb_network_state_t {
    int32_t num_layers;
    nb_recurrent_state_t *forward; // num_layers states, layer 0 first
    nb_recurrent_state_t *backward;
};

// Each returns NB_STATUS_OUT_OF_MEMORY when memory (host or device) runs out;
// on failure nothing is left allocated and *out is null.
nb_status_t nb_linear_instantiate(nb_device_t *ctx, const nb_linear_record_t *record, uint8_t op_select,
                                  nb_linear_t **out);
nb_status_t nb_normaliser_instantiate(nb_device_t *ctx, const nb_normaliser_record_t *record, nb_normaliser_t **out);
nb_status_t nb_recurrent_instantiate(nb_device_t *ctx, const nb_recurrent_record_t *record, nb_recurrent_cell_t **out);

// Releases tolerate null and partly built objects.
void nb_linear_release(nb_device_t *ctx, nb_linear_t *layer);
void nb_normaliser_release(nb_device_t *ctx, nb_normaliser_t *normaliser);
void nb_recurrent_release(nb_device_t *ctx, nb_recurrent_cell_t *cell);
// Output layer, backward cells (last first), forward cells (last first), the
// two arrays, the normaliser, the object.
void nb_network_release(nb_device_t *ctx, nb_network_t *network);

// The recognition network on the device: the normaliser (if any), every
// forward cell, every backward cell, then the output layer. On failure the
// partial network is released and the failing status returned; the caller
// reports it.
nb_status_t nb_acoustic_model_build(nb_device_t *ctx, nb_acoustic_record_t *record, nb_acoustic_model_t **out);
// The speaker network: forward then backward cell of each layer in turn, the
// output layer, then the normaliser.
nb_status_t nb_embedding_network_build(nb_device_t *ctx, nb_embedding_record_t *record, nb_network_t **out);

// Zeroed states for `cell`: NB_STATUS_OUT_OF_MEMORY (nothing left allocated)
// when memory runs out. The release tolerates a partly built state.
nb_status_t nb_recurrent_state_create(nb_device_t *ctx, const nb_recurrent_cell_t *cell, nb_recurrent_state_t *state);
void nb_recurrent_state_release(nb_device_t *ctx, nb_recurrent_state_t *state);
// Zeroed states for every cell of `network` (forward then backward of each
// layer), or NB_STATUS_OUT_OF_MEMORY with *out null. Release tolerates null.
nb_status_t nb_network_state_create(nb_device_t *ctx, const nb_network_t *network, nb_network_state_t **out);
void nb_network_state_release(nb_device_t *ctx, nb_network_state_t *state);
// Zeroes every state (forward then backward of each layer), all of them even
// when one fails; the first failing status.
nb_status_t nb_network_state_reset(nb_device_t *ctx, nb_network_state_t *state);

// One time step: reads in_features int16 values from `in` at byte offset
// in_offset and writes the H new hidden values to `out` at byte offset
// out_offset. NB_STATUS_OUT_OF_MEMORY when no gate buffer can be had, else the
// first failing operator's status (NB_STATUS_INVALID_ARGUMENT for ranges
// outside the tensors). No message.
nb_status_t nb_recurrent_step(nb_device_t *ctx, const nb_recurrent_cell_t *cell, nb_recurrent_state_t *state,
                              nb_tensor_t *out, nb_tensor_t *in, uint32_t out_offset, int32_t in_offset);
// Zeroes the cell state, then the hidden state.
nb_status_t nb_recurrent_reset(nb_device_t *ctx, nb_recurrent_state_t *state);
