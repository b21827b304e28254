// One engine entered by two threads at once: the header forbids it, and the
// second call is refused instead of corrupting the engine. Built into the
// ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "nb_quill.h"
#include "support/error_stack.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

namespace {

const std::string busy_message =
    framed(600, "The engine is in use by another call; an engine serves one call at a time.");

nb_quill_t *tone_engine(const char *name) {
    const std::string model = test_scratch::path(name);
    if (!test_tones::write_file(model, test_tones::build_model())) return nullptr;
    nb_quill_t *engine = nullptr;
    if (nb_quill_init(model.c_str(), "cpu:1", true, false, &engine) != NB_STATUS_SUCCESS) return nullptr;
    return engine;
}

nb_status_t process(nb_quill_t *q, const std::vector<int16_t> &pcm, std::string *text_out = nullptr) {
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process(q, pcm.data(), int32_t(pcm.size()), &text, &count, &words);
    if (text_out && text) *text_out = text;
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    return status;
}

// The refusal itself, made to happen: a call inside the engine is simulated.
TEST(ConcurrentUseOfOneEngine, SecondCallIsRefusedWithInvalidState) {
    nb_quill_t *engine = tone_engine("busy.quill");
    ASSERT_NE(engine, nullptr);
    const std::vector<int16_t> pcm = test_tones::speak({"hello", "world"});
    const std::string wav = test_scratch::path("busy.wav");
    ASSERT_TRUE(test_tones::write_file(wav, test_tones::wav_bytes(pcm)));

    ASSERT_TRUE(nb_quill_enter(engine));
    EXPECT_EQ(process(engine, pcm), NB_STATUS_INVALID_STATE);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{busy_message});
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    EXPECT_EQ(nb_quill_process_file(engine, wav.c_str(), &text, &count, &words), NB_STATUS_INVALID_STATE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{busy_message});
    nb_quill_leave(engine);

    // Given back, the engine works as before, and a failed call gives it back too.
    std::string transcript;
    EXPECT_EQ(process(engine, pcm, &transcript), NB_STATUS_SUCCESS);
    EXPECT_EQ(transcript, "Hello world.");
    EXPECT_EQ(process(engine, std::vector<int16_t>(100, 0)), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(process(engine, pcm), NB_STATUS_SUCCESS);
    nb_quill_delete(engine);
}

// Two threads hammering one engine: every call either succeeds with the right
// transcript or is refused; nothing crashes and nothing is mixed up.
TEST(ConcurrentUseOfOneEngine, TwoThreadsNeverShareIt) {
    nb_quill_t *engine = tone_engine("shared.quill");
    ASSERT_NE(engine, nullptr);
    const std::vector<int16_t> pcm = test_tones::speak({"quill", "tone"});
    std::string alone;
    ASSERT_EQ(process(engine, pcm, &alone), NB_STATUS_SUCCESS);
    std::atomic<int> refused{0}, wrong{0};
    auto work = [&] {
        for (int i = 0; i < 20; ++i) {
            std::string text;
            nb_status_t status = process(engine, pcm, &text);
            if (status == NB_STATUS_INVALID_STATE) {
                refused.fetch_add(1);
                if (take_error_stack() != std::vector<std::string>{busy_message}) wrong.fetch_add(1);
            } else if (status != NB_STATUS_SUCCESS || text != alone) {
                wrong.fetch_add(1);
            }
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    std::string after;
    EXPECT_EQ(process(engine, pcm, &after), NB_STATUS_SUCCESS);
    EXPECT_EQ(after, alone);
    nb_quill_delete(engine);
}

} // namespace
