// End to end on the hand-set tone model: features, network, search, assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/test_model.h"
#include "support/scratch_dir.h"

namespace {

// Checks transcription through the public library calls, from 16 kHz samples to text, word times,
// argument errors and running out of memory. The generated model is written to disk on the first
// request and its path is shared by the fixture's tests. Such a test opens an engine, then hands
// samples to a helper that copies the result and deletes the library's buffers, so transcripts can
// be compared after later calls. The fixture deletes the engine at the end. The last test opens
// the committed model instead.
std::string model_path() {
    static std::string path = [] {
        std::string p = test_scratch::path("pipeline_test_tones.quill");
        test_tones::write_file(p, test_tones::build_model());
        return p;
    }();
    return path;
}

// The word structs are copied bytewise, so their `word` pointers are still the library's. The
// tests read them after the word array is deleted, and so depend on the strings outliving that
// array.
struct Transcript {
    nb_status_t status;
    std::string text;
    bool text_null;
    std::vector<nb_quill_word_t> words;
    bool words_null;
    bool operator==(const Transcript &o) const {
        // The two null flags take no part in equality; tests that care check them directly.
        // Because memcmp also compares the `word` pointers, two transcripts are equal only if
        // their words point to the same strings, not merely to equal ones.
        if (status != o.status || text != o.text || words.size() != o.words.size()) return false;
        for (size_t i = 0; i < words.size(); ++i)
            if (memcmp(&words[i], &o.words[i], sizeof(nb_quill_word_t)) != 0) return false;
        return true;
    }
};

// A negative count means all of pcm; a smaller count offers only the front of it, which lets one
// buffer serve several lengths.
Transcript transcribe(nb_quill_t *q, const std::vector<int16_t> &pcm, int32_t count = -1) {
    char *text = nullptr;
    int32_t n = -1;
    nb_quill_word_t *words = nullptr;
    Transcript t;
    t.status = nb_quill_process(q, pcm.data(), count < 0 ? (int32_t)pcm.size() : count, &text, &n, &words);
    t.text_null = !text;
    t.words_null = !words;
    if (text) t.text = text;
    // With a null array the loop does not run, whatever n holds, so failed calls and silence both
    // give an empty list.
    for (int32_t i = 0; words && i < n; ++i) t.words.push_back(words[i]);
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    return t;
}

struct PipelineTest : testing::Test {
    nb_quill_t *q = nullptr;
    // Diarization is off in this fixture, which is why the words below carry speaker tag -1.
    void open(bool punctuation, const char *device = "cpu:1") {
        ASSERT_EQ(nb_quill_init(model_path().c_str(), device, punctuation, false, &q), NB_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
    }
    void TearDown() override { nb_quill_delete(q); }
};

} // namespace

TEST_F(PipelineTest, TonesBecomeWordsWithTheirTimes) {
    open(true);
    auto spoken = test_tones::sample_words();
    Transcript t = transcribe(q, test_tones::speak(spoken));
    ASSERT_EQ(t.status, NB_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(t.text, "Hello world quill tone.");
    ASSERT_EQ(t.words.size(), spoken.size());
    for (size_t i = 0; i < spoken.size(); ++i) {
        EXPECT_EQ(t.words[i].word, spoken[i]);
        // Word times are frame ends (32 ms steps); the word covers its tones.
        double onset = test_tones::word_onset(spoken, i) / 16000.0;
        // The end needs no extra 32 ms: the last frame of the word ends exactly where its last
        // tone does. The start is one frame late because 512 samples / 16000 = 0.032 s.
        double length = test_tones::spelling(spoken[i]).size() * test_tones::kToneSamples / 16000.0;
        // Times count frame ends: the word's first frame ends 32 ms after its onset.
        EXPECT_FLOAT_EQ(t.words[i].start_sec, (float)(onset + 0.032)) << i;
        EXPECT_FLOAT_EQ(t.words[i].end_sec, (float)(onset + length)) << i;
        EXPECT_GT(t.words[i].confidence, 0.85f);
        EXPECT_LE(t.words[i].confidence, 1.0f);
        EXPECT_EQ(t.words[i].speaker_tag, -1);
    }
}

TEST_F(PipelineTest, WithoutPunctuationNothingIsAppended) {
    open(false, "cpu:2");
    Transcript t = transcribe(q, test_tones::speak({"tone", ".", "hello", "world"}));
    ASSERT_EQ(t.status, NB_STATUS_SUCCESS);
    // The spoken "." is neither written nor counted as a word, and "hello" after it stays lower
    // case. The first letter of the text is still a capital.
    EXPECT_EQ(t.text, "Tone hello world");
    EXPECT_EQ(t.words.size(), 3u);
}

TEST_F(PipelineTest, SilenceGivesAnEmptyTranscript) {
    open(true);
    // One second of zeros holds 31 whole blocks of 512 samples, so the call gets past the length
    // check and the empty result comes from the search.
    Transcript t = transcribe(q, std::vector<int16_t>(16000, 0));
    ASSERT_EQ(t.status, NB_STATUS_SUCCESS);
    EXPECT_FALSE(t.text_null);
    // Even with punctuation on, no full stop is added when there are no words.
    EXPECT_EQ(t.text, "");
    EXPECT_TRUE(t.words.empty());
    EXPECT_TRUE(t.words_null);
}

TEST_F(PipelineTest, RepeatedCallsAreIndependent) {
    open(true);
    auto pcm = test_tones::speak({"world", "hello"});
    Transcript first = transcribe(q, pcm);
    ASSERT_EQ(first.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(first.text, "World hello.");
    // A different input in between would show up in the third call if the engine carried anything
    // over.
    Transcript other = transcribe(q, test_tones::speak({"quill"}));
    EXPECT_EQ(other.text, "Quill.");
    EXPECT_EQ(transcribe(q, pcm), first);
}

TEST_F(PipelineTest, OnlyWholeBlocksAreHeard) {
    open(true);
    // "tone" with one block per tone: the second block decides the word.
    std::vector<int16_t> pcm(1024);
    for (int i = 0; i < 1024; ++i) {
        // Samples 0 to 511 carry the tone of token 1 and samples 512 to 1023 that of token 3.
        int token = i < 512 ? 1 : 3;
        pcm[i] = (int16_t)std::lround(test_tones::kAmplitude *
                                      std::sin(2 * M_PI * test_tones::tone_hz(token) * i / 16000.0));
    }
    Transcript t = transcribe(q, pcm, 511);
    EXPECT_EQ(t.status, NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(),
              std::vector<std::string>{framed(101, "Argument `num_samples` value `511` is less than the minimum "
                                                   "acceptable value of `512`.")});
    Transcript one = transcribe(q, pcm, 512);
    ASSERT_EQ(one.status, NB_STATUS_SUCCESS);
    // 1023 samples hold one whole block; the other 511 are ignored, so the result equals that of
    // 512.
    EXPECT_EQ(transcribe(q, pcm, 1023), one);
    Transcript two = transcribe(q, pcm, 1024);
    ASSERT_EQ(two.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(one.text, "");
    EXPECT_EQ(two.text, "Tone.");
}

TEST_F(PipelineTest, ArgumentsAreCheckedInOrder) {
    open(true);
    std::vector<int16_t> pcm(512);
    char *text = nullptr;
    int32_t n = 0;
    nb_quill_word_t *words = nullptr;
    // Every argument is bad here, yet only the object is reported: the first failed check ends the
    // call.
    EXPECT_EQ(nb_quill_process(nullptr, nullptr, 0, nullptr, nullptr, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(100, "Argument `object` is NULL.")});
    EXPECT_EQ(nb_quill_process(q, nullptr, 512, &text, &n, &words), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(100, "Argument `pcm` is NULL.")});
    EXPECT_EQ(nb_quill_process(q, pcm.data(), 512, &text, &n, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(100, "Argument `words` is NULL.")});
}

TEST_F(PipelineTest, OutOfMemoryAtEveryAllocationOfATranscription) {
    open(true);
    auto pcm = test_tones::speak({"hello", "world"});
    Transcript expected = transcribe(q, pcm);
    ASSERT_EQ(expected.text, "Hello world.");
    // The baseline is taken after a successful call, so blocks the engine keeps between calls are
    // already counted.
    long live = nb_alloc_testing::live_blocks();
    long n = 1;
    // Each round fails one later allocation. The loop ends when n lies beyond the last allocation
    // of a call, which then succeeds.
    for (;; ++n) {
        nb_alloc_testing::fail_at(n);
        Transcript t = transcribe(q, pcm);
        // Disarmed before anything else runs, so the checks and the next transcription allocate
        // normally.
        nb_alloc_testing::fail_at(0);
        if (t.status == NB_STATUS_SUCCESS) {
            EXPECT_EQ(t, expected);
            break;
        }
        EXPECT_EQ(t.status, NB_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_TRUE(t.text_null && t.words_null) << n;
        EXPECT_FALSE(take_error_stack().empty()) << n;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
        // The engine starts the next call afresh.
        ASSERT_EQ(transcribe(q, pcm), expected) << n;
        ASSERT_EQ(nb_alloc_testing::live_blocks(), live) << n;
    }
    // Leaving with n above 3 means that at least allocations 1, 2 and 3 were made to fail;
    // otherwise the loop would have tested next to nothing.
    EXPECT_GT(n, 3);
}

// The committed model and sample, as the command-line quick start uses them.
TEST(TestToneFiles, CommittedModelTranscribesTheSample) {
    const std::string model = std::string(QUILL_SOURCE_DIR) + "/models/test-tones.quill";
    nb_quill_t *q = nullptr;
    ASSERT_EQ(nb_quill_init(model.c_str(), "best", true, false, &q), NB_STATUS_SUCCESS);
    Transcript t = transcribe(q, test_tones::speak(test_tones::sample_words()));
    // The engine can go before the check because t.text is a copy. The words in t are not looked
    // at afterwards.
    nb_quill_delete(q);
    EXPECT_EQ(t.text, "Hello world quill tone.");
}
