// Transcript assembly on paths driven through a small one-token-per-word graph.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diarization/nb_clustering.h"
#include "error/nb_error.h"
#include "model/nb_language.h"
#include "platform/nb_alloc.h"
#include "recognition/assembly.h"
#include "recognition/decoder.h"
#include "recognition/nb_graph.h"
#include "support/error_stack.h"

namespace {

// Word i (vocabulary index) is spelt by token i + 1:
// 0 -(i+1)-> 1+2i -eps word i, one decade-> 2+2i (final) -eps-> 0.
struct Fixture {
    std::vector<std::string> words;
    std::vector<char *> word_ptrs;
    std::vector<int32_t> punctuation_ids, sentence_end_ids;
    nb_quill_vocabulary_t vocabulary{};
    std::vector<uint8_t> final;
    std::vector<int32_t> first_arc, word, target, next;
    std::vector<int16_t> token;
    std::vector<int8_t> weight;
    nb_quill_graph_t graph{};
    std::vector<std::string> sentence_end_strings, punctuation_strings;
    std::vector<char *> sentence_end_ptrs, punctuation_ptrs;
    nb_quill_punctuation_t punctuation{};
    nb_quill_language_t language{};
    nb_quill_decoder_t *decoder = nullptr;

    Fixture(std::vector<std::string> sorted_words, const char *code, std::vector<std::string> sentence_end,
            std::vector<std::string> punct, bool spaces, bool has_punctuation = true)
        : words(std::move(sorted_words)), sentence_end_strings(std::move(sentence_end)),
          punctuation_strings(std::move(punct)) {
        for (auto &w : words) word_ptrs.push_back(w.data());
        auto index = [&](const std::string &s) {
            for (size_t i = 0; i < words.size(); ++i)
                if (words[i] == s) return (int32_t)i;
            return -1;
        };
        for (auto &s : sentence_end_strings)
            sentence_end_ptrs.push_back(s.data()), sentence_end_ids.push_back(index(s));
        for (auto &s : punctuation_strings) punctuation_ptrs.push_back(s.data()), punctuation_ids.push_back(index(s));
        vocabulary.word_count = (int32_t)words.size();
        vocabulary.words = word_ptrs.data();
        vocabulary.punctuation_count = (int32_t)punctuation_ids.size();
        vocabulary.punctuation_ids = punctuation_ids.data();
        vocabulary.sentence_end_count = (int32_t)sentence_end_ids.size();
        vocabulary.sentence_end_ids = sentence_end_ids.data();

        int n = (int)words.size();
        final.assign(1 + 2 * n, 0);
        first_arc.assign(1 + 2 * n, -1);
        final[0] = 1;
        auto add = [&](int from, int tok, int to, int8_t w, int wd) {
            int id = (int)token.size();
            token.push_back(tok), word.push_back(wd), target.push_back(to), weight.push_back(w), next.push_back(-1);
            if (first_arc[from] == -1) {
                first_arc[from] = id;
            } else {
                int a = first_arc[from];
                while (next[a] != -1) a = next[a];
                next[a] = id;
            }
        };
        for (int i = 0; i < n; ++i) {
            final[2 + 2 * i] = 1;
            add(0, i + 1, 1 + 2 * i, 0, -1);
            add(1 + 2 * i, 0, 2 + 2 * i, 8, i);
            add(2 + 2 * i, 0, 0, 0, -1);
        }
        graph.state_count = (int32_t) final.size();
        graph.final = final.data();
        graph.first_arc = first_arc.data();
        graph.arc_count = (int32_t)token.size();
        graph.arc_token = token.data();
        graph.arc_word = word.data();
        graph.arc_weight = weight.data();
        graph.arc_target = target.data();
        graph.arc_next = next.data();
        graph.vocabulary = &vocabulary;

        memcpy(language.code, code, 3);
        punctuation.sentence_end = {(int32_t)sentence_end_ptrs.size(), sentence_end_ptrs.data()};
        punctuation.punctuation = {(int32_t)punctuation_ptrs.size(), punctuation_ptrs.data()};
        punctuation.spaces_between_words = spaces ? 1 : 0;
        language.punctuation = has_punctuation ? &punctuation : nullptr;
        graph.language = &language;
    }
    ~Fixture() { nb_quill_decoder_release(decoder); }

    // The punctuation setting is given at creation, so a test that changes it calls start() again,
    // which also drops the path so far.
    void start(bool punctuation_enabled) {
        nb_quill_decoder_release(decoder);
        // Cleared before the create call so that the destructor cannot release the old decoder a
        // second time if creation fails.
        decoder = nullptr;
        ASSERT_EQ(nb_quill_decoder_create(&graph, &language, 1.0f, 0.0f, punctuation_enabled, &decoder),
                  NB_STATUS_SUCCESS);
    }
    // One frame per entry: the token that dominates it (0 = blank).
    void feed(const std::vector<int> &frames) {
        // One score per word token plus one for the blank at index 0, so a frame value must lie
        // between 0 and the number of words.
        std::vector<float> scores(words.size() + 1);
        for (int t : frames) {
            for (auto &s : scores) s = -3.0f;
            // Each frame of a word token costs 0.1, so "hello" held for three frames has an
            // acoustic cost of 0.3. Feeding does not reset the decoder: a second feed() continues
            // the current path.
            scores[t] = t == 0 ? -0.05f : -0.1f;
            ASSERT_EQ(nb_quill_decoder_step(decoder, scores.data()), NB_STATUS_SUCCESS);
        }
    }
};

struct Result {
    nb_status_t status;
    std::string text;
    // Kept apart from `text`, which is empty both for a null pointer and for an empty transcript.
    bool text_null;
    std::vector<nb_quill_word_t> words;
    bool words_null;
};

// Runs the assembly without speaker labels and copies the outputs, so that both buffers can be
// freed here. The `word` pointers inside the copied entries belong to the vocabulary, so a Result
// must not be used after its Fixture is gone.
Result assemble(Fixture &f, const float *coefficients = nullptr) {
    static const float zero[4] = {0, 0, 0, 0};
    char *text = nullptr;
    int32_t count = -1;
    nb_quill_word_t *words = nullptr;
    nb_error_begin_call();
    Result r;
    r.status = nb_quill_assemble(f.decoder, coefficients ? coefficients : zero, nullptr, &text, &count, &words);
    r.text_null = text == nullptr;
    r.words_null = words == nullptr;
    if (text) r.text = text;
    // `count` starts at -1 and is read only when an array came back.
    for (int32_t i = 0; words && i < count; ++i) r.words.push_back(words[i]);
    nb_mem_free(text);
    nb_mem_free(words);
    return r;
}

// Returned as a temporary, so C++17 builds it directly in the caller's variable and its internal
// pointers stay right.
Fixture english() { return Fixture({".", "hello", "world"}, "en", {"."}, {"."}, true); }
constexpr int dot = 1, hello = 2, world = 3;

} // namespace

TEST(Assembly, PunctuatedSentenceWithTimesAndConfidence) {
    Fixture f = english();
    f.start(true);
    f.feed({hello, hello, hello, 0, world, world, 0});
    const float c[4] = {0.5f, -1.0f, 0.25f, 0.1f};
    Result r = assemble(f, c);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(r.text, "Hello world.");
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_STREQ(r.words[0].word, "hello");
    // Compares addresses, not text: the word list borrows the vocabulary's strings.
    EXPECT_EQ(r.words[0].word, f.vocabulary.words[1]);
    // Times are frame numbers counted from 1, times 0.032 s. "hello" covers frames 1 to 3, giving
    // 0.032 to 0.096, and "world" covers frames 5 and 6, giving 0.160 to 0.192.
    EXPECT_FLOAT_EQ(r.words[0].start_sec, 0.032f);
    EXPECT_FLOAT_EQ(r.words[0].end_sec, 0.096f);
    EXPECT_STREQ(r.words[1].word, "world");
    EXPECT_FLOAT_EQ(r.words[1].start_sec, 0.160f);
    EXPECT_FLOAT_EQ(r.words[1].end_sec, 0.192f);
    // hello: one token, acoustic 0.3, graph one decade for the word arc.
    float x = -1.0f * 0.3f / 1 + 0.5f * 1 + 0.25f * 1.0f + 0.1f;
    // x is -0.3 + 0.5 + 0.25 + 0.1 = 0.55, so the expected confidence is about 0.634.
    EXPECT_NEAR(r.words[0].confidence, 1.0 / (1.0 + std::exp(-x)), 1e-5);
    for (auto &w : r.words) EXPECT_EQ(w.speaker_tag, -1);
    // The decoder is back at its initial state.
    EXPECT_EQ(f.decoder->table->entry_count, 1);
    EXPECT_EQ(f.decoder->at_start, 1);
    EXPECT_EQ(f.decoder->capitalise_next, 1);
}

TEST(Assembly, PunctuationDisabledDropsPunctuationWords) {
    Fixture f = english();
    f.start(false);
    f.feed({hello, 0, dot, 0, world, 0});
    Result r = assemble(f);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    // The dropped full stop leaves no capital behind either: "world" stays in lower case, and
    // nothing is appended at the end.
    EXPECT_EQ(r.text, "Hello world");
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_STREQ(r.words[1].word, "world");
}

TEST(Assembly, PathEndingInPunctuationAppendsNothing) {
    Fixture f = english();
    f.start(true);
    // "dot" on two frames in a row is one token held, so it gives one full stop. This path ends in
    // "hello", so its last full stop is the appended one; the second path below ends in "."
    // itself.
    f.feed({hello, 0, dot, 0, world, dot, dot, hello, 0});
    Result r = assemble(f);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(r.text, "Hello. World. Hello.");
    ASSERT_EQ(r.words.size(), 3u);
    // A word heard on one frame lasts that frame.
    EXPECT_FLOAT_EQ(r.words[1].start_sec, 0.160f);
    EXPECT_FLOAT_EQ(r.words[1].end_sec, 0.192f);

    // No start() is needed, because a successful assembly resets the decoder. The times below
    // count from the new first frame as well.
    f.feed({hello, 0, world, dot, dot, 0});
    r = assemble(f);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(r.text, "Hello world.");
    ASSERT_EQ(r.words.size(), 2u);
    // The trailing full stop's frames are not the last word's.
    EXPECT_FLOAT_EQ(r.words[1].start_sec, 0.096f);
    EXPECT_FLOAT_EQ(r.words[1].end_sec, 0.128f);
}

TEST(Assembly, WordsEndWhereTheirSpeechEnds) {
    // Silence after a word, in the middle or at the end of the audio, is not
    // part of the word. Whether the search keeps the path that leaves the
    // word before the silence or the one that leaves it after is a matter of
    // float rounding (the two cost the same), so many lengths of silence are
    // tried: the word must end where its last token does on every one.
    Fixture f = english();
    for (bool punctuation : {true, false}) {
        for (int silence = 1; silence <= 80; ++silence) {
            // A fresh decoder for each length, so that every run starts from the same state.
            f.start(punctuation);
            std::vector<int> frames = {hello, hello, 0, 0, 0, 0, 0, world, world};
            frames.insert(frames.end(), (size_t)silence, 0);
            f.feed(frames);
            Result r = assemble(f);
            ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
            ASSERT_EQ(r.words.size(), 2u);
            EXPECT_FLOAT_EQ(r.words[0].start_sec, 0.032f) << silence;
            EXPECT_FLOAT_EQ(r.words[0].end_sec, 0.064f) << silence;
            // "world" is on frames 8 and 9 whatever the silence: 8 * 0.032 = 0.256 and 9 * 0.032 =
            // 0.288.
            EXPECT_FLOAT_EQ(r.words[1].start_sec, 0.256f) << silence;
            EXPECT_FLOAT_EQ(r.words[1].end_sec, 0.288f) << silence;
        }
    }
}

TEST(Assembly, CasingTableGivesWordsTheirUsualCapitals) {
    Fixture f({".", "boston", "hello", "i", "world"}, "en", {"."}, {"."}, true);
    // The first entry marks the list as a casing table and the capitalised spellings follow it.
    // The strings and the pointer array must outlive their use by the decoder, as the language
    // only points at them.
    std::vector<std::string> table = {"quill-casing-1", "Boston", "I", "wORLD!"};
    std::vector<char *> pointers;
    for (auto &s : table) pointers.push_back(s.data());
    f.language.has_word_list_a = 1;
    f.language.word_list_a = {(int32_t)pointers.size(), pointers.data()};
    // Token ids are the vocabulary index plus one, so they follow the sorted order of this
    // fixture's words and differ from the shared constants; `world` is 5 here, not 3.
    const int boston = 2, hi = 3, i = 4, world = 5;
    f.start(true);
    f.feed({hi, 0, i, 0, boston, 0, world, 0});
    Result r = assemble(f);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    // "wORLD!" is not "world" in other capitals, so it is not used.
    EXPECT_EQ(r.text, "Hello I Boston world.");
    ASSERT_EQ(r.words.size(), 4u);
    EXPECT_STREQ(r.words[1].word, "i"); // the words keep the vocabulary's spelling

    // Without punctuation there are no capitals to restore.
    f.start(false);
    f.feed({hi, 0, i, 0, boston, 0});
    // The first letter is still raised, as it comes from the sentence start and not from the
    // table.
    EXPECT_EQ(assemble(f).text, "Hello i boston");

    // A list A that is not a casing table, or one out of order, changes nothing it cannot find.
    table[0] = "something else";
    // Assigning to the string may move its characters, so the stored pointer is taken again.
    pointers[0] = table[0].data();
    f.start(true);
    f.feed({i, 0, boston, 0});
    // "I" would be a capital here anyway, as it opens the sentence; "boston" in lower case is what
    // shows that the table is ignored.
    EXPECT_EQ(assemble(f).text, "I boston.");
}

TEST(Assembly, JapaneseShowsOnlyTheVisiblePartWithoutSpaces) {
    // Byte order: "。" E3 80 82 < "日本#にほん" E6.. < "語#ご" E8..
    Fixture f({"\xE3\x80\x82", "日本#にほん", "語#ご"}, "ja", {"\xE3\x80\x82"}, {"\xE3\x80\x82"}, false);
    f.start(true);
    // Tokens 2 and 3 are the words at index 1 and 2. Their text is cut at '#', while the word list
    // keeps the whole entry with its reading.
    f.feed({2, 2, 0, 3, 0});
    Result r = assemble(f);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(r.text, "日本語\xE3\x80\x82");
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_STREQ(r.words[0].word, "日本#にほん");
    EXPECT_STREQ(r.words[1].word, "語#ご");
}

TEST(Assembly, NoWordGivesAnEmptyTranscript) {
    Fixture f = english();
    f.start(true);
    f.feed({0, 0, 0});
    Result r = assemble(f);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    // Success without words gives an empty string that the caller must still free, but a null word
    // array.
    EXPECT_FALSE(r.text_null);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.words_null);
    // Mid-sentence (capital not due), the sentence end that is owed is written.
    f.feed({0});
    // Set by hand after feeding, since a path without words never leaves the start of a sentence
    // by itself.
    f.decoder->capitalise_next = 0;
    r = assemble(f);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(r.text, ".");
}

TEST(Assembly, MissingSentenceEndFails) {
    struct Case {
        std::vector<std::string> sentence_end;
        bool has_punctuation;
        nb_status_t status;
    };
    // "!" is listed but not in the vocabulary, the second case lists no sentence end, and the
    // third has no punctuation data. The first gives a different status from the other two, but
    // all end with the same message.
    for (const Case &c : {Case{{"!"}, true, NB_STATUS_INVALID_ARGUMENT}, Case{{}, true, NB_STATUS_INVALID_STATE},
                          Case{{"."}, false, NB_STATUS_INVALID_STATE}}) {
        Fixture f({".", "hello", "world"}, "en", c.sentence_end, {"."}, true, c.has_punctuation);
        f.start(true);
        f.feed({hello, 0});
        Result r = assemble(f);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.text_null);
        EXPECT_TRUE(r.words_null);
        auto stack = take_error_stack();
        ASSERT_EQ(stack.size(), 1u);
        EXPECT_EQ(stack[0], framed(310, "5807c97"));
        // Unreset: the path is still there.
        EXPECT_NE(nb_quill_decoder_best_final(f.decoder), nullptr);
    }
}

TEST(Assembly, OutOfMemoryAtEveryAllocation) {
    Fixture f = english();
    f.start(true);
    // Puts the decoder in the state that each failed round returns to, so the block count taken
    // next is a fair baseline.
    ASSERT_EQ(nb_quill_decoder_reset(f.decoder), NB_STATUS_SUCCESS);
    long live = nb_alloc_testing::live_blocks();
    for (long n = 1;; ++n) {
        f.feed({hello, 0, world});
        // Armed after feed(), so only allocations made by the assembly are counted and made to
        // fail. The loop raises n until the assembly finishes before reaching it.
        nb_alloc_testing::fail_at(n);
        Result r = assemble(f);
        nb_alloc_testing::fail_at(0);
        if (r.status == NB_STATUS_SUCCESS) {
            EXPECT_EQ(r.text, "Hello world.");
            break;
        }
        EXPECT_EQ(r.status, NB_STATUS_OUT_OF_MEMORY);
        EXPECT_TRUE(r.text_null);
        auto stack = take_error_stack();
        ASSERT_FALSE(stack.empty());
        // A failed assembly keeps its path. Without this reset the next round would extend it, and
        // its blocks would show up in the count below.
        ASSERT_EQ(nb_quill_decoder_reset(f.decoder), NB_STATUS_SUCCESS);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
        // Stops the loop if the assembly never succeeds.
        ASSERT_LT(n, 100);
    }
}

TEST(Assembly, SpeakerTagIsTheMostFrequentSpeakerOfTheWordsFrames) {
    Fixture f = english();
    f.start(false);
    f.feed({hello, hello, hello, hello, world, world, 0});
    const int32_t labels[7] = {0, 1, 1, 0, 0, 1, 1};
    struct Clusters {
        int32_t count = 2;
        int32_t votes[2];
    } clusters;
    nb_quill_speaker_labels_t speakers = {labels, 7, &clusters,
                                          [](void *t, const int32_t *l, int32_t first, int32_t last, int32_t *tag) {
                                              auto *cl = static_cast<Clusters *>(t);
                                              return nb_speaker_tag_word(l, cl->count, cl->votes, first, last, tag);
                                          }};
    const float c[4] = {0, 0, 0, 0};
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    ASSERT_EQ(nb_quill_assemble(f.decoder, c, &speakers, &text, &count, &words), NB_STATUS_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(words[0].speaker_tag, 1); // 0, 1, 1, 0: 1 reaches two first
    EXPECT_EQ(words[1].speaker_tag, 1); // 0, 1: a speaker before the silent label
    nb_mem_free(text);
    nb_mem_free(words);
}
