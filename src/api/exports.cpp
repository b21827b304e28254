// The exported call frame: begin-call marker, argument checks in declaration
// order, then the work. Outputs are written only after every check passed.
#include <cstring>

#include "engine/engine.h"
#include "engine/nb_transcribe.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"

namespace {
// Counts the terminator, so a tag keeps at most 31 bytes.
constexpr size_t sdk_size = 32;
char sdk_tag[sdk_size] = "c";
const char version[] = "3.0.0";

// Callers chain this with ||, so checking stops at the first null argument and only that one is
// pushed by name.
bool check_not_null(const void *ptr, const char *name) {
    if (ptr) return true;
    nb_error_push(&nb_error_null_argument, name);
    return false;
}
} // namespace

extern "C" {

NB_API nb_status_t nb_quill_init(const char *model_path, const char *device, bool enable_automatic_punctuation,
                                 bool enable_diarization, nb_quill_t **object) {
    nb_error_begin_call();
    if (!check_not_null(model_path, "model_path") || !check_not_null(device, "device") ||
        !check_not_null(object, "object"))
        return NB_STATUS_INVALID_ARGUMENT;
    return nb_quill_create(model_path, device, enable_automatic_punctuation, enable_diarization, object);
}

// Null is accepted and ignored. Unlike the calls that return a status, this one does not begin a
// new error call.
NB_API void nb_quill_delete(nb_quill_t *object) {
    if (object) nb_quill_free(object);
}

NB_API nb_status_t nb_quill_process(nb_quill_t *object, const int16_t *pcm, int32_t num_samples, char **transcript,
                                    int32_t *num_words, nb_quill_word_t **words) {
    nb_error_begin_call();
    // Refused arguments are reported without entering the engine.
    if (!object || !pcm || num_samples < 512 || !transcript || !num_words || !words)
        return nb_quill_transcribe(object, pcm, num_samples, transcript, num_words, words);
    // A refused entry returns at once without the matching leave; only a successful enter is
    // paired with nb_quill_leave. The outputs are not written on this path.
    if (!nb_quill_enter(object)) return NB_STATUS_INVALID_STATE;
    nb_status_t status = nb_quill_transcribe(object, pcm, num_samples, transcript, num_words, words);
    nb_quill_leave(object);
    return status;
}

// All pointers are checked here, in declaration order, so nb_quill_transcribe_file is reached only
// with non-null arguments and an entered engine.
NB_API nb_status_t nb_quill_process_file(nb_quill_t *object, const char *audio_path, char **transcript,
                                         int32_t *num_words, nb_quill_word_t **words) {
    nb_error_begin_call();
    if (!check_not_null(object, "object") || !check_not_null(audio_path, "audio_path") ||
        !check_not_null(transcript, "transcript") || !check_not_null(num_words, "num_words") ||
        !check_not_null(words, "words"))
        return NB_STATUS_INVALID_ARGUMENT;
    if (!nb_quill_enter(object)) return NB_STATUS_INVALID_STATE;
    nb_status_t status = nb_quill_transcribe_file(object, audio_path, transcript, num_words, words);
    nb_quill_leave(object);
    return status;
}

NB_API void nb_quill_transcript_delete(char *transcript) { nb_mem_free(transcript); }
// The word array is a single block, so one free releases it.
NB_API void nb_quill_words_delete(nb_quill_word_t *words) { nb_mem_free(words); }
NB_API void nb_free(void *ptr) { nb_mem_free(ptr); }

NB_API const char *nb_quill_version(void) { return version; }
NB_API int32_t nb_sample_rate(void) { return 16000; }

NB_API void nb_set_sdk(const char *sdk) {
    if (!sdk) return; // documented as required; ignoring null keeps the host alive
    // Copies at most 31 bytes, and the next line ends the text in case strncpy filled them all: a
    // tag of 40 characters keeps its first 31.
    strncpy(sdk_tag, sdk, sdk_size - 1);
    sdk_tag[sdk_size - 1] = '\0';
}

// Points into the shared buffer, not to a copy, so a later nb_set_sdk changes the text behind a
// pointer obtained earlier. The caller must not free it.
NB_API const char *nb_get_sdk(void) { return sdk_tag; }

} // extern "C"
