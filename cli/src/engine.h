// The Quill library as the quill command uses it: through its public C
// interface only, with every block it hands out released here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nb_quill.h"
#include "output.h"

namespace quill_cli {

// A failed library call: its status and the calling thread's messages, root
// cause first.
struct Failure {
    nb_status_t status = NB_STATUS_SUCCESS;
    std::vector<std::string> messages;

    std::string status_name() const;
};

// Takes the calling thread's messages after a failed call.
Failure take_failure(nb_status_t status);

class Engine {
public:
    // Null engine and the failure when the model cannot be used.
    static std::unique_ptr<Engine> create(const std::string &model_path, const std::string &device, bool punctuation,
                                          bool diarization, Failure &failure);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // True and the transcription, or false and the failure. After a success,
    // `warnings` holds what the library said about the result (a file cut
    // short is transcribed as far as it goes, and says so).
    bool transcribe_file(const std::string &path, Transcription &transcription, std::vector<std::string> &warnings,
                         Failure &failure);

private:
    explicit Engine(nb_quill_t *engine) : engine_(engine) {}
    nb_quill_t *engine_;
};

// The library's device lines, or the failure.
bool list_devices(std::vector<std::string> &devices, Failure &failure);

} // namespace quill_cli
