// The sentence-start and sentence-end probabilities of the language model in
// the graph and the search: a lone word is scored as a sentence of one word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/nb_language.h"
#include "platform/nb_alloc.h"
#include "recognition/assembly.h"
#include "recognition/decoder.h"
#include "recognition/graph_fixture.h"
#include "recognition/nb_graph.h"

namespace {

// "to" and "two" sound alike (tokens 1 2). Alone, "to" is the likelier word;
// as a whole sentence "two" is: "<s> two" is a bigram, "<s> to" backs off,
// and "two </s>" is cheap where "to" can only end through the unigram.
blob_spec homophones(bool marks) {
    blob_spec s;
    if (!marks) {
        s.words = {"to", "two"};
        s.prons = {{0, {1, 2}}, {1, {1, 2}}};
        s.lm = {{0, -1, 0}, {1, 0, 8}, {1, 1, 16}};
        return s;
    }
    s.words = {"</s>", "<s>", "to", "two"};
    s.prons = {{0, {}}, {1, {}}, {2, {1, 2}}, {3, {1, 2}}};
    s.lm = {
        {0, -1, 0},     {1, 0, 10}, // </s>
        {1, 1, 127, 2},             // <s>
        {2, 3, 12},                 //   <s> two
        {1, 2, 8},                  // to
        {1, 3, 16, 4},              // two
        {2, 0, 2},                  //   two </s>
    };
    return s;
}

// With a sentence-end word "." that nobody says: "to </s>" is likelier than
// "two </s>", but "two . </s>" beats both, and a transcript that does not
// end with a mark is written with "." after it.
blob_spec unspoken_period() {
    blob_spec s;
    s.words = {".", "</s>", "<s>", "to", "two"};
    s.prons = {{0, {3}}, {1, {}}, {2, {}}, {3, {1, 2}}, {4, {1, 2}}};
    s.lm = {
        {0, -1, 0},   {1, 0, 10, 0}, // .
        {2, 1, 0},                   //   . </s>
        {1, 1, 10},                  // </s>
        {1, 2, 127},                 // <s>
        {1, 3, 8, 0},                // to
        {2, 0, 30},                  //   to .
        {2, 1, 4},                   //   to </s>
        {1, 4, 9, 0},                // two
        {2, 0, 2},                   //   two .
        {2, 1, 20},                  //   two </s>
    };
    return s;
}

struct decoded {
    nb_quill_graph_t *g = nullptr;
    nb_quill_decoder_t *d = nullptr;
    explicit decoded(const blob_spec &s, std::vector<std::string> sentence_end = {}) {
        auto blob = s.encode();
        EXPECT_FALSE(blob.empty());
        std::vector<char *> ends;
        for (auto &w : sentence_end) ends.push_back(w.data());
        nb_quill_word_lists_t lists{};
        lists.sentence_end_count = static_cast<int32_t>(ends.size());
        lists.sentence_end = ends.data();
        EXPECT_EQ(nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), &lists, &g),
                  NB_STATUS_SUCCESS);
        if (g) {
            EXPECT_EQ(nb_quill_decoder_create(g, nullptr, 1.0f, 0.0f, false, &d), NB_STATUS_SUCCESS);
        }
    }
    ~decoded() {
        nb_quill_decoder_release(d);
        nb_quill_graph_release(g);
    }
    // Frames of one certain token each (0 the blank); the words of the best
    // final hypothesis.
    std::vector<std::string> run(const std::vector<int> &frames) {
        for (int token : frames) {
            float scores[4] = {-4.0f, -4.0f, -4.0f, -4.0f};
            scores[token] = 0.0f;
            EXPECT_EQ(nb_quill_decoder_step(d, scores), NB_STATUS_SUCCESS);
        }
        std::vector<std::string> words;
        const nb_quill_hypothesis_t *best = nb_quill_decoder_best_final(d);
        if (!best) return {"(none)"};
        for (const nb_quill_history_t *h = best->history; h && h->parent; h = h->parent)
            words.insert(words.begin(), g->vocabulary->words[h->word - 1]);
        return words;
    }
};

TEST(SentenceMarks, LoneWordIsScoredAsASentence) {
    struct Case {
        bool marks;
        std::vector<std::string> words;
    };
    for (const Case &c : {Case{false, {"to"}}, Case{true, {"two"}}}) {
        decoded x(homophones(c.marks));
        ASSERT_NE(x.d, nullptr);
        EXPECT_EQ(x.run({0, 1, 2, 0, 0}), c.words) << c.marks;
        // Every utterance starts afresh after the start mark.
        ASSERT_EQ(nb_quill_decoder_reset(x.d), NB_STATUS_SUCCESS);
        EXPECT_EQ(x.run({1, 1, 2, 2, 0}), c.words) << c.marks;
    }
}

TEST(SentenceMarks, ASentenceMayEndThroughAnUnspokenSentenceEndWord) {
    struct Case {
        std::vector<std::string> sentence_end;
        std::vector<std::string> words;
    };
    for (const Case &c : {Case{{}, {"to"}}, Case{{"."}, {"two"}}}) {
        decoded x(unspoken_period(), c.sentence_end);
        ASSERT_NE(x.d, nullptr);
        EXPECT_EQ(x.run({0, 1, 2, 0}), c.words) << c.sentence_end.size();
    }
}

TEST(SentenceMarks, TheGraphStartsAfterTheStartMarkAndNeverSpellsAMark) {
    decoded x(homophones(true));
    ASSERT_NE(x.g, nullptr);
    const nb_quill_graph_t *g = x.g;
    EXPECT_EQ(g->start_state, 2);
    // The start context backs off to the empty one like any other.
    bool backoff = false;
    for (int32_t e = g->arc_start[2]; e < g->arc_start[3]; ++e)
        backoff |= g->arc_token[e] == 0 && g->arc_word[e] < 0 && g->arc_target[e] == 0 && g->arc_weight[e] == 2;
    EXPECT_TRUE(backoff);
    for (int32_t e = 0; e < g->arc_count; ++e)
        EXPECT_TRUE(g->arc_word[e] < 0 || g->arc_word[e] >= 2) << "arc " << e << " outputs a mark";
    // Ending: "two </s>" directly; "<s> two" through its backoff to "two";
    // "to" and the start context through the unigram (plus the backoff).
    ASSERT_EQ(g->end_cost_count, 7);
    const int32_t expected[7] = {10, 10, 12, 2, 10, 2, 10};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(g->end_cost[i], expected[i]) << "state " << i;
    // The empty-context start and no end costs without the marks.
    decoded plain(homophones(false));
    ASSERT_NE(plain.g, nullptr);
    EXPECT_EQ(plain.g->start_state, 0);
    EXPECT_EQ(plain.g->end_cost, nullptr);
}

// Two sentence-end marks nobody says: "did" (token 1) is likelier to close
// a question, "four" (token 2) a statement; "." and "?" are tokens 3 and 4.
blob_spec two_marks() {
    blob_spec s;
    s.words = {".", "</s>", "<s>", "?", "did", "four"};
    s.prons = {{0, {3}}, {1, {}}, {2, {}}, {3, {4}}, {4, {1}}, {5, {2}}};
    s.lm = {
        {0, -1, 0},    {1, 0, 10, 0}, // .
        {2, 1, 0},                    //   . </s>
        {1, 1, 10},                   // </s>
        {1, 2, 127},                  // <s>
        {1, 3, 12, 0},                // ?
        {2, 1, 0},                    //   ? </s>
        {1, 4, 8, 0},                 // did
        {2, 0, 20},                   //   did .
        {2, 3, 4},                    //   did ?
        {1, 5, 8, 0},                 // four
        {2, 0, 2},                    //   four .
        {2, 3, 20},                   //   four ?
    };
    return s;
}

// The transcript of frames of one certain token each through the whole
// engine path: graph, search, assembly with punctuation on.
std::string punctuated(const blob_spec &model, std::vector<std::string> ends, const std::vector<int> &frames) {
    auto blob = model.encode();
    std::vector<char *> end_ptrs;
    for (auto &w : ends) end_ptrs.push_back(w.data());
    nb_quill_punctuation_t punctuation{};
    punctuation.sentence_end = {static_cast<int32_t>(end_ptrs.size()), end_ptrs.data()};
    punctuation.punctuation = punctuation.sentence_end;
    punctuation.spaces_between_words = 1;
    nb_quill_language_t language{};
    language.code[0] = 'e';
    language.code[1] = 'n';
    language.punctuation = &punctuation;
    const nb_quill_word_lists_t lists = {static_cast<int32_t>(end_ptrs.size()), end_ptrs.data(),
                                         static_cast<int32_t>(end_ptrs.size()), end_ptrs.data()};
    nb_quill_graph_t *g = nullptr;
    EXPECT_EQ(nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), &lists, &g),
              NB_STATUS_SUCCESS);
    if (!g) return "(no graph)";
    g->language = &language;
    nb_quill_decoder_t *d = nullptr;
    EXPECT_EQ(nb_quill_decoder_create(g, &language, 1.0f, 0.0f, true, &d), NB_STATUS_SUCCESS);
    std::string text = "(no decoder)";
    if (d) {
        for (int token : frames) {
            float scores[5] = {-4.0f, -4.0f, -4.0f, -4.0f, -4.0f};
            scores[token] = 0.0f;
            EXPECT_EQ(nb_quill_decoder_step(d, scores), NB_STATUS_SUCCESS);
        }
        static const float zero[4] = {0, 0, 0, 0};
        char *out = nullptr;
        int32_t count = 0;
        nb_quill_word_t *words = nullptr;
        EXPECT_EQ(nb_quill_assemble(d, zero, nullptr, &out, &count, &words), NB_STATUS_SUCCESS);
        text = out ? out : "(null)";
        nb_mem_free(out);
        nb_mem_free(words);
    }
    nb_quill_decoder_release(d);
    nb_quill_graph_release(g);
    return text;
}

} // namespace

TEST(SentenceMarks, AnUnspokenEndIsTheMarkLikeliestAfterTheLastWords) {
    struct Case {
        std::vector<std::string> ends;
        std::vector<int> frames;
        const char *text;
    };
    const Case cases[] = {
        {{".", "?"}, {0, 1, 0, 0}, "Did?"},
        {{".", "?"}, {0, 2, 0, 0}, "Four."},
        // Either order of the list: the language model decides.
        {{"?", "."}, {0, 2, 0, 0}, "Four."},
        // A spoken mark stays what it is.
        {{".", "?"}, {0, 1, 0, 3, 0}, "Did."},
        // With one mark, it is the one appended.
        {{"."}, {0, 1, 0, 0}, "Did."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(punctuated(two_marks(), c.ends, c.frames), c.text) << c.ends.size() << " " << c.frames.size();
}
