// The search with and without leaving out the candidates that cannot
// survive the hypothesis cap, side by side on one engine: CPU seconds per
// mode, the search's own share, and a check that both modes give the same
// words, times and confidences.
//
//     build/bench/search_bench [model [audio files...]]
//
// Defaults to the bundled model and sample. Modes alternate file by file so
// that both see the same machine load.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "nb_quill.h"
#include "recognition/decoder.h"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Mode {
    const char *name;
    uint8_t prune_early;
    double cpu = 0, search = 0;
};

std::string render(const char *transcript, const nb_quill_word_t *words, int32_t count) {
    std::string out = transcript ? transcript : "";
    char buffer[128];
    for (int32_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, "|%s %a %a %a", words[i].word, (double)words[i].start_sec,
                      (double)words[i].end_sec, (double)words[i].confidence);
        out += buffer;
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    const char *model = argc > 1 ? argv[1] : "models/en-us.quill";
    std::vector<const char *> files;
    for (int i = 2; i < argc; ++i) files.push_back(argv[i]);
    if (files.empty()) files.push_back("samples/speech.opus");
    nb_log_disable();
    nb_quill_t *engine = nullptr;
    if (nb_quill_init(model, "cpu:1", false, false, &engine) != NB_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot create an engine from %s\n", model);
        return 1;
    }
    Mode modes[2] = {{"insert everything", 0}, {"leave out the doomed", 1}};
    const uint8_t available = engine->decoder->prune_early;
    if (!available) std::printf("this graph does not allow leaving candidates out; both modes are the same\n");
    int mismatches = 0;
    for (int round = 0; round < 3; ++round) {
        for (const char *file : files) {
            std::string results[2];
            for (int m = 0; m < 2; ++m) {
                Mode &mode = modes[(m + round) % 2];
                engine->decoder->prune_early = mode.prune_early && available;
                char *transcript = nullptr;
                int32_t count = 0;
                nb_quill_word_t *words = nullptr;
                double search_before = engine->stage_times.search, start = cpu_seconds();
                nb_status_t status = nb_quill_process_file(engine, file, &transcript, &count, &words);
                mode.cpu += cpu_seconds() - start;
                mode.search += engine->stage_times.search - search_before;
                if (status != NB_STATUS_SUCCESS) {
                    std::fprintf(stderr, "%s: %s\n", file, nb_status_to_string(status));
                    nb_quill_delete(engine);
                    return 1;
                }
                results[(m + round) % 2] = render(transcript, words, count);
                nb_quill_transcript_delete(transcript);
                nb_quill_words_delete(words);
            }
            if (results[0] != results[1]) ++mismatches;
        }
    }
    engine->decoder->prune_early = available;
    nb_quill_delete(engine);
    for (const Mode &mode : modes)
        std::printf("%-22s CPU %8.3f s   search (wall) %8.3f s\n", mode.name, mode.cpu, mode.search);
    std::printf("CPU ratio %.2f, search ratio %.2f, transcripts differing: %d\n", modes[0].cpu / modes[1].cpu,
                modes[0].search / modes[1].search, mismatches);
    return mismatches ? 1 : 0;
}
