// Transcription on a ready engine: 16 kHz mono PCM, or an audio file decoded
// to it.
#pragma once

#include "nb_quill.h"

// Checks its arguments (object, pcm, sample count, transcript, num_words,
// words), then transcribes. The caller has already begun the call.
nb_status_t nb_quill_transcribe(nb_quill_t *object, const int16_t *pcm, int32_t num_samples, char **transcript,
                                int32_t *num_words, nb_quill_word_t **words);

// A file read piece by piece (audio/nb_audio.h) that announces `count`
// samples: the same result as nb_quill_transcribe of the whole file's samples,
// holding no more than a few windows of them at once. Arguments already
// checked; on success a file found cut short leaves its warning.
struct nb_audio_stream_t;
nb_status_t nb_quill_transcribe_stream(nb_quill_t *object, nb_audio_stream_t *stream, int32_t count, char **transcript,
                                       int32_t *num_words, nb_quill_word_t **words);

// Arguments already checked. Outputs are written only by the transcription
// of the decoded samples, so a file that cannot be read leaves them untouched.
nb_status_t nb_quill_transcribe_file(nb_quill_t *object, const char *audio_path, char **transcript, int32_t *num_words,
                                     nb_quill_word_t **words);
