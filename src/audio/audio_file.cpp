#include <cstring>

#include "audio/nb_audio.h"
#include "audio/nb_resampler.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"
#include "recognition/nb_pipeline.h"

namespace {

// Without conversion the samples are read in pieces of this size so that the
// output grows with what the file really holds, not with what its header
// claims.
constexpr int32_t kDirectPiece = 1 << 20;
constexpr int32_t kFirstCapacity = 1 << 16;
// The converters may write a little beyond the counted output: at most one
// block's worth for the up-sampler plus rounding.
constexpr int64_t kConverterSlack = 2 * int64_t{NB_AUDIO_BLOCK_SAMPLES} + 2;

struct output_buffer {
    int16_t *data = nullptr;
    int64_t capacity = 0;
    int64_t limit = 0; // count plus slack: never grown beyond
};

bool ensure_capacity(output_buffer *out, int64_t need) {
    if (need <= out->capacity) {
        return true;
    }
    int64_t grown = out->capacity * 2;
    if (grown < kFirstCapacity) {
        grown = kFirstCapacity;
    }
    if (grown < need) {
        grown = need;
    }
    if (grown > out->limit) {
        grown = out->limit;
    }
    if (grown < need) {
        return false;
    }
    auto *data = static_cast<int16_t *>(nb_realloc(out->data, static_cast<size_t>(grown) * sizeof(int16_t)));
    if (data == nullptr) {
        return false;
    }
    out->data = data;
    out->capacity = grown;
    return true;
}

nb_status_t fail_out_of_memory(output_buffer *out) {
    nb_mem_free(out->data);
    nb_error_push(&nb_error_out_of_memory);
    return NB_STATUS_OUT_OF_MEMORY;
}

nb_status_t fail_read(output_buffer *out) {
    nb_mem_free(out->data);
    nb_error_push(&nb_error_read_failed);
    return NB_STATUS_IO_ERROR;
}

} // namespace

nb_status_t nb_audio_prepare(nb_audio_reader_t *reader, int32_t *count) {
    *count = 0;
    const int32_t total = reader->total_samples(reader->state);
    const int32_t rate = reader->sample_rate(reader->state);
    if (total < 0) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    if (rate == NB_RESAMPLER_OUTPUT_RATE) {
        reader->block_buffer = nullptr;
        reader->resampler = nullptr;
        reader->remaining = total;
        *count = total;
        return NB_STATUS_SUCCESS;
    }
    // Up-sampling doubles the count, which must still fit in 32 bits.
    if (rate < NB_RESAMPLER_OUTPUT_RATE && total > INT32_MAX / 2) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    const nb_status_t status = nb_resampler_create(rate, &reader->resampler);
    if (status != NB_STATUS_SUCCESS) {
        return status;
    }
    reader->block_buffer = static_cast<int16_t *>(nb_calloc(NB_AUDIO_BLOCK_SAMPLES, sizeof(int16_t)));
    if (reader->block_buffer == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_resampler_t *r = reader->resampler;
    const int32_t output = r->output_count(r->state, total);
    reader->remaining = output < 0 ? 0 : output;
    *count = reader->remaining;
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_audio_fill(nb_audio_reader_t *reader, int32_t count, int16_t **samples) {
    *samples = nullptr;
    output_buffer out;
    out.limit = int64_t{count} + kConverterSlack;
    int64_t pos = 0;
    nb_resampler_t *r = reader->resampler;
    if (r == nullptr) {
        while (pos < count) {
            const int32_t piece = count - pos < kDirectPiece ? static_cast<int32_t>(count - pos) : kDirectPiece;
            if (!ensure_capacity(&out, pos + piece)) {
                return fail_out_of_memory(&out);
            }
            if (reader->read(reader->state, piece, out.data + pos) != NB_STATUS_SUCCESS) {
                return fail_read(&out);
            }
            pos += piece;
        }
    } else {
        int32_t left = count;
        while (left > 0) {
            int32_t k = r->input_needed(r->state, left);
            if (k > NB_AUDIO_BLOCK_SAMPLES) {
                k = NB_AUDIO_BLOCK_SAMPLES;
            }
            if (k <= 0) {
                break;
            }
            const nb_status_t st = reader->read(reader->state, k, reader->block_buffer);
            if (st != NB_STATUS_SUCCESS) {
                // Decoders may deliver a few samples less than they announced;
                // a shortfall within the last block leaves a silent tail.
                if (st == NB_STATUS_IO_ERROR && reader->remaining <= NB_AUDIO_BLOCK_SAMPLES) {
                    break;
                }
                return fail_read(&out);
            }
            if (!ensure_capacity(&out, pos + 2 * int64_t{k} + 2)) {
                return fail_out_of_memory(&out);
            }
            const int32_t produced = r->process(r->state, reader->block_buffer, k, out.data + pos);
            reader->remaining -= produced;
            left -= produced;
            pos += produced;
        }
    }
    // At least one sample so that an empty file still yields a buffer (the
    // recogniser then refuses it as too short).
    if (!ensure_capacity(&out, count > 0 ? count : 1)) {
        return fail_out_of_memory(&out);
    }
    if (pos < count) {
        memset(out.data + pos, 0, static_cast<size_t>(count - pos) * sizeof(int16_t));
    }
    if (count == 0) {
        out.data[0] = 0;
    }
    *samples = out.data;
    return NB_STATUS_SUCCESS;
}

void nb_audio_reader_release(nb_audio_reader_t *reader) {
    if (reader->state != nullptr && reader->destroy != nullptr) {
        reader->destroy(reader->state);
    }
    reader->state = nullptr;
    nb_resampler_delete(reader->resampler);
    reader->resampler = nullptr;
    nb_mem_free(reader->block_buffer);
    reader->block_buffer = nullptr;
}

nb_status_t nb_audio_decode_file(const char *audio_path, int16_t **samples, int32_t *count) {
    *samples = nullptr;
    *count = 0;
    auto *reader = static_cast<nb_audio_reader_t *>(nb_calloc(1, sizeof(nb_audio_reader_t)));
    if (reader == nullptr) {
        nb_error_push(&nb_error_nested);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_status_t status = NB_STATUS_SUCCESS;
    int32_t output_count = 0;
    do {
        uint8_t head[NB_AUDIO_SNIFF_BYTES];
        FILE *file = nb_fopen_utf8(audio_path, "rb");
        if (file == nullptr) {
            status = NB_STATUS_IO_ERROR;
            break;
        }
        const size_t got = fread(head, 1, sizeof(head), file);
        fclose(file);
        if (got < sizeof(head)) {
            status = NB_STATUS_IO_ERROR;
            break;
        }
        reader->format = nb_audio_sniff(head, audio_path);
        const nb_audio_reader_ops_t *ops = nb_audio_reader_ops(reader->format);
        if (ops == nullptr) {
            status = NB_STATUS_INVALID_ARGUMENT;
            break;
        }
        reader->destroy = ops->destroy;
        reader->total_samples = ops->total_samples;
        reader->num_channels = ops->num_channels;
        reader->sample_rate = ops->sample_rate;
        reader->read = ops->read;
        status = ops->open(audio_path, reader);
        if (status != NB_STATUS_SUCCESS) {
            break;
        }
        if (reader->state == nullptr) {
            status = NB_STATUS_RUNTIME_ERROR;
            break;
        }
        status = nb_audio_prepare(reader, &output_count);
    } while (false);
    if (status != NB_STATUS_SUCCESS) {
        nb_audio_reader_release(reader);
        nb_mem_free(reader);
        nb_error_push(&nb_error_nested);
        return status;
    }
    status = nb_audio_fill(reader, output_count, samples);
    nb_audio_reader_release(reader);
    nb_mem_free(reader);
    if (status == NB_STATUS_SUCCESS) {
        *count = output_count;
    }
    return status;
}

nb_status_t nb_audio_read_file(nb_quill_t *engine, const char *audio_path, char **transcript, int32_t *num_words,
                               nb_quill_word_t **words) {
    int16_t *samples = nullptr;
    int32_t count = 0;
    const nb_status_t status = nb_audio_decode_file(audio_path, &samples, &count);
    if (status != NB_STATUS_SUCCESS) {
        return status;
    }
    const nb_status_t transcribed = nb_quill_transcribe(engine, samples, count, transcript, num_words, words);
    nb_mem_free(samples);
    return transcribed;
}

nb_status_t nb_quill_transcribe_file(nb_quill_t *object, const char *audio_path, char **transcript,
                                     int32_t *num_words, nb_quill_word_t **words) {
    return nb_audio_read_file(object, audio_path, transcript, num_words, words);
}
