// Instantiation of stored networks on a context, and the recurrent step.
#include <cstring>

#include "compute/nb_tensor.h"
#include "compute/ops_operators.h"
#include "model/nb_network.h"
#include "model/nb_record_alloc.h"

// Tensors go in the reverse of their upload order. nb_linear_instantiate also calls this on a
// half-built layer, where the zero-filled block leaves a tensor that was not uploaded as null. The
// record is borrowed and stays untouched.
void nb_linear_release(nb_device_t *ctx, nb_linear_t *layer) {
    if (!layer) return;
    nb_tensor_destroy(ctx, layer->bias);
    nb_tensor_destroy(ctx, layer->weights);
    nb_device_free(ctx, layer);
}

// Same pattern as the linear release: scale was uploaded last, so it goes first, and either tensor
// may still be null after a failed instantiation.
void nb_normaliser_release(nb_device_t *ctx, nb_normaliser_t *normaliser) {
    if (!normaliser) return;
    nb_tensor_destroy(ctx, normaliser->scale);
    nb_tensor_destroy(ctx, normaliser->offset);
    nb_device_free(ctx, normaliser);
}

// Either layer may be null here, because nb_recurrent_instantiate calls this when its first or
// second layer fails; nb_linear_release returns at once on null.
void nb_recurrent_release(nb_device_t *ctx, nb_recurrent_cell_t *cell) {
    if (!cell) return;
    nb_linear_release(ctx, cell->recurrent);
    nb_linear_release(ctx, cell->input);
    nb_device_free(ctx, cell);
}

nb_status_t nb_linear_instantiate(nb_device_t *ctx, const nb_linear_record_t *record, uint8_t op_select,
                                  nb_linear_t **out) {
    *out = nullptr;
    // The block must be zero-filled: the failure path below hands it to nb_linear_release, which
    // reads both tensor pointers.
    auto *layer = static_cast<nb_linear_t *>(nb_record_calloc(ctx, sizeof(nb_linear_t)));
    if (!layer) return NB_STATUS_OUT_OF_MEMORY;
    layer->weights = nb_tensor_upload(ctx, record->weights);
    // The bias is tried only once the weights exist, so a null bias stands for either failure and
    // the single test below covers both.
    layer->bias = layer->weights ? nb_tensor_upload(ctx, record->bias) : nullptr;
    if (!layer->bias) {
        nb_linear_release(ctx, layer);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // The cast only fits the field's non-const type; the code here reads through the pointer and
    // never writes. The layer keeps it, so the record has to live at least as long as the layer.
    layer->record = const_cast<nb_linear_record_t *>(record);
    layer->in_features = record->in_features;
    layer->out_features = record->out_features;
    // Kept for nb_recurrent_step, which adds it to NB_OP_LINEAR to pick the operator.
    layer->op_select = op_select;
    *out = layer;
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_normaliser_instantiate(nb_device_t *ctx, const nb_normaliser_record_t *record, nb_normaliser_t **out) {
    *out = nullptr;
    auto *normaliser = static_cast<nb_normaliser_t *>(nb_record_calloc(ctx, sizeof(nb_normaliser_t)));
    if (!normaliser) return NB_STATUS_OUT_OF_MEMORY;
    normaliser->offset = nb_tensor_upload(ctx, record->offset);
    // Chained like the weights and bias of a linear layer: a null scale means that one of the two
    // uploads failed.
    normaliser->scale = normaliser->offset ? nb_tensor_upload(ctx, record->scale) : nullptr;
    if (!normaliser->scale) {
        nb_normaliser_release(ctx, normaliser);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    normaliser->count = record->count;
    *out = normaliser;
    return NB_STATUS_SUCCESS;
}

namespace {
int32_t hidden_width(const nb_recurrent_cell_t *cell) { return nb_recurrent_hidden_width(cell->record); }

// Clears both tensors over their full byte size. It stops at the first failure, so when clearing
// the cell state fails the hidden state keeps its old values.
nb_status_t zero_state(nb_device_t *ctx, nb_recurrent_state_t *state) {
    nb_fill_args_t cell_args = {state->cell, int32_t(state->cell->size), 0};
    nb_status_t status = nb_op_zero(ctx, &cell_args);
    if (status != NB_STATUS_SUCCESS) return status;
    nb_fill_args_t hidden_args = {state->hidden, int32_t(state->hidden->size), 0};
    return nb_op_zero(ctx, &hidden_args);
}
} // namespace

nb_status_t nb_recurrent_instantiate(nb_device_t *ctx, const nb_recurrent_record_t *record, nb_recurrent_cell_t **out) {
    *out = nullptr;
    auto *cell = static_cast<nb_recurrent_cell_t *>(nb_record_calloc(ctx, sizeof(nb_recurrent_cell_t)));
    if (!cell) return NB_STATUS_OUT_OF_MEMORY;
    cell->record = const_cast<nb_recurrent_record_t *>(record);
    // The selectors fix the roles within a step: the input layer (0) overwrites the gate buffer,
    // then the recurrent layer (1) adds to it. Swapping them would add onto whatever the buffer
    // held before and then discard the sum.
    nb_status_t status = nb_linear_instantiate(ctx, record->input, 0, &cell->input);
    if (status == NB_STATUS_SUCCESS) status = nb_linear_instantiate(ctx, record->recurrent, 1, &cell->recurrent);
    if (status != NB_STATUS_SUCCESS) {
        // The failed layer has already released itself and left its pointer null, so this frees
        // the layer that succeeded, if there is one, and the cell.
        nb_recurrent_release(ctx, cell);
        return status;
    }
    *out = cell;
    return NB_STATUS_SUCCESS;
}

// Also accepts what network_shell or a build left unfinished. The arrays start zero-filled, so
// cells never reached are null and are skipped by nb_recurrent_release. The cells must go before
// the arrays that hold their pointers.
void nb_network_release(nb_device_t *ctx, nb_network_t *network) {
    if (!network) return;
    nb_linear_release(ctx, network->output);
    if (network->backward) {
        for (int32_t i = network->num_layers - 1; i >= 0; --i) nb_recurrent_release(ctx, network->backward[i]);
    }
    if (network->forward) {
        for (int32_t i = network->num_layers - 1; i >= 0; --i) nb_recurrent_release(ctx, network->forward[i]);
    }
    nb_device_free(ctx, network->forward);
    nb_device_free(ctx, network->backward);
    nb_normaliser_release(ctx, network->normaliser);
    nb_device_free(ctx, network);
}

namespace {
// The object and its two zero-filled cell arrays.
nb_status_t network_shell(nb_device_t *ctx, int64_t object_size, const void *record, int32_t layers,
                          nb_network_t **out) {
    *out = static_cast<nb_network_t *>(nb_record_calloc(ctx, object_size));
    // When only an array allocation fails, *out still points to the partial object, and the caller
    // must pass it to nb_network_release. It is null only when the object itself could not be
    // allocated.
    if (!*out) return NB_STATUS_OUT_OF_MEMORY;
    nb_network_t *network = *out;
    network->record = record;
    network->num_layers = layers;
    // Computed in 64 bits so that nb_record_calloc sees the true size and can refuse one that does
    // not fit. With 8-byte pointers, 5 layers need 40 bytes for each array.
    int64_t array_size = int64_t(layers) * int64_t(sizeof(nb_recurrent_cell_t *));
    network->forward = static_cast<nb_recurrent_cell_t **>(nb_record_calloc(ctx, array_size));
    network->backward =
        network->forward ? static_cast<nb_recurrent_cell_t **>(nb_record_calloc(ctx, array_size)) : nullptr;
    return network->backward ? NB_STATUS_SUCCESS : NB_STATUS_OUT_OF_MEMORY;
}
} // namespace

nb_status_t nb_acoustic_model_build(nb_device_t *ctx, nb_acoustic_record_t *record, nb_acoustic_model_t **out) {
    *out = nullptr;
    nb_network_t *network = nullptr;
    // The object is allocated with the derived type's size because the pointer is cast to
    // nb_acoustic_model_t at the end. A build that fails here may leave `network` null, which the
    // release accepts.
    nb_status_t status = network_shell(ctx, sizeof(nb_acoustic_model_t), record, record->num_layers, &network);
    if (status == NB_STATUS_SUCCESS && record->normaliser)
        status = nb_normaliser_instantiate(ctx, record->normaliser, &network->normaliser);
    // The status sits in the loop condition, so the first failure ends this loop and skips the
    // remaining stages, leaving later cells null for the release.
    for (int32_t i = 0; status == NB_STATUS_SUCCESS && i < record->num_layers; ++i)
        status = nb_recurrent_instantiate(ctx, record->forward[i], &network->forward[i]);
    for (int32_t i = 0; status == NB_STATUS_SUCCESS && i < record->num_layers; ++i)
        status = nb_recurrent_instantiate(ctx, record->backward[i], &network->backward[i]);
    if (status == NB_STATUS_SUCCESS) status = nb_linear_instantiate(ctx, record->output, 0, &network->output);
    if (status != NB_STATUS_SUCCESS) {
        nb_network_release(ctx, network);
        return status;
    }
    *out = static_cast<nb_acoustic_model_t *>(network);
    return NB_STATUS_SUCCESS;
}

// Works like nb_acoustic_model_build, but instantiates the two directions of a layer together and
// puts the normaliser last. The normaliser is not optional here: the record must have one, since
// it is dereferenced without a test.
nb_status_t nb_embedding_network_build(nb_device_t *ctx, nb_embedding_record_t *record, nb_network_t **out) {
    *out = nullptr;
    nb_network_t *network = nullptr;
    nb_status_t status = network_shell(ctx, sizeof(nb_network_t), record, record->num_layers, &network);
    for (int32_t i = 0; status == NB_STATUS_SUCCESS && i < record->num_layers; ++i) {
        status = nb_recurrent_instantiate(ctx, record->forward[i], &network->forward[i]);
        if (status == NB_STATUS_SUCCESS)
            status = nb_recurrent_instantiate(ctx, record->backward[i], &network->backward[i]);
    }
    if (status == NB_STATUS_SUCCESS) status = nb_linear_instantiate(ctx, record->output, 0, &network->output);
    if (status == NB_STATUS_SUCCESS) status = nb_normaliser_instantiate(ctx, record->normaliser, &network->normaliser);
    if (status != NB_STATUS_SUCCESS) {
        nb_network_release(ctx, network);
        return status;
    }
    *out = network;
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_recurrent_state_create(nb_device_t *ctx, const nb_recurrent_cell_t *cell, nb_recurrent_state_t *state) {
    // The states are int16, hence two bytes per value: a hidden width of 256 gives two tensors of
    // 512 bytes each.
    uint32_t state_bytes = 2 * uint32_t(hidden_width(cell));
    state->hidden = nb_tensor_create(ctx, state_bytes, 0);
    state->cell = state->hidden ? nb_tensor_create(ctx, state_bytes, 0) : nullptr;
    // Zeroing is part of creation, so a new state is ready for its first step. If it fails, both
    // tensors are released again and the caller gets null pointers.
    nb_status_t status = state->cell ? zero_state(ctx, state) : NB_STATUS_OUT_OF_MEMORY;
    if (status != NB_STATUS_SUCCESS) nb_recurrent_state_release(ctx, state);
    return status;
}

// Clearing the pointers makes a second release harmless. That matters in nb_network_state_create,
// where a state that failed has released itself before the whole set is released. `state` itself
// must not be null.
void nb_recurrent_state_release(nb_device_t *ctx, nb_recurrent_state_t *state) {
    nb_tensor_destroy(ctx, state->cell);
    nb_tensor_destroy(ctx, state->hidden);
    state->cell = nullptr;
    state->hidden = nullptr;
}

nb_status_t nb_network_state_create(nb_device_t *ctx, const nb_network_t *network, nb_network_state_t **out) {
    *out = static_cast<nb_network_state_t *>(nb_record_calloc(ctx, sizeof(nb_network_state_t)));
    nb_network_state_t *state = *out;
    if (!state) return NB_STATUS_OUT_OF_MEMORY;
    // Set before anything else can fail, because the release uses it to walk the arrays.
    state->num_layers = network->num_layers;
    int64_t array_size = int64_t(network->num_layers) * int64_t(sizeof(nb_recurrent_state_t));
    state->forward = static_cast<nb_recurrent_state_t *>(nb_record_calloc(ctx, array_size));
    state->backward = state->forward ? static_cast<nb_recurrent_state_t *>(nb_record_calloc(ctx, array_size)) : nullptr;
    nb_status_t status = state->backward ? NB_STATUS_SUCCESS : NB_STATUS_OUT_OF_MEMORY;
    for (int32_t i = 0; status == NB_STATUS_SUCCESS && i < network->num_layers; ++i) {
        status = nb_recurrent_state_create(ctx, network->forward[i], &state->forward[i]);
        if (status == NB_STATUS_SUCCESS)
            status = nb_recurrent_state_create(ctx, network->backward[i], &state->backward[i]);
    }
    // The release visits every layer, including those not reached; their entries are still zero
    // from the allocation.
    if (status != NB_STATUS_SUCCESS) {
        nb_network_state_release(ctx, state);
        *out = nullptr;
    }
    return status;
}

void nb_network_state_release(nb_device_t *ctx, nb_network_state_t *state) {
    if (!state) return;
    // The arrays are tested inside the loop because the release may run after the allocation of
    // either one failed, when num_layers is already set.
    for (int32_t i = state->num_layers - 1; i >= 0; --i) {
        if (state->backward) nb_recurrent_state_release(ctx, &state->backward[i]);
        if (state->forward) nb_recurrent_state_release(ctx, &state->forward[i]);
    }
    nb_device_free(ctx, state->backward);
    nb_device_free(ctx, state->forward);
    nb_device_free(ctx, state);
}

// Carries on after a failure so that as many states as possible are cleared, but reports the
// earliest error. The tensors stay allocated and can be used for the next run.
nb_status_t nb_network_state_reset(nb_device_t *ctx, nb_network_state_t *state) {
    nb_status_t first = NB_STATUS_SUCCESS;
    for (int32_t i = 0; i < state->num_layers; ++i) {
        nb_status_t status = nb_recurrent_reset(ctx, &state->forward[i]);
        if (first == NB_STATUS_SUCCESS) first = status;
        status = nb_recurrent_reset(ctx, &state->backward[i]);
        if (first == NB_STATUS_SUCCESS) first = status;
    }
    return first;
}

nb_status_t nb_recurrent_step(nb_device_t *ctx, const nb_recurrent_cell_t *cell, nb_recurrent_state_t *state,
                              nb_tensor_t *out, nb_tensor_t *in, uint32_t out_offset, int32_t in_offset) {
    int32_t hidden = hidden_width(cell);
    // The offset is passed to the copy as int32_t, so a larger value would turn negative there.
    if (out_offset > uint32_t(INT32_MAX)) return NB_STATUS_INVALID_ARGUMENT;
    // Room for the three gate blocks of H int16 values: 3 * H * 2 bytes, so H = 256 takes 1536
    // bytes. It is scratch space for this step only.
    nb_tensor_t *gates = nb_buffer_cache_take(ctx, 6 * hidden);
    if (!gates) return NB_STATUS_OUT_OF_MEMORY;

    const nb_linear_t *input = cell->input, *recurrent = cell->recurrent;
    nb_linear_args_t input_args = {
        gates, in, input->weights, input->bias, 1, input->out_features, input->in_features, 0, in_offset};
    // With selector 0 this is the plain linear operator, which writes the gates afresh; the
    // previous contents of the cached buffer therefore do not matter.
    nb_status_t status = nb_op_run(ctx, NB_OP_LINEAR + input->op_select, &input_args);
    if (status == NB_STATUS_SUCCESS) {
        // Reads the hidden state left by the previous step, so it has to run before the cell
        // operator updates that tensor.
        nb_linear_args_t recurrent_args = {gates, state->hidden,           recurrent->weights,     recurrent->bias,
                                           1,     recurrent->out_features, recurrent->in_features, 0,
                                           0};
        status = nb_op_run(ctx, NB_OP_LINEAR + recurrent->op_select, &recurrent_args);
    }
    if (status == NB_STATUS_SUCCESS) {
        // Turns the summed gates into the new cell and hidden states, in place. From here on the
        // previous step's values are gone.
        nb_cell_args_t cell_args = {state->hidden, state->cell, gates, hidden, 0, 0, 0};
        status = nb_op_recurrent_cell(ctx, &cell_args);
    }
    if (status == NB_STATUS_SUCCESS) {
        // Copies the H new values, 2 * H bytes, to the caller's tensor; the state keeps its own
        // copy for the next step. If this copy fails the state has already advanced, so calling
        // again would not repeat the same step.
        nb_unary_args_t copy_args = {out, state->hidden, 2 * hidden, int32_t(out_offset), 0};
        status = nb_op_copy(ctx, &copy_args);
    }
    // Reached on success and on every operator failure, so the buffer always returns to the cache.
    nb_buffer_cache_give(ctx, gates);
    return status;
}

nb_status_t nb_recurrent_reset(nb_device_t *ctx, nb_recurrent_state_t *state) { return zero_state(ctx, state); }
