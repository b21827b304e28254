// Replays every recorded fuzz input (the seed corpora in fuzz/corpus and the
// crash fixtures in tests/fixtures/fuzz) through the same entry functions as
// the fuzz targets: each must come back with a status, without a sanitizer
// report and without leaving an allocation behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/model_bytes.h"
#include "model/tiny_models.h"
#include "recognition/graph_fixture.h"
#include "support/fuzz_entries.h"
#include "support/fuzz_tool_entries.h"
#include "support/test_model.h"

namespace {

namespace fs = std::filesystem;
using entry_fn = std::function<nb_status_t(const uint8_t *, size_t)>;

// Each key doubles as a directory name: replay() looks for inputs in root/<key>, so a renamed key
// no longer finds its recorded files. The table is built on the first call and shared afterwards.
const std::map<std::string, entry_fn> &entries() {
    static const std::map<std::string, entry_fn> table = {
        {"acoustic_record", quill_fuzz::acoustic_record},
        {"embedding_record", quill_fuzz::embedding_record},
        {"language_record", quill_fuzz::language_record},
        {"recognition_graph", quill_fuzz::recognition_graph},
        {"audio_file", quill_fuzz::audio_file},
        {"audio_reader", quill_fuzz::audio_any_reader},
        {"model_file", quill_fuzz::model_file},
        {"diarization_section", quill_fuzz::diarization_section},
        {"mp4_moov", quill_fuzz::mp4_moov},
        {"amr_frames", quill_fuzz::amr_frames},
        {"model_tool_reader",
         [](const uint8_t *d, size_t n) {
             // The lambda supplies a status of its own so that this entry fits entry_fn; for such
             // targets the replay checks crashes and leaked blocks, not a result.
             quill_fuzz::model_tool_reader(d, n);
             return NB_STATUS_SUCCESS;
         }},
        {"model_tool_text",
         [](const uint8_t *d, size_t n) {
             quill_fuzz::model_tool_text(d, n);
             return NB_STATUS_SUCCESS;
         }},
        {"cli_output",
         [](const uint8_t *d, size_t n) {
             quill_fuzz::cli_output(d, n);
             return NB_STATUS_SUCCESS;
         }},
    };
    return table;
}

std::vector<uint8_t> load(const fs::path &path) {
    // Binary mode keeps the recorded bytes unchanged on every platform. A file that cannot be
    // opened yields an empty vector, the same as an empty input.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every file below root/<target>/, for each target.
int replay(const fs::path &root) {
    int files = 0;
    // Opened once for the whole run, as in the fuzz targets: not a leak.
    if (quill_fuzz::device() == nullptr) {
        ADD_FAILURE() << "no compute context";
        return 0;
    }
    for (const auto &[target, entry] : entries()) {
        const fs::path dir = root / target;
        // A target without recorded inputs under this root is skipped, so the corpus and the crash
        // fixtures need not cover the same targets.
        if (!fs::is_directory(dir)) continue;
        for (const auto &file : fs::directory_iterator(dir)) {
            if (!file.is_regular_file()) continue;
            SCOPED_TRACE(file.path().string());
            const std::vector<uint8_t> bytes = load(file.path());
            nb_error_begin_call();
            // The baseline is taken anew for each file, after the device is open and the input is
            // loaded, so a leak is charged to the file that caused it and named by the trace.
            const long before = nb_alloc_testing::live_blocks();
            // The status is ignored, since a recorded input may be valid or malformed; what counts
            // is that the call returns and the block count is back at its baseline.
            entry(bytes.data(), bytes.size());
            nb_error_begin_call();
            EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
            ++files;
        }
    }
    return files;
}

TEST(FuzzReplay, SeedCorporaComeBackWithAStatus) {
    // Requiring at least one file keeps a wrong path or an empty corpus from passing as a success.
    EXPECT_GT(replay(fs::path(QUILL_SOURCE_DIR) / "fuzz" / "corpus"), 0);
}

TEST(FuzzReplay, CrashFixturesComeBackWithAStatus) {
    // The count is not checked here, so having no crash fixtures is acceptable.
    replay(fs::path(QUILL_SOURCE_DIR) / "tests" / "fixtures" / "fuzz");
}

// Writes the seeds that need the engine's own writers (the networks, the
// language record and the recognition blob) into fuzz/corpus. Run by hand
// with --gtest_also_run_disabled_tests after a format change.
void write_seed(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes) {
    const fs::path dir = fs::path(QUILL_SOURCE_DIR) / "fuzz" / "corpus" / target;
    // Creates missing parents and accepts an existing directory. Opening the stream then truncates
    // an older seed of the same name, so a rerun replaces seeds in place.
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(FuzzReplay, DISABLED_WriteSeeds) {
    {
        network_data net({4}, 5);
        write_seed("embedding_record", "one_layer", written_by([&](FILE *f) {
                       nb_embedding_view_t view = net.embedding(50, 10);
                       nb_model_write_embedding(f, &view);
                   }));
        network_data bare({3}, 4, false);
        // The identity goes first and the network after it, the same order that model_start() in
        // the fixture model tests uses.
        write_seed("acoustic_record", "no_normaliser", written_by([&](FILE *f) {
                       nb_model_write_identity(f, "quill", "3.0.0");
                       nb_acoustic_view_t view = bare.acoustic();
                       nb_model_write_acoustic(f, &view);
                   }));
    }
    {
        // These are writable arrays because the lists hold char pointers, to which a string
        // literal does not convert. They must stay alive until both records below are written.
        char a[] = "a", b[] = "b", period[] = ".", question[] = "?", text[] = "notes";
        char *list_a[] = {a, b};
        char *ends[] = {period, question};
        char *marks[] = {period};
        // The first list reuses list_a with a count of 1, so it holds just "a", while the language
        // below takes both strings.
        nb_quill_punctuation_t punctuation = {{1, list_a}, 7, {2, ends}, {1, marks}, 1, 1};
        nb_quill_language_t language = {{'e', 'n', 0}, text, 1, {2, list_a}, &punctuation};
        write_seed("language_record", "full", written_by([&](FILE *f) {
                       nb_record_write_framed(&nb_language_record_ops, nullptr, f, &language);
                   }));
        language.punctuation = nullptr;
        // The list keeps its two strings; clearing the flag is what marks it as absent in the
        // second seed.
        language.has_word_list_a = 0;
        write_seed("language_record", "bare", written_by([&](FILE *f) {
                       nb_record_write_framed(&nb_language_record_ops, nullptr, f, &language);
                   }));
    }
    {
        test_tones::Options speakers;
        speakers.diarization = true;
        test_tones::Layout at;
        const std::vector<uint8_t> model = test_tones::build_model(speakers, &at);
        write_seed("model_file", "tones", test_tones::build_model());
        write_seed("model_file", "tones_with_speakers", model);
        // The slice runs from at.blob up to, but not including, at.diarization. Both offsets were
        // filled in while building this same model, so they must not be applied to the bytes of a
        // model built with other options.
        write_seed("diarization_section", "tones_speakers",
                   std::vector<uint8_t>(model.begin() + at.blob, model.begin() + at.diarization));
    }
    write_seed(
        "recognition_graph", "unigrams",
        blob_spec::unigrams({".", "a", "ab", "b"}, {{0, {1}}, {1, {2}}, {2, {2, 3}}, {3, {3}}}, {3, 5, 6, 7}).encode());
    blob_spec bigrams = blob_spec::unigrams({"a", "b"}, {{0, {1, 2}}, {1, {1, 3}}}, {5, 6});
    // The unigram spec serves as a base: one more entry and a backoff are added in memory, and
    // both edits must come before encode().
    bigrams.lm.push_back({2, 1, 2});
    bigrams.lm[1].backoff = 4;
    write_seed("recognition_graph", "bigram", bigrams.encode());
}

} // namespace
