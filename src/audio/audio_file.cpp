#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "audio/nb_audio.h"
#include "audio/nb_resampler.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

// Without conversion the samples are read in pieces of this size so that the
// output grows with what the file really holds, not with what its header
// claims, and so that a file cut short loses at most one piece of what it
// holds.
constexpr int32_t kDirectPiece = NB_AUDIO_BLOCK_SAMPLES;
constexpr int32_t kFirstCapacity = 1 << 16;
// The converters may write a little beyond the counted output: at most one
// block's worth for the up-sampler plus rounding.
constexpr int64_t kConverterSlack = 2 * int64_t{NB_AUDIO_BLOCK_SAMPLES} + 2;

struct output_buffer {
    int16_t *data = nullptr;
    int64_t capacity = 0;
    int64_t limit = 0; // count plus slack: never grown beyond
};

// Makes room for `need` samples by doubling, with a floor of kFirstCapacity and a ceiling of
// out->limit. With 65536 held and 70000 needed it grows to 131072, or to 100000 if that is the
// limit. A need above the limit fails without trying to allocate.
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
    // The result goes through a local so that out->data still holds the old block on failure and
    // the caller can free it.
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
    const int32_t total = reader->ops->total_samples(reader->state);
    const int32_t rate = reader->ops->sample_rate(reader->state);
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

namespace {

// The most samples one step writes: a block of input up-sampled, plus rounding.
constexpr int32_t kStepSamples = static_cast<int32_t>(kConverterSlack);

// Where the decoding of one file has got to. Whole or piece by piece, a file
// is decoded by the same steps, so both give the same samples.
struct decode_progress {
    int32_t count = 0; // samples the file gives; lowered when it turns out cut short
    int64_t pos = 0;   // samples the steps have written
    bool done = false;
};

// The next samples of the file at `out` (room for kStepSamples): *produced of
// them, possibly none once the file is done. Without conversion the file is
// read in pieces of kDirectPiece so that a file cut short loses at most one
// piece of what it holds. A failing read other than the data running short
// gives its status.
nb_status_t decode_step(nb_audio_reader_t *reader, decode_progress *d, int16_t *out, int32_t *produced) {
    *produced = 0;
    nb_resampler_t *r = reader->resampler;
    const int64_t left = d->count - d->pos;
    if (r == nullptr) {
        if (left <= 0) {
            d->done = true;
            return NB_STATUS_SUCCESS;
        }
        const int32_t piece = left < kDirectPiece ? static_cast<int32_t>(left) : kDirectPiece;
        const nb_status_t st = reader->ops->read(reader->state, piece, out);
        if (st != NB_STATUS_SUCCESS) {
            // The data ran short of what the header announced: the file was
            // cut. What was read so far is kept.
            if (st != NB_STATUS_IO_ERROR) return st;
            reader->truncated = true;
            d->count = static_cast<int32_t>(d->pos);
            d->done = true;
            return NB_STATUS_SUCCESS;
        }
        d->pos += piece;
        *produced = piece;
        return NB_STATUS_SUCCESS;
    }
    int32_t k = left > 0 ? r->input_needed(r->state, static_cast<int32_t>(left)) : 0;
    if (k > NB_AUDIO_BLOCK_SAMPLES) {
        k = NB_AUDIO_BLOCK_SAMPLES;
    }
    if (k <= 0) {
        d->done = true;
        return NB_STATUS_SUCCESS;
    }
    const nb_status_t st = reader->ops->read(reader->state, k, reader->block_buffer);
    if (st != NB_STATUS_SUCCESS) {
        if (st != NB_STATUS_IO_ERROR) return st;
        // Decoders may deliver a few samples less than they announced; a
        // shortfall within the last block leaves a silent tail. Earlier, the
        // file was cut: what was read so far is kept.
        if (reader->remaining > NB_AUDIO_BLOCK_SAMPLES) {
            reader->truncated = true;
            d->count = static_cast<int32_t>(d->pos);
        }
        d->done = true;
        return NB_STATUS_SUCCESS;
    }
    const int32_t made = r->process(r->state, reader->block_buffer, k, out);
    reader->remaining -= made;
    d->pos += made;
    *produced = made;
    return NB_STATUS_SUCCESS;
}

} // namespace

nb_status_t nb_audio_fill(nb_audio_reader_t *reader, int32_t *count, int16_t **samples) {
    *samples = nullptr;
    output_buffer out;
    out.limit = int64_t{*count} + kConverterSlack;
    decode_progress d;
    d.count = *count;
    while (!d.done) {
        if (!ensure_capacity(&out, d.pos + kStepSamples)) {
            return fail_out_of_memory(&out);
        }
        int32_t produced = 0;
        if (decode_step(reader, &d, out.data + d.pos, &produced) != NB_STATUS_SUCCESS) {
            return fail_read(&out);
        }
    }
    *count = d.count;
    const int32_t final_count = d.count;
    // At least one sample so that an empty file still yields a buffer (the
    // recogniser then refuses it as too short).
    if (!ensure_capacity(&out, final_count > 0 ? final_count : 1)) {
        return fail_out_of_memory(&out);
    }
    if (d.pos < final_count) {
        memset(out.data + d.pos, 0, static_cast<size_t>(final_count - d.pos) * sizeof(int16_t));
    }
    if (final_count == 0) {
        out.data[0] = 0;
    }
    *samples = out.data;
    return NB_STATUS_SUCCESS;
}

void nb_audio_reader_release(nb_audio_reader_t *reader) {
    if (reader->state != nullptr && reader->ops != nullptr && reader->ops->destroy != nullptr) {
        reader->ops->destroy(reader->state);
    }
    reader->state = nullptr;
    nb_resampler_delete(reader->resampler);
    reader->resampler = nullptr;
    nb_mem_free(reader->block_buffer);
    reader->block_buffer = nullptr;
}

namespace {

// Holds the reason for the latest refusal on this thread, so a reader can explain itself without
// an extra parameter and files decoded on other threads don't overwrite it.
thread_local char refusal[160];

// Words for a refusal the reader did not explain, by its status.
const char *refusal_of_status(nb_status_t status) {
    switch (status) {
    case NB_STATUS_OUT_OF_MEMORY: return "not enough memory to decode it";
    case NB_STATUS_IO_ERROR: return "it could not be read";
    case NB_STATUS_INVALID_ARGUMENT:
        return "its headers or structure cannot be used (damaged, or an unsupported variant)";
    case NB_STATUS_INVALID_STATE: return "its decoder refused the data (damaged, or an unsupported encoding)";
    default: return "its decoder could not be started";
    }
}

} // namespace

// Replaces any earlier reason; text beyond 159 characters is cut by vsnprintf.
void nb_audio_refuse(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(refusal, sizeof refusal, format, args);
    va_end(args);
}

namespace {

// Sniffs, opens and prepares the reader of the file: on success *reader is
// ready to decode *count samples; on failure the messages are pushed and
// nothing is left.
nb_status_t open_file(const char *audio_path, nb_audio_reader_t **opened_reader, int32_t *count) {
    *opened_reader = nullptr;
    *count = 0;
    refusal[0] = '\0';
    auto *reader = static_cast<nb_audio_reader_t *>(nb_calloc(1, sizeof(nb_audio_reader_t)));
    if (reader == nullptr) {
        nb_error_push(&nb_error_nested);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_status_t status = NB_STATUS_SUCCESS;
    int32_t output_count = 0;
    const char *opened = nullptr; // why the file did not open, when it did not
    do {
        uint8_t head[NB_AUDIO_SNIFF_BYTES];
        FILE *file = nb_fopen_utf8(audio_path, "rb");
        if (file == nullptr) {
            opened = nb_fopen_failure();
            status = NB_STATUS_IO_ERROR;
            break;
        }
        const size_t got = fread(head, 1, sizeof(head), file);
        fclose(file);
        if (got < sizeof(head)) {
            nb_audio_refuse("it holds only %d bytes, too few for any audio format", static_cast<int>(got));
            status = NB_STATUS_IO_ERROR;
            break;
        }
        reader->format = nb_audio_sniff(head, audio_path);
        const nb_audio_reader_ops_t *ops = nb_audio_reader_ops(reader->format);
        if (ops == nullptr) {
            nb_audio_refuse("not a supported format (WAV, FLAC, MP3, Ogg Opus, Ogg Vorbis, WebM, MP4/M4A/3GP)");
            status = NB_STATUS_INVALID_ARGUMENT;
            break;
        }
        reader->ops = ops;
        status = ops->open(audio_path, reader);
        if (status != NB_STATUS_SUCCESS) {
            if (refusal[0] == '\0') nb_audio_refuse("%s", refusal_of_status(status));
            break;
        }
        if (reader->state == nullptr) {
            status = NB_STATUS_RUNTIME_ERROR;
            break;
        }
        status = nb_audio_prepare(reader, &output_count);
        if (status == NB_STATUS_INVALID_ARGUMENT) {
            const int32_t rate = reader->ops->sample_rate(reader->state);
            if (rate < NB_RESAMPLER_OUTPUT_RATE && rate != 8000) {
                nb_audio_refuse("its sample rate of %d Hz is not supported (8000 Hz, or 16000 Hz and above)",
                                static_cast<int>(rate));
            } else {
                nb_audio_refuse("it is too long to be held in memory");
            }
        }
    } while (false);
    if (status != NB_STATUS_SUCCESS) {
        nb_audio_reader_release(reader);
        nb_mem_free(reader);
        nb_error_push(&nb_error_nested);
        if (opened != nullptr) {
            nb_error_push(&nb_error_open_reason, audio_path, opened);
        } else if (refusal[0] != '\0') {
            nb_error_push(&nb_error_audio_reason, audio_path, refusal);
        }
        return status;
    }
    *opened_reader = reader;
    *count = output_count;
    return NB_STATUS_SUCCESS;
}

void close_file(nb_audio_reader_t *reader) {
    nb_audio_reader_release(reader);
    nb_mem_free(reader);
}

void warn_truncated(const char *audio_path, int32_t count) {
    nb_error_push(&nb_error_audio_truncated, audio_path, static_cast<double>(count) / NB_RESAMPLER_OUTPUT_RATE);
}

} // namespace

nb_status_t nb_audio_decode_file(const char *audio_path, int16_t **samples, int32_t *count) {
    *samples = nullptr;
    *count = 0;
    nb_audio_reader_t *reader = nullptr;
    int32_t output_count = 0;
    nb_status_t status = open_file(audio_path, &reader, &output_count);
    if (status != NB_STATUS_SUCCESS) {
        return status;
    }
    status = nb_audio_fill(reader, &output_count, samples);
    const bool truncated = reader->truncated;
    close_file(reader);
    if (status != NB_STATUS_SUCCESS) {
        return status;
    }
    *count = output_count;
    if (truncated) {
        warn_truncated(audio_path, output_count);
    }
    return NB_STATUS_SUCCESS;
}

struct nb_audio_stream_t {
    nb_audio_reader_t *reader;
    const char *path;
    decode_progress progress;
    int64_t delivered;
    int32_t step_length; // samples of the last step in `step`
    int32_t step_at;     // of them already delivered
    int16_t step[kStepSamples];
};

nb_status_t nb_audio_stream_open(const char *audio_path, nb_audio_stream_t **out, int32_t *count) {
    *out = nullptr;
    *count = 0;
    nb_audio_reader_t *reader = nullptr;
    int32_t output_count = 0;
    nb_status_t status = open_file(audio_path, &reader, &output_count);
    if (status != NB_STATUS_SUCCESS) {
        return status;
    }
    auto *stream = static_cast<nb_audio_stream_t *>(nb_calloc(1, sizeof(nb_audio_stream_t)));
    if (stream == nullptr) {
        close_file(reader);
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    stream->reader = reader;
    stream->path = audio_path;
    stream->progress.count = output_count;
    *out = stream;
    *count = output_count;
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_audio_stream_read(nb_audio_stream_t *s, int32_t n, int16_t *out, int32_t *got) {
    *got = 0;
    decode_progress &d = s->progress;
    while (*got < n && s->delivered < d.count) {
        if (s->step_at < s->step_length) {
            int64_t take = s->step_length - s->step_at;
            if (take > n - *got) take = n - *got;
            if (take > d.count - s->delivered) take = d.count - s->delivered;
            memcpy(out + *got, s->step + s->step_at, static_cast<size_t>(take) * sizeof(int16_t));
            s->step_at += static_cast<int32_t>(take);
            s->delivered += take;
            *got += static_cast<int32_t>(take);
            continue;
        }
        if (d.done) {
            // A decoder that fell a few samples short at the very end leaves
            // a silent tail.
            int64_t take = d.count - s->delivered;
            if (take > n - *got) take = n - *got;
            memset(out + *got, 0, static_cast<size_t>(take) * sizeof(int16_t));
            s->delivered += take;
            *got += static_cast<int32_t>(take);
            continue;
        }
        s->step_at = 0;
        s->step_length = 0;
        int32_t produced = 0;
        if (decode_step(s->reader, &d, s->step, &produced) != NB_STATUS_SUCCESS) {
            return NB_STATUS_IO_ERROR;
        }
        s->step_length = produced;
    }
    return NB_STATUS_SUCCESS;
}

void nb_audio_stream_settle(const nb_audio_stream_t *s) {
    if (s->reader->truncated) warn_truncated(s->path, s->progress.count);
}

void nb_audio_stream_close(nb_audio_stream_t *s) {
    if (s == nullptr) return;
    close_file(s->reader);
    nb_mem_free(s);
}
