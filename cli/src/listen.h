// `quill listen` and `quill transcribe -`: live transcription of the
// microphone or of standard input, printed as it comes.
#pragma once

#include <string>

#include "audio_input.h"
#include "engine.h"
#include "output.h"
#include "stream.h"

namespace quill_cli {

struct LiveOptions {
    Format format = Format::text;
    bool diarize = false;
    StreamOptions stream;
};

// Feeds `source` to a stream transcriber until the audio ends or an interrupt
// (SIGINT, SIGTERM) stops it, and prints the events on standard output:
// - text: finals one per line; on a terminal, the partial is shown on the
//   line below them and rewritten in place;
// - json: one JSON object per event (JSON Lines);
// - srt, vtt, words: the finals gathered, printed once the audio ends.
// Returns the exit status: 0, 10 + status for an engine failure, or
// `input_failure_exit` when the audio could not be read.
int run_live(Engine &engine, AudioSource &source, const LiveOptions &options, int input_failure_exit);

// Stops a live run at the next chunk: the open stretch is given as a final.
void install_live_interrupts();

// One JSON Lines record per event.
std::string partial_json(const PartialEvent &event);
std::string final_json(const FinalEvent &event, bool diarized);
std::string end_json(const EndEvent &event);

} // namespace quill_cli
