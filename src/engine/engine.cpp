// Engine creation: the model file is read strictly front to back in the order
// of model/nb_model_file.h, each record by the subsystem that owns its format,
// and the instance is handed out only when every step succeeded. Every failure releases the partly built instance.
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "compute/nb_device.h"
#include "error/nb_error.h"
#include "model/nb_language.h"
#include "model/nb_model_file.h"
#include "model/nb_network.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"
#include "recognition/decoder.h"
#include "diarization/nb_diarizer.h"
#include "recognition/frontend.h"
#include "recognition/nb_graph.h"

namespace {

// What the creation steps share so that one call can undo them all: `file` is null whenever no
// model file is open, and `engine` may be only partly filled.
struct creation_t {
    nb_quill_t *engine;
    FILE *file;
};

// Closes the file if one is open, frees the engine and hands `status` back so that callers can
// write `return give_up(...)`. Both pointers in `c` dangle afterwards, so the caller must return
// at once and never give up twice.
nb_status_t give_up(creation_t *c, nb_status_t status) {
    if (c->file) fclose(c->file);
    nb_quill_free(c->engine);
    return status;
}

nb_status_t give_up_at(creation_t *c, const char *tag, nb_status_t status) {
    nb_error_push(&nb_error_at, tag);
    return give_up(c, status);
}

// Section 5: vocabulary and decoding graph from the recognition blob.
nb_status_t read_graph(creation_t *c, int64_t file_size, int32_t output_count) {
    const char *tag = nb_tag_model_graph;
    nb_quill_t *q = c->engine;
    int32_t blob_size = 0;
    if (!nb_model_read_blob_length(c->file, &blob_size)) {
        nb_error_push(&nb_error_read_failed);
        return give_up(c, NB_STATUS_IO_ERROR);
    }
    // Rejects zero and negative lengths before the casts to size_t below, where -1 would turn into
    // an enormous size.
    if (blob_size < 1) {
        nb_error_push(&nb_error_out_of_range);
        return give_up(c, NB_STATUS_INVALID_ARGUMENT);
    }
    // A count beyond the end of the file is a short read; refusing it before
    // allocating keeps a corrupt count from reserving gigabytes.
    long position = ftell(c->file);
    // With a file of 1000 bytes and the position at 900, a length of 100 still fits and 101 is
    // refused. A negative position means ftell itself failed.
    if (position < 0 || (int64_t)blob_size > file_size - position) return give_up_at(c, tag, NB_STATUS_IO_ERROR);
    auto *blob = (uint8_t *)nb_malloc((size_t)blob_size);
    if (!blob) return give_up_at(c, tag, NB_STATUS_OUT_OF_MEMORY);
    if (fread(blob, 1, (size_t)blob_size, c->file) != (size_t)blob_size) {
        nb_mem_free(blob);
        return give_up_at(c, tag, NB_STATUS_IO_ERROR);
    }
    nb_status_t status = nb_quill_graph_build(blob, blob_size, q->language, &q->graph);
    // Freed whether or not the build succeeded, so the graph must not keep pointers into the blob.
    nb_mem_free(blob);
    if (status != NB_STATUS_SUCCESS) return give_up_at(c, tag, status);
    // The search indexes a frame's scores by arc token: a token the network
    // does not produce would read past them.
    status = nb_quill_graph_check_tokens(q->graph, output_count);
    if (status != NB_STATUS_SUCCESS) return give_up_at(c, tag, NB_STATUS_INVALID_ARGUMENT);
    return NB_STATUS_SUCCESS;
}

} // namespace

// Builds the engine in file order, then the decoder, which needs results from several sections.
// Once the engine owns the device, each failure goes through give_up, which can undo any stage
// because members not yet built are still null.
nb_status_t nb_quill_create(const char *model_path, const char *device, bool enable_automatic_punctuation,
                            bool enable_diarization, nb_quill_t **object) {
    nb_device_t *ctx = nullptr;
    nb_status_t status = nb_device_open(device, "cpu:2", &ctx);
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_nested);
        return status;
    }
    // Probing during selection may have left messages that are not failures.
    nb_error_begin_call();
    // A successful open can still yield no device; that is reported as an unusable request.
    if (!ctx) {
        nb_error_push(&nb_error_unusable_request);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    *object = nullptr;
    creation_t c = {};
    // Zeroed memory is what lets nb_quill_free run on a half-built engine, and it also starts
    // `busy` at 0, so the first nb_quill_enter succeeds.
    c.engine = (nb_quill_t *)nb_calloc(1, sizeof(nb_quill_t));
    if (!c.engine) {
        nb_error_push(&nb_error_out_of_memory);
        // The engine does not hold the device yet, so it is released by hand here.
        nb_device_release(ctx);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_quill_t *q = c.engine;
    // From here the engine owns this device reference and nb_quill_free gives it back.
    q->device = ctx;

    if (nb_quill_frontend_create(&q->frontend) != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_nested);
        return give_up(&c, NB_STATUS_OUT_OF_MEMORY);
    }

    c.file = nb_fopen_utf8(model_path, "rb");
    if (!c.file) {
        nb_error_push(&nb_error_open_failed, model_path);
        nb_error_push(&nb_error_open_reason, model_path, nb_fopen_failure());
        return give_up(&c, NB_STATUS_IO_ERROR);
    }
    if (fseek(c.file, 0, SEEK_END) != 0) {
        nb_error_push(&nb_error_seek_failed);
        return give_up(&c, NB_STATUS_IO_ERROR);
    }
    long file_size = ftell(c.file);
    // Covers both an empty file (0) and a failed ftell (-1). The size is used again to bound the
    // graph blob and to detect whether a diarization section follows.
    if (file_size <= 0) {
        nb_error_push(&nb_error_bad_format, model_path);
        return give_up(&c, NB_STATUS_IO_ERROR);
    }
    if (fseek(c.file, 0, SEEK_SET) != 0) {
        nb_error_push(&nb_error_seek_failed);
        return give_up(&c, NB_STATUS_IO_ERROR);
    }

    // Section 1.
    nb_model_check_t check = {ctx, nb_model_engine_name, nb_model_engine_version};
    status = nb_record_read(&nb_acoustic_record_ops, &check, false, c.file, (void **)&q->acoustic_record);
    if (status != NB_STATUS_SUCCESS) return give_up_at(&c, nb_tag_model_acoustic, status);

    status = nb_acoustic_model_build(ctx, q->acoustic_record, &q->acoustic_model);
    if (status == NB_STATUS_SUCCESS) status = nb_network_state_create(ctx, q->acoustic_model, &q->acoustic_state);
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_nested);
        return give_up(&c, status);
    }

    // Section 2.
    nb_model_decoder_params_t params = {};
    // Read now because of the file order, but used only at the very end, when the decoder is
    // created.
    if (!nb_model_read_decoder_params(c.file, &params)) {
        nb_error_push(&nb_error_read_failed);
        return give_up(&c, NB_STATUS_IO_ERROR);
    }
    if (!nb_model_decoder_params_valid(params)) {
        nb_error_push(&nb_error_out_of_range);
        return give_up(&c, NB_STATUS_INVALID_ARGUMENT);
    }

    // Section 3.
    q->confidence_coefficients = (float *)nb_malloc(nb_model_confidence_count * sizeof(float));
    if (!q->confidence_coefficients) return give_up_at(&c, nb_tag_model_confidence, NB_STATUS_OUT_OF_MEMORY);
    int16_t coefficients[nb_model_confidence_count] = {};
    if (!nb_model_read_confidence(c.file, coefficients)) {
        nb_mem_free(q->confidence_coefficients);
        // give_up frees this member too, so it must be null to avoid a second free.
        q->confidence_coefficients = nullptr;
        return give_up_at(&c, nb_tag_model_confidence, NB_STATUS_IO_ERROR);
    }
    // Fixed point to float: a stored value equal to `nb_model_q10` becomes 1.0, half of it 0.5.
    // The cast comes before the division so the fraction survives.
    for (int i = 0; i < nb_model_confidence_count; ++i)
        q->confidence_coefficients[i] = (float)coefficients[i] / nb_model_q10;

    // Section 4.
    status = nb_record_read(&nb_language_record_ops, nullptr, true, c.file, (void **)&q->language);
    if (status != NB_STATUS_SUCCESS) return give_up_at(&c, nb_tag_model_language, status);
    // Only the first three characters count, and the comparison ends early if both codes end
    // sooner.
    if (strncmp(q->language->code, q->acoustic_record->language, 3) != 0) {
        // The fourth byte stays zero, so the message gets terminated strings even if a stored code
        // fills all three characters.
        char acoustic_code[4] = {}, language_code[4] = {};
        memcpy(acoustic_code, q->acoustic_record->language, 3);
        memcpy(language_code, q->language->code, 3);
        nb_error_push(&nb_error_language_mismatch, acoustic_code, language_code);
        return give_up(&c, NB_STATUS_INVALID_ARGUMENT);
    }

    status = read_graph(&c, file_size, q->acoustic_record->output->out_features);
    if (status != NB_STATUS_SUCCESS) return status; // already given up

    // Section 6, when asked for.
    if (enable_diarization) {
        // Being at the end of the file right after the graph means the model has no diarization
        // section. When diarization is not requested, any remaining bytes are left unread.
        if (ftell(c.file) == file_size) {
            nb_error_push(&nb_error_no_diarization, model_path);
            return give_up(&c, NB_STATUS_INVALID_ARGUMENT);
        }
        status = nb_diarizer_create(q->device, c.file, &q->diarizer);
        if (status != NB_STATUS_SUCCESS) return give_up(&c, status);
    }
    fclose(c.file);
    // Cleared so that giving up on the decoder below does not close the file again.
    c.file = nullptr;

    float scale = (float)params.weight_scale / nb_model_q10, penalty = (float)params.blank_penalty / nb_model_q10;
    status = nb_quill_decoder_create(q->graph, q->language, scale, penalty, enable_automatic_punctuation, &q->decoder);
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_nested);
        return give_up(&c, NB_STATUS_OUT_OF_MEMORY);
    }
    *object = q;
    return NB_STATUS_SUCCESS;
}

// Also serves as the cleanup for failed creation, so any member may be null. The decoder goes
// before the graph and language it was created from, and the device goes last because the network
// state, model and record are released through it.
void nb_quill_free(nb_quill_t *q) {
    if (!q) return;
    nb_quill_decoder_release(q->decoder);
    nb_quill_graph_release(q->graph);
    nb_language_release(q->language);
    nb_network_state_release(q->device, q->acoustic_state);
    if (q->acoustic_model) nb_network_release(q->device, q->acoustic_model);
    if (q->acoustic_record) nb_acoustic_record_release(q->device, q->acoustic_record);
    nb_quill_frontend_release(q->frontend);
    nb_mem_free(q->confidence_coefficients);
    nb_diarizer_release(q->diarizer);
    nb_device_release(q->device);
    nb_mem_free(q);
}

// Claims the engine without waiting: the exchange returns the old flag, so 0 means this caller now
// holds it and 1 means another call does. A caller that got false must not call nb_quill_leave,
// which would clear the other call's claim. A nested enter on the same thread fails as well.
bool nb_quill_enter(nb_quill_t *q) {
    if (!__atomic_exchange_n(&q->busy, uint8_t{1}, __ATOMIC_ACQUIRE)) return true;
    nb_error_push(&nb_error_engine_busy);
    return false;
}

// The release store pairs with the acquire in nb_quill_enter, so the next call to enter sees
// everything this one wrote to the engine.
void nb_quill_leave(nb_quill_t *q) { __atomic_store_n(&q->busy, uint8_t{0}, __ATOMIC_RELEASE); }
