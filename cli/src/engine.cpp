/*
 * Wraps the library's C calls in C++ types. Results are copied into strings and vectors, and the
 * library's blocks are released before the call returns. A failed call is followed at once, on the
 * same thread, by take_failure, because the messages belong to the calling thread.
 */
#include "engine.h"

namespace quill_cli {

std::string Failure::status_name() const {
    const char *name = nb_status_to_string(status);
    // A status without a name shows as its number after STATUS_.
    return name ? name : "STATUS_" + std::to_string(static_cast<int>(status));
}

Failure take_failure(nb_status_t status) {
    Failure failure;
    failure.status = status;
    char **messages = nullptr;
    int32_t depth = 0;
    // If the stack cannot be fetched, the failure still carries its status, just without messages.
    if (nb_get_error_stack(&messages, &depth) == NB_STATUS_SUCCESS) {
        for (int32_t i = 0; i < depth; ++i) failure.messages.emplace_back(messages[i]);
    }
    nb_free_error_stack(messages);
    return failure;
}

std::unique_ptr<Engine> Engine::create(const std::string &model_path, const std::string &device, bool punctuation,
                                       bool diarization, Failure &failure) {
    nb_quill_t *engine = nullptr;
    nb_status_t status = nb_quill_init(model_path.c_str(), device.c_str(), punctuation, diarization, &engine);
    if (status != NB_STATUS_SUCCESS) {
        failure = take_failure(status);
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<Engine>(new Engine(engine));
}

Engine::~Engine() { nb_quill_delete(engine_); }

namespace {

// Takes over what a transcription call handed out.
bool collect(nb_status_t status, char *transcript, int32_t num_words, nb_quill_word_t *words,
             Transcription &transcription, Failure &failure) {
    if (status != NB_STATUS_SUCCESS) {
        // The messages are taken before the delete calls below, which are library calls too.
        failure = take_failure(status);
        nb_quill_transcript_delete(transcript);
        nb_quill_words_delete(words);
        return false;
    }
    // Clears a reused object, so no words of an earlier result remain.
    transcription = {};
    transcription.transcript = transcript ? transcript : "";
    // A null array gives no words, whatever num_words says.
    for (int32_t i = 0; words && i < num_words; ++i) {
        const nb_quill_word_t &word = words[i];
        transcription.words.push_back(
            {word.word ? word.word : "", word.start_sec, word.end_sec, word.confidence, word.speaker_tag});
    }
    nb_quill_transcript_delete(transcript);
    nb_quill_words_delete(words);
    return true;
}

} // namespace

// On failure both `transcription` and `warnings` keep their earlier contents; on success both are
// replaced.
bool Engine::transcribe_file(const std::string &path, Transcription &transcription, std::vector<std::string> &warnings,
                             Failure &failure) {
    char *transcript = nullptr;
    int32_t num_words = 0;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process_file(engine_, path.c_str(), &transcript, &num_words, &words);
    if (!collect(status, transcript, num_words, words, transcription, failure)) return false;
    // A complete result leaves the stack empty; anything on it is a warning.
    warnings = take_failure(NB_STATUS_SUCCESS).messages;
    return true;
}

bool Engine::transcribe_pcm(const int16_t *pcm, size_t count, Transcription &transcription, Failure &failure) {
    if (count > static_cast<size_t>(INT32_MAX)) {
        failure = {NB_STATUS_INVALID_ARGUMENT, {"too many samples for one transcription"}};
        return false;
    }
    char *transcript = nullptr;
    int32_t num_words = 0;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process(engine_, pcm, static_cast<int32_t>(count), &transcript, &num_words, &words);
    return collect(status, transcript, num_words, words, transcription, failure);
}

bool list_devices(std::vector<std::string> &devices, Failure &failure) {
    char **list = nullptr;
    int32_t count = 0;
    nb_status_t status = nb_quill_list_hardware_devices(&list, &count);
    if (status != NB_STATUS_SUCCESS) {
        failure = take_failure(status);
        return false;
    }
    devices.clear();
    // A null entry becomes an empty string, so positions still match the library's list. The
    // copies are made before the list is freed.
    for (int32_t i = 0; i < count; ++i) devices.emplace_back(list[i] ? list[i] : "");
    nb_quill_free_hardware_devices(list, count);
    return true;
}

} // namespace quill_cli
