// The per-format audio reader interface, container sniffing and the shared
// stereo-to-mono mix. Every reader decodes one whole file into mono signed
// 16-bit samples at the file's own rate; the driver (nb_audio_decode_file)
// converts the rate to 16 kHz.
//
// Statuses a reader returns (nb_status_t of nb_quill.h):
//   NB_STATUS_SUCCESS          done
//   NB_STATUS_OUT_OF_MEMORY    an allocation failed
//   NB_STATUS_IO_ERROR         the file could not be opened, or the data ran
//                              short (end of data, or a read beyond total)
//   NB_STATUS_INVALID_ARGUMENT structurally unusable: missing or wrong headers,
//                              no usable track, more than two channels, an
//                              empty stream, a sample count beyond INT32_MAX
//   NB_STATUS_INVALID_STATE    a decoder or demultiplexer failed
//   NB_STATUS_RUNTIME_ERROR    decoder creation failures the format defines
// Readers push nothing onto the error stack: the driver pushes nb_error_nested
// once for a failed constructor and nb_error_read_failed for a failed read.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nb_quill.h"

// Container kind found by sniffing; the values are part of the interface.
enum nb_audio_format_t : int32_t {
    NB_AUDIO_FORMAT_UNKNOWN = 0,
    NB_AUDIO_FORMAT_FLAC = 1,
    NB_AUDIO_FORMAT_MP4 = 2, // ISO base media: MP4, M4A, 3GP
    NB_AUDIO_FORMAT_MP3 = 3,
    NB_AUDIO_FORMAT_OGG_OPUS = 4,
    NB_AUDIO_FORMAT_OGG_VORBIS = 5,
    NB_AUDIO_FORMAT_WAV = 6,
    NB_AUDIO_FORMAT_WEBM = 7,
};

// Number of leading bytes sniffing looks at; shorter files are refused.
constexpr int32_t NB_AUDIO_SNIFF_BYTES = 35;
// Largest block the driver reads at once while converting the rate, and the
// size (in frames) of the stereo staging buffers of the readers.
constexpr int32_t NB_AUDIO_BLOCK_SAMPLES = 1024;

struct nb_resampler_t;
struct nb_audio_reader_ops_t;

// One per file transcription, zero-initialised and owned by the driver.
struct nb_audio_reader_t {
    nb_audio_format_t format;
    void *state; // per-format state; null until the constructor set it
    // The format's table.
    const nb_audio_reader_ops_t *ops;
    int16_t *block_buffer;     // NB_AUDIO_BLOCK_SAMPLES samples, only while resampling
    nb_resampler_t *resampler; // null when the file is at 16000 Hz already
    int32_t remaining;         // output samples still expected
    // Set by a constructor whose counting pass found the file cut short: the
    // total covers what the file holds, which is less than it was meant to.
    bool truncated;
};

// Constructor of one format: opens the file at the UTF-8 path and, on
// success, sets reader->state (and reader->ops, which the driver has already
// set to the format's table before the call). On failure the constructor
// either releases everything itself and leaves reader->state null, or sets
// reader->state early and leaves the release to the table's destroy (the
// driver calls destroy on any non-null state).
using nb_audio_reader_open_fn = nb_status_t (*)(const char *path, nb_audio_reader_t *reader);

// The fixed operation table of one format.
struct nb_audio_reader_ops_t {
    nb_audio_reader_open_fn open;
    // Releases the state, its decoder and its open file. Must accept a state
    // that a failing constructor left partly built.
    void (*destroy)(void *state);
    // Samples per channel the reader delivers in total (exact: established by
    // the decoder's header or by a counting pass before any output exists).
    int32_t (*total_samples)(void *state);
    int32_t (*num_channels)(void *state); // 1 or 2
    int32_t (*sample_rate)(void *state);  // Hz
    // Delivers the next n samples, mixed to mono, into out. SUCCESS when all n
    // were delivered; IO_ERROR when the data ran short (or n goes beyond the
    // total); the container readers may also pass on OUT_OF_MEMORY,
    // INVALID_ARGUMENT or INVALID_STATE. After a failure the content of out
    // beyond what was written is unspecified. n <= 0 delivers nothing.
    nb_status_t (*read)(void *state, int32_t n, int16_t *out);
};

nb_status_t nb_wav_reader_open(const char *path, nb_audio_reader_t *reader);
nb_status_t nb_flac_reader_open(const char *path, nb_audio_reader_t *reader);
nb_status_t nb_mp3_reader_open(const char *path, nb_audio_reader_t *reader);
nb_status_t nb_ogg_opus_reader_open(const char *path, nb_audio_reader_t *reader);
nb_status_t nb_ogg_vorbis_reader_open(const char *path, nb_audio_reader_t *reader);
nb_status_t nb_webm_reader_open(const char *path, nb_audio_reader_t *reader);
nb_status_t nb_mp4_reader_open(const char *path, nb_audio_reader_t *reader);

// Records why the file is refused, in words that complete "Audio file
// `PATH`: ..." (printf-style). A reader calls it beside a failing status where
// it knows more than the status says; the driver reports it after the records
// of the failure. Kept per thread, cleared at the start of each file.
void nb_audio_refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));

// One table per format, each defined beside its reader.
extern const nb_audio_reader_ops_t nb_wav_reader_ops;
extern const nb_audio_reader_ops_t nb_flac_reader_ops;
extern const nb_audio_reader_ops_t nb_mp3_reader_ops;
extern const nb_audio_reader_ops_t nb_ogg_opus_reader_ops;
extern const nb_audio_reader_ops_t nb_ogg_vorbis_reader_ops;
extern const nb_audio_reader_ops_t nb_webm_reader_ops;
extern const nb_audio_reader_ops_t nb_mp4_reader_ops;

// The table of a format, or null for NB_AUDIO_FORMAT_UNKNOWN and bad values.
const nb_audio_reader_ops_t *nb_audio_reader_ops(nb_audio_format_t format);

// Decides the container from the first NB_AUDIO_SNIFF_BYTES bytes of the
// file; reopens the file at path (UTF-8) for the MP4 test only.
nb_audio_format_t nb_audio_sniff(const uint8_t *first_bytes, const char *path);

// The rate an Opus stream is decoded at. Opus always codes at 48 kHz and its
// decoder delivers 48, 24, 16, 12 or 8 kHz; the rate a header announces is
// only the rate of the encoder's input (44.1 kHz and 22.05 kHz are common).
// An announced decoder rate is kept (12 kHz becomes 16 kHz, which needs no
// conversion); any other rate is served by the lowest decoder rate at or above
// both it and 16 kHz, so that nothing the stream holds is lost.
int32_t nb_opus_decode_rate(int32_t announced);

// Mixes interleaved stereo frames to mono: (L + R) / 2 in 32-bit, truncated
// toward zero. `out` may equal `interleaved`.
void nb_mix_stereo_s16(const int16_t *interleaved, int32_t frames, int16_t *out);
