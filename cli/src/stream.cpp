#include "stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Energies are sums of squares (exact integers) and the noise floor uses only
// + - * /, so this file and the Node package compute bit-identical values:
// keep it free of fused multiply-adds.
#pragma GCC optimize("fp-contract=off")

namespace quill_cli {

namespace {

constexpr int64_t frame = 160;             // 10 ms analysis frames, counted from the start of the stream
constexpr int64_t min_speech_frames = 3;   // a run this long is speech; shorter bursts are clicks
constexpr double speech_ratio = 8;         // ~9 dB above the noise floor
constexpr double min_speech_energy = 1600; // mean square of a 40-unit RMS (about -58 dBFS)
constexpr double min_floor = 100;
constexpr double floor_fall = 0.2;    // the floor follows quieter frames quickly...
constexpr double floor_rise = 1.0046; // ...and louder ones by about 2 dB a second
constexpr int64_t quiet_window = 5;   // frames summed when looking for the quietest cut
constexpr double tail_margin = 0.1;   // a forced cut keeps this much audio after it for context
constexpr double lead_sec = 0.3;      // silence kept before speech starts
constexpr double hold_sec = 1;        // audio held while nothing is said, in case the noise floor was set by speech
// Audio before a stretch that its final hears, for context only. The
// recogniser's result for a word depends on the seconds around it (the
// recurrent state, the language model's history): with 8 s, the finals of a
// live run score like the whole recording; with 1-4 s they scored up to 3
// points of word error rate worse, or better, by the luck of where they began.
constexpr double context_sec = 8;
// The engine reads its input in blocks of 512 samples. A transcription that
// begins on the stream's block grid sees the blocks the whole recording would.
constexpr int64_t block = 512;
constexpr size_t engine_min_samples = 512;

constexpr double rate = StreamTranscriber::sample_rate;

std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\n");
    return text.substr(first, last - first + 1);
}

} // namespace

std::string check_stream_options(const StreamOptions &options) {
    auto bad = [](double value) { return !std::isfinite(value) || value < 0; };
    if (bad(options.min_pause_sec) || bad(options.max_stretch_sec) || bad(options.partial_interval_sec))
        return "stream times must be finite numbers >= 0";
    if (options.min_pause_sec < 0.05) return "the minimum pause must be at least 0.05 s";
    if (options.max_stretch_sec > 600) return "the maximum stretch must be at most 600 s";
    if (options.max_stretch_sec < 2 * options.min_pause_sec + 1)
        return "the maximum stretch must be at least 1 s longer than two pauses";
    return "";
}

StreamTranscriber::StreamTranscriber(Recognizer recognizer, const StreamOptions &options, StreamHandlers handlers)
    : recognizer_(std::move(recognizer)), handlers_(std::move(handlers)) {
    pause_frames_ = std::max<int64_t>(1, std::llround(options.min_pause_sec * rate / frame));
    max_stretch_ = std::llround(options.max_stretch_sec * rate / frame) * frame;
    partial_interval_ = std::llround(options.partial_interval_sec * rate);
    lead_frames_ = std::llround(lead_sec * rate / frame);
    hold_frames_ = std::llround(hold_sec * rate / frame);
    context_ = std::llround(context_sec * rate / frame) * frame;
}

bool StreamTranscriber::write(const int16_t *samples, size_t count, bool partials, Failure &failure) {
    if (ended_) {
        failure = {NB_STATUS_INVALID_STATE, {"write after the end of the stream"}};
        return false;
    }
    // All of it is kept first: after a failed transcription, the next write
    // goes on analysing from where this one stopped.
    buffer_.insert(buffer_.end(), samples, samples + count);
    total_ += static_cast<int64_t>(count);
    speculate_ = partials;
    if (!analyse(failure)) return false;
    return partials ? partial(failure) : true;
}

bool StreamTranscriber::partial(Failure &failure) {
    if (ended_ || last_speech_end_ < 0) return true;
    if (total_ - last_partial_at_ < partial_interval_) return true;
    last_partial_at_ = total_;
    Recognised recognised;
    if (!recognise(start_, total_, total_, false, recognised, failure)) return false;
    if (handlers_.partial) handlers_.partial({recognised.text, static_cast<double>(start_) / rate});
    return true;
}

bool StreamTranscriber::finish(Failure &failure) {
    if (ended_) return true;
    bool ok = last_speech_end_ < 0 || emit_final(total_, total_, failure);
    ended_ = true;
    if (handlers_.end) handlers_.end({static_cast<double>(total_) / rate});
    return ok;
}

bool StreamTranscriber::analyse(Failure &failure) {
    while (analysed_ + frame <= total_) {
        const int16_t *base = buffer_.data() + (analysed_ - kept_);
        int64_t sum = 0;
        for (int64_t i = 0; i < frame; ++i) sum += static_cast<int64_t>(base[i]) * base[i];
        analysed_ += frame;
        frame_energy_.push_back(static_cast<double>(sum));
        classify(static_cast<double>(sum) / frame);
        if (!cut(failure)) return false;
    }
    return true;
}

void StreamTranscriber::classify(double energy) {
    if (floor_ < 0)
        floor_ = std::max(energy, min_floor);
    else if (energy < floor_)
        floor_ = std::max(floor_ + (energy - floor_) * floor_fall, min_floor);
    else
        floor_ = std::min(floor_ * floor_rise, energy);
    speech_run_ = is_speech(energy) ? speech_run_ + 1 : 0;
    if (speech_run_ >= min_speech_frames && last_speech_end_ >= 0) last_speech_end_ = analysed_;
}

bool StreamTranscriber::is_speech(double energy) const {
    return energy > min_speech_energy && energy > floor_ * speech_ratio;
}

// Nothing said yet in this stretch: looks for speech in the audio held,
// against today's floor. A stream that starts talking sets the first floor
// with speech; that speech is found here once the floor has fallen.
bool StreamTranscriber::find_speech() {
    const int64_t frames = static_cast<int64_t>(frame_energy_.size());
    int64_t run = 0;
    int64_t first_run = -1;
    int64_t last_run_end = -1;
    for (int64_t f = 0; f < frames; ++f) {
        run = is_speech(frame_energy_[f] / frame) ? run + 1 : 0;
        if (run >= min_speech_frames) {
            if (first_run < 0) first_run = f + 1 - run;
            last_run_end = f + 1;
        }
    }
    if (first_run < 0) {
        if (frames > hold_frames_) drop_frames(frames - hold_frames_);
        return false;
    }
    last_speech_end_ = start_ + last_run_end * frame;
    // Keep only a little lead-in before the speech.
    drop_frames(first_run - lead_frames_);
    return true;
}

bool StreamTranscriber::cut(Failure &failure) {
    if (last_speech_end_ < 0 && !find_speech()) return true;
    const int64_t pause = (analysed_ - last_speech_end_) / frame;
    if (pause >= pause_frames_) {
        // Cut in the middle of the pause: half closes this stretch, half leads the next.
        int64_t at = last_speech_end_ + pause / 2 * frame;
        return emit_final(at, at, failure);
    }
    if (analysed_ - start_ >= max_stretch_) return emit_final(quietest_cut(), analysed_, failure);
    if (speculate_ && pause == pause_frames_ / 2) {
        // The audio has reached where this pause would cut: transcribe up to
        // there now, while the rest of the pause goes by, so that the final is
        // ready the moment the pause is long enough. Until then it is a partial.
        ready_ = {};
        if (!recognise(start_, analysed_, analysed_, true, ready_.result, failure)) return false;
        ready_.valid = true;
        ready_.start = start_;
        ready_.cut = analysed_;
        last_partial_at_ = total_;
        if (handlers_.partial) handlers_.partial({ready_.result.text, static_cast<double>(start_) / rate});
    }
    return true;
}

// The middle of the quietest run of quiet_window frames in the second half of
// the open stretch, short of the last tail_margin; the latest wins a tie.
int64_t StreamTranscriber::quietest_cut() const {
    const int64_t frames = static_cast<int64_t>(frame_energy_.size());
    const int64_t first = frames / 2;
    const int64_t last = frames - std::llround(tail_margin * rate / frame) - quiet_window;
    int64_t best = first;
    double best_sum = std::numeric_limits<double>::infinity();
    for (int64_t f = first; f <= last; ++f) {
        double sum = 0;
        for (int64_t k = 0; k < quiet_window; ++k) sum += frame_energy_[f + k];
        if (sum <= best_sum) {
            best_sum = sum;
            best = f;
        }
    }
    return start_ + (best + quiet_window / 2) * frame;
}

// Transcribes [from, to) and keeps the words whose middle lies from `from`
// to `commit` and after the end of the last final word, so that a word cut in
// two is given once, by the stretch that holds most of it. With `context`, the
// audio before `from` is transcribed too (a partial, shown for a moment, does
// without): the words there only give the recogniser its context.
bool StreamTranscriber::recognise(int64_t from, int64_t to, int64_t commit, bool context, Recognised &out,
                                  Failure &failure) {
    std::vector<int16_t> padded;
    const int64_t heard = std::max(kept_, (context ? from - context_ : from) / block * block);
    const int16_t *pcm = buffer_.data() + (heard - kept_);
    size_t count = static_cast<size_t>(to - heard);
    if (count < engine_min_samples) {
        padded.assign(engine_min_samples, 0);
        std::copy(pcm, pcm + count, padded.begin());
        pcm = padded.data();
        count = padded.size();
    }
    Transcription transcription;
    if (!recognizer_(pcm, count, transcription, failure)) return false;
    const double offset = static_cast<double>(heard) / rate;
    const std::vector<std::string> shown = display_words(transcription);
    out = {};
    std::string text;
    for (size_t i = 0; i < transcription.words.size(); ++i) {
        Word word = transcription.words[i];
        word.start = offset + word.start;
        word.end = offset + word.end;
        const double middle = (word.start + word.end) / 2;
        if (middle * rate < static_cast<double>(std::max(from, final_end_))) continue;
        if (middle * rate >= static_cast<double>(commit)) {
            if (!out.held) {
                out.held = true;
                out.held_start = word.start;
            }
            continue;
        }
        out.words.push_back(std::move(word));
        text += shown[i];
    }
    out.text = trim(text);
    // The transcription heard the words before the stretch and may have run
    // the sentence on; the last final ended it, so this one starts a new one.
    if (sentence_ended_ && !out.text.empty() && out.text[0] >= 'a' && out.text[0] <= 'z')
        out.text[0] = static_cast<char>(out.text[0] - 'a' + 'A');
    return true;
}

bool StreamTranscriber::emit_final(int64_t cut, int64_t to, Failure &failure) {
    Recognised recognised;
    if (ready_.valid && ready_.start == start_ && ready_.cut == cut && to == cut)
        recognised = std::move(ready_.result);
    else if (!recognise(start_, to, cut, true, recognised, failure))
        return false;
    ready_ = {};
    const double start = static_cast<double>(start_) / rate;
    for (const Word &word : recognised.words) final_end_ = std::max<int64_t>(final_end_, std::llround(word.end * rate));
    // A word that began before the cut but belongs to the next stretch starts it.
    int64_t next = cut;
    if (recognised.held) {
        auto held_start =
            static_cast<int64_t>(std::floor((recognised.held_start * rate - tail_margin * rate) / frame) * frame);
        next = std::max(start_ + frame, std::min(cut, held_start));
    }
    if (!recognised.words.empty()) {
        sentence_ended_ = ends_sentence(recognised.text);
        if (handlers_.final)
            handlers_.final({recognised.text, recognised.words, start, static_cast<double>(cut) / rate});
    }
    drop_frames((next - start_) / frame);
    // Speech heard after the cut still counts for the next stretch.
    if (last_speech_end_ <= next) last_speech_end_ = -1;
    speech_run_ = std::min(speech_run_, (analysed_ - next) / frame);
    last_partial_at_ = next;
    return true;
}

void StreamTranscriber::drop_frames(int64_t count) {
    if (count <= 0) return;
    start_ += count * frame;
    const int64_t kept = std::max<int64_t>(0, start_ - context_) / block * block;
    buffer_.erase(buffer_.begin(), buffer_.begin() + (kept - kept_));
    kept_ = kept;
    frame_energy_.erase(frame_energy_.begin(), frame_energy_.begin() + count);
}

} // namespace quill_cli
