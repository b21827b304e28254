// Live transcription by stretches: incoming 16 kHz PCM is cut at pauses (or,
// in speech that does not stop, at the quietest moment once a stretch grows
// too long) and each closed stretch is transcribed once, as a final; the open
// stretch is re-transcribed now and then as a partial. The recogniser looks at
// a whole stretch at a time, which is why live results come by stretches; a
// final also hears the seconds before its stretch, so that its words are
// recognised as they would be in the whole recording.
//
// The Node package makes the same decisions (platform/node/lib/stream-core.js)
// step for step, so both give the same finals on the same audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine.h"
#include "output.h"

namespace quill_cli {

struct StreamOptions {
    double min_pause_sec = 0.35;        // a silence this long closes a stretch
    double max_stretch_sec = 15;        // longer speech is cut at its quietest moment
    double partial_interval_sec = 0.25; // audio between two partials while speech goes on
};

// Empty when the options can be used, otherwise what is wrong with them.
std::string check_stream_options(const StreamOptions &options);

// The provisional text of the open stretch, replaced by the next partial or final.
struct PartialEvent {
    std::string text;
    double start = 0; // seconds from the start of the stream
};

// A closed stretch. Its words, with times from the start of the stream, are
// never given again.
struct FinalEvent {
    std::string text;
    std::vector<Word> words;
    double start = 0;
    double end = 0;
};

struct EndEvent {
    double duration = 0; // seconds of audio written
};

struct StreamHandlers {
    std::function<void(const PartialEvent &)> partial;
    std::function<void(const FinalEvent &)> final;
    std::function<void(const EndEvent &)> end;
};

// Transcribes 16 kHz PCM of at least 512 samples, or reports the failure.
using Recognizer = std::function<bool(const int16_t *pcm, size_t count, Transcription &out, Failure &failure)>;

class StreamTranscriber {
public:
    static constexpr int32_t sample_rate = 16000;

    // The options must pass check_stream_options().
    StreamTranscriber(Recognizer recognizer, const StreamOptions &options, StreamHandlers handlers);

    // Feeds samples of any count; finals come as stretches close, and a
    // partial when one is due and `partials` allows it (a caller that is
    // behind the audio skips them). False and the failure when the
    // recogniser fails; the stream can go on.
    bool write(const int16_t *samples, size_t count, bool partials, Failure &failure);

    // A partial of the open stretch when speech goes on and the last one is old enough.
    bool partial(Failure &failure);

    // Closes the stream: the open stretch becomes a final, then the end event.
    bool finish(Failure &failure);

    int64_t samples_written() const { return total_; }

private:
    struct Recognised {
        std::string text;
        std::vector<Word> words;
        bool held = false; // a word was left for the next stretch
        double held_start = 0;
    };

    bool analyse(Failure &failure);
    void classify(double energy);
    bool is_speech(double energy) const;
    bool find_speech();
    bool cut(Failure &failure);
    int64_t quietest_cut() const;
    bool recognise(int64_t from, int64_t to, int64_t commit, bool context, Recognised &out, Failure &failure);
    bool emit_final(int64_t cut, int64_t to, Failure &failure);
    void drop_frames(int64_t count);

    Recognizer recognizer_;
    StreamHandlers handlers_;
    int64_t pause_frames_;
    int64_t max_stretch_;
    int64_t partial_interval_;
    int64_t lead_frames_;
    int64_t hold_frames_;

    int64_t context_;

    std::vector<int16_t> buffer_; // samples from kept_ to total_
    int64_t kept_ = 0;            // stream sample of buffer_[0]: the context before the stretch
    int64_t start_ = 0;
    int64_t total_ = 0;
    int64_t analysed_ = 0;
    std::vector<double> frame_energy_; // per frame of the open stretch, from start_
    double floor_ = -1;
    int64_t speech_run_ = 0;
    int64_t last_speech_end_ = -1;
    int64_t final_end_ = 0;
    bool sentence_ended_ = false; // the last final ended with a full stop, question or exclamation mark
    int64_t last_partial_at_ = 0;
    bool speculate_ = false; // set while a write allows partials
    struct Ready {
        bool valid = false;
        int64_t start = 0;
        int64_t cut = 0;
        Recognised result;
    } ready_; // a pause's final transcribed ahead
    bool ended_ = false;
};

} // namespace quill_cli
