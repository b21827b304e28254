/*
 * Reads, writes, frees and checks the arrays of recurrent layers that form a network's stack.
 * Reading and writing walk the array in index order through the same record operations, stopping
 * at the first failure. The width check works on layers already in memory and follows the data
 * from the input width to the output layer.
 */
#include "model/nb_file_bytes.h"
#include "model/nb_layer_stack.h"
#include "model/nb_record_alloc.h"

namespace {
// Two linear records of one input, one output and one weight each.
constexpr int64_t smallest_layer_bytes = 2 * (8 + 1 + 1);
} // namespace

nb_status_t nb_layer_array_read(nb_device_t *ctx, FILE *file, int32_t count, nb_recurrent_record_t ***layers) {
    *layers = nullptr;
    int64_t remaining = nb_file_remaining(file);
    // Bounds the count by the bytes left before anything is allocated. A layer takes at least 2 *
    // (8 + 1 + 1) = 20 bytes, so a count of 100 needs 2000 remaining bytes; the 64-bit product
    // cannot overflow.
    if (remaining < 0 || int64_t(count) * smallest_layer_bytes > remaining) return NB_STATUS_IO_ERROR;
    auto **array = static_cast<nb_recurrent_record_t **>(
        nb_record_calloc(ctx, int64_t(count) * int64_t(sizeof(nb_recurrent_record_t *))));
    if (!array) return NB_STATUS_OUT_OF_MEMORY;
    *layers = array;
    for (int32_t i = 0; i < count; ++i) {
        void *layer = nullptr;
        nb_status_t status = nb_record_read(&nb_recurrent_record_ops, ctx, false, file, &layer);
        if (status != NB_STATUS_SUCCESS) return status;
        array[i] = static_cast<nb_recurrent_record_t *>(layer);
    }
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_layer_array_write(nb_device_t *ctx, FILE *file, nb_recurrent_record_t *const *layers, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        nb_status_t status = nb_record_write(&nb_recurrent_record_ops, ctx, file, layers[i]);
        if (status != NB_STATUS_SUCCESS) return status;
    }
    return NB_STATUS_SUCCESS;
}

void nb_layer_array_release(nb_device_t *ctx, nb_recurrent_record_t **layers, int32_t count) {
    if (!layers) return;
    // The layers go first because their pointers live in the array freed below.
    for (int32_t i = 0; i < count; ++i) nb_recurrent_record_release(ctx, layers[i]);
    nb_device_free(ctx, layers);
}

bool nb_layer_widths_agree(const nb_normaliser_record_t *normaliser, int32_t count,
                           nb_recurrent_record_t *const *forward, nb_recurrent_record_t *const *backward,
                           const nb_linear_record_t *output) {
    if (normaliser && normaliser->count != NB_MODEL_FEATURE_CHANNELS) return false;
    int32_t width = NB_MODEL_INPUT_WIDTH;
    for (int32_t i = 0; i < count; ++i) {
        int32_t hidden = nb_recurrent_hidden_width(forward[i]);
        if (forward[i]->input->in_features != width || backward[i]->input->in_features != width ||
            nb_recurrent_hidden_width(backward[i]) != hidden)
            return false;
        // The next layer must read what this one produces. With no layers, width is still the
        // network input width and the output layer must match that.
        width = hidden;
    }
    return output->in_features == width;
}
