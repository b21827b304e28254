// Transcription of 16 kHz mono PCM on a ready engine.
#pragma once

#include "nb_quill.h"

// Checks its arguments (object, pcm, sample count, transcript, num_words,
// words), then transcribes. The caller has already begun the call.
nb_status_t nb_quill_transcribe(nb_quill_t *object, const int16_t *pcm, int32_t num_samples, char **transcript,
                                int32_t *num_words, nb_quill_word_t **words);
