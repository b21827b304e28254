// The progress line of a long transcription on a terminal. The library
// transcribes a file in one call and says nothing until it returns, so the
// share done is an estimate: the time the call has taken so far against the
// time that the recording's length and the measured speed predict. The
// wording says so; the line reaches 100% only when the call has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace quill_cli {

// "0:07", "4:05", "1:02:10" (seconds rounded down, never negative).
std::string format_clock(double seconds);

// One state of the line. `duration` is the recording's length in seconds
// (< 0: unknown), `expected` the predicted transcription time (<= 0: no
// prediction), `elapsed` the time so far; `done` when the call has returned.
std::string progress_text(const std::string &subject, double elapsed, double duration, double expected, bool done);

// Audio seconds transcribed per second of waiting: what the files finished so
// far took, or before the first one a measurement on a few seconds of
// generated sound.
class SpeedMeter {
public:
    void add(double audio_seconds, double wall_seconds);
    bool known() const { return wall_ > 0 && audio_ > 0; }
    double speed() const { return known() ? audio_ / wall_ : 0; }

private:
    double audio_ = 0, wall_ = 0;
};

// Redraws the line in place on standard error, from a thread of its own,
// until finish(). Draws nothing when `columns` is 0 (standard error is not a
// terminal) or when the call returns before `first_draw` (a call that quick
// needs no progress line).
class ProgressLine {
public:
    ProgressLine(size_t columns, std::string subject, double duration, double expected,
                 std::chrono::milliseconds first_draw = std::chrono::seconds(1));
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // Stops the redrawing; a line already drawn ends at 100% after a success
    // and is wiped after a failure (whose report follows).
    void finish(bool success);
    // True once the line has been drawn.
    bool drawn() const { return drawn_; }

private:
    void run();
    void draw(const std::string &text, bool final_line);

    size_t columns_;
    std::chrono::milliseconds first_draw_;
    std::string subject_;
    double duration_, expected_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool drawn_ = false;
    size_t drawn_length_ = 0;
    std::thread thread_;
};

} // namespace quill_cli
