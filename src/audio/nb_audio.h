// Transcription of an audio file: decode, mix to mono, convert to 16 kHz.
#pragma once

#include "nb_quill.h"

// Arguments already checked. Outputs are written only by the transcription
// of the decoded samples, so a file that cannot be read leaves them untouched.
nb_status_t nb_quill_transcribe_file(nb_quill_t *object, const char *audio_path, char **transcript,
                                     int32_t *num_words, nb_quill_word_t **words);
