// The speaker embedding network of the diarization section:
//   normaliser | layers i32 | forward layers | backward layers | output linear
//   | param_a i32 (window) | param_b i32 (context)
#include "model/nb_file_bytes.h"
#include "model/nb_layer_stack.h"
#include "model/nb_record_alloc.h"

namespace {

// Unlike the acoustic record, this one has no presence byte: the normaliser is read every time and
// comes before the layer count. Parts are attached as they are read, and cleanup after a failure
// is left to embedding_read_file.
nb_status_t read_body(nb_device_t *ctx, FILE *file, nb_embedding_record_t *record) {
    void *part = nullptr;
    nb_status_t status = nb_record_read(&nb_normaliser_record_ops, ctx, false, file, &part);
    // Assigned before the status is looked at, so a part returned along with a failure is still
    // released.
    record->normaliser = static_cast<nb_normaliser_record_t *>(part);
    if (status != NB_STATUS_SUCCESS) return status;
    int32_t layers = 0;
    if (!nb_file_read_i32(file, &layers)) return NB_STATUS_IO_ERROR;
    // Zero or negative counts stop here, before the count is stored or used to size an array.
    if (layers <= 0) return NB_STATUS_INVALID_ARGUMENT;
    // Needed by the release of a half-read record, so it precedes both array reads.
    record->num_layers = layers;
    if ((status = nb_layer_array_read(ctx, file, layers, &record->forward)) != NB_STATUS_SUCCESS) return status;
    if ((status = nb_layer_array_read(ctx, file, layers, &record->backward)) != NB_STATUS_SUCCESS) return status;
    status = nb_record_read(&nb_linear_record_ops, ctx, false, file, &part);
    record->output = static_cast<nb_linear_record_t *>(part);
    if (status != NB_STATUS_SUCCESS) return status;
    if (!nb_file_read_i32(file, &record->param_a)) return NB_STATUS_IO_ERROR;
    if (record->param_a <= 0) return NB_STATUS_INVALID_ARGUMENT;
    if (!nb_file_read_i32(file, &record->param_b)) return NB_STATUS_IO_ERROR;
    // The accepted range is 1 to param_a inclusive. With param_a = 10, a param_b of 10 passes
    // while 0 and 11 are refused.
    if (record->param_b <= 0 || record->param_b > record->param_a) return NB_STATUS_INVALID_ARGUMENT;
    // Each part may be valid alone and still not fit its neighbours, so the widths are compared
    // once everything is loaded.
    if (!nb_layer_widths_agree(record->normaliser, layers, record->forward, record->backward, record->output))
        return NB_STATUS_INVALID_ARGUMENT;
    return NB_STATUS_SUCCESS;
}

// Here `env` is the device itself, while the acoustic functions receive a nb_model_check_t.
// Passing one in place of the other would compile, as both arrive as void pointers.
nb_status_t embedding_read_file(void *env, const nb_record_header_t *, FILE *file, void **out) {
    auto *ctx = static_cast<nb_device_t *>(env);
    *out = nullptr;
    // Relies on zeroed memory: parts not reached by read_body must be null when the record is
    // released.
    auto *record = static_cast<nb_embedding_record_t *>(nb_record_calloc(ctx, sizeof(nb_embedding_record_t)));
    if (!record) return NB_STATUS_OUT_OF_MEMORY;
    nb_status_t status = read_body(ctx, file, record);
    if (status != NB_STATUS_SUCCESS) {
        nb_embedding_record_release(ctx, record);
        return status;
    }
    *out = record;
    return NB_STATUS_SUCCESS;
}

// Mirrors read_body field by field. The normaliser is written without a flag, so the record must
// have one.
nb_status_t embedding_write_file(void *env, FILE *file, const void *data) {
    auto *ctx = static_cast<nb_device_t *>(env);
    const auto *record = static_cast<const nb_embedding_record_t *>(data);
    // Reused for each of the three integers; every value is written out before the next one
    // overwrites it.
    unsigned char word[4];
    nb_status_t status = nb_record_write(&nb_normaliser_record_ops, ctx, file, record->normaliser);
    if (status != NB_STATUS_SUCCESS) return status;
    nb_store_u32(word, uint32_t(record->num_layers));
    if (!nb_file_write(file, word, 4)) return NB_STATUS_IO_ERROR;
    if ((status = nb_layer_array_write(ctx, file, record->forward, record->num_layers)) != NB_STATUS_SUCCESS ||
        (status = nb_layer_array_write(ctx, file, record->backward, record->num_layers)) != NB_STATUS_SUCCESS ||
        (status = nb_record_write(&nb_linear_record_ops, ctx, file, record->output)) != NB_STATUS_SUCCESS)
        return status;
    nb_store_u32(word, uint32_t(record->param_a));
    if (!nb_file_write(file, word, 4)) return NB_STATUS_IO_ERROR;
    nb_store_u32(word, uint32_t(record->param_b));
    return nb_file_write(file, word, 4) ? NB_STATUS_SUCCESS : NB_STATUS_IO_ERROR;
}

} // namespace

// Frees the parts before the record that points to them, and takes null as nothing to do.
void nb_embedding_record_release(nb_device_t *ctx, nb_embedding_record_t *record) {
    if (!record) return;
    nb_normaliser_record_release(ctx, record->normaliser);
    nb_layer_array_release(ctx, record->forward, record->num_layers);
    nb_layer_array_release(ctx, record->backward, record->num_layers);
    nb_linear_record_release(ctx, record->output);
    nb_device_free(ctx, record);
}

// This record is stored through a FILE only, so the slots for type, version, size and buffers are
// null.
const nb_record_ops_t nb_embedding_record_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, embedding_write_file, embedding_read_file,
};
