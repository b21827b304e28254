// Live transcription as a listener meets it: a recording (raw 16 kHz mono
// 16-bit PCM) is fed to the stream transcriber in 10 ms chunks at the pace it
// would come from a microphone, and the run reports, as JSON on standard
// output:
// - each final with its words and its latency: wall time from the moment the
//   end of its last word arrived to the moment the final came out (the pause
//   that closes a stretch plus the transcription of the stretch);
// - the partials, with when they came, to count them per second of speech;
// - the whole recording transcribed at once, to compare the finals with.
// bench/live_bench.py builds the recording from a manifest and scores it.
//
//     build/bench/live_bench MODEL PCM [--device cpu:1] [--unpaced] [--min-pause S] [--max-stretch S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine.h"
#include "stream.h"

using namespace quill_cli;
using Clock = std::chrono::steady_clock;

namespace {

nlohmann::ordered_json words_json(const std::vector<Word> &words) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Word &word : words) out.push_back({{"word", word.text}, {"start", word.start}, {"end", word.end}});
    return out;
}

int usage() {
    std::cerr << "usage: live_bench MODEL PCM [--device DEV] [--unpaced] [--min-pause S] [--max-stretch S]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    std::string model = argv[1], pcm_path = argv[2], device = "cpu:1";
    bool paced = true;
    StreamOptions options;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--device" && i + 1 < argc)
            device = argv[++i];
        else if (arg == "--unpaced")
            paced = false;
        else if (arg == "--min-pause" && i + 1 < argc)
            options.min_pause_sec = std::atof(argv[++i]);
        else if (arg == "--max-stretch" && i + 1 < argc)
            options.max_stretch_sec = std::atof(argv[++i]);
        else
            return usage();
    }
    if (std::string problem = check_stream_options(options); !problem.empty()) {
        std::cerr << problem << "\n";
        return 2;
    }
    std::ifstream in(pcm_path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> audio(bytes.size() / 2);
    std::memcpy(audio.data(), bytes.data(), audio.size() * 2);

    nb_log_disable();
    Failure failure;
    std::unique_ptr<Engine> engine = Engine::create(model, device, true, false, failure);
    if (!engine) {
        std::cerr << "cannot load " << model << ": " << failure.status_name() << "\n";
        return 1;
    }

    Clock::time_point t0;
    auto arrival = [&](double stream_seconds) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stream_seconds));
    };
    auto since_t0 = [&](Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
    nlohmann::ordered_json finals = nlohmann::ordered_json::array();
    nlohmann::ordered_json partial_times = nlohmann::ordered_json::array();
    double busy = 0; // wall seconds spent inside the transcriber

    StreamHandlers handlers;
    handlers.partial = [&](const PartialEvent &) { partial_times.push_back(since_t0(Clock::now())); };
    handlers.final = [&](const FinalEvent &event) {
        Clock::time_point now = Clock::now();
        double last_end = event.words.empty() ? event.end : event.words.back().end;
        finals.push_back({{"text", event.text},
                          {"start", event.start},
                          {"end", event.end},
                          {"at", since_t0(now)},
                          {"latency", std::chrono::duration<double>(now - arrival(last_end)).count()},
                          {"words", words_json(event.words)}});
    };
    StreamTranscriber stream([&](const int16_t *pcm, size_t count, Transcription &out,
                                 Failure &f) { return engine->transcribe_pcm(pcm, count, out, f); },
                             options, std::move(handlers));

    constexpr size_t chunk = 160;
    t0 = Clock::now();
    for (size_t at = 0; at < audio.size(); at += chunk) {
        size_t count = std::min(chunk, audio.size() - at);
        double chunk_end = static_cast<double>(at + count) / StreamTranscriber::sample_rate;
        if (paced) std::this_thread::sleep_until(arrival(chunk_end));
        // Behind when the next chunk has already arrived: no partial then.
        bool behind = !paced || Clock::now() >= arrival(chunk_end + 0.01);
        Clock::time_point started = Clock::now();
        if (!stream.write(audio.data() + at, count, !behind, failure)) {
            std::cerr << "transcription failed: " << failure.status_name() << "\n";
            return 1;
        }
        busy += std::chrono::duration<double>(Clock::now() - started).count();
        if (!paced)
            t0 = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(chunk_end));
    }
    Clock::time_point started = Clock::now();
    stream.finish(failure);
    busy += std::chrono::duration<double>(Clock::now() - started).count();

    Transcription whole;
    started = Clock::now();
    if (!engine->transcribe_pcm(audio.data(), audio.size(), whole, failure)) {
        std::cerr << "whole transcription failed: " << failure.status_name() << "\n";
        return 1;
    }
    double whole_seconds = std::chrono::duration<double>(Clock::now() - started).count();

    nlohmann::ordered_json report;
    report["device"] = device;
    report["paced"] = paced;
    report["duration"] = static_cast<double>(audio.size()) / StreamTranscriber::sample_rate;
    report["min_pause"] = options.min_pause_sec;
    report["max_stretch"] = options.max_stretch_sec;
    report["live_busy_seconds"] = busy;
    report["whole_seconds"] = whole_seconds;
    report["finals"] = std::move(finals);
    report["partial_times"] = std::move(partial_times);
    report["whole"] = {{"transcript", whole.transcript}, {"words", words_json(whole.words)}};
    std::cout << report.dump(1) << "\n";
    return 0;
}
