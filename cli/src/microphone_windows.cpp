#include "audio_input.h"

namespace quill_cli {

// The Windows build has no microphone reader yet: audio piped into
// `quill transcribe -` is live there too.
std::unique_ptr<AudioSource> open_microphone_source(const std::string &, std::string &error) {
    error = "the microphone is not supported on Windows yet; pipe audio into 'quill transcribe -' instead";
    return nullptr;
}

} // namespace quill_cli
