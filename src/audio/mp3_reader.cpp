#include <mpg123.h>
#include <sys/types.h>

#include <cstring>

#include "audio/nb_audio_reader.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

struct mp3_state {
    FILE *file;
    mpg123_handle *decoder;
    int16_t *stereo; // NB_AUDIO_BLOCK_SAMPLES interleaved frames, two-channel files only
    int32_t total;   // established by a full scan before any sample is delivered
    int32_t channels;
    int32_t rate;
};

mpg123_ssize_t io_read(void *user, void *buffer, size_t bytes) {
    FILE *file = static_cast<mp3_state *>(user)->file;
    const size_t got = fread(buffer, 1, bytes, file);
    if (got == 0 && ferror(file)) {
        return -1;
    }
    return static_cast<mpg123_ssize_t>(got);
}

off_t io_seek(void *user, off_t offset, int whence) {
    FILE *file = static_cast<mp3_state *>(user)->file;
    if (fseeko(file, offset, whence) != 0) {
        return -1;
    }
    return ftello(file);
}

// Reads exactly `bytes` of decoded 16-bit samples. The output format was
// fixed by the first frame; a stream that changes it midway cannot be
// delivered as one rate and counts as data running short.
bool read_exact(mp3_state *s, void *buffer, size_t bytes) {
    auto *p = static_cast<unsigned char *>(buffer);
    while (bytes > 0) {
        size_t done = 0;
        const int result = mpg123_read(s->decoder, p, bytes, &done);
        p += done;
        bytes -= done;
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            if (mpg123_getformat(s->decoder, &rate, &channels, &encoding) != MPG123_OK || rate != s->rate ||
                channels != s->channels) {
                return false;
            }
        } else if (result != MPG123_OK && bytes > 0) {
            return false;
        } else if (result == MPG123_OK && done == 0 && bytes > 0) {
            return false;
        }
    }
    return true;
}

// True when the first frame is an encoder's info frame ("Xing", "Info" or
// "VBRI"): such a file states its frame count, so a shortfall means a cut.
// Without one the length of an MP3 is simply what its frames add up to.
bool has_info_frame(FILE *file) {
    unsigned char head[10];
    long start = 0;
    if (fseeko(file, 0, SEEK_SET) != 0 || fread(head, 1, sizeof head, file) != sizeof head) return false;
    if (memcmp(head, "ID3", 3) == 0) {
        start = 10 + ((long(head[6] & 0x7F) << 21) | (long(head[7] & 0x7F) << 14) | (long(head[8] & 0x7F) << 7) |
                      long(head[9] & 0x7F));
        if (head[5] & 0x10) start += 10; // footer
    }
    unsigned char frame[4096];
    if (fseeko(file, start, SEEK_SET) != 0) return false;
    const size_t got = fread(frame, 1, sizeof frame, file);
    for (size_t i = 0; i + 1 < got; ++i) {
        if (frame[i] != 0xFF || (frame[i + 1] & 0xE0) != 0xE0) continue;
        for (size_t k = i + 4; k + 4 <= got && k < i + 200; ++k) {
            if (memcmp(frame + k, "Xing", 4) == 0 || memcmp(frame + k, "Info", 4) == 0 ||
                memcmp(frame + k, "VBRI", 4) == 0)
                return true;
        }
        return false;
    }
    return false;
}

nb_status_t mp3_open(const char *path, nb_audio_reader_t *reader) {
    auto *s = static_cast<mp3_state *>(nb_calloc(1, sizeof(mp3_state)));
    if (s == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    reader->state = s;
    int error = MPG123_OK;
    s->decoder = mpg123_new(nullptr, &error);
    if (s->decoder == nullptr) {
        return error == MPG123_OUT_OF_MEM ? NB_STATUS_OUT_OF_MEMORY : NB_STATUS_RUNTIME_ERROR;
    }
    s->file = nb_fopen_utf8(path, "rb");
    if (s->file == nullptr) {
        return NB_STATUS_IO_ERROR;
    }
    // Decode to signed 16-bit at the stream's own rate and channel count: no
    // resampling or remixing inside the decoder.
    mpg123_param(s->decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    mpg123_format_none(s->decoder);
    const long *rates = nullptr;
    size_t num_rates = 0;
    mpg123_rates(&rates, &num_rates);
    for (size_t i = 0; i < num_rates; ++i) {
        mpg123_format(s->decoder, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    if (mpg123_replace_reader_handle(s->decoder, io_read, io_seek, nullptr) != MPG123_OK ||
        mpg123_open_handle(s->decoder, s) != MPG123_OK) {
        return NB_STATUS_IO_ERROR;
    }
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(s->decoder, &rate, &channels, &encoding) != MPG123_OK || encoding != MPG123_ENC_SIGNED_16 ||
        rate <= 0 || rate > INT32_MAX) {
        return NB_STATUS_IO_ERROR;
    }
    if (channels == 2) {
        s->stereo = static_cast<int16_t *>(nb_calloc(2 * NB_AUDIO_BLOCK_SAMPLES, sizeof(int16_t)));
        if (s->stereo == nullptr) {
            return NB_STATUS_OUT_OF_MEMORY;
        }
    } else if (channels != 1) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    s->channels = channels;
    s->rate = static_cast<int32_t>(rate);
    // An info frame's count, before the walk below replaces it by the frames found.
    const off_t announced = mpg123_length(s->decoder);
    // MP3 headers do not state the length: walk every frame first so that the
    // count is exact before any output is allocated.
    if (mpg123_scan(s->decoder) != MPG123_OK) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    const off_t length = mpg123_length(s->decoder);
    // More than one frame (1152 samples at most) missing from what the info
    // frame announced: the file was cut.
    if (announced > length + 1152) {
        const off_t here = ftello(s->file);
        reader->truncated = has_info_frame(s->file);
        if (here < 0 || fseeko(s->file, here, SEEK_SET) != 0) return NB_STATUS_INVALID_ARGUMENT;
    }
    if (length <= 0 || length > INT32_MAX) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    if (mpg123_seek(s->decoder, 0, SEEK_SET) != 0) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    s->total = static_cast<int32_t>(length);
    return NB_STATUS_SUCCESS;
}

void mp3_destroy(void *state) {
    auto *s = static_cast<mp3_state *>(state);
    if (s == nullptr) {
        return;
    }
    if (s->decoder != nullptr) {
        mpg123_close(s->decoder);
        mpg123_delete(s->decoder);
    }
    if (s->file != nullptr) {
        fclose(s->file);
    }
    nb_mem_free(s->stereo);
    nb_mem_free(s);
}

int32_t mp3_total_samples(void *state) { return static_cast<mp3_state *>(state)->total; }
int32_t mp3_num_channels(void *state) { return static_cast<mp3_state *>(state)->channels; }
int32_t mp3_sample_rate(void *state) { return static_cast<mp3_state *>(state)->rate; }

nb_status_t mp3_read(void *state, int32_t n, int16_t *out) {
    auto *s = static_cast<mp3_state *>(state);
    if (n <= 0) {
        return NB_STATUS_SUCCESS;
    }
    if (s->channels == 1) {
        return read_exact(s, out, static_cast<size_t>(n) * sizeof(int16_t)) ? NB_STATUS_SUCCESS : NB_STATUS_IO_ERROR;
    }
    while (n > 0) {
        const int32_t m = n < NB_AUDIO_BLOCK_SAMPLES ? n : NB_AUDIO_BLOCK_SAMPLES;
        if (!read_exact(s, s->stereo, static_cast<size_t>(m) * 2 * sizeof(int16_t))) {
            return NB_STATUS_IO_ERROR;
        }
        nb_mix_stereo_s16(s->stereo, m, out);
        out += m;
        n -= m;
    }
    return NB_STATUS_SUCCESS;
}

} // namespace

nb_status_t nb_mp3_reader_open(const char *path, nb_audio_reader_t *reader) { return mp3_open(path, reader); }

const nb_audio_reader_ops_t nb_mp3_reader_ops = {nb_mp3_reader_open, mp3_destroy,     mp3_total_samples,
                                                 mp3_num_channels,   mp3_sample_rate, mp3_read};
