// `quill-model label` and the label staying with the model through the
// toolkit's other edits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "model_file.h"
#include "model_label.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

namespace {

using namespace quill_model;

std::string run_tool(const std::string &arguments, int *exit_code) {
    const std::string out = test_scratch::path("label_tool.txt");
    const int status = std::system((std::string(QUILL_MODEL_TOOL) + " " + arguments + " > " + out + " 2>&1").c_str());
    *exit_code = status;
    std::ifstream text(out);
    return std::string((std::istreambuf_iterator<char>(text)), {});
}

TEST(QuillModelLabel, SetsShowsAndKeepsTheLabel) {
    const std::string bare = test_scratch::path("label_bare.quill"), labelled = test_scratch::path("label_l.quill");
    ASSERT_TRUE(test_tones::write_file(bare, test_tones::build_model()));
    int code = 0;
    std::string said = run_tool("info " + bare, &code);
    ASSERT_EQ(code, 0) << said;
    EXPECT_NE(said.find("label: none"), std::string::npos) << said;

    said = run_tool("label " + bare + " --name tones --version 1.0 -o " + labelled, &code);
    ASSERT_EQ(code, 0) << said;
    said = run_tool("label " + labelled + " --version 1.1 -o " + labelled, &code); // the name stays
    ASSERT_EQ(code, 0) << said;
    said = run_tool("info " + labelled, &code);
    ASSERT_EQ(code, 0) << said;
    EXPECT_NE(said.find("label: 43 bytes, name \"tones\", version \"1.1\""), std::string::npos) << said;
    EXPECT_NE(said.find("diarization: none"), std::string::npos) << "the label is no section\n" << said;
    // Relabelling replaces the label rather than piling a second one on.
    EXPECT_EQ(read_file(labelled).size(), test_tones::build_model().size() + 43);

    // A speaker section put in keeps the label after it; its thresholds can be set.
    test_tones::Options with_speakers;
    with_speakers.diarization = true;
    const std::vector<uint8_t> speakers = test_tones::build_model(with_speakers);
    const std::vector<uint8_t> plain = test_tones::build_model();
    const std::string section = test_scratch::path("label_section.bin");
    ASSERT_TRUE(test_tones::write_file(section, std::vector<uint8_t>(speakers.begin() + plain.size(), speakers.end())));
    said =
        run_tool("diarization " + labelled + " " + section + " --thresholds 0.1 0.2 0.3 0.4 0.5 -o " + labelled, &code);
    ASSERT_EQ(code, 0) << said;
    const ModelSummary m = read_model(labelled);
    ASSERT_TRUE(m.label);
    EXPECT_EQ(m.label->get("name"), "tones");
    ASSERT_TRUE(m.diarization);
    EXPECT_EQ(m.diarization->thresholds[4], 0.5f);
    // A section cut from a labelled model carries the label; putting it in another model leaves it out.
    const std::vector<uint8_t> labelled_bytes = read_file(labelled);
    ASSERT_TRUE(test_tones::write_file(
        section, std::vector<uint8_t>(labelled_bytes.begin() + static_cast<long>(plain.size()), labelled_bytes.end())));
    said = run_tool("diarization " + bare + " " + section + " -o " + test_scratch::path("label_other.quill"), &code);
    ASSERT_EQ(code, 0) << said;
    EXPECT_FALSE(read_model(test_scratch::path("label_other.quill")).label);

    // What cannot be read back is refused.
    said = run_tool("label " + bare + " --name \"$(printf 'a\\tb')\" -o " + labelled, &code);
    EXPECT_NE(code, 0) << said;
    said = run_tool("label " + bare + " -o " + labelled, &code);
    EXPECT_NE(code, 0) << said;
}

} // namespace
