#include "audio/sndfile_reader.h"

#include <sndfile.h>
#include <sys/types.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

struct sndfile_state {
    FILE *file;
    SNDFILE *snd;
    int16_t *stereo; // NB_AUDIO_BLOCK_SAMPLES interleaved frames, two-channel files only
    float *floats;   // NB_AUDIO_BLOCK_SAMPLES frames, floating-point files only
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

// A WAV file whose data chunk claims more bytes than the file holds was cut
// short. The decoder delivers what is there and notes the claim in its log
// ("data : CLAIMED (should be HELD)"). Writers that stream to a pipe put a
// placeholder of about 2 GiB or 4 GiB there; those are not cuts.
bool wav_data_cut_short(SNDFILE *snd) {
    char log[2048] = {};
    sf_command(snd, SFC_GET_LOG_INFO, log, sizeof log);
    const char *line = strstr(log, "\ndata : ");
    if (line == nullptr) return false;
    long long claimed = 0, held = 0;
    if (sscanf(line, "\ndata : %lld (should be %lld)", &claimed, &held) != 2) return false;
    return claimed > held && claimed < 0x7FFFF000LL;
}

int16_t float_to_s16(float x) {
    const float v = x * 32768.0f;
    if (!(v > -32768.0f)) return -32768; // also NaN
    if (v >= 32767.0f) return 32767;
    return static_cast<int16_t>(lrintf(v));
}

nb_status_t read_floats(sndfile_state *s, int32_t n, int16_t *out) {
    while (n > 0) {
        const int32_t m = n < NB_AUDIO_BLOCK_SAMPLES ? n : NB_AUDIO_BLOCK_SAMPLES;
        if (sf_readf_float(s->snd, s->floats, m) != m) {
            return NB_STATUS_IO_ERROR;
        }
        if (s->channels == 1) {
            for (int32_t i = 0; i < m; ++i) out[i] = float_to_s16(s->floats[i]);
        } else {
            for (int32_t i = 0; i < 2 * m; ++i) s->stereo[i] = float_to_s16(s->floats[i]);
            nb_mix_stereo_s16(s->stereo, m, out);
        }
        out += m;
        n -= m;
    }
    return NB_STATUS_SUCCESS;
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
    if (s->snd == nullptr) {
        nb_audio_refuse("its decoder refused it (%s)", sf_strerror(nullptr));
        return NB_STATUS_INVALID_ARGUMENT;
    }
    if (!is_kind(info.format, kind)) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    // Floating-point samples lie in [-1, 1]: read as integers they would be
    // rounded to -1, 0 and 1, a silent recording, and the decoder's own
    // scaling normalises to the loudest sample. They are read as floats and
    // scaled by 32768 here, which gives back 16-bit sources exactly.
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        s->floats = static_cast<float *>(nb_calloc(2 * NB_AUDIO_BLOCK_SAMPLES, sizeof(float)));
        if (s->floats == nullptr) {
            return NB_STATUS_OUT_OF_MEMORY;
        }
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
        nb_audio_refuse("it has %d channels; only mono and stereo are supported", info.channels);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    if (kind == nb_sndfile_kind::wav) reader->truncated = wav_data_cut_short(s->snd);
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
    nb_mem_free(s->floats);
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
    if (s->floats != nullptr) {
        return read_floats(s, n, out);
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
