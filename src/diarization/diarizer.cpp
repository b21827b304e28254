// The diarizer: reads the speaker network and clustering parameters of a
// model, embeds every 32 ms block and hands the embeddings to the clustering.
#include <cstring>

#include "compute/nb_tensor.h"
#include "compute/ops_operators.h"
#include "diarization/nb_clustering.h"
#include "diarization/nb_diarizer.h"
#include "error/nb_error.h"
#include "model/nb_layer_run.h"
#include "model/nb_model_file.h"
#include "model/nb_network.h"
#include "model/nb_network_record.h"
#include "platform/nb_alloc.h"

// Holds two independent states next to the model: a labelling (votes and cluster_count), which
// nb_diarizer_tag_word needs, and a feed (window_rows and the fields after it), which runs from
// nb_diarizer_feed_begin to nb_diarizer_feed_label. A non-null window_rows marks an open feed. The
// diarizer owns all that its pointers refer to and holds a reference on the device.
struct nb_quill_diarizer_t {
    nb_device_t *device;
    nb_embedding_record_t *network_record;
    nb_diarization_params_t *params;
    nb_network_t *network;
    nb_network_state_t *state; // the speaker network's recurrent states
    int32_t cluster_count;     // -1 when no labelling is held
    // One slot per cluster, handed to nb_speaker_tag_word as its working array. It is null
    // whenever cluster_count is -1.
    int32_t *votes;

    // A labelling fed block by block: the raw features of the window being
    // filled (from block fed_start), every block's embedding and level so far.
    int16_t *window_rows;
    nb_tensor_t *window_features; // the window normalised for the network
    nb_tensor_t *window_scratch;  // its embeddings
    float *fed_embeddings;
    int32_t *fed_levels;
    int32_t fed_capacity; // blocks announced at the start
    int32_t fed_room;     // blocks the per-block arrays hold, grown as blocks come
    int32_t window_capacity;
    int32_t fed;       // blocks fed so far
    // The window being filled holds fed - fed_start blocks, so block b of the input sits at block
    // b - fed_start of window_rows.
    int32_t fed_start; // the first block of window_rows
    int32_t embedded;  // blocks whose embeddings are final
};

namespace {

// Bound as references to arrays, not as pointers, so that sizeof still gives the array's length;
// nb_diarizer_create relies on it to size its read buffers, less the closing zero byte.
constexpr const char (&section_tag)[sizeof nb_model_diarization_tag] = nb_model_diarization_tag;
constexpr const char (&section_version)[sizeof nb_model_diarization_version] = nb_model_diarization_version;
constexpr const char *creation_tag = nb_tag_diarizer_create;
constexpr const char *embedding_tag = nb_tag_speaker_embedding;
// 2 * 40 * 2 = 160 bytes for a block, so code that counts int16 values uses half of it, 80.
constexpr int32_t feature_row_bytes = 2 * 40 * sizeof(int16_t); // two hops of 40 features

int32_t embedding_dim(const nb_quill_diarizer_t *d) { return d->network_record->output->out_features; }

void params_free(nb_diarization_params_t *params) {
    if (!params) return;
    nb_mem_free(params->reference_embedding);
    nb_mem_free(params);
}

// Bytes between the current position and the end of the file, or -1.
long remaining_bytes(FILE *file) {
    // The size is found by seeking to the end, and the old position is restored before returning,
    // because read_params goes on reading from there.
    long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0) return -1;
    long end = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0 || end < here) return -1;
    return end - here;
}

bool read_exact(FILE *file, void *dst, size_t size) { return fread(dst, 1, size, file) == size; }

nb_status_t read_params(FILE *file, nb_diarization_params_t **out) {
    auto params = static_cast<nb_diarization_params_t *>(nb_calloc(1, sizeof(nb_diarization_params_t)));
    if (!params) return NB_STATUS_OUT_OF_MEMORY;
    // The order of this array is the order of the floats in the file, whatever the order of the
    // struct's fields. Reordering it would load values into the wrong thresholds without an error.
    float *thresholds[] = {&params->merge_threshold, &params->final_reassign_threshold, &params->new_speaker_threshold,
                           &params->reassign_threshold, &params->reference_threshold};
    for (float *threshold : thresholds) {
        if (!read_exact(file, threshold, sizeof(float))) {
            params_free(params);
            return NB_STATUS_IO_ERROR;
        }
    }
    if (!read_exact(file, &params->reference_length, sizeof(int32_t))) {
        params_free(params);
        return NB_STATUS_IO_ERROR;
    }
    // The length comes from the file: it must fit in what the file still holds
    // before anything is allocated for it.
    long left = remaining_bytes(file);
    // Dividing what is left by the four bytes of a float avoids multiplying a length that has not
    // been checked yet. With 100 bytes left, a length of 25 passes and 26 is an I/O error; a
    // negative length is an invalid argument.
    if (params->reference_length < 0 || left < 0 || params->reference_length > left / 4) {
        nb_status_t status = params->reference_length < 0 ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_IO_ERROR;
        params_free(params);
        return status;
    }
    params->reference_embedding =
        static_cast<float *>(nb_malloc(sizeof(float) * static_cast<size_t>(params->reference_length)));
    if (!params->reference_embedding) {
        params_free(params);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    if (!read_exact(file, params->reference_embedding, sizeof(float) * params->reference_length)) {
        params_free(params);
        return NB_STATUS_IO_ERROR;
    }
    *out = params;
    return NB_STATUS_SUCCESS;
}

// The shared way out of nb_diarizer_create while the parts are still loose: it frees what has been
// read so far and hands the status back to be returned. It must not be used once the device is
// retained, since it does not release it.
nb_status_t give_up_reading(nb_status_t status, nb_device_t *device, nb_embedding_record_t *record,
                            nb_diarization_params_t *params) {
    params_free(params);
    nb_embedding_record_release(device, record);
    nb_error_push(&nb_error_at, creation_tag);
    return status;
}

nb_status_t run_op(nb_device_t *ctx, int op, const void *args) { return nb_op_run(ctx, op, args); }

// One window of `count` blocks from `start`: every layer forward then
// backward, the output layer per block, and unit-length embeddings written to
// rows 0..count-1 of `scratch`.
nb_status_t speaker_embed(nb_quill_diarizer_t *d, nb_tensor_t *features, int32_t start, int32_t count,
                          nb_tensor_t *scratch) {
    nb_device_t *ctx = d->device;
    nb_network_t *net = d->network;
    const int32_t dim = embedding_dim(d);
    nb_tensor_t *x = nullptr;
    nb_layer_fault_t fault = NB_LAYER_FAULT_NONE;
    nb_status_t status =
        nb_network_forward(ctx, net, d->state, features, feature_row_bytes / 2, start, count, &x, &fault);
    // The stride from one block's network output to the next: two bytes per value, as wide as the
    // last forward layer's hidden state. Block t's input to the output layer therefore starts at
    // x_row_bytes * t.
    const int32_t x_row_bytes = 2 * nb_recurrent_hidden_width(d->network_record->forward[net->num_layers - 1]);

    nb_tensor_t *logits = status == NB_STATUS_SUCCESS ? nb_buffer_cache_take(ctx, 2 * dim) : nullptr;
    if (status == NB_STATUS_SUCCESS && !logits) status = NB_STATUS_OUT_OF_MEMORY;
    // Failures leave this loop by break, not by return, so that the buffers are given back and the
    // recurrent states are reset below in either case.
    for (int32_t t = 0; t < count && status == NB_STATUS_SUCCESS; ++t) {
        nb_linear_t *out = net->output;
        nb_linear_args_t linear = {logits,           x, out->weights,   out->bias, 1, out->out_features,
                                   out->in_features, 0, x_row_bytes * t};
        status = run_op(ctx, NB_OP_LINEAR + out->op_select, &linear);
        if (status != NB_STATUS_SUCCESS) break;
        auto v = static_cast<const int16_t *>(nb_tensor_map(ctx, logits, NB_MAP_READ));
        // Each pass fills just row t and the rows of earlier blocks must survive, so the scratch
        // is not mapped with NB_MAP_DISCARD although it is written to.
        auto e = static_cast<float *>(nb_tensor_map(ctx, scratch, NB_MAP_READ));
        if (!v || !e) {
            if (v) nb_tensor_unmap(ctx, logits, NB_UNMAP_UNCHANGED);
            if (e) nb_tensor_unmap(ctx, scratch, NB_UNMAP_UNCHANGED);
            status = NB_STATUS_OUT_OF_MEMORY;
            break;
        }
        // The sum needs 64 bits: two values of -32768 already add up to 2^31, one more than an
        // int32_t holds.
        int64_t sum = 0;
        for (int32_t k = 0; k < dim; ++k) sum += static_cast<int64_t>(v[k]) * v[k];
        // The values are fixed point with 1024 standing for 1.0, so their squares are scaled by
        // 1024 * 1024 = 1048576. For the values 3072 and 4096 the sum is 26214400, which scales to
        // 25; its inverse root is about 0.2, and the row becomes about 3 * 0.2 = 0.6 and 4 * 0.2 =
        // 0.8, which has length 1.
        float r = nb_approx_rsqrt(static_cast<float>(sum) * (1.0f / 1048576.0f));
        float *row = e + static_cast<int64_t>(t) * dim;
        for (int32_t k = 0; k < dim; ++k) row[k] = static_cast<float>(v[k]) * (1.0f / 1024.0f) * r;
        nb_tensor_unmap(ctx, scratch, NB_UNMAP_CHANGED);
        nb_tensor_unmap(ctx, logits, NB_UNMAP_UNCHANGED);
    }
    nb_buffer_cache_give(ctx, logits);
    nb_buffer_cache_give(ctx, x);

    // Every window starts from zero states, whatever happened above.
    nb_status_t reset = nb_network_state_reset(ctx, d->state);
    // The first failure is the one reported; a failed reset shows only when the embedding itself
    // succeeded.
    return status == NB_STATUS_SUCCESS ? reset : status;
}

nb_status_t copy_rows(nb_device_t *ctx, nb_tensor_t *to, int32_t to_row, nb_tensor_t *from, int32_t from_row,
                      int32_t rows, int32_t row_bytes) {
    // The operator takes its size and offsets in bytes as int32_t. The products fit because
    // diarizer_embed has already refused inputs whose whole embedding buffer would exceed
    // INT32_MAX bytes.
    nb_unary_args_t copy = {to, from, rows * row_bytes, to_row * row_bytes, from_row * row_bytes};
    return run_op(ctx, NB_OP_COPY, &copy);
}

// Embeds every block window by window into *all, a cache buffer of
// blocks x dim floats that the caller gives back.
nb_status_t diarizer_embed(nb_quill_diarizer_t *d, nb_tensor_t *features, int32_t blocks, nb_tensor_t **all_out) {
    nb_device_t *ctx = d->device;
    const int32_t dim = embedding_dim(d);
    const int32_t window = d->network_record->param_a;
    const int32_t context = d->network_record->param_b;
    const int64_t row_bytes = static_cast<int64_t>(dim) * sizeof(float);
    // Buffer sizes are int32_t, so the product is checked in 64 bits before it is narrowed. With
    // 256 floats a row takes 1024 bytes: 2097151 blocks still pass, 2097152 make 2^31 bytes and
    // are refused.
    if (row_bytes * blocks > INT32_MAX) {
        nb_error_push(&nb_error_tensor_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_tensor_t *all = nb_buffer_cache_take(ctx, static_cast<int32_t>(row_bytes * blocks));
    if (!all) {
        nb_error_push(&nb_error_tensor_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // A window never holds more blocks than the input has: a model may claim
    // any window, the scratch rows follow the input.
    const int32_t window_rows = blocks < window ? blocks : window;
    nb_tensor_t *scratch = nb_buffer_cache_take(ctx, static_cast<int32_t>(row_bytes * window_rows));
    if (!scratch) {
        nb_buffer_cache_give(ctx, all);
        nb_error_push(&nb_error_at, embedding_tag);
        return NB_STATUS_OUT_OF_MEMORY;
    }

    int32_t rb = static_cast<int32_t>(row_bytes);
    // `end` is the first block not embedded yet. When the input fits in one window it equals
    // `blocks` at once and the loop below is skipped.
    int32_t end = window_rows;
    nb_status_t status = speaker_embed(d, features, 0, end, scratch);
    if (status == NB_STATUS_SUCCESS) status = copy_rows(ctx, all, 0, scratch, 0, end, rb);
    // Later windows start 2*context blocks before the last end, so every
    // embedding kept from them has at least `context` blocks on its left.
    while (status == NB_STATUS_SUCCESS && end < blocks) {
        // With a window of 10, a context of 2 and 20 blocks, the first window covers 0 to 9. The
        // second starts at 10 - 4 = 6 and covers 6 to 15, and its rows from 2 on are copied to
        // blocks 8 to 15, replacing blocks 8 and 9, which had no blocks to their right or just
        // one. The third starts at 12, is cut short at 20 and fills blocks 14 to 19.
        int32_t start = end - 2 * context;
        int32_t new_end = blocks - start < window ? blocks : start + window;
        status = speaker_embed(d, features, start, new_end - start, scratch);
        if (status == NB_STATUS_SUCCESS)
            status = copy_rows(ctx, all, start + context, scratch, context, new_end - start - context, rb);
        end = new_end;
    }
    nb_buffer_cache_give(ctx, scratch);
    if (status != NB_STATUS_SUCCESS) {
        nb_buffer_cache_give(ctx, all);
        nb_error_push(&nb_error_at, embedding_tag);
        return status;
    }
    *all_out = all;
    return NB_STATUS_SUCCESS;
}

// Clusters the embeddings of every block and makes ready for tagging words.
nb_status_t cluster_embeddings(nb_quill_diarizer_t *d, const float *embeddings, const uint8_t *speech, int32_t blocks,
                               int32_t *labels) {
    int32_t count = 0;
    nb_status_t status = nb_speaker_cluster(d->params, embeddings, speech, blocks, embedding_dim(d), labels, &count);
    if (status != NB_STATUS_SUCCESS) return status;
    // The old votes are not freed here: both ways into this function call nb_diarizer_finish
    // first, and a new caller must do the same or the array leaks. cluster_count is set only after
    // the allocation, so a failure still reads as no labelling held.
    d->votes = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(count), sizeof(int32_t)));
    if (!d->votes) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    d->cluster_count = count;
    return NB_STATUS_SUCCESS;
}

// Embeds every block, then clusters the embeddings.
nb_status_t diarizer_cluster(nb_quill_diarizer_t *d, nb_tensor_t *features, const uint8_t *speech, int32_t blocks,
                             int32_t *labels) {
    nb_device_t *ctx = d->device;
    nb_tensor_t *all = nullptr;
    nb_status_t status = diarizer_embed(d, features, blocks, &all);
    if (status != NB_STATUS_SUCCESS) return status;
    auto embeddings = static_cast<const float *>(nb_tensor_map(ctx, all, NB_MAP_READ));
    if (!embeddings) {
        nb_buffer_cache_give(ctx, all);
        nb_error_push(&nb_error_at, embedding_tag);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // The status is returned only after the buffer is unmapped and given back, as the clustering
    // reads straight from the mapped embeddings.
    status = cluster_embeddings(d, embeddings, speech, blocks, labels);
    nb_tensor_unmap(ctx, all, NB_UNMAP_UNCHANGED);
    nb_buffer_cache_give(ctx, all);
    return status;
}

// A copy of the raw features (2*blocks rows) normalised with the speaker
// network's normaliser, in a tensor the caller destroys.
nb_status_t normalised_copy(nb_quill_diarizer_t *diarizer, nb_tensor_t *features, int32_t blocks,
                            nb_tensor_t **copy_out) {
    nb_device_t *ctx = diarizer->device;
    int64_t bytes = static_cast<int64_t>(feature_row_bytes) * blocks;
    // A size beyond INT32_MAX is treated as a failed allocation. At 160 bytes a block the limit is
    // 13421772 blocks.
    nb_tensor_t *copy = bytes <= INT32_MAX ? nb_tensor_create(ctx, static_cast<uint32_t>(bytes), 0) : nullptr;
    if (!copy) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_unary_args_t copy_args = {copy, features, static_cast<int32_t>(bytes), 0, 0};
    nb_status_t status = run_op(ctx, NB_OP_COPY, &copy_args);
    if (status != NB_STATUS_SUCCESS) {
        nb_tensor_destroy(ctx, copy);
        nb_error_push(&nb_error_operator, "execute");
        return status;
    }
    nb_normaliser_t *norm = diarizer->network->normaliser;
    // Normalises in place, with the copy as both source and target, so the caller's features stay
    // raw. The row count is 2 * blocks because each block is two hops.
    nb_normalise_args_t normalise = {copy, copy, norm->offset, norm->scale, 2 * blocks, norm->count, 0, 0};
    status = run_op(ctx, NB_OP_NORMALISE, &normalise);
    if (status != NB_STATUS_SUCCESS) {
        nb_tensor_destroy(ctx, copy);
        nb_error_push(&nb_error_operator, "execute");
        nb_error_push(&nb_error_at, nb_tag_speaker_normalise);
        return status;
    }
    *copy_out = copy;
    return NB_STATUS_SUCCESS;
}

// Which blocks carry speech, from the raw features' loudness: *speech_out
// (blocks bytes, owned by the caller) or null when the input has no pauses
// to tell apart.
nb_status_t speech_blocks(nb_quill_diarizer_t *diarizer, nb_tensor_t *features, int32_t blocks, uint8_t **speech_out) {
    nb_device_t *ctx = diarizer->device;
    // At least one byte is asked for, so that an input of zero blocks is not mistaken for a lack
    // of memory.
    auto speech = static_cast<uint8_t *>(nb_malloc(blocks > 0 ? static_cast<size_t>(blocks) : 1));
    auto rows = speech ? static_cast<const int16_t *>(nb_tensor_map(ctx, features, NB_MAP_READ)) : nullptr;
    bool pauses = false;
    nb_status_t status = rows ? nb_speaker_activity(rows, blocks, speech, &pauses) : NB_STATUS_OUT_OF_MEMORY;
    if (rows) nb_tensor_unmap(ctx, features, NB_UNMAP_UNCHANGED);
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(speech);
        nb_error_push(&nb_error_out_of_memory);
        return status;
    }
    if (!pauses) {
        nb_mem_free(speech);
        speech = nullptr;
    }
    *speech_out = speech;
    return NB_STATUS_SUCCESS;
}

} // namespace

// Closes the feed and returns all its fields to null or zero, so a feed that is half set up or
// partly released can be dropped too. The votes are left alone: a labelling made earlier outlives
// the feed.
void nb_diarizer_feed_drop(nb_quill_diarizer_t *d) {
    nb_tensor_destroy(d->device, d->window_features);
    nb_buffer_cache_give(d->device, d->window_scratch);
    nb_mem_free(d->window_rows);
    nb_mem_free(d->fed_embeddings);
    nb_mem_free(d->fed_levels);
    d->window_features = nullptr;
    d->window_scratch = nullptr;
    d->window_rows = nullptr;
    d->fed_embeddings = nullptr;
    d->fed_levels = nullptr;
    d->fed_capacity = d->fed_room = d->window_capacity = d->fed = d->fed_start = d->embedded = 0;
}

namespace {

// Embeds the blocks held in window_rows, as diarizer_embed embeds the same
// window of the whole input: the first window keeps every embedding, later
// ones drop their first `context` blocks, which the previous window kept.
nb_status_t feed_embed_window(nb_quill_diarizer_t *d) {
    nb_device_t *ctx = d->device;
    const int32_t dim = embedding_dim(d);
    // This covers the short last window as well as a full one: the operators are given `held`
    // blocks, not the window's size.
    const int32_t held = d->fed - d->fed_start;
    const int32_t context = d->network_record->param_b;
    auto rows = static_cast<int16_t *>(nb_tensor_map(ctx, d->window_features, NB_MAP_DISCARD));
    if (!rows) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // The normaliser runs on this copy and window_rows stays raw, because nb_diarizer_feed carries
    // its last 2*context blocks into the next window, where they are normalised again from the raw
    // values.
    memcpy(rows, d->window_rows, static_cast<size_t>(held) * feature_row_bytes);
    nb_tensor_unmap(ctx, d->window_features, NB_UNMAP_CHANGED);
    nb_normaliser_t *norm = d->network->normaliser;
    nb_normalise_args_t normalise = {
        d->window_features, d->window_features, norm->offset, norm->scale, 2 * held, norm->count, 0, 0};
    nb_status_t status = run_op(ctx, NB_OP_NORMALISE, &normalise);
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_operator, "execute");
        nb_error_push(&nb_error_at, nb_tag_speaker_normalise);
        return status;
    }
    status = speaker_embed(d, d->window_features, 0, held, d->window_scratch);
    auto e = status == NB_STATUS_SUCCESS
                 ? static_cast<const float *>(nb_tensor_map(ctx, d->window_scratch, NB_MAP_READ))
                 : nullptr;
    if (status == NB_STATUS_SUCCESS && !e) status = NB_STATUS_OUT_OF_MEMORY;
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_at, embedding_tag);
        return status;
    }
    // A start of 0 identifies the first window: the window is longer than 2*context, so a later
    // one starts above 0.
    const int32_t keep = d->fed_start == 0 ? 0 : context;
    // With a window of 10 and a context of 2, the second window has fed_start 6 and keep 2, so its
    // rows 2 to 9 land in blocks 8 to 15. Blocks 8 and 9 are thereby rewritten with embeddings
    // that have seen more blocks to their right.
    memcpy(d->fed_embeddings + static_cast<int64_t>(d->fed_start + keep) * dim, e + static_cast<int64_t>(keep) * dim,
           sizeof(float) * static_cast<size_t>(held - keep) * dim);
    nb_tensor_unmap(ctx, d->window_scratch, NB_UNMAP_UNCHANGED);
    // Records that a window has covered everything fed so far, which is how nb_diarizer_feed_label
    // knows whether a tail is left. The last `context` of these rows are still replaced if another
    // window follows.
    d->embedded = d->fed;
    return NB_STATUS_SUCCESS;
}

// Room for at least `needed` blocks in the per-block arrays, doubling,
// never beyond the blocks announced.
bool feed_grow(nb_quill_diarizer_t *d, int32_t needed) {
    // The doubling is done in 64 bits so that it cannot overflow. From a room of 100, a need of
    // 250 gives 400, cut to 300 if that many were announced. The cut never goes below `needed`,
    // since nb_diarizer_feed has checked it against fed_capacity.
    int64_t room = d->fed_room;
    while (room < needed) room *= 2;
    if (room > d->fed_capacity) room = d->fed_capacity;
    const size_t dim = static_cast<size_t>(embedding_dim(d));
    auto embeddings =
        static_cast<float *>(nb_realloc(d->fed_embeddings, sizeof(float) * dim * static_cast<size_t>(room)));
    if (!embeddings) return false;
    // Each array is stored as soon as it has been resized, not after both, so that if the second
    // one fails nb_diarizer_feed_drop frees the current pointer. fed_room changes only when both
    // have grown.
    d->fed_embeddings = embeddings;
    auto levels = static_cast<int32_t *>(nb_realloc(d->fed_levels, sizeof(int32_t) * static_cast<size_t>(room)));
    if (!levels) return false;
    d->fed_levels = levels;
    d->fed_room = static_cast<int32_t>(room);
    return true;
}

} // namespace

// Expects the file to stand at the diarization section and reads it strictly in order: tag,
// version, network record, clustering parameters. The position is not put back on failure. *out is
// written on success alone, and the caller then owns the diarizer.
nb_status_t nb_diarizer_create(nb_device_t *device, FILE *file, nb_quill_diarizer_t **out) {
    char tag[sizeof section_tag - 1];
    if (!read_exact(file, tag, sizeof tag)) return give_up_reading(NB_STATUS_IO_ERROR, device, nullptr, nullptr);
    if (memcmp(tag, section_tag, sizeof tag) != 0)
        return give_up_reading(NB_STATUS_INVALID_ARGUMENT, device, nullptr, nullptr);
    char version[sizeof section_version - 1];
    if (!read_exact(file, version, sizeof version)) {
        nb_error_push(&nb_error_read_failed);
        return give_up_reading(NB_STATUS_IO_ERROR, device, nullptr, nullptr);
    }
    if (memcmp(version, section_version, sizeof version) != 0)
        return give_up_reading(NB_STATUS_INVALID_ARGUMENT, device, nullptr, nullptr);

    void *raw = nullptr;
    nb_status_t status = nb_record_read(&nb_embedding_record_ops, device, false, file, &raw);
    if (status != NB_STATUS_SUCCESS) return give_up_reading(status, device, nullptr, nullptr);
    auto record = static_cast<nb_embedding_record_t *>(raw);
    // Windows advance by param_a - 2 * param_b blocks: without progress the
    // embedding loop would never end.
    if (record->param_a <= 2 * static_cast<int64_t>(record->param_b))
        return give_up_reading(NB_STATUS_INVALID_ARGUMENT, device, record, nullptr);

    nb_diarization_params_t *params = nullptr;
    status = read_params(file, &params);
    if (status != NB_STATUS_SUCCESS) return give_up_reading(status, device, record, nullptr);
    // The reference centroid is compared with whole embeddings.
    if (params->reference_length < record->output->out_features)
        return give_up_reading(NB_STATUS_INVALID_ARGUMENT, device, record, params);

    // The diarizer keeps its own reference on the device, released by nb_diarizer_release or, if
    // the allocation below fails, right there.
    nb_device_retain(device);
    auto diarizer = static_cast<nb_quill_diarizer_t *>(nb_calloc(1, sizeof(nb_quill_diarizer_t)));
    if (!diarizer) {
        params_free(params);
        nb_embedding_record_release(device, record);
        nb_device_release(device);
        nb_error_push(&nb_error_out_of_memory);
        nb_error_push(&nb_error_nested);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    diarizer->device = device;
    diarizer->network_record = record;
    diarizer->params = params;
    // Zeroed memory would read as a labelling with no clusters, so the mark for none is set
    // explicitly.
    diarizer->cluster_count = -1;
    // From here on the diarizer owns the record, the parameters and the device reference, so a
    // failure goes through nb_diarizer_release instead of give_up_reading, which would leave the
    // rest behind.
    status = nb_embedding_network_build(device, record, &diarizer->network);
    if (status == NB_STATUS_SUCCESS) status = nb_network_state_create(device, diarizer->network, &diarizer->state);
    if (status != NB_STATUS_SUCCESS) {
        nb_diarizer_release(diarizer);
        nb_error_push(&nb_error_nested);
        return status;
    }
    *out = diarizer;
    return NB_STATUS_SUCCESS;
}

void nb_diarizer_release(nb_quill_diarizer_t *diarizer) {
    if (!diarizer) return;
    // The device is kept in a local because it is needed to release the other parts and goes last
    // among them. The network goes before the record it was built from.
    nb_device_t *device = diarizer->device;
    nb_diarizer_feed_drop(diarizer);
    nb_mem_free(diarizer->votes);
    nb_network_state_release(device, diarizer->state);
    if (diarizer->network) nb_network_release(device, diarizer->network);
    params_free(diarizer->params);
    nb_embedding_record_release(device, diarizer->network_record);
    nb_device_release(device);
    nb_mem_free(diarizer);
}

// The labelling of a whole input at once. Loudness is taken from the raw features and the
// embeddings from a normalised copy, so `features` is left as it was. On success *labels receives
// one label per block in an array the caller must free; on failure it is not written.
nb_status_t nb_diarizer_label(nb_quill_diarizer_t *diarizer, nb_tensor_t *features, int32_t blocks, int32_t **labels) {
    nb_device_t *ctx = diarizer->device;
    uint8_t *speech = nullptr;
    nb_status_t status = speech_blocks(diarizer, features, blocks, &speech);
    if (status != NB_STATUS_SUCCESS) return status;
    nb_tensor_t *copy = nullptr;
    status = normalised_copy(diarizer, features, blocks, &copy);
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(speech);
        return status;
    }
    auto out = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * static_cast<size_t>(blocks)));
    if (!out) {
        nb_mem_free(speech);
        nb_tensor_destroy(ctx, copy);
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // The previous labelling is dropped only now, so a failure above leaves it usable. If the
    // clustering below fails, no labelling is held and nb_diarizer_tag_word answers
    // NB_STATUS_INVALID_STATE.
    nb_diarizer_finish(diarizer);
    status = diarizer_cluster(diarizer, copy, speech, blocks, out);
    nb_mem_free(speech);
    nb_tensor_destroy(ctx, copy);
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(out);
        nb_error_push(&nb_error_at, nb_tag_speaker_labels);
        return status;
    }
    *labels = out;
    return NB_STATUS_SUCCESS;
}

int32_t nb_diarizer_dim(const nb_quill_diarizer_t *diarizer) { return embedding_dim(diarizer); }

// Embeds without clustering, so a labelling that is held stays valid. `embeddings` must have room
// for blocks * nb_diarizer_dim floats.
nb_status_t nb_diarizer_embed(nb_quill_diarizer_t *diarizer, nb_tensor_t *features, int32_t blocks, float *embeddings) {
    nb_device_t *ctx = diarizer->device;
    nb_tensor_t *copy = nullptr;
    nb_status_t status = normalised_copy(diarizer, features, blocks, &copy);
    if (status != NB_STATUS_SUCCESS) return status;
    nb_tensor_t *all = nullptr;
    status = diarizer_embed(diarizer, copy, blocks, &all);
    nb_tensor_destroy(ctx, copy);
    if (status != NB_STATUS_SUCCESS) return status;
    auto rows = static_cast<const float *>(nb_tensor_map(ctx, all, NB_MAP_READ));
    if (rows) {
        memcpy(embeddings, rows, sizeof(float) * static_cast<size_t>(blocks) * embedding_dim(diarizer));
        nb_tensor_unmap(ctx, all, NB_UNMAP_UNCHANGED);
    }
    // Given back before the mapping is checked, so that success and failure both return the
    // buffer.
    nb_buffer_cache_give(ctx, all);
    if (!rows) {
        nb_error_push(&nb_error_at, embedding_tag);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    return NB_STATUS_SUCCESS;
}

// `labels` must come from the labelling now held: the votes array has one slot for each of that
// labelling's clusters, and labels from one with more clusters would not fit it.
nb_status_t nb_diarizer_tag_word(nb_quill_diarizer_t *diarizer, const int32_t *labels, int32_t first, int32_t last,
                                 int32_t *tag) {
    if (!diarizer->votes) {
        nb_error_push(&nb_error_at, nb_tag_speaker_word);
        return NB_STATUS_INVALID_STATE;
    }
    return nb_speaker_tag_word(labels, diarizer->cluster_count, diarizer->votes, first, last, tag);
}

// Ends the labelling, after which words can no longer be tagged. Label arrays already handed out
// belong to the caller and are not touched.
void nb_diarizer_finish(nb_quill_diarizer_t *diarizer) {
    nb_mem_free(diarizer->votes);
    diarizer->votes = nullptr;
    diarizer->cluster_count = -1;
}

// Starts a feed of at most max_blocks blocks and discards one still open. A labelling made earlier
// stays usable until nb_diarizer_feed_label replaces it.
nb_status_t nb_diarizer_feed_begin(nb_quill_diarizer_t *diarizer, int32_t max_blocks) {
    nb_quill_diarizer_t *d = diarizer;
    nb_diarizer_feed_drop(d);
    nb_device_t *ctx = d->device;
    const int32_t dim = embedding_dim(d);
    const int32_t window = d->network_record->param_a;
    const int32_t capacity = max_blocks < 1 ? 1 : max_blocks;
    // An input shorter than the window needs no more room than its own blocks. With 5000 blocks
    // announced and a window of 400, the window and the per-block arrays start at 400 blocks,
    // while fed_capacity stays at 5000 as the limit.
    const int32_t rows = capacity < window ? capacity : window;
    const int64_t scratch_bytes = static_cast<int64_t>(rows) * dim * static_cast<int64_t>(sizeof(float));
    const int64_t feature_bytes = static_cast<int64_t>(rows) * feature_row_bytes;
    d->fed_capacity = capacity;
    d->window_capacity = rows;
    d->window_rows = static_cast<int16_t *>(nb_malloc(static_cast<size_t>(feature_bytes)));
    // The per-block arrays follow the blocks that come, not the count a
    // file's header announced.
    d->fed_room = rows;
    d->fed_embeddings = static_cast<float *>(nb_malloc(sizeof(float) * static_cast<size_t>(rows) * dim));
    d->fed_levels = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * static_cast<size_t>(rows)));
    // A size beyond INT32_MAX leaves the pointer null, as nb_diarizer_feed_drop set it, and the
    // check below then reports it as out of memory.
    if (feature_bytes <= INT32_MAX) d->window_features = nb_tensor_create(ctx, static_cast<uint32_t>(feature_bytes), 0);
    if (scratch_bytes <= INT32_MAX) d->window_scratch = nb_buffer_cache_take(ctx, static_cast<int32_t>(scratch_bytes));
    if (!d->window_rows || !d->fed_embeddings || !d->fed_levels || !d->window_features || !d->window_scratch) {
        nb_diarizer_feed_drop(d);
        nb_error_push(&nb_error_out_of_memory);
        nb_error_push(&nb_error_at, embedding_tag);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    return NB_STATUS_SUCCESS;
}

// Takes raw features, 80 values a block, in pieces of any size; the windows fall in the same
// places however the blocks are split over calls. A failure closes the feed, so it has to begin
// again from the first block.
nb_status_t nb_diarizer_feed(nb_quill_diarizer_t *diarizer, const int16_t *rows, int32_t blocks) {
    nb_quill_diarizer_t *d = diarizer;
    // The room left is compared with `blocks`, rather than fed + blocks with the capacity, so that
    // a huge count cannot overflow. This also makes the sums below fit.
    if (!d->window_rows || blocks < 0 || blocks > d->fed_capacity - d->fed) {
        nb_diarizer_feed_drop(d);
        nb_error_push(&nb_error_at, nb_tag_speaker_labels);
        return NB_STATUS_INVALID_STATE;
    }
    if (d->fed + blocks > d->fed_room && !feed_grow(d, d->fed + blocks)) {
        nb_diarizer_feed_drop(d);
        nb_error_push(&nb_error_out_of_memory);
        nb_error_push(&nb_error_at, embedding_tag);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    const int32_t window = d->network_record->param_a;
    const int32_t context = d->network_record->param_b;
    constexpr int32_t values = feature_row_bytes / 2;
    for (int32_t b = 0; b < blocks; ++b) {
        const int16_t *row = rows + static_cast<int64_t>(b) * values;
        // The level is taken now because the raw rows do not stay: window_rows is overwritten
        // window by window, while the pauses are judged over the whole input at the end.
        d->fed_levels[d->fed] = nb_speaker_block_level(row);
        memcpy(d->window_rows + static_cast<int64_t>(d->fed - d->fed_start) * values, row, feature_row_bytes);
        ++d->fed;
        // When fewer blocks than a window were announced this point is never passed, and
        // nb_diarizer_feed_label embeds them all.
        if (d->fed - d->fed_start < window) continue;
        // A full window: embedded now; the next one starts 2*context blocks
        // before its end, so every embedding kept from it has at least
        // `context` blocks on its left.
        nb_status_t status = feed_embed_window(d);
        if (status != NB_STATUS_SUCCESS) {
            nb_diarizer_feed_drop(d);
            return status;
        }
        // The two ranges overlap when the window is shorter than 4*context, hence memmove. With a
        // window of 10 and a context of 3, blocks 4 to 9 move to 0 to 5.
        memmove(d->window_rows, d->window_rows + static_cast<int64_t>(window - 2 * context) * values,
                static_cast<size_t>(2 * context) * feature_row_bytes);
        // Keeps the windows in step with diarizer_embed: with a window of 10 and a context of 2,
        // fed_start becomes 6 after ten blocks, and the next window is full when `fed` reaches 16.
        d->fed_start = d->fed - 2 * context;
    }
    return NB_STATUS_SUCCESS;
}

// Closes the feed whether it succeeds or fails and, on success, leaves a labelling for
// nb_diarizer_tag_word. The caller must free *labels. `embeddings` may be null; otherwise it needs
// room for as many blocks as were fed.
nb_status_t nb_diarizer_feed_label(nb_quill_diarizer_t *diarizer, int32_t **labels, int32_t *blocks,
                                   float *embeddings) {
    nb_quill_diarizer_t *d = diarizer;
    *labels = nullptr;
    *blocks = 0;
    if (!d->window_rows) {
        nb_error_push(&nb_error_at, nb_tag_speaker_labels);
        return NB_STATUS_INVALID_STATE;
    }
    const int32_t count = d->fed;
    // Embeds the tail after the last full window. With a window of 10, a context of 2 and 13
    // blocks fed, `embedded` is 10 and the window holds blocks 6 to 12, of which 8 to 12 are
    // stored. If the input ended exactly with a window, just the carried blocks remain and there
    // is nothing to run.
    nb_status_t status = count > d->embedded ? feed_embed_window(d) : NB_STATUS_SUCCESS;
    // The window is no longer needed: the clustering runs without it.
    nb_tensor_destroy(d->device, d->window_features);
    nb_buffer_cache_give(d->device, d->window_scratch);
    nb_mem_free(d->window_rows);
    // The pointers are cleared because nb_diarizer_feed_drop runs later on every path and would
    // otherwise release them a second time.
    d->window_features = nullptr;
    d->window_scratch = nullptr;
    d->window_rows = nullptr;
    // A feed that received no blocks is a success, with *labels null and *blocks 0.
    if (status != NB_STATUS_SUCCESS || count == 0) {
        nb_diarizer_feed_drop(d);
        return status;
    }
    auto speech = static_cast<uint8_t *>(nb_malloc(static_cast<size_t>(count)));
    bool pauses = false;
    status = speech ? nb_speaker_activity_of_levels(d->fed_levels, count, speech, &pauses) : NB_STATUS_OUT_OF_MEMORY;
    nb_mem_free(d->fed_levels);
    d->fed_levels = nullptr;
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(speech);
        nb_diarizer_feed_drop(d);
        nb_error_push(&nb_error_out_of_memory);
        return status;
    }
    if (!pauses) {
        nb_mem_free(speech);
        speech = nullptr;
    }
    auto out = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * static_cast<size_t>(count)));
    if (!out) {
        nb_mem_free(speech);
        nb_diarizer_feed_drop(d);
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    if (embeddings)
        memcpy(embeddings, d->fed_embeddings, sizeof(float) * static_cast<size_t>(count) * embedding_dim(d));
    // Up to here a failure leaves the earlier labelling in place. The embeddings have already been
    // copied out, so the caller has them even if the clustering fails.
    nb_diarizer_finish(d);
    status = cluster_embeddings(d, d->fed_embeddings, speech, count, out);
    nb_mem_free(speech);
    // Must come after the clustering, which reads fed_embeddings directly.
    nb_diarizer_feed_drop(d);
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(out);
        nb_error_push(&nb_error_at, nb_tag_speaker_labels);
        return status;
    }
    *labels = out;
    *blocks = count;
    return NB_STATUS_SUCCESS;
}
