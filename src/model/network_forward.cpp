/*
 * Runs rows of input through a stack of bidirectional layers, each layer reading the buffer that
 * the one before it wrote. Buffers come from the cache and go back once the next layer has used
 * them; the last is handed to the caller.
 */
#include <cstdint>

#include "compute/nb_tensor.h"
#include "model/nb_layer_run.h"

nb_status_t nb_network_forward(nb_device_t *ctx, const nb_network_t *network, nb_network_state_t *state,
                               nb_tensor_t *in, int32_t in_width, int64_t first_row, int64_t rows, nb_tensor_t **out,
                               nb_layer_fault_t *fault) {
    *out = nullptr;
    *fault = NB_LAYER_FAULT_NONE;
    nb_tensor_t *x = in;
    int32_t width = in_width;
    int64_t first = first_row;
    for (int32_t i = 0; i < network->num_layers; ++i) {
        const int32_t h = nb_recurrent_hidden_width(network->forward[i]->record);
        // Sizes beyond the 32-bit tensor range count as memory that cannot be had.
        const int64_t size = 2 * (int64_t)h * rows;
        // Zero rows also end here, as a memory fault.
        nb_tensor_t *y = size > 0 && size <= INT32_MAX ? nb_buffer_cache_take(ctx, (int32_t)size) : nullptr;
        nb_status_t status = NB_STATUS_OUT_OF_MEMORY;
        if (!y) {
            *fault = NB_LAYER_FAULT_MEMORY;
        } else {
            status = nb_bidirectional_layer_run(ctx, network->forward[i], &state->forward[i], network->backward[i],
                                                &state->backward[i], x, width, first, rows, y, fault);
        }
        // The first input belongs to the caller and must not enter the cache.
        if (x != in) nb_buffer_cache_give(ctx, x);
        if (status != NB_STATUS_SUCCESS) {
            nb_buffer_cache_give(ctx, y);
            return status;
        }
        x = y;
        width = h;
        // The starting row applies only to the caller's input; layer buffers begin at row 0.
        first = 0;
    }
    *out = x;
    return NB_STATUS_SUCCESS;
}
