// The recognition network record, preceded in the file by the file identity:
//   name | version | reserved u32 | layers i32 | has_normaliser u8 | [normaliser]
//   | forward layers | backward layers | output linear | language[3]
#include <cstring>

#include "error/nb_error.h"
#include "model/nb_file_bytes.h"
#include "model/nb_layer_stack.h"
#include "model/nb_record_alloc.h"

namespace {

const char *const file_kind = "Model (.nb)";

// Reads strlen(expected) bytes into a new context string.
nb_status_t read_identity_string(nb_device_t *ctx, FILE *file, const char *expected, char **out) {
    *out = nullptr;
    // The file stores neither a length nor a terminator for these strings, so the expected text
    // decides how many bytes are taken. A file with a longer string leaves its tail to be read as
    // the next field.
    size_t length = strlen(expected);
    // The extra byte has to stay zero: the read fills only `length` bytes, and strcmp later needs
    // the terminator.
    auto *text = static_cast<char *>(nb_record_calloc(ctx, int64_t(length) + 1));
    if (!text) return NB_STATUS_OUT_OF_MEMORY;
    if (!nb_file_read(file, text, length)) {
        nb_device_free(ctx, text);
        return NB_STATUS_IO_ERROR;
    }
    *out = text;
    return NB_STATUS_SUCCESS;
}

// The name is compared before the version, so a file of another kind is reported as a bad format
// and not as a version conflict. A short read returns NB_STATUS_IO_ERROR without pushing an error
// record here.
nb_status_t check_identity(const nb_model_check_t *check, FILE *file, nb_acoustic_record_t *record) {
    char *name = nullptr;
    nb_status_t status = read_identity_string(check->device, file, check->expected_name, &name);
    if (status != NB_STATUS_SUCCESS) return status;
    bool same = strcmp(name, check->expected_name) == 0;
    // The name was needed only for the comparison and is freed on both outcomes. The version
    // instead goes straight into the record, which owns it from then on, even when it doesn't
    // match.
    nb_device_free(check->device, name);
    if (!same) {
        nb_error_push(&nb_error_bad_format, file_kind);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    status = read_identity_string(check->device, file, check->expected_version, &record->version);
    if (status != NB_STATUS_SUCCESS) return status;
    if (strcmp(record->version, check->expected_version) != 0) {
        nb_error_push(&nb_error_bad_version, file_kind, record->version, check->expected_version);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    return NB_STATUS_SUCCESS;
}

// Reads the fields in file order and hangs each part on the record as soon as it exists. It frees
// nothing on failure; acoustic_read_file releases the partly filled record.
nb_status_t read_body(nb_device_t *ctx, FILE *file, nb_acoustic_record_t *record) {
    if (!nb_file_read_u32(file, &record->reserved)) return NB_STATUS_IO_ERROR;
    int32_t layers = 0;
    if (!nb_file_read_i32(file, &layers)) return NB_STATUS_IO_ERROR;
    // Checked before it is stored, so the release loops never get a negative count.
    if (layers <= 0) return NB_STATUS_INVALID_ARGUMENT;
    // Has to be set before the arrays are read, because a release after a failed read uses it to
    // walk them.
    record->num_layers = layers;
    // Kept as an int so that EOF stays distinct from the byte 255. Every non-zero byte counts as
    // "present".
    int has_normaliser = fgetc(file);
    if (has_normaliser == EOF) return NB_STATUS_IO_ERROR;
    nb_status_t status = NB_STATUS_SUCCESS;
    void *part = nullptr;
    if (has_normaliser) {
        status = nb_record_read(&nb_normaliser_record_ops, ctx, false, file, &part);
        // Stored before the status test, so whatever the reader handed back is reachable for
        // release.
        record->normaliser = static_cast<nb_normaliser_record_t *>(part);
        if (status != NB_STATUS_SUCCESS) return status;
    }
    if ((status = nb_layer_array_read(ctx, file, layers, &record->forward)) != NB_STATUS_SUCCESS) return status;
    if ((status = nb_layer_array_read(ctx, file, layers, &record->backward)) != NB_STATUS_SUCCESS) return status;
    status = nb_record_read(&nb_linear_record_ops, ctx, false, file, &part);
    record->output = static_cast<nb_linear_record_t *>(part);
    if (status != NB_STATUS_SUCCESS) return status;
    if (!nb_file_read(file, record->language, 3)) return NB_STATUS_IO_ERROR;
    // The width check needs the parts from both directions and the output, so it comes after the
    // last read.
    if (!nb_layer_widths_agree(record->normaliser, layers, record->forward, record->backward, record->output))
        return NB_STATUS_INVALID_ARGUMENT;
    return NB_STATUS_SUCCESS;
}

// `env` is a nb_model_check_t holding the device and the expected identity, not the device itself.
// The caller gets a record only on full success and null otherwise.
nb_status_t acoustic_read_file(void *env, const nb_record_header_t *, FILE *file, void **out) {
    const auto *check = static_cast<const nb_model_check_t *>(env);
    nb_device_t *ctx = check->device;
    *out = nullptr;
    // The fields must start as zero, since a failure at any later step passes the record to
    // nb_acoustic_record_release with some parts unread.
    auto *record = static_cast<nb_acoustic_record_t *>(nb_record_calloc(ctx, sizeof(nb_acoustic_record_t)));
    if (!record) return NB_STATUS_OUT_OF_MEMORY;
    nb_status_t status = check_identity(check, file, record);
    if (status == NB_STATUS_SUCCESS) status = read_body(ctx, file, record);
    if (status != NB_STATUS_SUCCESS) {
        nb_acoustic_record_release(ctx, record);
        return status;
    }
    *out = record;
    return NB_STATUS_SUCCESS;
}

// Writes the fields in the order check_identity and read_body take them. A failure returns at once
// and leaves the bytes already written in the file.
nb_status_t acoustic_write_file(void *env, FILE *file, const void *data) {
    const auto *check = static_cast<const nb_model_check_t *>(env);
    const auto *record = static_cast<const nb_acoustic_record_t *>(data);
    nb_device_t *ctx = check->device;
    // A record that didn't come from a file may have no version; it is then written with the
    // expected one.
    const char *version = record->version ? record->version : check->expected_version;
    // Bytes 0 to 3 hold the reserved word, 4 to 7 the layer count and 8 the normaliser flag. With
    // 5 layers and a normaliser, the word at offset 4 is 5 and head[8] is 1.
    unsigned char head[9];
    nb_store_u32(head, record->reserved);
    nb_store_u32(head + 4, uint32_t(record->num_layers));
    head[8] = record->normaliser ? 1 : 0;
    // Both strings go out without their terminator, matching read_identity_string.
    if (!nb_file_write(file, check->expected_name, strlen(check->expected_name)) ||
        !nb_file_write(file, version, strlen(version)) || !nb_file_write(file, head, sizeof head))
        return NB_STATUS_IO_ERROR;
    nb_status_t status = NB_STATUS_SUCCESS;
    // Must follow the same condition as head[8], or the reader would take layer bytes for a
    // normaliser.
    if (record->normaliser &&
        (status = nb_record_write(&nb_normaliser_record_ops, ctx, file, record->normaliser)) != NB_STATUS_SUCCESS)
        return status;
    if ((status = nb_layer_array_write(ctx, file, record->forward, record->num_layers)) != NB_STATUS_SUCCESS ||
        (status = nb_layer_array_write(ctx, file, record->backward, record->num_layers)) != NB_STATUS_SUCCESS ||
        (status = nb_record_write(&nb_linear_record_ops, ctx, file, record->output)) != NB_STATUS_SUCCESS)
        return status;
    return nb_file_write(file, record->language, 3) ? NB_STATUS_SUCCESS : NB_STATUS_IO_ERROR;
}

} // namespace

// Accepts null and partly read records. The record itself goes last, since its pointers and layer
// count are needed until then.
void nb_acoustic_record_release(nb_device_t *ctx, nb_acoustic_record_t *record) {
    if (!record) return;
    nb_normaliser_record_release(ctx, record->normaliser);
    nb_layer_array_release(ctx, record->forward, record->num_layers);
    nb_layer_array_release(ctx, record->backward, record->num_layers);
    nb_linear_record_release(ctx, record->output);
    nb_device_free(ctx, record->version);
    nb_device_free(ctx, record);
}

// Only the two file functions are set; the buffer-related slots that the language record fills
// stay null.
const nb_record_ops_t nb_acoustic_record_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, acoustic_write_file, acoustic_read_file,
};
