// Decoding of an audio file: mix to mono, convert to 16 kHz.
#pragma once

#include "audio/nb_audio_reader.h"
#include "nb_quill.h"

// Decodes the whole file to mono 16 kHz samples. On success *samples (at
// least one element, released with nb_mem_free) holds *count samples; on
// failure the messages are pushed (the records of the failure, then one that
// says why in words), *samples is null and *count 0. A file that ends before
// its headers or index said it would (cut short) is a success with what it
// holds, and leaves nb_error_audio_truncated on the stack.
nb_status_t nb_audio_decode_file(const char *audio_path, int16_t **samples, int32_t *count);

// The same decoding piece by piece, for input too long to hold whole: the
// samples come out exactly as nb_audio_decode_file would give them. Open sniffs
// and opens the file, pushing the same messages on failure, and gives the
// number of samples the file announces; the stream may end earlier when the
// file turns out cut short. Read gives the next n samples, fewer (*got) only
// at the end; NB_STATUS_IO_ERROR when the file cannot be read on (the caller
// pushes nb_error_read_failed: read pushes nothing, so it may run on any
// thread). Settle pushes nb_error_audio_truncated when the stream ended early
// because the file was cut short. The path must outlive the stream.
struct nb_audio_stream_t;
nb_status_t nb_audio_stream_open(const char *audio_path, nb_audio_stream_t **stream, int32_t *count);
nb_status_t nb_audio_stream_read(nb_audio_stream_t *stream, int32_t n, int16_t *out, int32_t *got);
void nb_audio_stream_settle(const nb_audio_stream_t *stream);
// Null is ignored.
void nb_audio_stream_close(nb_audio_stream_t *stream);

// The stages of nb_audio_decode_file after a reader is open, for readers
// built by hand. Prepare builds the rate converter and the block buffer when
// needed and gives the number of output samples; it pushes nothing. Fill
// decodes them, pushing nb_error_out_of_memory or nb_error_read_failed on
// failure; when the data runs short early it keeps what was read, lowers
// *count to it and sets reader->truncated.
nb_status_t nb_audio_prepare(nb_audio_reader_t *reader, int32_t *count);
nb_status_t nb_audio_fill(nb_audio_reader_t *reader, int32_t *count, int16_t **samples);
// Releases the reader's state, converter and block buffer (not the record).
void nb_audio_reader_release(nb_audio_reader_t *reader);
