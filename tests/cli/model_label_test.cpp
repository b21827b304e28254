// The label after a model file's last section: what it reads back, what it
// refuses, and that the engine loads labelled files as it loads bare ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model_file.h"
#include "model_label.h"
#include "nb_quill.h"
#include "support/error_stack.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

using quill_cli::ModelLabel;

namespace {

// Checks the label that sits behind a model's bytes: 8 bytes of magic, "key=value" lines, a 4-byte
// length and the magic again. Labels made with label_of go through encode_model_label and are
// searched for from the end of the data with find_model_label, or read_model_label for a file.
// raw_trailer builds the same layout by hand, so that text, length and magics can contradict each
// other. The last test writes each model with and without a label and compares how the engine
// opens the two.
ModelLabel label_of(const std::string &name, const std::string &version) {
    ModelLabel label;
    label.set("name", name);
    label.set("version", version);
    return label;
}

// The first argument is a copy, so the caller's bytes stay as they were and can be used again.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> bytes_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A trailer with the given text and announced length, magics as written.
std::vector<uint8_t> raw_trailer(const std::string &text, uint32_t announced, const char *head = "QUILLTAG",
                                 const char *tail = "QUILLTAG") {
    // Takes exactly eight characters of each magic, so a replacement passed by a test must be at
    // least that long.
    std::string out = std::string(head, 8) + text;
    // The length is stored low byte first: 17 becomes 11 00 00 00. It is written as announced,
    // whatever the size of the text.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(announced >> shift));
    return bytes_of(out + std::string(tail, 8));
}

} // namespace

TEST(ModelLabel, ReadsBackWhatWasWrittenAfterAnyBytes) {
    const ModelLabel label = label_of("en-us", "2.1");
    const std::vector<uint8_t> trailer = quill_cli::encode_model_label(label);
    // The text is 11 + 12 = 23 bytes, and everything else in the trailer must be the fixed
    // overhead.
    EXPECT_EQ(trailer.size(), quill_cli::model_label_overhead + std::strlen("name=en-us\nversion=2.1\n"));
    // The search starts from the end, so it must work with nothing before the trailer as well as
    // with unrelated bytes there. The result is the trailer's size, not the file's, which tells a
    // caller where the model ends.
    for (const std::vector<uint8_t> &before : {std::vector<uint8_t>{}, bytes_of("quill3.0.0 and the sections")}) {
        const std::vector<uint8_t> file = concat(before, trailer);
        ModelLabel read;
        EXPECT_EQ(quill_cli::find_model_label(file.data(), file.size(), &read), trailer.size());
        EXPECT_EQ(read.get("name"), "en-us");
        EXPECT_EQ(read.get("version"), "2.1");
        // A key that is not in the label reads as empty text, the same as a key with an empty
        // value would.
        EXPECT_EQ(read.get("absent"), "");
    }
    // Values may hold '=' and any printable UTF-8; other keys travel along.
    ModelLabel wide = label_of("Zoë's model = v2", "2.1-β");
    wide.set("trained", "2026-12-31");
    const std::vector<uint8_t> file = quill_cli::encode_model_label(wide);
    ModelLabel read;
    ASSERT_GT(quill_cli::find_model_label(file.data(), file.size(), &read), 0u);
    // Comparing all fields also covers "trained", a key that the other checks do not ask for.
    EXPECT_EQ(read.fields, wide.fields);
}

TEST(ModelLabel, UntrustedTrailersThatDoNotCheckOutAreNoLabel) {
    const std::string text = "name=a\nversion=1\n";
    // 7 + 10 = 17 bytes of text, so the good trailer is 37 bytes long with its 20 bytes of
    // overhead.
    const uint32_t n = static_cast<uint32_t>(text.size());
    const std::vector<uint8_t> good = raw_trailer(text, n);
    // Each case breaks one rule. A length of 18 needs 38 bytes where there are 37, and 16 looks
    // for the head magic one byte late. The 8192 bytes before the oversized label make its length
    // fit in the file, so that just the limit can refuse it. The cases with bad text announce
    // their true length, so the text itself must be the reason.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"shorter than the overhead", std::vector<uint8_t>(good.end() - 19, good.end())},
        {"first bytes cut off", std::vector<uint8_t>(good.begin() + 1, good.end())},
        {"last byte cut off", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"length one too large", raw_trailer(text, n + 1)},
        {"length one too small", raw_trailer(text, n - 1)},
        {"length past the file", raw_trailer(text, 0xffffffffu)},
        {"length past the limit", concat(std::vector<uint8_t>(8192, 'x'), raw_trailer(std::string(5000, 'a'), 5000))},
        {"wrong head magic", raw_trailer(text, n, "QUILLTAX")},
        {"wrong tail magic", raw_trailer(text, n, "QUILLTAG", "quilltag")},
        {"line without '='", raw_trailer("name\n", 5)},
        {"empty line", raw_trailer("name=a\n\nversion=1\n", 18)},
        {"upper case key", raw_trailer("Name=a\n", 7)},
        {"control character", raw_trailer("name=a\tb\n", 9)},
        {"escape sequence", raw_trailer("name=\x1b[2J\n", 10)},
        {"invalid UTF-8", raw_trailer("name=\xc3\x28\n", 8)},
        {"overlong UTF-8", raw_trailer("name=\xc0\xaf\n", 8)},
        {"UTF-8 cut short", raw_trailer("name=\xe2\x82\n", 8)},
    };
    for (const Case &c : cases) {
        ModelLabel read;
        // A field set beforehand shows that a refused trailer leaves the caller's label as it was,
        // not cleared or half filled.
        read.set("untouched", "yes");
        EXPECT_EQ(quill_cli::find_model_label(c.bytes.data(), c.bytes.size(), &read), 0u) << c.what;
        EXPECT_EQ(read.get("untouched"), "yes") << c.what;
    }
    // An empty label is a label.
    const std::vector<uint8_t> empty = raw_trailer("", 0);
    // The label pointer may be null when the caller wants just the size, here the bare overhead of
    // 20 bytes.
    EXPECT_EQ(quill_cli::find_model_label(empty.data(), empty.size(), nullptr), quill_cli::model_label_overhead);
}

TEST(ModelLabel, RefusesFieldsItCouldNotReadBack) {
    // The newline would end the value early, and "lines" would then be read as a line without '='.
    EXPECT_THROW(quill_cli::encode_model_label(label_of("two\nlines", "1")), std::invalid_argument);
    EXPECT_THROW(quill_cli::encode_model_label(label_of("a", std::string(5000, 'v'))), std::invalid_argument);
    ModelLabel bad_key;
    // set takes the key unchecked; it is the encoder that refuses it, so a bad label can exist
    // until it is written.
    bad_key.set("Name", "a");
    EXPECT_THROW(quill_cli::encode_model_label(bad_key), std::invalid_argument);
    // 0x7f is a control character above the printable ASCII range, so a check for values below
    // 0x20 alone would miss it. Empty text means that the field has no problem.
    EXPECT_NE(quill_cli::model_label_field_problem("name", "a\x7f"), "");
    EXPECT_EQ(quill_cli::model_label_field_problem("name", "en-us"), "");
}

TEST(ModelLabel, ReadFromTheEndOfAFile) {
    const std::string path = test_scratch::path("labelled-tail.bin");
    // Far longer than the window the reader takes from the end.
    const std::vector<uint8_t> file =
        concat(std::vector<uint8_t>(100000, 0x51), quill_cli::encode_model_label(label_of("big", "9")));
    ASSERT_TRUE(test_tones::write_file(path, file));
    ModelLabel read;
    ASSERT_TRUE(quill_cli::read_model_label(path, read));
    EXPECT_EQ(read.get("name"), "big");
    // A file that cannot be opened gives false, the same answer as a file without a label, and no
    // exception.
    EXPECT_FALSE(quill_cli::read_model_label(test_scratch::path("no-such-file"), read));
    // Without its last byte the tail magic no longer matches, although the rest of the label is
    // still in the file.
    ASSERT_TRUE(test_tones::write_file(path, std::vector<uint8_t>(file.begin(), file.end() - 1)));
    EXPECT_FALSE(quill_cli::read_model_label(path, read));
}

// The engine never reads the label: a labelled model loads, with and without
// diarization, exactly as the same model without it.
TEST(ModelLabel, EngineCreationIgnoresTheLabel) {
    const ModelLabel label = label_of("test-tones", "1.0");
    test_tones::Options with_speakers;
    with_speakers.diarization = true;
    const std::vector<uint8_t> models[] = {test_tones::build_model(), test_tones::build_model(with_speakers)};
    // Goes through the array by reference because the checks below tell the models apart by
    // address: &bare equals models just for the first, the one without speakers.
    for (const std::vector<uint8_t> &bare : models) {
        const std::string bare_path = test_scratch::path("bare.quill"), labelled_path = test_scratch::path("l.quill");
        ASSERT_TRUE(test_tones::write_file(bare_path, bare));
        ASSERT_TRUE(test_tones::write_file(labelled_path, quill_model::with_label(bare, label)));
        for (bool diarization : {false, true}) {
            // Set to null before each init, since the delete below runs whatever the status was.
            nb_quill_t *engine = nullptr;
            const nb_status_t bare_status = nb_quill_init(bare_path.c_str(), "cpu:1", true, diarization, &engine);
            nb_quill_delete(engine);
            take_error_stack();
            engine = nullptr;
            const nb_status_t status = nb_quill_init(labelled_path.c_str(), "cpu:1", true, diarization, &engine);
            nb_quill_delete(engine);
            take_error_stack();
            // Compares the two statuses rather than asking for success, because one of the four
            // combinations is refused for the bare model and must be refused alike for the
            // labelled one.
            EXPECT_EQ(status, bare_status)
                << "diarization " << diarization << ", speaker section " << (&bare != models);
            // Only the model without a speaker section refuses diarization.
            EXPECT_EQ(bare_status, diarization && &bare == models ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_SUCCESS);
        }
    }
}
