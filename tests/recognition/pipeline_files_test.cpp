// The committed test-tone model and sample match their generator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_file.h"
#include "support/test_model.h"

// models/test-tones.quill and samples/tones.wav are what the generator makes
// now (the model labelled "test-tones" version "1.0", as `quill-model label`
// would); QUILL_REGENERATE_FIXTURES=1 rewrites them.
TEST(TestToneFiles, CommittedCopiesAreCurrent) {
    const std::string model = std::string(QUILL_SOURCE_DIR) + "/models/test-tones.quill";
    const std::string wav = std::string(QUILL_SOURCE_DIR) + "/samples/tones.wav";
    quill_cli::ModelLabel label;
    label.set("name", "test-tones");
    label.set("version", "1.0");
    const auto model_bytes = quill_model::with_label(test_tones::build_model(), label);
    const auto wav_bytes = test_tones::wav_bytes(test_tones::speak(test_tones::sample_words()));
    if (getenv("QUILL_REGENERATE_FIXTURES")) {
        ASSERT_TRUE(test_tones::write_file(model, model_bytes));
        ASSERT_TRUE(test_tones::write_file(wav, wav_bytes));
    }
    auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(model), model_bytes) << "run with QUILL_REGENERATE_FIXTURES=1";
    EXPECT_EQ(read(wav), wav_bytes) << "run with QUILL_REGENERATE_FIXTURES=1";
}
