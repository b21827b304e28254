#include "audio/sndfile_reader.h"

#include <sndfile.h>
#include <sys/types.h>

#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

struct sndfile_state {
    FILE *file;
    SNDFILE *snd;
    int16_t *stereo; // NB_AUDIO_BLOCK_SAMPLES interleaved frames, two-channel files only
    int32_t total;
    int32_t channels;
    int32_t rate;
};

sf_count_t io_length(void *user) {
    FILE *file = static_cast<sndfile_state *>(user)->file;
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0) {
        return -1;
    }
    return end;
}

sf_count_t io_seek(sf_count_t offset, int whence, void *user) {
    FILE *file = static_cast<sndfile_state *>(user)->file;
    if (fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        return -1;
    }
    return ftello(file);
}

sf_count_t io_read(void *ptr, sf_count_t count, void *user) {
    if (count <= 0) {
        return 0;
    }
    return static_cast<sf_count_t>(fread(ptr, 1, static_cast<size_t>(count), static_cast<sndfile_state *>(user)->file));
}

sf_count_t io_write(const void *, sf_count_t, void *) { return 0; }

sf_count_t io_tell(void *user) { return ftello(static_cast<sndfile_state *>(user)->file); }

bool is_kind(int format, nb_sndfile_kind kind) {
    const int major = format & SF_FORMAT_TYPEMASK;
    if (kind == nb_sndfile_kind::flac) {
        return major == SF_FORMAT_FLAC;
    }
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
}

} // namespace

nb_status_t nb_sndfile_reader_open(const char *path, nb_audio_reader_t *reader, nb_sndfile_kind kind) {
    auto *s = static_cast<sndfile_state *>(nb_calloc(1, sizeof(sndfile_state)));
    if (s == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    reader->state = s;
    s->file = nb_fopen_utf8(path, "rb");
    if (s->file == nullptr) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    SF_VIRTUAL_IO io = {io_length, io_seek, io_read, io_write, io_tell};
    SF_INFO info = {};
    s->snd = sf_open_virtual(&io, SFM_READ, &info, s);
    if (s->snd == nullptr || !is_kind(info.format, kind)) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    // A WAV without samples is refused; a FLAC stream that does not state its
    // length reports none and is left for the recogniser to refuse.
    if (kind == nb_sndfile_kind::wav && info.frames == 0) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    // Counts beyond 32 bits are refused rather than wrapped.
    if (info.frames < 0 || info.frames > INT32_MAX) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    if (info.channels == 2) {
        s->stereo = static_cast<int16_t *>(nb_calloc(2 * NB_AUDIO_BLOCK_SAMPLES, sizeof(int16_t)));
        if (s->stereo == nullptr) {
            return NB_STATUS_OUT_OF_MEMORY;
        }
    } else if (info.channels != 1) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    s->total = static_cast<int32_t>(info.frames);
    s->channels = info.channels;
    s->rate = info.samplerate;
    return NB_STATUS_SUCCESS;
}

void nb_sndfile_reader_destroy(void *state) {
    auto *s = static_cast<sndfile_state *>(state);
    if (s == nullptr) {
        return;
    }
    if (s->snd != nullptr) {
        sf_close(s->snd);
    }
    if (s->file != nullptr) {
        fclose(s->file);
    }
    nb_mem_free(s->stereo);
    nb_mem_free(s);
}

int32_t nb_sndfile_reader_total_samples(void *state) { return static_cast<sndfile_state *>(state)->total; }
int32_t nb_sndfile_reader_num_channels(void *state) { return static_cast<sndfile_state *>(state)->channels; }
int32_t nb_sndfile_reader_sample_rate(void *state) { return static_cast<sndfile_state *>(state)->rate; }

nb_status_t nb_sndfile_reader_read(void *state, int32_t n, int16_t *out) {
    auto *s = static_cast<sndfile_state *>(state);
    if (n <= 0) {
        return NB_STATUS_SUCCESS;
    }
    if (s->channels == 1) {
        return sf_readf_short(s->snd, out, n) == n ? NB_STATUS_SUCCESS : NB_STATUS_IO_ERROR;
    }
    while (n > 0) {
        const int32_t m = n < NB_AUDIO_BLOCK_SAMPLES ? n : NB_AUDIO_BLOCK_SAMPLES;
        if (sf_readf_short(s->snd, s->stereo, m) != m) {
            return NB_STATUS_IO_ERROR;
        }
        nb_mix_stereo_s16(s->stereo, m, out);
        out += m;
        n -= m;
    }
    return NB_STATUS_SUCCESS;
}
