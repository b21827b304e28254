// quill-eval-run: the engine side of tools/quill-eval.
//
// Creates one engine, then transcribes the audio files whose paths arrive on
// standard input, one per line, and answers each with one JSON line on
// standard output. The evaluation script alternates files between this
// process and a peer recogniser, so both see the same machine load; timing
// each file here keeps process start-up, model loading and the script's own
// work out of the engine's processing time.
//
// First line: {"engine": {...}} with the creation time and peak memory, or
// {"error": ...} (exit 10 + status). Then per file: {"file", "status",
// "wall_seconds", "cpu_seconds", "transcript", "words": [...]}.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_label.h"
#include "nb_quill.h"

namespace {

double clock_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Peak resident memory of this process so far, MiB (0 when unknown).
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

nlohmann::json error_stack() {
    nlohmann::json messages = nlohmann::json::array();
    char **stack = nullptr;
    int32_t depth = 0;
    if (nb_get_error_stack(&stack, &depth) == NB_STATUS_SUCCESS)
        for (int32_t i = 0; i < depth; ++i) messages.push_back(stack[i] ? stack[i] : "");
    nb_free_error_stack(stack);
    return messages;
}

std::string status_name(nb_status_t status) {
    const char *name = nb_status_to_string(status);
    return name ? name : "STATUS_" + std::to_string(static_cast<int>(status));
}

const char usage_line[] = "usage: quill-eval-run --model FILE [--device DEV] [--punctuation] < paths\n";

int usage() {
    std::cerr << usage_line << "(quill-eval-run --help explains it)\n";
    return 2;
}

int help() {
    std::cout << "quill-eval-run: the engine side of tools/quill-eval.\n\n"
              << usage_line
              << "\n"
                 "Creates one engine from the model on the device (default cpu:1), then reads\n"
                 "audio file paths from standard input, one per line, and answers each with one\n"
                 "JSON line on standard output. The first line is {\"engine\": {...}} with the\n"
                 "creation time and peak memory, or {\"error\": ...}; then per file: {\"file\",\n"
                 "\"status\", \"wall_seconds\", \"cpu_seconds\", \"transcript\", \"words\": [...]}.\n"
                 "\n"
                 "  --model FILE     the model file\n"
                 "  --device DEV     best, cpu, cpu:THREADS, gpu or gpu:INDEX (default cpu:1)\n"
                 "  --punctuation    insert punctuation and capitals\n"
                 "\n"
                 "Exit status: 0 when the engine was created; 2 for a usage error; 10 + status\n"
                 "when the engine cannot be created.\n";
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string model, device = "cpu:1";
    bool punctuation = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            model = argv[++i];
        } else if (arg == "--device" && i + 1 < argc) {
            device = argv[++i];
        } else if (arg == "--punctuation") {
            punctuation = true;
        } else if (arg == "--help" || arg == "-h") {
            return help();
        } else {
            return usage();
        }
    }
    if (model.empty()) return usage();
    nb_log_disable();

    const double wall0 = clock_seconds(CLOCK_MONOTONIC), cpu0 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    nb_quill_t *engine = nullptr;
    nb_status_t status = nb_quill_init(model.c_str(), device.c_str(), punctuation, false, &engine);
    if (status != NB_STATUS_SUCCESS) {
        nlohmann::json error = {{"error", status_name(status)}, {"messages", error_stack()}};
        std::cout << error.dump() << std::endl;
        return 10 + static_cast<int>(status);
    }
    quill_cli::ModelLabel model_label; // empty fields without a label
    quill_cli::read_model_label(model, model_label);
    nlohmann::json created = {{"engine",
                               {{"model", model},
                                {"device", device},
                                {"version", nb_quill_version()},
                                {"model_name", model_label.get("name")},
                                {"model_version", model_label.get("version")},
                                {"create_seconds", clock_seconds(CLOCK_MONOTONIC) - wall0},
                                {"create_cpu_seconds", clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0},
                                {"peak_rss_mib", peak_rss_mib()}}}};
    std::cout << created.dump() << std::endl;

    std::string path;
    while (std::getline(std::cin, path)) {
        if (path.empty()) continue;
        char *transcript = nullptr;
        int32_t num_words = 0;
        nb_quill_word_t *words = nullptr;
        const double wall = clock_seconds(CLOCK_MONOTONIC), cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        status = nb_quill_process_file(engine, path.c_str(), &transcript, &num_words, &words);
        const double wall_seconds = clock_seconds(CLOCK_MONOTONIC) - wall;
        const double cpu_seconds = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
        nlohmann::json result = {{"file", path}, {"status", status_name(status)}};
        if (status == NB_STATUS_SUCCESS) {
            nlohmann::json list = nlohmann::json::array();
            for (int32_t i = 0; words && i < num_words; ++i)
                list.push_back({{"word", words[i].word ? words[i].word : ""},
                                {"start", words[i].start_sec},
                                {"end", words[i].end_sec},
                                {"confidence", words[i].confidence}});
            result["wall_seconds"] = wall_seconds;
            result["cpu_seconds"] = cpu_seconds;
            result["transcript"] = transcript ? transcript : "";
            result["words"] = std::move(list);
        } else {
            result["messages"] = error_stack();
        }
        nb_quill_transcript_delete(transcript);
        nb_quill_words_delete(words);
        // Invalid UTF-8 in a word must not end the run: replace it in the output.
        std::cout << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
    nlohmann::json done = {{"done", {{"peak_rss_mib", peak_rss_mib()}}}};
    std::cout << done.dump() << std::endl;
    nb_quill_delete(engine);
    return 0;
}
