/*
 * Keeps a single status line on standard error up to date while a long call runs. A worker thread
 * wakes at set deadlines, turns the elapsed time into text and draws it over the previous line.
 * finish() sets the stop flag under the mutex, wakes and joins the worker, and only then replaces
 * or wipes the line, so the two never write at once.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>

#include "output.h"

namespace quill_cli {

namespace {

constexpr auto redraw = std::chrono::milliseconds(500);

// The first `count` code points of UTF-8 `text`.
std::string first_characters(const std::string &text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        // Cuts at the lead byte of the first unwanted character, so no character is split: "aéb"
        // with a count of 2 ends before byte 3.
        if (seen++ == count) return text.substr(0, i);
    }
    return text;
}

} // namespace

std::string format_clock(double seconds) {
    // NaN, infinity and negative times become 0, since casting the first two to an integer is
    // undefined. 3725.9 gives 1:02:05.
    const long long total = seconds > 0 && std::isfinite(seconds) ? static_cast<long long>(seconds) : 0;
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    char text[48];
    if (h > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
    return text;
}

std::string progress_text(const std::string &subject, double elapsed, double duration, double expected, bool done) {
    const std::string audio = duration >= 0 ? format_clock(duration) + " of audio" : "";
    if (done) return subject + ": 100%, " + (audio.empty() ? "done" : audio) + " in " + format_clock(elapsed);
    if (duration < 0) return subject + ": " + format_clock(elapsed) + " so far (length not known in advance)";
    if (expected <= 0) return subject + ": " + format_clock(elapsed) + " so far (" + audio + ")";
    if (elapsed >= expected)
        return subject + ": 99%, longer than estimated, " + format_clock(elapsed) + " so far (" + audio + ")";
    const int percent = std::min(99, static_cast<int>(100 * elapsed / expected));
    // Rounded up, so that the estimate never reads 0:00 while work is left.
    return subject + ": " + std::to_string(percent) + "%, about " + format_clock(std::ceil(expected - elapsed)) +
           " left (estimate; " + audio + ")";
}

void SpeedMeter::add(double audio_seconds, double wall_seconds) {
    // The negated comparisons also reject NaN, which would otherwise stay in the sums for good.
    if (!(audio_seconds > 0) || !(wall_seconds > 0) || !std::isfinite(audio_seconds) || !std::isfinite(wall_seconds))
        return;
    audio_ += audio_seconds;
    wall_ += wall_seconds;
}

ProgressLine::ProgressLine(size_t columns, std::string subject, double duration, double expected,
                           std::chrono::milliseconds first_draw)
    : columns_(std::max<size_t>(columns, columns > 0 ? 2 : 0)), first_draw_(first_draw), subject_(std::move(subject)),
      duration_(duration), expected_(expected), start_(std::chrono::steady_clock::now()) {
    // Started in the body, once every member that run() reads is initialised.
    if (columns_ > 0) thread_ = std::thread([this] { run(); });
}

ProgressLine::~ProgressLine() { finish(false); }

void ProgressLine::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = start_ + first_draw_;
    // The wait releases the mutex; drawing holds it, so finish() cannot set the flag in mid-draw.
    while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        draw(progress_text(subject_, elapsed, duration_, expected_, false), false);
        // Counts from the last deadline, not from now, so drawing time does not add up as drift.
        next += redraw;
    }
}

void ProgressLine::draw(const std::string &text, bool final_line) {
    // One line that never wraps, so that the carriage return goes back to its start.
    std::string shown = first_characters(text, columns_ - 1);
    const size_t length = text_length(shown);
    // Spaces cover the tail of a longer previous line: 35 characters after 40 get 5.
    if (length < drawn_length_) shown.append(drawn_length_ - length, ' ');
    drawn_length_ = length;
    std::fputc('\r', stderr);
    std::fputs(shown.c_str(), stderr);
    if (final_line) std::fputc('\n', stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressLine::finish(bool success) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes a second call harmless, such as the destructor's after an explicit finish.
        if (stop_) return;
        stop_ = true;
    }
    wake_.notify_all();
    // The mutex is already released here; the worker needs it to leave its wait, so joining under
    // it would deadlock.
    if (thread_.joinable()) thread_.join();
    if (!drawn_) return;
    if (success) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        draw(progress_text(subject_, elapsed, duration_, expected_, true), true);
    } else {
        std::string blank(drawn_length_ + 2, ' ');
        blank.front() = blank.back() = '\r';
        std::fputs(blank.c_str(), stderr);
        std::fflush(stderr);
    }
}

} // namespace quill_cli
