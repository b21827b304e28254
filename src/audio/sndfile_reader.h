// WAV and FLAC decoding through libsndfile, on a stream opened with the
// UTF-8 open so that paths behave like everywhere else in the library.
#pragma once

#include "audio/nb_audio_reader.h"

enum class nb_sndfile_kind { wav, flac };

nb_status_t nb_sndfile_reader_open(const char *path, nb_audio_reader_t *reader, nb_sndfile_kind kind);
void nb_sndfile_reader_destroy(void *state);
int32_t nb_sndfile_reader_total_samples(void *state);
int32_t nb_sndfile_reader_num_channels(void *state);
int32_t nb_sndfile_reader_sample_rate(void *state);
nb_status_t nb_sndfile_reader_read(void *state, int32_t n, int16_t *out);
