// Input longer than the engine's window runs as stretches cut at pauses and
// comes back as one result: words in order, times from the start of the
// input, one sentence end, speakers tagged as over the whole input.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

namespace {

constexpr int32_t kWindow = 15 * 16000; // the longest input run as one stretch

struct Result {
    nb_status_t status;
    std::string text;
    bool text_null;
    std::vector<nb_quill_word_t> words;
    bool words_null;
    // Word texts by value: results of different engines compare too.
    bool operator==(const Result &o) const {
        if (status != o.status || text != o.text || words.size() != o.words.size()) return false;
        for (size_t i = 0; i < words.size(); ++i) {
            const nb_quill_word_t &a = words[i], &b = o.words[i];
            if (strcmp(a.word, b.word) != 0 || a.start_sec != b.start_sec || a.end_sec != b.end_sec ||
                a.confidence != b.confidence || a.speaker_tag != b.speaker_tag)
                return false;
        }
        return true;
    }
};

void PrintTo(const Result &r, std::ostream *os) {
    *os << "status " << r.status << " \"" << r.text << "\"";
    for (const nb_quill_word_t &w : r.words)
        *os << "\n  " << w.word << " " << w.start_sec << "-" << w.end_sec << " " << w.confidence << " "
            << w.speaker_tag;
}

Result transcribe(nb_quill_t *q, const std::vector<int16_t> &pcm) {
    char *text = nullptr;
    int32_t n = -1;
    nb_quill_word_t *words = nullptr;
    Result r;
    r.status = nb_quill_process(q, pcm.data(), (int32_t)pcm.size(), &text, &n, &words);
    r.text_null = !text;
    r.words_null = !words;
    if (text) r.text = text;
    for (int32_t i = 0; words && i < n; ++i) r.words.push_back(words[i]);
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    return r;
}

nb_quill_t *open(const test_tones::Options &options, const std::string &name, bool punctuation, bool diarization) {
    const std::string path = test_scratch::path("long_input_" + name + ".quill");
    EXPECT_TRUE(test_tones::write_file(path, test_tones::build_model(options)));
    nb_quill_t *q = nullptr;
    EXPECT_EQ(nb_quill_init(path.c_str(), "cpu:1", punctuation, diarization, &q), NB_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    return q;
}

// "Hello world quill tone hello ... tone." for `spoken`.
std::string sentence(const std::vector<std::string> &spoken) {
    std::string s;
    for (const std::string &w : spoken) s += (s.empty() ? "" : " ") + w;
    s[0] = (char)(s[0] - 'a' + 'A');
    return s + ".";
}

// Every word once, in order, at the time the whole input gives it: the first
// frame ends 32 ms after its onset, the last at the end of its tones.
void expect_words_at_their_times(const Result &r, const std::vector<std::string> &spoken, long lead) {
    ASSERT_EQ(r.words.size(), spoken.size());
    for (size_t i = 0; i < spoken.size(); ++i) {
        EXPECT_STREQ(r.words[i].word, spoken[i].c_str()) << i;
        const long onset = lead + test_tones::word_onset(spoken, i);
        const long length = (long)test_tones::spelling(spoken[i]).size() * test_tones::kToneSamples;
        EXPECT_FLOAT_EQ(r.words[i].start_sec, (float)((onset + 512) / 16000.0)) << i;
        EXPECT_FLOAT_EQ(r.words[i].end_sec, (float)((onset + length) / 16000.0)) << i;
        // The last word before a pause, a cut or the end scores a little lower.
        EXPECT_GT(r.words[i].confidence, 0.7f) << i;
    }
}

// A word's onset on a 32 ms block boundary keeps the times above exact.
std::vector<int16_t> with_lead(const std::vector<int16_t> &pcm, long lead) {
    std::vector<int16_t> out((size_t)lead, 0);
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

TEST(LongInput, SeveralWindowsGiveOneSentenceWithTheWholeInputsTimes) {
    nb_quill_t *q = open({}, "plain", true, false);
    ASSERT_NE(q, nullptr);
    // About 85 s: six stretches or more.
    const std::vector<std::string> spoken = test_tones::repeated_sample_words(37);
    const std::vector<int16_t> pcm = test_tones::speak(spoken);
    ASSERT_GT(pcm.size(), (size_t)(2 * kWindow + 16000));
    Result r = transcribe(q, pcm);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    EXPECT_EQ(r.text, sentence(spoken));
    expect_words_at_their_times(r, spoken, 0);
    // Nothing of the stretches outlives the call: a short input is as on a fresh engine.
    const std::vector<int16_t> short_pcm = test_tones::speak({"quill", "hello"});
    Result after = transcribe(q, short_pcm);
    nb_quill_t *fresh = open({}, "plain", true, false);
    EXPECT_EQ(after, transcribe(fresh, short_pcm));
    nb_quill_delete(fresh);
    nb_quill_delete(q);
}

// The window ends inside a word (loud on both sides of the boundary); the
// cut goes to a pause before it, and the word is heard once, whole.
TEST(LongInput, TheCutFallsInAPauseNotInAWord) {
    nb_quill_t *q = open({}, "word_at_boundary", false, false);
    ASSERT_NE(q, nullptr);
    const std::vector<std::string> spoken = test_tones::repeated_sample_words(20);
    size_t straddling = 0;
    while (test_tones::word_onset(spoken, straddling + 1) < kWindow - 2 * test_tones::kToneSamples) ++straddling;
    // Word `straddling` starts a little over one tone before the window's
    // end, on a block boundary.
    long lead = (kWindow - test_tones::kToneSamples - test_tones::word_onset(spoken, straddling)) / 512 * 512;
    ASSERT_GE(lead, 0);
    ASSERT_EQ(test_tones::spelling(spoken[straddling]).size(), 2u);
    const std::vector<int16_t> pcm = with_lead(test_tones::speak(spoken), lead);
    ASSERT_GT(pcm.size(), (size_t)kWindow + 5 * 16000);
    ASSERT_NE(pcm[kWindow - 1], 0);
    ASSERT_NE(pcm[kWindow + 1], 0);
    Result r = transcribe(q, pcm);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    std::string expected = sentence(spoken);
    expected.pop_back(); // without punctuation nothing is appended
    EXPECT_EQ(r.text, expected);
    expect_words_at_their_times(r, spoken, lead);
    nb_quill_delete(q);
}

// Just under, at and just over the window: the same words and times whether
// the input runs as one stretch or is cut in a pause. (A word's confidence
// depends a little on the silence after it, cut or not.)
TEST(LongInput, JustUnderAndJustOverTheWindowAgree) {
    nb_quill_t *q = open({}, "edges", true, false);
    ASSERT_NE(q, nullptr);
    const std::vector<std::string> spoken = test_tones::repeated_sample_words(5);
    const std::vector<int16_t> speech = test_tones::speak(spoken);
    ASSERT_LT(speech.size(), (size_t)kWindow - 16000);
    std::vector<Result> results;
    for (int32_t size : {kWindow - 512, kWindow, kWindow + 512, kWindow + 3 * 16000}) {
        std::vector<int16_t> pcm = speech;
        pcm.resize((size_t)size, 0);
        results.push_back(transcribe(q, pcm));
        ASSERT_EQ(results.back().status, NB_STATUS_SUCCESS) << size;
    }
    EXPECT_EQ(results[0].text, sentence(spoken));
    expect_words_at_their_times(results[0], spoken, 0);
    for (size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i].text, results[0].text) << i;
        expect_words_at_their_times(results[i], spoken, 0);
        for (size_t k = 0; k < spoken.size(); ++k)
            EXPECT_NEAR(results[i].words[k].confidence, results[0].words[k].confidence, 0.1) << i << " " << k;
    }
    nb_quill_delete(q);
}

// Speakers keep their numbers across stretches: the whole input is labelled once.
TEST(LongInput, SpeakerTagsHoldAcrossStretches) {
    test_tones::Options options;
    options.diarization = true;
    nb_quill_t *q = open(options, "speakers", false, true);
    ASSERT_NE(q, nullptr);
    // Speaker A for 11.5 s, then B for 17 s: the second stretch hears only
    // B, who is still the input's second speaker.
    std::vector<std::string> spoken(20, "hello");
    spoken.insert(spoken.end(), 30, "world");
    const std::vector<int16_t> pcm = test_tones::speak(spoken);
    ASSERT_GT(pcm.size(), (size_t)(kWindow + 5 * 16000));
    ASSERT_LT(pcm.size(), (size_t)(2 * kWindow));
    ASSERT_LT(test_tones::word_onset(spoken, 20), kWindow - 16000);
    Result r = transcribe(q, pcm);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    ASSERT_EQ(r.words.size(), spoken.size());
    for (size_t i = 0; i < spoken.size(); ++i) {
        EXPECT_STREQ(r.words[i].word, spoken[i].c_str()) << i;
        EXPECT_EQ(r.words[i].speaker_tag, spoken[i] == "hello" ? 1 : 2) << i;
    }
    nb_quill_delete(q);
}

TEST(LongInput, OutOfMemoryAtEveryAllocationOfALongTranscription) {
    nb_quill_t *q = open({}, "memory", true, false);
    ASSERT_NE(q, nullptr);
    std::vector<int16_t> pcm = test_tones::speak(test_tones::repeated_sample_words(4));
    pcm.resize((size_t)kWindow + 12 * 16000, 0);
    const std::vector<int16_t> tail = test_tones::speak({"quill"});
    pcm.insert(pcm.end(), tail.begin(), tail.end());
    Result expected = transcribe(q, pcm);
    ASSERT_EQ(expected.text, "Hello world quill tone hello world quill tone hello world quill tone hello world "
                             "quill tone quill.");
    long live = nb_alloc_testing::live_blocks();
    long n = 1;
    for (;; ++n) {
        nb_alloc_testing::fail_at(n);
        Result r = transcribe(q, pcm);
        nb_alloc_testing::fail_at(0);
        if (r.status == NB_STATUS_SUCCESS) {
            EXPECT_EQ(r, expected);
            break;
        }
        EXPECT_EQ(r.status, NB_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_TRUE(r.text_null && r.words_null) << n;
        EXPECT_FALSE(take_error_stack().empty()) << n;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
        // The next call starts afresh, its sentence capitalised.
        ASSERT_EQ(transcribe(q, pcm), expected) << n;
    }
    EXPECT_GT(n, 6);
    nb_quill_delete(q);
}

} // namespace
