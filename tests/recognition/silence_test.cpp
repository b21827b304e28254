// Silence gives an empty transcript: no word, and no punctuation standing
// alone (the network may guess a full stop over silence).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nb_quill.h"
#include "support/error_stack.h"

namespace {

const std::string kEnglish = std::string(QUILL_SOURCE_DIR) + "/models/en-us.quill";

TEST(Silence, GivesAnEmptyTranscriptWithPunctuationOnOrOff) {
    // Without the model file the test is skipped rather than failed.
    if (!std::filesystem::exists(kEnglish)) GTEST_SKIP() << "English model not present";
    for (bool punctuation : {true, false}) {
        SCOPED_TRACE(punctuation ? "punctuation on" : "punctuation off");
        nb_quill_t *engine = nullptr;
        ASSERT_EQ(nb_quill_init(kEnglish.c_str(), "cpu:1", punctuation, false, &engine), NB_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        // One engine takes all three lengths in turn, so anything left over from a shorter run
        // would show up in the next.
        for (int seconds : {1, 2, 3}) {
            SCOPED_TRACE(seconds);
            std::vector<int16_t> silence(size_t(16000 * seconds), 0);
            char *transcript = nullptr;
            // Starts at -1 so that the 0 expected below must have been written by the call.
            int32_t count = -1;
            nb_quill_word_t *words = nullptr;
            ASSERT_EQ(nb_quill_process(engine, silence.data(), int32_t(silence.size()), &transcript, &count, &words),
                      NB_STATUS_SUCCESS);
            // The transcript is a real, empty string, unlike the word list, which is null when
            // there are no words. Both still go through their delete functions.
            EXPECT_STREQ(transcript, "");
            EXPECT_EQ(count, 0);
            EXPECT_EQ(words, nullptr);
            nb_quill_transcript_delete(transcript);
            nb_quill_words_delete(words);
        }
        nb_quill_delete(engine);
    }
}

} // namespace
