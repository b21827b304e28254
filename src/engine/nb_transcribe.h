// Transcription on a ready engine: 16 kHz mono PCM, or an audio file decoded
// to it.
#pragma once

#include "nb_quill.h"

// Checks its arguments (object, pcm, sample count, transcript, num_words,
// words), then transcribes. The caller has already begun the call.
nb_status_t nb_quill_transcribe(nb_quill_t *object, const int16_t *pcm, int32_t num_samples, char **transcript,
                                int32_t *num_words, nb_quill_word_t **words);

// An audio file read piece by piece (audio/nb_audio.h): the same result as
// nb_quill_transcribe of the file's samples decoded whole, holding no more than
// a few windows of them at once (with diarization the file is read twice, the
// first time for the speaker labels of the whole). Arguments already checked;
// pushes what decoding the file whole would have pushed, and on success a
// file found cut short leaves its warning.
nb_status_t nb_quill_transcribe_stream(nb_quill_t *object, const char *audio_path, char **transcript,
                                       int32_t *num_words, nb_quill_word_t **words);

// Arguments already checked. Outputs are written only by the transcription
// of the decoded samples, so a file that cannot be read leaves them untouched.
nb_status_t nb_quill_transcribe_file(nb_quill_t *object, const char *audio_path, char **transcript, int32_t *num_words,
                                     nb_quill_word_t **words);
