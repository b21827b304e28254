// Linear layers, normalisers and recurrent layers: readers (from the file or
// from a body in memory), writers and releases.
#include <cstring>

#include "model/nb_byte_sink.h"
#include "model/nb_network_record.h"
#include "model/nb_record_alloc.h"
#include "model/nb_record_source.h"

// Zero filling lets the release functions run on a half-built record, since tensors not created
// yet read as null. The upper limit guards the cast: a size of 2^32 + 8 would otherwise shrink to
// an 8-byte block.
void *nb_record_calloc(nb_device_t *ctx, int64_t size) {
    if (size <= 0 || size > int64_t(UINT32_MAX)) return nullptr;
    void *p = nb_device_alloc(ctx, uint32_t(size));
    if (p) memset(p, 0, size_t(size));
    return p;
}

// The data pointer lives inside the tensor, so the data must go first. Null is accepted because
// half-built records are released through here too.
void nb_param_tensor_free(nb_device_t *ctx, nb_tensor_t *tensor) {
    if (!tensor) return;
    nb_device_free(ctx, tensor->data);
    nb_device_free(ctx, tensor);
}

// ---- linear layer: in i32 | out i32 | bias[out] i8 | weights[out][in] i8

void nb_linear_record_release(nb_device_t *ctx, nb_linear_record_t *record) {
    if (!record) return;
    nb_param_tensor_free(ctx, record->weights);
    nb_param_tensor_free(ctx, record->bias);
    nb_device_free(ctx, record);
}

namespace {

// Serves both the file and the body reader. Sizes are checked before memory is reserved, and *out
// stays null unless the whole record was read. For in = 3 and out = 2 it takes 8 bytes of
// dimensions, 2 of bias and 6 of weights, 16 in all.
nb_status_t read_linear(nb_device_t *ctx, nb_record_source_t *source, void **out) {
    *out = nullptr;
    int32_t in = 0, outs = 0;
    if (!nb_source_take_i32(source, &in)) return source->short_status;
    if (in <= 0) return NB_STATUS_INVALID_ARGUMENT;
    if (!nb_source_take_i32(source, &outs)) return source->short_status;
    if (outs <= 0) return NB_STATUS_INVALID_ARGUMENT;
    // Widened before the product: 65536 by 65536 is 2^32, which a 32-bit result cannot hold, so
    // the limit below would be tested on a wrong number.
    int64_t weight_bytes = int64_t(in) * outs;
    // Tensor lengths are 32-bit; a matrix beyond that is no model of ours.
    if (weight_bytes > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
    // Asking for the whole payload at once turns a truncated record away before the tensors are
    // allocated. short_status is IO_ERROR for a file and INVALID_ARGUMENT for a body.
    if (!nb_source_holds(source, weight_bytes + outs)) return source->short_status;

    auto *record = static_cast<nb_linear_record_t *>(nb_record_calloc(ctx, sizeof(nb_linear_record_t)));
    if (!record) return NB_STATUS_OUT_OF_MEMORY;
    record->in_features = in;
    record->out_features = outs;
    record->weights = nb_param_tensor_create(ctx, int32_t(weight_bytes));
    // Bias is only attempted once weights exist, so a null bias stands for either allocation
    // failing and one test covers both.
    record->bias = record->weights ? nb_param_tensor_create(ctx, outs) : nullptr;
    if (!record->bias) {
        nb_linear_record_release(ctx, record);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // Bias comes first in the stream although weights are allocated first; swapping these two
    // calls would split the bytes at the wrong place.
    if (!nb_source_take(source, record->bias->data, outs) ||
        !nb_source_take(source, record->weights->data, weight_bytes)) {
        nb_linear_record_release(ctx, record);
        return source->short_status;
    }
    *out = record;
    return NB_STATUS_SUCCESS;
}

// The header goes unused: the limit on this read is the rest of the file, not the declared size.
// For a framed record, nb_record_read compares the bytes consumed with that size afterwards.
nb_status_t linear_read_file(void *env, const nb_record_header_t *, FILE *file, void **out) {
    nb_record_source_t source;
    *out = nullptr;
    if (!nb_source_from_file(&source, file)) return NB_STATUS_IO_ERROR;
    return read_linear(static_cast<nb_device_t *>(env), &source, out);
}

// Here the declared header size sets how many bytes may be taken, so body must really hold that
// many.
nb_status_t linear_read_buffer(void *env, const nb_record_header_t *header, const void *body, void **out) {
    nb_record_source_t source;
    *out = nullptr;
    if (!nb_source_from_body(&source, header, body)) return NB_STATUS_INVALID_ARGUMENT;
    return read_linear(static_cast<nb_device_t *>(env), &source, out);
}

// The view borrows the tensors' data and must not outlive the record.
nb_linear_view_t linear_view(const nb_linear_record_t *record) {
    return {record->in_features, record->out_features,
            record->bias ? static_cast<const int8_t *>(record->bias->data) : nullptr,
            record->weights ? static_cast<const int8_t *>(record->weights->data) : nullptr};
}

// The total is held in 64 bits so that one above INT32_MAX can be seen and reported as -1, which
// nb_record_write and recurrent_size treat as a refusal.
int32_t linear_size(void *, const void *record) {
    nb_linear_view_t view = linear_view(static_cast<const nb_linear_record_t *>(record));
    int64_t size = nb_linear_view_size(&view);
    return size <= INT32_MAX ? int32_t(size) : -1;
}

nb_status_t linear_write_buffer(void *, void *buffer, const void *record) {
    nb_linear_view_t view = linear_view(static_cast<const nb_linear_record_t *>(record));
    nb_byte_sink_t sink = {nullptr, static_cast<unsigned char *>(buffer)};
    nb_emit_linear(&sink, &view);
    return NB_STATUS_SUCCESS;
}

// ---- normaliser: count i32 | offset[count] i16 | scale[count] i16

nb_status_t read_normaliser(nb_device_t *ctx, nb_record_source_t *source, void **out) {
    *out = nullptr;
    int32_t count = 0;
    if (!nb_source_take_i32(source, &count)) return source->short_status;
    if (count < 1) return NB_STATUS_INVALID_ARGUMENT;
    // Each tensor's byte length, 2 * count, must fit in int32_t. The largest count allowed,
    // 1073741823, gives 2147483646; one more would overflow.
    if (count > INT32_MAX / 2) return NB_STATUS_INVALID_ARGUMENT;
    // Two bytes of offset and two of scale per entry: a count of 10 needs 40 bytes still unread.
    if (!nb_source_holds(source, 4 * int64_t(count))) return source->short_status;

    auto *record = static_cast<nb_normaliser_record_t *>(nb_record_calloc(ctx, sizeof(nb_normaliser_record_t)));
    if (!record) return NB_STATUS_OUT_OF_MEMORY;
    record->count = count;
    record->offset = nb_param_tensor_create(ctx, 2 * count);
    record->scale = record->offset ? nb_param_tensor_create(ctx, 2 * count) : nullptr;
    if (!record->scale) {
        nb_normaliser_record_release(ctx, record);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    if (!nb_source_take(source, record->offset->data, 2 * int64_t(count)) ||
        !nb_source_take(source, record->scale->data, 2 * int64_t(count))) {
        nb_normaliser_record_release(ctx, record);
        return source->short_status;
    }
    *out = record;
    return NB_STATUS_SUCCESS;
}

nb_status_t normaliser_read_file(void *env, const nb_record_header_t *, FILE *file, void **out) {
    nb_record_source_t source;
    *out = nullptr;
    if (!nb_source_from_file(&source, file)) return NB_STATUS_IO_ERROR;
    return read_normaliser(static_cast<nb_device_t *>(env), &source, out);
}

nb_status_t normaliser_read_buffer(void *env, const nb_record_header_t *header, const void *body, void **out) {
    nb_record_source_t source;
    *out = nullptr;
    if (!nb_source_from_body(&source, header, body)) return NB_STATUS_INVALID_ARGUMENT;
    return read_normaliser(static_cast<nb_device_t *>(env), &source, out);
}

nb_normaliser_view_t normaliser_view(const nb_normaliser_record_t *record) {
    return {record->count, record->offset ? static_cast<const int16_t *>(record->offset->data) : nullptr,
            record->scale ? static_cast<const int16_t *>(record->scale->data) : nullptr};
}

int32_t normaliser_size(void *, const void *record) {
    nb_normaliser_view_t view = normaliser_view(static_cast<const nb_normaliser_record_t *>(record));
    int64_t size = nb_normaliser_view_size(&view);
    return size <= INT32_MAX ? int32_t(size) : -1;
}

// The buffer must have room for normaliser_size bytes; nb_record_write allocates exactly that
// before calling.
nb_status_t normaliser_write_buffer(void *, void *buffer, const void *record) {
    nb_normaliser_view_t view = normaliser_view(static_cast<const nb_normaliser_record_t *>(record));
    nb_byte_sink_t sink = {nullptr, static_cast<unsigned char *>(buffer)};
    nb_emit_normaliser(&sink, &view);
    return NB_STATUS_SUCCESS;
}

// ---- recurrent layer: input linear record, then recurrent linear record

nb_status_t recurrent_read_file(void *env, const nb_record_header_t *, FILE *file, void **out) {
    auto *ctx = static_cast<nb_device_t *>(env);
    *out = nullptr;
    // The empty shell is made before either part is read, so each part has an owner at once and a
    // single release covers any later failure.
    auto *record = static_cast<nb_recurrent_record_t *>(nb_record_calloc(ctx, sizeof(nb_recurrent_record_t)));
    if (!record) return NB_STATUS_OUT_OF_MEMORY;
    void *input = nullptr, *recurrent = nullptr;
    nb_status_t status = nb_record_read(&nb_linear_record_ops, ctx, false, file, &input);
    // Stored before the status is looked at: a failed read leaves input null, which the release
    // accepts.
    record->input = static_cast<nb_linear_record_t *>(input);
    if (status == NB_STATUS_SUCCESS) {
        // Continues where the first part stopped. Unframed parts have no header between them, so
        // their order is fixed.
        status = nb_record_read(&nb_linear_record_ops, ctx, false, file, &recurrent);
        record->recurrent = static_cast<nb_linear_record_t *>(recurrent);
    }
    // Both parts feed the same three gate blocks of H values each.
    if (status == NB_STATUS_SUCCESS) {
        // H is the recurrent part's input width. With H = 128 both parts must have 384 outputs.
        // The product is 64-bit because three times a large H exceeds int32_t.
        int64_t gates = 3 * int64_t(record->recurrent->in_features);
        if (record->input->out_features != gates || record->recurrent->out_features != gates)
            status = NB_STATUS_INVALID_ARGUMENT;
    }
    if (status != NB_STATUS_SUCCESS) {
        nb_recurrent_record_release(ctx, record);
        return status;
    }
    *out = record;
    return NB_STATUS_SUCCESS;
}

// The parts are stored back to back without headers, so the plain sum is the body size. A refusal
// from either part, or a sum above INT32_MAX, gives -1.
int32_t recurrent_size(void *env, const void *record) {
    const auto *layer = static_cast<const nb_recurrent_record_t *>(record);
    int64_t a = linear_size(env, layer->input), b = linear_size(env, layer->recurrent);
    return a < 0 || b < 0 || a + b > INT32_MAX ? -1 : int32_t(a + b);
}

nb_status_t recurrent_write_file(void *env, FILE *file, const void *record) {
    const auto *layer = static_cast<const nb_recurrent_record_t *>(record);
    // Must keep the order recurrent_read_file expects. If the second write fails, the first part
    // is already in the file.
    nb_status_t status = nb_record_write(&nb_linear_record_ops, env, file, layer->input);
    if (status != NB_STATUS_SUCCESS) return status;
    return nb_record_write(&nb_linear_record_ops, env, file, layer->recurrent);
}

} // namespace

void nb_normaliser_record_release(nb_device_t *ctx, nb_normaliser_record_t *record) {
    if (!record) return;
    nb_param_tensor_free(ctx, record->offset);
    nb_param_tensor_free(ctx, record->scale);
    nb_device_free(ctx, record);
}

void nb_recurrent_record_release(nb_device_t *ctx, nb_recurrent_record_t *record) {
    if (!record) return;
    nb_linear_record_release(ctx, record->input);
    nb_linear_record_release(ctx, record->recurrent);
    nb_device_free(ctx, record);
}

// With type_id and version null, a framed header must carry zero for both. Having no write_file,
// nb_record_write builds the body in memory first; reading goes straight from the file because
// read_file takes precedence over read_buffer.
const nb_record_ops_t nb_linear_record_ops = {
    nullptr, nullptr, linear_size, linear_write_buffer, linear_read_buffer, nullptr, linear_read_file,
};
const nb_record_ops_t nb_normaliser_record_ops = {
    nullptr, nullptr, normaliser_size, normaliser_write_buffer, normaliser_read_buffer, nullptr, normaliser_read_file,
};
const nb_record_ops_t nb_recurrent_record_ops = {
    nullptr, nullptr, recurrent_size, nullptr, nullptr, recurrent_write_file, recurrent_read_file,
};
