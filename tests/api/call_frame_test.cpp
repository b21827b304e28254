/*
 * Exercises the argument checks at the front of the C API without creating an engine. Calls get
 * null pointers, a too short sample count or made-up non-null pointers, and each test compares
 * both the returned status and the exact text left on the error stack. Reading the stack after a
 * failing call ties each message to that call. The made-up pointers are only compared, so these
 * tests rely on the library rejecting a call before it follows them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/error_stack.h"

namespace {

// Builds the expected text by joining the argument's name into the sentence and passing it to
// framed with code 100.
std::string null_argument(const char *name) { return framed(100, std::string("Argument `") + name + "` is NULL."); }

TEST(Constants, VersionSampleRateAndSdkTag) {
    EXPECT_STREQ(nb_quill_version(), "3.0.0");
    EXPECT_EQ(nb_sample_rate(), 16000);
    const char *tag = nb_get_sdk();
    EXPECT_STREQ(tag, "c");
    // Forty characters go in and the first 31 come back, so an overlong tag is cut rather than
    // refused.
    nb_set_sdk("0123456789012345678901234567890123456789");
    EXPECT_STREQ(nb_get_sdk(), "0123456789012345678901234567890");
    EXPECT_EQ(nb_get_sdk(), tag); // the buffer itself, not a copy
    // The tag outlives this test, and the check for "c" above would fail on a repeated run if it
    // were not put back.
    nb_set_sdk("c");
}

TEST(CallFrame, InitChecksArgumentsInOrderAndLeavesOutputUntouched) {
    nb_quill_t *sentinel = reinterpret_cast<nb_quill_t *>(0x10);
    struct Case {
        const char *model, *device;
        nb_quill_t **object;
        const char *reported;
    };
    nb_quill_t *engine = sentinel;
    // Each case supplies one argument more than the one before. With "m" given and the rest null,
    // for example, only device is reported, which fixes the order as model_path, device, object.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "model_path"}, {"m", nullptr, nullptr, "device"}, {"m", "cpu", nullptr, "object"}};
    for (const auto &c : cases) {
        EXPECT_EQ(nb_quill_init(c.model, c.device, false, false, c.object), NB_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument(c.reported)});
    }
    // The cases above pass no output pointer, or fail because of it, so a valid one is needed here
    // to show that a failed call does not write to it.
    EXPECT_EQ(nb_quill_init(nullptr, "cpu", false, false, &engine), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(engine, sentinel);
    take_error_stack();
}

TEST(CallFrame, ProcessChecksArgumentsInOrder) {
    // Non-null but not an engine: it gets past the null check, and a call in which all arguments
    // were valid would follow it.
    auto fake = reinterpret_cast<nb_quill_t *>(0x10);
    int16_t pcm[512] = {};
    char *transcript = reinterpret_cast<char *>(0x20);
    int32_t num_words = 7;
    nb_quill_word_t *words = nullptr;

    EXPECT_EQ(nb_quill_process(nullptr, nullptr, 0, nullptr, nullptr, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument("object")});
    EXPECT_EQ(nb_quill_process(fake, nullptr, 0, nullptr, nullptr, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument("pcm")});
    EXPECT_EQ(nb_quill_process(fake, pcm, 511, &transcript, &num_words, &words), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(),
              std::vector<std::string>{framed(101, "Argument `num_samples` value `511` is less than the minimum "
                                                   "acceptable value of `512`.")});
    // The rejected call had usable output pointers, so the starting values 0x20 and 7 would show
    // any write.
    EXPECT_EQ(transcript, reinterpret_cast<char *>(0x20));
    EXPECT_EQ(num_words, 7);
    EXPECT_EQ(nb_quill_process(fake, pcm, 512, nullptr, nullptr, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument("transcript")});
    EXPECT_EQ(nb_quill_process(fake, pcm, 512, &transcript, nullptr, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument("num_words")});
    EXPECT_EQ(nb_quill_process(fake, pcm, 512, &transcript, &num_words, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument("words")});
}

TEST(CallFrame, ProcessFileReportsOnlyTheFirstMissingArgument) {
    auto fake = reinterpret_cast<nb_quill_t *>(0x10);
    char *transcript = nullptr;
    int32_t num_words = 0;
    nb_quill_word_t *words = nullptr;
    // Both audio_path and transcript are null here, yet a single message is expected, for the
    // earlier argument.
    EXPECT_EQ(nb_quill_process_file(fake, nullptr, nullptr, &num_words, &words), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument("audio_path")});
    EXPECT_EQ(nb_quill_process_file(nullptr, "a.wav", &transcript, &num_words, &words), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument("object")});
    EXPECT_EQ(nb_quill_process_file(fake, "a.wav", &transcript, nullptr, &words), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{null_argument("num_words")});
}

// Nothing is asserted: the test passes if the calls return.
TEST(CallFrame, DeleteFunctionsAcceptNull) {
    nb_quill_delete(nullptr);
    nb_quill_transcript_delete(nullptr);
    nb_quill_words_delete(nullptr);
    nb_free(nullptr);
    // The count of 3 contradicts the null list, so the list must be tested before any entry is
    // read.
    nb_quill_free_hardware_devices(nullptr, 3);
}

} // namespace
