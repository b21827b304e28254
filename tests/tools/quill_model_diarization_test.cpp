// Swapping sections of a finished model file, and `quill-model info` on a
// model with a speaker section: the tone model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "model_build.h"
#include "model_file.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

namespace {

using namespace quill_model;

// Checks one known file in three ways: the fields that read_model returns, the text the tool
// prints for the same path, and the failure once the file is truncated.
TEST(QuillModelInfo, DescribesTheDiarizationSection) {
    test_tones::Options options;
    options.diarization = true;
    // Window and context differ from the defaults of 50 and 5, so the values read back must come
    // from the file.
    options.speaker_window = 64;
    options.speaker_context = 6;
    test_tones::Layout at;
    const std::string path = test_scratch::path("tools_test_speakers.quill");
    ASSERT_TRUE(test_tones::write_file(path, test_tones::build_model(options, &at)));

    const ModelSummary m = read_model(path);
    ASSERT_TRUE(m.diarization);
    const DiarizationSection &d = *m.diarization;
    EXPECT_EQ(d.tag, "mirlow");
    EXPECT_EQ(d.version, "2.0.X");
    // Layout holds the offset where each section ends, so the end of the speaker section less the
    // end of the blob is its length in bytes.
    EXPECT_EQ(d.bytes, static_cast<uint64_t>(at.diarization - at.blob));
    EXPECT_EQ(d.network.layers, 1);
    EXPECT_EQ(d.network.normaliser, 40);
    EXPECT_EQ(d.network.forward_input[0].in, 80);
    EXPECT_EQ(d.network.forward_recurrent[0].in, test_tones::kSpeakerHidden);
    EXPECT_EQ(d.network.output.in, test_tones::kSpeakerHidden);
    EXPECT_EQ(d.network.output.out, test_tones::kSpeakerDimension);
    EXPECT_EQ(d.network.param_a, 64);
    EXPECT_EQ(d.network.param_b, 6);
    // The floats are compared exactly: a threshold has to come back from the file with the same
    // bits it was written with.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.thresholds[i], test_tones::kSpeakerThresholds[i]) << i;
    EXPECT_EQ(d.reference_count, 3u);

    const std::string listing = test_scratch::path("tools_test_speakers.txt");
    ASSERT_EQ(std::system((std::string(QUILL_MODEL_TOOL) + " info " + path + " > " + listing).c_str()), 0);
    std::ifstream text(listing);
    const std::string all((std::istreambuf_iterator<char>(text)), {});
    for (const char *line : {"diarization: \"mirlow\" \"2.0.X\"", "layer 0: input 80, hidden 4 forward / 4 backward",
                             "output 4 -> 3", "window 64, context 6",
                             "thresholds: merge 0.2, final reassign 0.4, new speaker 0.3, reassign 0.4, reference 0.25",
                             "reference embedding: 3 values"})
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;

    // A section cut short is reported, not read past.
    std::vector<uint8_t> cut = test_tones::build_model(options);
    // The speaker section is the last in the file and ends with the reference floats, so dropping
    // 3 bytes leaves the last float with a single byte.
    cut.resize(cut.size() - 3);
    ASSERT_TRUE(test_tones::write_file(path, cut));
    EXPECT_THROW(read_model(path), std::runtime_error);
}

// `quill-model diarization` swaps a speaker section in, or adds one.
TEST(QuillModelDiarization, PutsASectionInPlaceOfTheModelsOwn) {
    test_tones::Options options;
    const std::vector<uint8_t> plain = test_tones::build_model(options);
    options.diarization = true;
    const std::vector<uint8_t> full = test_tones::build_model(options);
    ASSERT_GT(full.size(), plain.size());
    // The speaker section is written last, so the plain model must be an exact prefix of the full
    // one. The size check above keeps this comparison inside both vectors, and the split on the
    // next line relies on the result.
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), full.begin()));
    std::vector<uint8_t> section(full.begin() + static_cast<long>(plain.size()), full.end());

    EXPECT_EQ(with_diarization(plain, section), full);
    // Replacing a section with an identical one must give the same file, which shows that the old
    // section is removed and not kept beside the new one.
    EXPECT_EQ(with_diarization(full, section), full);

    // Other thresholds (the merge threshold leads the parameter block).
    const size_t merge_at = section.size() - 4 - 4 * 3 - 20;
    const float merge = 0.125f;
    // Counted from the end, the section holds 12 bytes of reference values, a 4-byte count and 20
    // bytes of thresholds, so the merge threshold starts 36 bytes before the end.
    memcpy(section.data() + merge_at, &merge, 4);
    const std::string path = test_scratch::path("tools_test_swapped.quill");
    ASSERT_TRUE(test_tones::write_file(path, with_diarization(full, section)));
    const ModelSummary m = read_model(path);
    ASSERT_TRUE(m.diarization);
    EXPECT_EQ(m.diarization->thresholds[0], merge);
    // The neighbouring threshold keeps its old value, so the patch hit exactly the first of the
    // five.
    EXPECT_EQ(m.diarization->thresholds[1], test_tones::kSpeakerThresholds[1]);

    // One byte too few and one too many: a section is accepted only when its content fills it
    // exactly.
    std::vector<uint8_t> cut(section.begin(), section.end() - 1), longer = section;
    longer.push_back(0);
    EXPECT_THROW(with_diarization(full, cut), std::runtime_error);
    EXPECT_THROW(with_diarization(full, longer), std::runtime_error);
}

// New clustering thresholds go into a finished model's own section; every
// other byte stays, and a model without a section is refused.
TEST(QuillModelDiarization, SetsTheThresholdsOfTheModelsOwnSection) {
    test_tones::Options options;
    const std::vector<uint8_t> plain = test_tones::build_model(options);
    options.diarization = true;
    const std::vector<uint8_t> full = test_tones::build_model(options);
    // Each value differs from the built model's threshold at the same index, so one left unwritten
    // would show.
    const float thresholds[5] = {0.08f, 0.5f, 0.21f, 0.25f, 0.125f};
    const std::vector<uint8_t> edited = with_diarization_thresholds(full, thresholds);
    // Fatal on a mismatch, because the comparisons below index both vectors by the same offsets.
    ASSERT_EQ(edited.size(), full.size());
    const size_t at = full.size() - 4 - 4 * 3 - 20; // the test model's reference holds 3 values
    EXPECT_EQ(memcmp(edited.data() + at, thresholds, sizeof thresholds), 0);
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + static_cast<long>(at), edited.begin()));
    // The 16 bytes after the thresholds, the reference count and its three floats, must also stay
    // as they were.
    EXPECT_TRUE(
        std::equal(full.begin() + static_cast<long>(at + 20), full.end(), edited.begin() + static_cast<long>(at + 20)));
    const std::string path = test_scratch::path("tools_test_thresholds.quill");
    ASSERT_TRUE(test_tones::write_file(path, edited));
    const ModelSummary m = read_model(path);
    ASSERT_TRUE(m.diarization);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m.diarization->thresholds[i], thresholds[i]) << i;
    EXPECT_THROW(with_diarization_thresholds(plain, thresholds), std::runtime_error);
}

// `quill-model network` swaps the recognition network and the decoder
// settings, keeping the language record, blob and speaker section.
TEST(QuillModelNetwork, PutsANetworkAndDecoderSettingsInPlaceOfTheModelsOwn) {
    test_tones::Options options;
    options.diarization = true;
    test_tones::Layout at;
    const std::vector<uint8_t> model = test_tones::build_model(options, &at);
    // The file stores these settings as integers in steps of 1/1024, while RecognitionEdit takes
    // real numbers: 2.0 becomes 2048 and 0.5 becomes 512.
    options.weight_scale = 2048;
    options.blank_penalty = 512;
    const std::vector<uint8_t> retuned = test_tones::build_model(options);
    RecognitionEdit edit;
    edit.weight_scale = 2.0;
    edit.blank_penalty = 0.5;
    EXPECT_EQ(with_recognition(model, edit), retuned);
    // An edit with nothing set must return the model byte for byte.
    EXPECT_EQ(with_recognition(model, RecognitionEdit()), model);

    // Another network of the same shape: its last output weight differs
    // (the three bytes after it are the language code).
    const std::vector<uint8_t> network(model.begin() + 10, model.begin() + at.identity_and_acoustic);
    // Starts from an empty edit so that the scale and penalty set above don't carry over.
    edit = RecognitionEdit();
    edit.network = network;
    // Flipping the lowest bit changes exactly one byte and leaves the network's shape alone.
    edit.network[network.size() - 4] ^= 1;
    // Stored in 1/1024 steps too: 0.5 becomes 512, -1.0 becomes -1024 and 2.0 becomes 2048.
    edit.confidence = std::array<double, 4>{0.5, -1.0, 0.25, 2.0};
    const std::vector<uint8_t> swapped = with_recognition(model, edit);
    ASSERT_EQ(swapped.size(), model.size());
    std::vector<size_t> changed;
    for (size_t i = 0; i < model.size(); ++i)
        if (swapped[i] != model[i]) changed.push_back(i);
    ASSERT_FALSE(changed.empty());
    // The index within the network plus the 10 bytes ahead of it gives the file offset; nothing
    // before the flipped weight may differ.
    EXPECT_EQ(changed.front(), 10 + network.size() - 4);
    // The last change lies before the end of the confidence section, so the language record, blob
    // and speaker section are untouched.
    EXPECT_LT(changed.back(), static_cast<size_t>(at.confidence));
    const std::string path = test_scratch::path("tools_test_network.quill");
    ASSERT_TRUE(test_tones::write_file(path, swapped));
    const ModelSummary m = read_model(path);
    EXPECT_EQ(m.confidence[0], 512);
    EXPECT_EQ(m.confidence[1], -1024);
    EXPECT_EQ(m.confidence[3], 2048);
    ASSERT_TRUE(m.diarization);

    // Refused: another language, a network cut short or longer, a bad setting.
    struct Case {
        const char *what;
        std::vector<uint8_t> network;
        double weight_scale;
    };
    std::vector<uint8_t> french = network, cut(network.begin(), network.end() - 1), longer = network;
    french.resize(french.size() - 3); // the last three bytes name the language
    french.insert(french.end(), {'f', 'r', 0});
    longer.push_back(0);
    // Each case has a single fault: the first three pair a bad network with a valid scale, the
    // last two a good network with a bad scale. A scale of 40.0 would be stored as 40960, above
    // the 32767 that a signed 16-bit field can hold.
    for (const Case &c : {Case{"language", french, 1.0}, Case{"cut", cut, 1.0}, Case{"longer", longer, 1.0},
                          Case{"weight scale 0", network, 0.0}, Case{"weight scale too large", network, 40.0}}) {
        RecognitionEdit bad;
        bad.network = c.network;
        bad.weight_scale = c.weight_scale;
        EXPECT_THROW(with_recognition(model, bad), std::runtime_error) << c.what;
    }
    // The file ends right after the language record, so the blob is absent and even an empty edit
    // must throw.
    std::vector<uint8_t> truncated(model.begin(), model.begin() + at.language);
    EXPECT_THROW(with_recognition(truncated, RecognitionEdit()), std::runtime_error);
}

} // namespace
