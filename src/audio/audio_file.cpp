#include "audio/nb_audio.h"
#include "error/nb_error.h"

nb_status_t nb_quill_transcribe_file(nb_quill_t *, const char *, char **, int32_t *, nb_quill_word_t **) {
    nb_error_push(&nb_error_nested);
    return NB_STATUS_RUNTIME_ERROR;
}
