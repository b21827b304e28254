/*
 * Checks the arguments of a transcription call one after another: the two inputs, the sample
 * count, then the three output pointers. The first one that fails is pushed as an error by name
 * and ends the call.
 */
#include "error/nb_error.h"
#include "recognition/nb_pipeline.h"

nb_status_t nb_quill_transcribe(nb_quill_t *object, const int16_t *pcm, int32_t num_samples, char **transcript,
                                int32_t *num_words, nb_quill_word_t **words) {
    const char *names[] = {"object", "pcm"};
    const void *ptrs[] = {object, pcm};
    for (int i = 0; i < 2; ++i) {
        if (!ptrs[i]) {
            nb_error_push(&nb_error_null_argument, names[i]);
            return NB_STATUS_INVALID_ARGUMENT;
        }
    }
    // A count of 511 is refused and 512 passes; zero and negative counts fail here too.
    if (num_samples < 512) {
        nb_error_push(&nb_error_below_minimum, "num_samples", num_samples, 512);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    // All three are checked before any is written, so a failed check leaves the caller's variables
    // untouched.
    const char *out_names[] = {"transcript", "num_words", "words"};
    const void *outs[] = {transcript, num_words, words};
    for (int i = 0; i < 3; ++i) {
        if (!outs[i]) {
            nb_error_push(&nb_error_null_argument, out_names[i]);
            return NB_STATUS_INVALID_ARGUMENT;
        }
    }
    *transcript = nullptr;
    *num_words = 0;
    *words = nullptr;
    nb_error_push(&nb_error_nested);
    return NB_STATUS_RUNTIME_ERROR;
}
