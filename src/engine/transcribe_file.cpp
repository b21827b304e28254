// Transcription of an audio file: the samples the audio layer decodes, piece
// by piece, through the transcription of PCM.
#include "engine/nb_transcribe.h"
#include "error/nb_error.h"

nb_status_t nb_quill_transcribe_file(nb_quill_t *object, const char *audio_path, char **transcript, int32_t *num_words,
                                     nb_quill_word_t **words) {
    const nb_status_t transcribed = nb_quill_transcribe_stream(object, audio_path, transcript, num_words, words);
    // A complete result leaves an empty stack, a partial one only its warning,
    // whatever an earlier call left there.
    if (transcribed == NB_STATUS_SUCCESS) nb_error_settle();
    return transcribed;
}
