// Diarization end to end through the public interface: the tone model with
// its speaker section, where "hello" (tones 1 and 2) is one voice and
// "world" (tones 3 and 4) another, long enough turns for the windows and the
// clustering to tell them apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

namespace {

struct Word {
    std::string text;
    int32_t tag;
    bool operator==(const Word &) const = default;
};

struct Result {
    nb_status_t status = NB_STATUS_SUCCESS;
    std::vector<Word> words;
};

Result transcribe(nb_quill_t *q, const std::vector<int16_t> &pcm) {
    Result r;
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    r.status = nb_quill_process(q, pcm.data(), (int32_t)pcm.size(), &text, &count, &words);
    if (r.status != NB_STATUS_SUCCESS) {
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(words, nullptr);
        return r;
    }
    for (int32_t i = 0; i < count; ++i) r.words.push_back({words[i].word, words[i].speaker_tag});
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    return r;
}

// Fails allocation `at` of a transcription of `pcm`, for `at` from 1 on
// through `next`, until a call gets through: each failure must be
// OUT_OF_MEMORY with messages, leak nothing, and leave the engine giving the
// tags of `expected`. *reached is the allocation number of the call that got
// through.
template <typename Next> void sweep_call_failures(nb_quill_t *q, const std::vector<int16_t> &pcm,
                                                  const Result &expected, Next next, long limit, long *reached) {
    const long live = nb_alloc_testing::live_blocks();
    long &n = *reached;
    for (n = 1;; n = next(n)) {
        nb_alloc_testing::fail_at(n);
        const Result r = transcribe(q, pcm);
        nb_alloc_testing::fail_at(0);
        const std::vector<std::string> stack = take_error_stack();
        if (r.status == NB_STATUS_SUCCESS) {
            EXPECT_EQ(r.words, expected.words);
            return;
        }
        EXPECT_EQ(r.status, NB_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_FALSE(stack.empty()) << n;
        // A failed run may leave the context's buffer cache holding other
        // buffers than a finished one; the next run settles it again.
        ASSERT_EQ(transcribe(q, pcm).words, expected.words) << n;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
        ASSERT_LT(n, limit);
    }
}

// Speaker A, then B, then A again.
std::vector<std::string> conversation() {
    std::vector<std::string> words(4, "hello");
    words.insert(words.end(), 4, "world");
    words.insert(words.end(), 3, "hello");
    return words;
}

std::string model_path(const test_tones::Options &options, const std::string &name) {
    std::string path = test_scratch::path("diarization_" + name + ".quill");
    EXPECT_TRUE(test_tones::write_file(path, test_tones::build_model(options)));
    return path;
}

test_tones::Options with_speakers() {
    test_tones::Options o;
    o.diarization = true;
    return o;
}

nb_quill_t *open(const std::string &path, bool diarization, const char *device = "cpu:1") {
    nb_quill_t *q = nullptr;
    EXPECT_EQ(nb_quill_init(path.c_str(), device, false, diarization, &q), NB_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    return q;
}

TEST(EngineDiarization, EachWordCarriesItsSpeakersTag) {
    const std::string path = model_path(with_speakers(), "good");
    const std::vector<std::string> spoken = conversation();
    const std::vector<int16_t> pcm = test_tones::speak(spoken);
    for (const char *device : {"cpu:1", "cpu:2"}) {
        nb_quill_t *q = open(path, true, device);
        ASSERT_NE(q, nullptr);
        // Twice: nothing of one labelling may leak into the next.
        for (int run = 0; run < 2; ++run) {
            Result r = transcribe(q, pcm);
            ASSERT_EQ(r.status, NB_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
            ASSERT_EQ(r.words.size(), spoken.size());
            for (size_t i = 0; i < spoken.size(); ++i) {
                // Speakers are numbered in order of appearance, 0 being the reference voice.
                const int32_t expected = spoken[i] == "hello" ? 1 : 2;
                EXPECT_EQ(r.words[i], (Word{spoken[i], expected})) << device << " word " << i << " run " << run;
            }
        }
        nb_quill_delete(q);
    }
}

TEST(EngineDiarization, WithoutDiarizationEveryTagIsMinusOne) {
    const std::string path = model_path(with_speakers(), "off");
    nb_quill_t *q = open(path, false);
    ASSERT_NE(q, nullptr);
    const std::vector<std::string> spoken = conversation();
    Result r = transcribe(q, test_tones::speak(spoken));
    nb_quill_delete(q);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    ASSERT_EQ(r.words.size(), spoken.size());
    for (size_t i = 0; i < spoken.size(); ++i) EXPECT_EQ(r.words[i], (Word{spoken[i], -1})) << i;
}

// A section the engine cannot use ends creation with the diarizer's tag on
// top; the same file without diarization asked for still loads.
TEST(EngineDiarization, BrokenSectionsFailCreation) {
    test_tones::Layout at;
    const std::vector<uint8_t> good = test_tones::build_model(with_speakers(), &at);
    test_tones::Options stuck = with_speakers();
    stuck.speaker_window = 10; // windows of 10 with 5 blocks of context on each side never advance
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        nb_status_t status;
    };
    const Case cases[] = {
        {"cut_in_tag", std::vector<uint8_t>(good.begin(), good.begin() + at.blob + 3), NB_STATUS_IO_ERROR},
        {"cut_in_reference", std::vector<uint8_t>(good.begin(), good.end() - 2), NB_STATUS_IO_ERROR},
        {"windows_never_advance", test_tones::build_model(stuck), NB_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        const std::string path = test_scratch::path(std::string("diarization_") + c.name + ".quill");
        ASSERT_TRUE(test_tones::write_file(path, c.bytes));
        nb_quill_process(nullptr, nullptr, 0, nullptr, nullptr, nullptr); // the stack's buffers exist from here on
        take_error_stack();
        const long live = nb_alloc_testing::live_blocks();
        nb_quill_t *q = reinterpret_cast<nb_quill_t *>(0x1);
        EXPECT_EQ(nb_quill_init(path.c_str(), "cpu:1", false, true, &q), c.status) << c.name;
        EXPECT_EQ(q, nullptr) << c.name;
        const std::vector<std::string> stack = take_error_stack();
        ASSERT_FALSE(stack.empty()) << c.name;
        EXPECT_EQ(stack.back(), framed(310, "ac57f9a")) << c.name;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << c.name;
        q = open(path, false);
        nb_quill_delete(q);
    }
}

// Creation with diarization and a diarized transcription, failing each
// allocation in turn: out of memory, nothing left behind, and the engine
// (or the next creation) works normally afterwards.
TEST(EngineDiarization, OutOfMemoryAtEveryAllocation) {
    const std::string path = model_path(with_speakers(), "sweep");
    // Too short for two speakers to outweigh the reference voice, and short
    // enough for a sweep.
    const std::vector<std::string> spoken = {"hello", "world"};
    const std::vector<int16_t> pcm = test_tones::speak(spoken);
    nb_quill_process(nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    take_error_stack();

    long n = 1;
    for (;; ++n) {
        const long live = nb_alloc_testing::live_blocks();
        nb_quill_t *q = nullptr;
        nb_alloc_testing::fail_at(n);
        const nb_status_t status = nb_quill_init(path.c_str(), "cpu:1", false, true, &q);
        nb_alloc_testing::fail_at(0);
        const std::vector<std::string> stack = take_error_stack();
        if (status == NB_STATUS_SUCCESS) {
            nb_quill_delete(q);
            break;
        }
        EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_FALSE(stack.empty()) << n;
        EXPECT_EQ(q, nullptr) << n;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
        ASSERT_LT(n, 5000);
    }
    EXPECT_GT(n, 20);

    nb_quill_t *q = open(path, true, "cpu:1");
    ASSERT_NE(q, nullptr);
    const Result expected = transcribe(q, pcm);
    ASSERT_EQ(expected.status, NB_STATUS_SUCCESS);
    ASSERT_EQ(expected.words, (std::vector<Word>{{"hello", 0}, {"world", 0}}));
    sweep_call_failures(
        q, pcm, expected, [](long at) { return at + 1; }, 5000, &n);
    EXPECT_GT(n, 5);
    nb_quill_delete(q);
}

// Input longer than the engine's window is labelled on a pass of its own,
// fed to the diarizer a few blocks at a time: each allocation of that pass
// (the first forty or so of the call), and a sample of the stretches' after
// it, fails cleanly, and the next call gives the tags of a call that never
// failed.
TEST(EngineDiarization, LongInputOutOfMemoryAtEveryAllocation) {
    const std::string path = model_path(with_speakers(), "long_sweep");
    std::vector<std::string> spoken(14, "hello");
    spoken.insert(spoken.end(), 16, "world");
    const std::vector<int16_t> pcm = test_tones::speak(spoken);
    ASSERT_GT(pcm.size(), (size_t)16 * 16000) << "longer than the engine's window";
    nb_quill_t *q = open(path, true, "cpu:1");
    ASSERT_NE(q, nullptr);
    const Result expected = transcribe(q, pcm);
    ASSERT_EQ(expected.status, NB_STATUS_SUCCESS);
    ASSERT_EQ(expected.words.size(), spoken.size());
    EXPECT_EQ(expected.words.front(), (Word{"hello", 1}));
    EXPECT_EQ(expected.words.back(), (Word{"world", 2}));
    long n = 0;
    sweep_call_failures(
        q, pcm, expected, [](long at) { return at + (at < 60 ? 1 : 25); }, 20000, &n);
    EXPECT_GT(n, 10);
    nb_quill_delete(q);
}

} // namespace
