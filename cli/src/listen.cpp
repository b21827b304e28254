/*
 * Runs a live transcription from audio source to standard output. run_live pulls chunks of samples
 * from the source and writes them to a StreamTranscriber, whose handlers pass partial, final and
 * end events to a LivePrinter. The printer writes JSON lines or text at once and gathers the
 * finals for other formats until the end event. A signal handler shares one flag with the loop, so
 * install_live_interrupts has to run before run_live for an interrupt to end it cleanly.
 */
#include "listen.h"

#include "console.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace quill_cli {

namespace {

// Has to agree with the constant of the same name in main.cpp, whose help text lists the resulting
// codes.
constexpr int exit_status_base = 10;

// Nothing sets this back to 0, so once stopped, a later run_live in the same process would read no
// audio.
volatile sig_atomic_t stop_requested = 0;

// Only stores a flag, since a signal handler may do little else; the loop in run_live acts on it.
extern "C" void request_stop(int) { stop_requested = 1; }

// Gives 1.235 for 1.23456. JSON has no NaN or infinity, so these become 0.
double rounded_ms(double seconds) { return std::isfinite(seconds) ? std::round(seconds * 1000.0) / 1000.0 : 0.0; }

std::string dump(const nlohmann::ordered_json &value) {
    // Indent -1 keeps the record on one line, as JSON Lines needs, and invalid UTF-8 is replaced
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t terminal_columns() { return console_columns(80); }

// The end of `text` that fits in `columns` characters, marked when cut, so
// that a carriage return can always go back to its start.
std::string fit_tail(const std::string &text, size_t columns) {
    if (columns < 2 || text_length(text) < columns) return text;
    // One column goes to the ellipsis and one stays free so that the cursor does not wrap: with 10
    // columns, a text of 12 characters keeps its last 8 and takes up 9.
    size_t keep = columns - 2;
    size_t cut = text.size();
    for (size_t seen = 0; cut > 0 && seen < keep;) {
        --cut;
        // UTF-8 continuation bytes are not counted, so the cut falls on the first byte of a
        // character.
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) ++seen;
    }
    return "\xE2\x80\xA6" + text.substr(cut);
}

// Prints events as they come.
class LivePrinter {
public:
    explicit LivePrinter(const LiveOptions &options)
        : options_(options), terminal_(options.format == Format::text && console_stdout_is_terminal()) {}

    void partial(const PartialEvent &event) {
        if (options_.format == Format::json) {
            line(partial_json(event));
        } else if (terminal_) {
            // Erases to the end of the line first, or a shorter partial would leave the tail of a
            // longer one. No newline follows, so the next event can overwrite it.
            std::cout << "\r\033[K" << fit_tail(event.text, terminal_columns()) << std::flush;
            partial_shown_ = true;
        }
    }

    void final(const FinalEvent &event) {
        switch (options_.format) {
        case Format::json: line(final_json(event, options_.diarize)); break;
        case Format::text:
            // The final takes the place of the partial that led to it.
            clear_partial();
            line(event.text);
            break;
        default:
            // Whole-recording formats: the finals make one transcription.
            if (!gathered_.transcript.empty()) gathered_.transcript += " ";
            gathered_.transcript += event.text;
            gathered_.words.insert(gathered_.words.end(), event.words.begin(), event.words.end());
            break;
        }
    }

    void end(const EndEvent &event) {
        // The last partial may have had no final after it.
        clear_partial();
        if (options_.format == Format::json)
            line(end_json(event));
        else if (options_.format != Format::text)
            std::cout << render(options_.format, gathered_, options_.diarize, "-") << std::flush;
    }

private:
    void line(const std::string &text) { std::cout << text << "\n" << std::flush; }
    void clear_partial() {
        // Without this test, escape codes would end up in piped or redirected output.
        if (!partial_shown_) return;
        std::cout << "\r\033[K" << std::flush;
        partial_shown_ = false;
    }

    // Held by reference, so the options must outlive the printer.
    const LiveOptions &options_;
    const bool terminal_;
    bool partial_shown_ = false;
    // Stays empty for text and JSON, which print finals at once.
    Transcription gathered_;
};

} // namespace

std::string partial_json(const PartialEvent &event) {
    nlohmann::ordered_json out;
    out["type"] = "partial";
    out["start"] = rounded_ms(event.start);
    out["text"] = event.text;
    return dump(out);
}

std::string final_json(const FinalEvent &event, bool diarized) {
    Transcription transcription{event.text, event.words};
    nlohmann::ordered_json out;
    out["type"] = "final";
    out["start"] = rounded_ms(event.start);
    out["end"] = rounded_ms(event.end);
    out["text"] = event.text;
    // Goes through to_json so that words look the same live as in the output for a whole file; the
    // rest of that object is dropped.
    out["words"] = to_json(transcription, diarized, "")["words"];
    return dump(out);
}

std::string end_json(const EndEvent &event) {
    nlohmann::ordered_json out;
    out["type"] = "end";
    out["duration"] = rounded_ms(event.duration);
    return dump(out);
}

void install_live_interrupts() {
    console_on_stop(request_stop);
    set_interrupt_flag(&stop_requested);
}

int run_live(Engine &engine, AudioSource &source, const LiveOptions &options, int input_failure_exit) {
    // Declared before the stream, and so destroyed after it, because the handlers hold a reference
    // to it.
    LivePrinter printer(options);
    StreamHandlers handlers;
    handlers.partial = [&printer](const PartialEvent &event) { printer.partial(event); };
    handlers.final = [&printer](const FinalEvent &event) { printer.final(event); };
    handlers.end = [&printer](const EndEvent &event) { printer.end(event); };
    StreamTranscriber stream([&engine](const int16_t *pcm, size_t count, Transcription &out,
                                       Failure &failure) { return engine.transcribe_pcm(pcm, count, out, failure); },
                             options.stream, std::move(handlers));

    Failure failure;
    std::vector<int16_t> samples;
    bool more = true;
    while (more && !stop_requested) {
        samples.clear();
        // The last read can return false and still deliver samples, so these are written before
        // the loop condition is tested again.
        more = source.read(samples);
        if (samples.empty()) continue;
        // Partials only when caught up: audio that arrives faster than real
        // time is transcribed by stretches alone.
        if (!stream.write(samples.data(), samples.size(), !source.behind(), failure)) {
            std::cerr << "quill: live transcription failed: " << failure.status_name() << "\n";
            for (const std::string &message : failure.messages) std::cerr << "  " << message << "\n";
            return exit_status_base + static_cast<int>(failure.status);
        }
    }
    // Also reached after an interrupt or a failed read, so speech still open is transcribed before
    // the exit status is decided.
    if (!stream.finish(failure)) {
        std::cerr << "quill: live transcription failed: " << failure.status_name() << "\n";
        for (const std::string &message : failure.messages) std::cerr << "  " << message << "\n";
        return exit_status_base + static_cast<int>(failure.status);
    }
    // Checked last: what was heard before the input failed is already printed, and an engine
    // failure takes precedence.
    if (!source.error().empty()) {
        std::cerr << "quill: " << source.error() << "\n";
        return input_failure_exit;
    }
    return 0;
}

} // namespace quill_cli
