/*
 * Exercises the per-thread error stack: a begin call opens a new call, each push formats a record
 * into a message, and take_error_stack fetches and empties what is there. Expectations rest on one
 * layout, an 18-character prefix with the record number in hexadecimal, then the text. Beginning a
 * call discards nothing by itself; older messages go at the next push or at a settle. The last
 * tests cover the status names and the console log switch.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "error/nb_error.h"
#include "support/error_stack.h"

namespace {

TEST(ErrorStack, FramesMessagesOfEachRecordKind) {
    nb_error_begin_call();
    nb_error_push(&nb_error_null_argument, "model_path");
    nb_error_push(&nb_error_nested);
    nb_error_push(&nb_error_at, "5c16c4e");
    nb_error_push(&nb_error_below_minimum, "num_samples", 511, 512);
    // Record numbers print as eight hexadecimal digits: 0x64 is 100, 0x12C is 300 and 0x136 is
    // 310, the number passed to framed() in later tests.
    EXPECT_EQ(take_error_stack(),
              (std::vector<std::string>{
                  "3585072 00000064: Argument `model_path` is NULL.", "3585072 0000012C: Nimbic Error.",
                  "3585072 00000136: 5c16c4e",
                  "3585072 00000065: Argument `num_samples` value `511` is less than the minimum acceptable "
                  "value of `512`."}));
}

TEST(ErrorStack, KeepsTheFirstEightMessagesOfACall) {
    nb_error_begin_call();
    // Nine pushes, 0 to 8, meet room for eight: the ninth is dropped and nothing older is
    // overwritten, so the earliest messages of a call survive.
    for (int i = 0; i < 9; ++i) nb_error_push(&nb_error_at, std::to_string(i).c_str());
    auto messages = take_error_stack();
    ASSERT_EQ(messages.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(messages[i], framed(310, std::to_string(i)));
}

TEST(ErrorStack, CutsLongDetailTo491Characters) {
    nb_error_begin_call();
    std::string detail(600, 'x');
    nb_error_push(&nb_error_at, detail.c_str());
    auto messages = take_error_stack();
    ASSERT_EQ(messages.size(), 1u);
    // The prefix (7 digits, a space, 8 hexadecimal digits, a colon and a space) is 18 characters,
    // and 18 + 491 = 509.
    EXPECT_EQ(messages[0].size(), 509u);
    EXPECT_EQ(messages[0], framed(310, std::string(491, 'x')));
}

// Details quote bytes from files (a model's version string, a path): what is
// not printable UTF-8 is escaped, so that every message decodes as UTF-8.
TEST(ErrorStack, EscapesBytesThatAreNotPrintableUtf8) {
    const struct {
        // The third case splits its literal because the digit 3 would otherwise be read as part of
        // the hexadecimal escape before it. In the last case C2 85 is well-formed UTF-8 but
        // encodes a control character, so it is escaped too.
        std::string detail, shown;
    } cases[] = {
        {"plain 3.0.1", "plain 3.0.1"},
        {"caf\xC3\xA9 \xE9\x9F\xB3 \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE9\x9F\xB3 \xF0\x9F\x8E\xA4"},
        {"v\xFF\xFE"
         "3",
         "v\\xFF\\xFE3"},
        {"cut \xE9\x9F", "cut \\xE9\\x9F"},          // truncated sequence
        {"over \xC0\xAF", "over \\xC0\\xAF"},        // overlong '/'
        {"sur \xED\xA0\x80", "sur \\xED\\xA0\\x80"}, // surrogate
        {"ctl \x01\x1B[2J\x7F\n", "ctl \\x01\\x1B[2J\\x7F\\x0A"},
        {"c1 \xC2\x85", "c1 \\xC2\\x85"},
    };
    for (const auto &c : cases) {
        nb_error_begin_call();
        nb_error_push(&nb_error_bad_version, "Model", c.detail.c_str(), "3.0.0");
        EXPECT_EQ(take_error_stack(),
                  std::vector<std::string>{framed(106, "Model file belongs to a different version of the library. File "
                                                       "is `" +
                                                           c.shown + "` while library is `3.0.0`.")});
    }
    // A detail made of nothing but escapes still ends within the message size.
    nb_error_begin_call();
    // Each FF byte grows to four characters, so 480 bytes would need 1920: the cut has to count
    // escaped characters, not input bytes.
    std::string wild(480, '\xFF');
    nb_error_push(&nb_error_at, wild.c_str());
    std::vector<std::string> messages = take_error_stack();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_LE(messages[0].size(), 511u);
    EXPECT_EQ(messages[0].substr(18, 8), "\\xFF\\xFF");
}

// A successful call may settle the lazy reset at once, so that the stack
// then holds only what that call pushed.
TEST(ErrorStack, SettleDropsAFinishedCallsMessages) {
    nb_error_begin_call();
    nb_error_push(&nb_error_at, "old");
    nb_error_begin_call();
    nb_error_settle();
    EXPECT_TRUE(take_error_stack().empty());
    nb_error_begin_call();
    nb_error_push(&nb_error_at, "kept");
    nb_error_settle(); // nothing pending: this call's message stays
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(310, "kept")});
}

TEST(ErrorStack, SecondFetchFindsNothing) {
    nb_error_begin_call();
    nb_error_push(&nb_error_nested);
    EXPECT_EQ(take_error_stack().size(), 1u);
    // Both outputs start with junk, so the checks below prove that a failed fetch overwrites them
    // with null and 0.
    char **stack = reinterpret_cast<char **>(0x1);
    int32_t depth = 5;
    EXPECT_EQ(nb_get_error_stack(&stack, &depth), NB_STATUS_INVALID_STATE);
    EXPECT_EQ(stack, nullptr);
    EXPECT_EQ(depth, 0);
}

TEST(ErrorStack, BeginCallResetsLazily) {
    nb_error_begin_call();
    nb_error_push(&nb_error_at, "first");
    // A call that pushes nothing leaves the previous call's messages readable.
    nb_error_begin_call();
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(310, "first")});

    // Here the second call does push, which triggers the pending reset first, so "old" is gone
    // before "new" is stored.
    nb_error_begin_call();
    nb_error_push(&nb_error_at, "old");
    nb_error_begin_call();
    nb_error_push(&nb_error_at, "new");
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(310, "new")});
}

TEST(ErrorStack, MessagesStayOnTheirThread) {
    nb_error_begin_call();
    nb_error_push(&nb_error_at, "main");
    std::vector<std::string> seen_on_other;
    std::thread other([&] {
        nb_error_begin_call();
        nb_error_push(&nb_error_at, "other");
        seen_on_other = take_error_stack();
    });
    // Joining first lets this thread read seen_on_other without a race.
    other.join();
    EXPECT_EQ(seen_on_other, std::vector<std::string>{framed(310, "other")});
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(310, "main")});
}

TEST(ErrorStack, FreeingNullDoesNothing) { nb_free_error_stack(nullptr); }

TEST(StatusNames, CoverTheEightStatusesAndNothingElse) {
    const char *names[] = {"SUCCESS",        "OUT_OF_MEMORY", "IO_ERROR",      "INVALID_ARGUMENT",
                           "STOP_ITERATION", "KEY_ERROR",     "INVALID_STATE", "RUNTIME_ERROR"};
    // Status values are the array indices, so the order of the names pins the numbers 0 to 7.
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(nb_status_to_string(static_cast<nb_status_t>(i)), names[i]);
    EXPECT_EQ(nb_status_to_string(static_cast<nb_status_t>(8)), nullptr);
    EXPECT_EQ(nb_status_to_string(static_cast<nb_status_t>(-1)), nullptr);
}

TEST(ConsoleLog, WritesErrorLinesToStandardOutputUntilDisabled) {
    testing::internal::CaptureStdout();
    nb_log_error("model is broken");
    nb_log_disable();
    nb_log_error("hidden");
    // Logging is switched back on because the switch outlives this test and would silence later
    // ones in the same process.
    nb_log_enable();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] model is broken\n");
}

} // namespace
