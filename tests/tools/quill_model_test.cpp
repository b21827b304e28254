#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "lm_estimate.h"
#include "model/nb_model_writer.h"
#include "model_build.h"
#include "model_file.h"
#include "ngram_model.h"
#include "recognition/lm.h"
#include "recognition/nb_graph.h"
#include "support/scratch_dir.h"

namespace {

using namespace quill_model;

const char *kArpa = R"(
\data\
ngram 1=5
ngram 2=4
ngram 3=2

\1-grams:
-1.0 <s> -0.3
-0.7 a -0.2
-0.6 b -0.25
-0.9 c -0.1
-1.2 </s>

\2-grams:
-0.3 <s> a -0.1
-0.4 a b -0.2
-0.5 b c
-0.8 a c

\3-grams:
-0.1 <s> a b
-0.2 a b c

\end\
)";

std::string temp_path(const std::string &name) { return test_scratch::path("tools_test_" + name); }

void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

double context_mass(const NgramModel &m, std::vector<uint32_t> history) {
    double sum = 0;
    for (uint32_t w = 0; w < m.words.size(); ++w) {
        if (m.words[w] == "<s>") continue;
        auto seq = history;
        seq.push_back(w);
        sum += std::pow(10.0, m.logprob(seq.data(), static_cast<int>(seq.size())));
    }
    return sum;
}

TEST(QuillModelArpa, ReadsWritesAndPrunesKeepingPrefixesAndUnigrams) {
    std::istringstream in(kArpa);
    NgramModel m = read_arpa(in);
    ASSERT_EQ(m.order, 3);
    EXPECT_EQ(m.grams[0].size(), 5u);
    EXPECT_EQ(m.grams[1].size(), 4u);
    const uint32_t abc[] = {m.ids.at("a"), m.ids.at("b"), m.ids.at("c")};
    EXPECT_FLOAT_EQ(static_cast<float>(m.logprob(abc, 3)), -0.2f);
    // Unseen (b c a): backoff of (b c) is 0, of c is -0.1, then p(a) = -0.7... (c a) is missing.
    const uint32_t bca[] = {abc[1], abc[2], abc[0]};
    EXPECT_NEAR(m.logprob(bca, 3), -0.1 - 0.7, 1e-6);

    std::ostringstream out;
    m.write_arpa(out);
    std::istringstream again(out.str());
    NgramModel back = read_arpa(again);
    EXPECT_EQ(back.total(), m.total());

    m.prune(7); // 5 unigrams stay, the two best-kept longer n-grams remain
    EXPECT_EQ(m.total(), 7u);
    EXPECT_EQ(m.grams[0].size(), 5u);
    for (int k = 2; k <= m.order; ++k)
        for (const Ngram &g : m.grams[static_cast<size_t>(k - 1)]) EXPECT_NE(m.find(g.w.data(), k - 1), nullptr);
}

TEST(QuillModelArpa, RenormalisedContextsSumToOne) {
    std::istringstream in(kArpa);
    NgramModel m = read_arpa(in);
    // Make the unigrams a distribution over the predicted words first.
    double mass = 0;
    for (auto &g : m.grams[0])
        if (m.words[g.w[0]] != "<s>") mass += std::pow(10.0, g.logp);
    for (auto &g : m.grams[0])
        if (m.words[g.w[0]] != "<s>") g.logp = static_cast<float>(g.logp - std::log10(mass));
    m.renormalise();
    EXPECT_NEAR(context_mass(m, {m.ids.at("a")}), 1.0, 1e-5);
    EXPECT_NEAR(context_mass(m, {m.ids.at("<s>"), m.ids.at("a")}), 1.0, 1e-5);
    m.restrict_vocabulary([](const std::string &w) { return w != "c"; });
    EXPECT_EQ(m.find(std::vector<uint32_t>{m.ids.at("a"), m.ids.at("b"), m.ids.at("c")}.data(), 3), nullptr);
    EXPECT_NE(m.find(std::vector<uint32_t>{m.ids.at("a"), m.ids.at("b")}.data(), 2), nullptr);
    EXPECT_EQ(m.find(std::vector<uint32_t>{m.ids.at("c")}.data(), 1), nullptr);
}

// The case table that the evaluation tool's normaliser is tested against too
// (tests/eval): what is scored and what the language model learns from must
// be the same words.
TEST(QuillModelLm, NormalisesTextAndNumbersAsTheEvaluationDoes) {
    std::ifstream table(std::string(QUILL_SOURCE_DIR) + "/tests/fixtures/text/normaliser_cases.tsv");
    ASSERT_TRUE(table) << "normaliser case table missing";
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::string joined;
        for (const std::string &w : normalise_line(line.substr(0, tab))) joined += (joined.empty() ? "" : " ") + w;
        EXPECT_EQ(joined, line.substr(tab + 1)) << line.substr(0, tab);
        ++cases;
    }
    EXPECT_GT(cases, 10);
}

TEST(QuillModelLm, EstimatesNormalisedDistributions) {
    const std::string text = temp_path("corpus.txt");
    write_text(text, "the cat sat on the mat\nthe dog sat on the log\na cat and a dog\nthe cat ran\n"
                     "a dog ran on the mat\nthe cat sat\n");
    for (Smoothing s : {Smoothing::kneser_ney, Smoothing::witten_bell}) {
        EstimateOptions o;
        o.smoothing = s;
        EstimateReport r;
        NgramModel m = estimate({text}, o, r);
        EXPECT_EQ(r.sentences, 6u);
        EXPECT_EQ(r.tokens, 29u);
        ASSERT_EQ(m.order, 3);
        EXPECT_NEAR(context_mass(m, {}), 1.0, 1e-3);
        EXPECT_NEAR(context_mass(m, {m.ids.at("the")}), 1.0, 1e-3);
        EXPECT_NEAR(context_mass(m, {m.ids.at("the"), m.ids.at("cat")}), 1.0, 1e-3);
        EXPECT_NEAR(context_mass(m, {m.ids.at("<s>"), m.ids.at("a")}), 1.0, 1e-3);
        // Seen continuations beat unseen ones.
        const uint32_t seen[] = {m.ids.at("the"), m.ids.at("cat")};
        const uint32_t unseen[] = {m.ids.at("the"), m.ids.at("and")};
        EXPECT_GT(m.logprob(seen, 2), m.logprob(unseen, 2));
    }
    EstimateOptions limited;
    limited.vocab_size = 3;
    limited.max_ngrams = 10;
    EstimateReport r;
    NgramModel m = estimate({text}, limited, r);
    EXPECT_LE(m.total(), 10u);
    EXPECT_GT(r.unknown_tokens, 0u);
    std::remove(text.c_str());
}

// A recognition network with `outputs` outputs and one small layer.
void write_network(const std::string &path, int32_t outputs, const char *language = "en") {
    std::vector<int8_t> zeros(80 * 6 + 64 * 64, 0);
    nb_linear_view_t in{80, 6, zeros.data(), zeros.data()};
    nb_linear_view_t rec{2, 6, zeros.data(), zeros.data()};
    nb_recurrent_view_t layer{in, rec};
    nb_acoustic_view_t net{};
    net.num_layers = 1;
    net.forward = &layer;
    net.backward = &layer;
    net.output = {4, outputs, zeros.data(), zeros.data()};
    std::memcpy(net.language, language, 3);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nb_model_write_acoustic(f, &net), NB_STATUS_SUCCESS);
    std::fclose(f);
}

struct small_inputs {
    BuildOptions o;
    small_inputs() {
        o.tokens = temp_path("tokens.txt");
        o.dictionary = temp_path("dict.txt");
        o.arpa = temp_path("lm.arpa");
        o.network = temp_path("net.bin");
        o.output = temp_path("small.quill");
        write_text(o.tokens, "<blank>\nAH\nB\nK\nT\nS\n");
        write_text(o.dictionary, "a AH\na(2) EY_MISSING\n");
        write_text(o.dictionary, "a AH\nb B AH\nc K AH T\nc(2) K AH\n# comment\nd T AH S # trailing\n.period P\n");
        write_text(o.arpa, kArpa);
        o.sentence_end = {".period"};
        o.punctuation = {".period", ",comma"};
        o.punctuation_info = true;
        o.weight_scale = 0.75;
        o.blank_penalty = 0.25;
        o.confidence = {0.5, -1, 2, 0};
        // The figures below are those of the words alone; the sentence marks
        // have their own test.
        o.sentence_marks = false;
    }
};

TEST(QuillModelBuild, BuildThenInfoDescribesEverySection) {
    small_inputs in;
    write_text(in.o.dictionary, "a AH\nb B AH\nc K AH T\nc(2) K AH\n# comment\nd T AH S # trailing\n");
    write_network(in.o.network, 6);
    BuildReport r = build_model(in.o);
    EXPECT_EQ(r.words, 4u); // a b c d (d only from the dictionary)
    EXPECT_EQ(r.pronunciations, 5u);
    ASSERT_EQ(r.ngrams_by_order.size(), 3u);
    EXPECT_EQ(r.ngrams_by_order[0], 4u); // <s> and </s> left out
    EXPECT_EQ(r.ngrams_by_order[1], 3u);
    EXPECT_EQ(r.ngrams_by_order[2], 1u);
    EXPECT_GT(r.states, 0);

    ModelSummary m = read_model(in.o.output);
    EXPECT_EQ(m.version, "3.0.0");
    EXPECT_EQ(m.network.output.out, 6);
    EXPECT_EQ(m.decoder[0], 768);
    EXPECT_EQ(m.decoder[1], 256);
    EXPECT_EQ(m.confidence[1], -1024);
    EXPECT_EQ(m.language.code, "en");
    EXPECT_EQ(m.language.sentence_end, (std::vector<std::string>{".period"}));
    EXPECT_EQ(m.language.spaces, 1);
    EXPECT_EQ(m.blob.words, 4);
    EXPECT_EQ(m.blob.states, r.states);
    EXPECT_EQ(m.blob.arcs, r.arcs);
    EXPECT_EQ(m.blob.state_capacity, r.states);
    EXPECT_EQ(m.blob.build_status, "ok");
    EXPECT_FALSE(m.diarization);

    // The command prints the same figures.
    const std::string listing = temp_path("info.txt");
    ASSERT_EQ(std::system((std::string(QUILL_MODEL_TOOL) + " info " + in.o.output + " > " + listing).c_str()), 0);
    std::ifstream text(listing);
    std::string all((std::istreambuf_iterator<char>(text)), {});
    EXPECT_NE(all.find("vocabulary: 4 words"), std::string::npos) << all;
    EXPECT_NE(all.find("decoding graph: ok, " + std::to_string(r.states) + " states"), std::string::npos) << all;
    EXPECT_NE(all.find("sentence-end words: \".period\""), std::string::npos) << all;
    EXPECT_NE(all.find("diarization: none"), std::string::npos) << all;
}

TEST(QuillModelBuild, RefusesInconsistentInputs) {
    small_inputs in;
    write_text(in.o.dictionary, "a AH\nb B AH\n");
    write_network(in.o.network, 3); // fewer outputs than tokens
    EXPECT_THROW(build_model(in.o), std::runtime_error);
    write_network(in.o.network, 6, "de");
    EXPECT_THROW(build_model(in.o), std::runtime_error);
    write_network(in.o.network, 6);
    write_text(in.o.dictionary, "a AH\nb B ZZ\n");
    EXPECT_THROW(build_model(in.o), std::runtime_error);
    write_text(in.o.dictionary, "a <blank>\n");
    EXPECT_THROW(build_model(in.o), std::runtime_error);
    write_text(in.o.dictionary, "a AH\nb B AH\n");
    in.o.weight_scale = 0;
    EXPECT_THROW(build_model(in.o), std::runtime_error);
}

TEST(QuillModelBuild, LimitsTheVocabularyAndTheNgrams) {
    small_inputs in;
    write_text(in.o.dictionary, "a AH\nb B AH\nc K AH T\nd T AH S\n");
    write_network(in.o.network, 6);
    in.o.max_words = 2; // b and a are the most probable
    in.o.max_ngrams = 3;
    BuildReport r = build_model(in.o);
    EXPECT_EQ(r.words, 2u);
    size_t total = 0;
    for (size_t n : r.ngrams_by_order) total += n;
    EXPECT_EQ(r.ngrams_by_order[0], 2u);
    EXPECT_LE(total, 3u);
}

// The marks stay in the vocabulary and the n-grams; the graph starts after
// "<s>", ends with the cost of "</s>" and never spells either.
TEST(QuillModelBuild, KeepsTheSentenceMarks) {
    small_inputs in;
    in.o.sentence_marks = true;
    write_text(in.o.dictionary, "a AH\nb B AH\nc K AH T\nd T AH S\n");
    BuildReport r;
    const std::vector<uint8_t> blob = build_blob(in.o, r);
    EXPECT_EQ(r.words, 4u);
    EXPECT_EQ(r.pronunciations, 4u);
    EXPECT_EQ(r.sentence_marks, 2u);
    ASSERT_EQ(r.ngrams_by_order.size(), 3u);
    EXPECT_EQ(r.ngrams_by_order[0], 6u);
    EXPECT_EQ(r.ngrams_by_order[1], 4u);
    EXPECT_EQ(r.ngrams_by_order[2], 2u);

    nb_quill_graph_t *g = nullptr;
    ASSERT_EQ(nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), nullptr, &g),
              NB_STATUS_SUCCESS);
    const int32_t start_word = nb_quill_vocabulary_find(g->vocabulary, "<s>");
    const int32_t end_word = nb_quill_vocabulary_find(g->vocabulary, "</s>");
    EXPECT_GE(start_word, 0);
    EXPECT_GE(end_word, 0);
    for (int32_t e = 0; e < g->arc_count; ++e) {
        EXPECT_NE(g->arc_word[e], start_word);
        EXPECT_NE(g->arc_word[e], end_word);
    }
    // Language-model states in preorder over the sorted vocabulary:
    // 0 root, 1 </s>, 2 <s>, 3 <s> a, 4 <s> a b, 5 a, 6 a b, 7 a b c, 8 a c,
    // 9 b, 10 b c, 11 c, 12 d.
    EXPECT_EQ(g->start_state, 2);
    ASSERT_NE(g->end_cost, nullptr);
    ASSERT_EQ(g->end_cost_count, 13);
    // Without a "</s>" n-gram, a context pays its backoff arc and ends as
    // the shorter one does.
    auto backoff = [&](int32_t state, int32_t target) {
        for (int32_t e = g->arc_start[state]; e < g->arc_start[state + 1]; ++e)
            if (g->arc_token[e] == 0 && g->arc_word[e] < 0 && g->arc_target[e] == target)
                return int32_t{g->arc_weight[e]};
        ADD_FAILURE() << "no backoff arc " << state << " -> " << target;
        return int32_t{0};
    };
    EXPECT_EQ(g->end_cost[0], 10); // </s> -1.2
    EXPECT_EQ(g->end_cost[2], backoff(2, 0) + 10);
    EXPECT_GT(backoff(2, 0), 0);
    EXPECT_EQ(g->end_cost[11], 10);            // c has no extension, so no backoff cost
    EXPECT_EQ(g->end_cost[4], g->end_cost[6]); // <s> a b -> a b -> b -> root
    EXPECT_EQ(g->end_cost[6], backoff(6, 9) + g->end_cost[9]);
    EXPECT_EQ(g->end_cost[9], backoff(9, 0) + 10);
    EXPECT_GT(g->end_cost[4], 10);
    nb_quill_graph_release(g);

    // An ARPA model without the <s> unigram (as earlier estimators wrote
    // them) keeps neither mark: end costs alone did worse than none.
    std::string arpa = kArpa;
    arpa.replace(arpa.find("ngram 1=5"), 9, "ngram 1=4");
    arpa.erase(arpa.find("-1.0 <s> -0.3\n"), 14);
    write_text(in.o.arpa, arpa);
    BuildReport without;
    build_blob(in.o, without);
    EXPECT_EQ(without.sentence_marks, 0u);
    EXPECT_EQ(without.words, 4u);
    EXPECT_TRUE(std::any_of(without.notes.begin(), without.notes.end(), [](const std::string &n) {
        return n.find("sentence marks left out") != std::string::npos;
    }));
}

// The language model of a blob: its n-grams as word lists, with their costs.
std::map<std::vector<int32_t>, std::pair<int, int>> blob_ngrams(const std::vector<uint8_t> &blob, int32_t words) {
    std::map<std::vector<int32_t>, std::pair<int, int>> out;
    int32_t size_a = 0, size_b = 0, size_c = 0;
    std::memcpy(&size_a, blob.data(), 4);
    std::memcpy(&size_b, blob.data() + size_a, 4);
    std::memcpy(&size_c, blob.data() + size_a + size_b, 4);
    nb_quill_lm_t *lm = nullptr;
    EXPECT_EQ(nb_quill_lm_decode(blob.data() + size_a + size_b, size_c, words, &lm), NB_STATUS_SUCCESS);
    if (!lm) return out;
    std::vector<int32_t> path;
    for (int32_t q = 1; q < lm->node_count; ++q) {
        path.resize(static_cast<size_t>(lm->depth[q] - 1));
        path.push_back(lm->word[q]);
        out[path] = {lm->prob[q], lm->backoff[q]};
    }
    nb_quill_lm_release(lm);
    return out;
}

// A boost lowers the cost of every n-gram ending in its word, after pruning:
// the same n-grams survive and no backoff weight changes.
TEST(QuillModelBuild, BoostsTheNgramsEndingInAWordAfterPruning) {
    small_inputs in;
    in.o.sentence_marks = true;
    in.o.max_ngrams = 9;
    write_text(in.o.dictionary, "a AH\nb B AH\nc K AH T\nd T AH S\n");
    BuildReport plain_report, boosted_report;
    const std::vector<uint8_t> plain_blob = build_blob(in.o, plain_report);
    in.o.boosts = {{"c", 0.5}};
    const std::vector<uint8_t> boosted_blob = build_blob(in.o, boosted_report);
    EXPECT_EQ(boosted_report.ngrams_by_order, plain_report.ngrams_by_order);
    // Vocabulary: </s> <s> a b c d.
    const auto plain = blob_ngrams(plain_blob, 6), boosted = blob_ngrams(boosted_blob, 6);
    ASSERT_EQ(plain.size(), boosted.size());
    int ending_in_c = 0;
    for (const auto &[words, costs] : plain) {
        ASSERT_TRUE(boosted.count(words));
        const auto [cost, backoff] = boosted.at(words);
        EXPECT_EQ(backoff, costs.second);
        if (words.back() == 4) {
            // Half a decade is four eighths; no probability goes above 1.
            EXPECT_EQ(cost, std::max(costs.first - 4, 0));
            ++ending_in_c;
        } else {
            EXPECT_EQ(cost, costs.first);
        }
    }
    EXPECT_GE(ending_in_c, 2);
    in.o.boosts = {{"zz", 1.0}};
    EXPECT_THROW(build_blob(in.o, boosted_report), std::runtime_error);
}

} // namespace

namespace {

TEST(QuillModelLm, KeepsSentenceMarksAsWords) {
    struct Case {
        const char *line;
        const char *words;
    };
    const Case cases[] = {
        {"Hello, world.", "hello , world ."},
        {"Is it 3.5 or 1,250?", "is it three point five or one thousand two hundred fifty ?"},
        {"Stop! Now; then: go", "stop . now , then , go"},
        {"Wait -- no - yes, well-known", "wait , no , yes , well known"},
        {"Mr. Smith met Dr. J. K. Rowling.", "mr smith met dr j k rowling ."},
        {"See e.g. this, i.e. that.", "see e g this , i e that ."},
        {"It's in Washington D.C.", "it's in washington d c ."},
        {"So did I. Then we left", "so did i . then we left"},
        {"What?! Really... yes", "what ? really . yes"},
        {"\"Quoted,\" she said.", "quoted , she said ."},
        {", leading marks go; trailing comma,", "leading marks go , trailing comma"},
        {"Visit google.com today", "visit google com today"},
        {"no final mark", "no final mark"},
        {"In 1995. Later", "in nineteen ninety five . later"},
        {"... ?", ""},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &w : normalise_line(c.line, true)) joined += (joined.empty() ? "" : " ") + w;
        EXPECT_EQ(joined, c.words) << c.line;
    }
    // Without the option the marks are separators, as before.
    EXPECT_EQ(normalise_line("Hello, world. Why?"), (std::vector<std::string>{"hello", "world", "why"}));
}

TEST(QuillModelLm, PunctuationWordsEnterTheNgrams) {
    const std::string text = temp_path("punctuated.txt");
    write_text(text, "Hello, world.\nIs it you?\nHello world!\n");
    EstimateOptions o;
    o.keep_punctuation = true;
    EstimateReport r;
    NgramModel m = estimate({text}, o, r);
    EXPECT_EQ(r.tokens, 11u);
    const uint32_t end[] = {m.ids.at("world"), m.ids.at("."), m.ids.at("</s>")};
    EXPECT_NE(m.find(end, 3), nullptr);
    const uint32_t comma[] = {m.ids.at("<s>"), m.ids.at("hello"), m.ids.at(",")};
    EXPECT_NE(m.find(comma, 3), nullptr);
    EXPECT_NE(m.ids.find("?"), m.ids.end());
    std::remove(text.c_str());
}

// The sentence start is a context like any other: a unigram that carries its
// backoff weight, and n-grams after it that pruning weighs as certain to be
// reached (by its never-predicted probability they would all go first).
TEST(QuillModelLm, SentenceStartKeepsItsBackoffAndSurvivesPruning) {
    const std::string text = temp_path("starts.txt");
    std::string lines;
    for (int i = 0; i < 6; ++i) lines += "Two.\nI went to the store.\nGive it to me.\nThe cat sat on the mat.\n";
    write_text(text, lines);
    for (size_t max_ngrams : {size_t{0}, size_t{20}}) {
        EstimateOptions o;
        o.keep_punctuation = true;
        o.max_ngrams = max_ngrams;
        EstimateReport r;
        NgramModel m = estimate({text}, o, r);
        const uint32_t start = m.ids.at("<s>");
        const Ngram *unigram = m.find(&start, 1);
        ASSERT_NE(unigram, nullptr) << max_ngrams;
        EXPECT_LE(unigram->logp, -98.0f);
        EXPECT_LT(unigram->bow, 0.0f);
        const uint32_t two[] = {start, m.ids.at("two")};
        EXPECT_NE(m.find(two, 2), nullptr) << max_ngrams;
        if (max_ngrams) {
            EXPECT_LE(m.total(), max_ngrams);
        }
    }
    std::remove(text.c_str());
}

} // namespace

#include <cmath>

#include "add_words.h"
#include "casing.h"
#include "letter_to_sound.h"
#include "nb_quill.h"
#include "recognition/nb_graph.h"
#include "support/error_stack.h"
#include "support/test_model.h"

namespace {

TEST(QuillModelAddWords, AddsWordsAndPronunciationsKeepingTheOtherSections) {
    small_inputs in;
    write_text(in.o.dictionary, "a AH\nb B AH\nc K AH T\nd T AH S\n");
    write_network(in.o.network, 6);
    const BuildReport built = build_model(in.o);
    const std::vector<uint8_t> before = read_file(in.o.output);
    const ModelSummary old = read_model(in.o.output);

    AddWordsOptions a;
    a.model = in.o.output;
    a.output = temp_path("grown.quill");
    a.tokens = in.o.tokens;
    a.words = {parse_word_argument("ab=AH B"), parse_word_argument("Zed=5 1 4"), parse_word_argument("a=B"),
               parse_word_argument("b=B AH"), parse_word_argument("c")};
    a.log10_prob = -2.5;
    const AddWordsReport r = add_words(a);
    EXPECT_EQ(r.words_before, 4);
    EXPECT_EQ(r.words_after, 6);
    EXPECT_EQ(r.unigram_cost, 20);
    ASSERT_EQ(r.words.size(), 5u);
    EXPECT_TRUE(r.words[0].new_word && r.words[0].changed);
    EXPECT_TRUE(!r.words[2].new_word && r.words[2].changed); // a second pronunciation of "a"
    EXPECT_FALSE(r.words[3].changed);                        // "b" had it
    EXPECT_FALSE(r.words[4].changed || r.words[4].guessed);  // a known word is not guessed

    const ModelSummary m = read_model(a.output);
    EXPECT_EQ(m.blob.words, 6);
    EXPECT_EQ(m.blob.pronunciations, built.pronunciations + 3);
    EXPECT_EQ(m.blob.build_status, "ok");
    EXPECT_EQ(m.blob.state_capacity, r.states);
    EXPECT_EQ(m.blob.arc_capacity, r.arcs);
    EXPECT_GT(m.blob.arcs, old.blob.arcs);
    ASSERT_EQ(m.blob.ngrams_by_order.size(), old.blob.ngrams_by_order.size());
    EXPECT_EQ(m.blob.ngrams_by_order[0], old.blob.ngrams_by_order[0] + 2);
    for (size_t k = 1; k < m.blob.ngrams_by_order.size(); ++k)
        EXPECT_EQ(m.blob.ngrams_by_order[k], old.blob.ngrams_by_order[k]);
    // Every byte before the blob is the old file's.
    const std::vector<uint8_t> after = read_file(a.output);
    const BlobPlace place = locate_blob(before);
    ASSERT_GT(after.size(), place.length_offset);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(place.length_offset), after.begin()));

    // The new words and their unigram sit where a lookup finds them.
    const std::vector<uint8_t> blob = read_blob(a.output);
    nb_quill_graph_t *g = nullptr;
    ASSERT_EQ(nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), nullptr, &g),
              NB_STATUS_SUCCESS);
    std::vector<std::string> words(g->vocabulary->words, g->vocabulary->words + g->vocabulary->word_count);
    EXPECT_EQ(words, (std::vector<std::string>{"Zed", "a", "ab", "b", "c", "d"}));
    nb_quill_graph_release(g);
}

TEST(QuillModelAddWords, RefusesWhatTheModelCannotSpell) {
    small_inputs in;
    write_text(in.o.dictionary, "a AH\nb B AH\n");
    write_network(in.o.network, 6);
    build_model(in.o);
    AddWordsOptions a;
    a.model = in.o.output;
    a.output = temp_path("refused.quill");
    a.tokens = in.o.tokens;
    for (const char *bad : {"x=ZZ", "x=6", "x=0", "x=AH <blank>", "1234"}) {
        a.words = {parse_word_argument(bad)};
        EXPECT_THROW(add_words(a), std::runtime_error) << bad;
    }
    EXPECT_THROW(parse_word_argument("x="), std::runtime_error);
    // Quotes that reach the tool literally get the syntax explained; apostrophes are letters.
    for (const char *quoted : {"Quill=\"K W IH L\"", "'Quill=K W IH L'", "\"Quill\""}) {
        try {
            parse_word_argument(quoted);
            ADD_FAILURE() << quoted;
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find("WORD=\"TOKEN TOKEN ...\""), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(parse_word_argument("o'neill=OW N IY L").word, "o'neill");
    EXPECT_THROW(parse_word_argument("=AH"), std::runtime_error);
    a.words = {parse_word_argument("x=AH")};
    a.model = temp_path("missing.quill");
    EXPECT_THROW(add_words(a), std::runtime_error);
}

// A word added to the tone model is heard: "hi" is tones 1 then 4, which
// no word of the model spells.
TEST(QuillModelAddWords, AddedWordIsRecognised) {
    ASSERT_TRUE(test_tones::spelling("hi").empty());
    const std::string base = temp_path("tones.quill"), grown = temp_path("tones_hi.quill");
    test_tones::Options with_speakers;
    with_speakers.diarization = true;
    test_tones::Layout layout{};
    const std::vector<uint8_t> original = test_tones::build_model(with_speakers, &layout);
    ASSERT_GT(layout.total, layout.blob);
    ASSERT_TRUE(test_tones::write_file(base, original));
    const std::string command =
        std::string(QUILL_MODEL_TOOL) + " add-words " + base + " -o " + grown + " 'hi=1 4' > " + temp_path("add.txt");
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The speaker section after the blob is carried over byte for byte.
    const std::vector<uint8_t> added = read_file(grown);
    const size_t section = static_cast<size_t>(layout.total - layout.blob);
    ASSERT_GT(added.size(), section);
    EXPECT_TRUE(std::equal(original.end() - static_cast<long>(section), original.end(),
                           added.end() - static_cast<long>(section)));
    EXPECT_TRUE(read_model(grown).diarization.has_value());

    std::vector<int16_t> pcm(test_tones::kGapSamples, 0);
    for (int token : {1, 4}) {
        const double step = 2.0 * M_PI * test_tones::tone_hz(token) / 16000.0;
        for (int i = 0; i < test_tones::kToneSamples; ++i)
            pcm.push_back(static_cast<int16_t>(std::lround(test_tones::kAmplitude * std::sin(step * i))));
    }
    pcm.insert(pcm.end(), test_tones::kGapSamples, 0);
    const std::vector<int16_t> hello = test_tones::speak({"hello"});
    pcm.insert(pcm.end(), hello.begin(), hello.end());

    for (const std::string &model : {base, grown}) {
        nb_quill_t *q = nullptr;
        ASSERT_EQ(nb_quill_init(model.c_str(), "cpu:1", false, false, &q), NB_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        char *text = nullptr;
        int32_t n = 0;
        nb_quill_word_t *words = nullptr;
        ASSERT_EQ(nb_quill_process(q, pcm.data(), static_cast<int32_t>(pcm.size()), &text, &n, &words),
                  NB_STATUS_SUCCESS);
        if (model == grown)
            EXPECT_STREQ(text, "Hi hello");
        else
            EXPECT_EQ(std::string(text).find("Hi"), std::string::npos) << text;
        nb_quill_transcript_delete(text);
        nb_quill_words_delete(words);
        nb_quill_delete(q);
    }
}

TEST(QuillModelCasing, CountsSpellingsOutsideSentenceStarts) {
    CasingCounter counter({"boston", "nasa", "the", "i", "i'm", "may", "rare"});
    for (const char *line : {"The trip to Boston. Boston was cold.", "We flew NASA planes, said the man from Boston",
                             "In May we may go; may we?", "NASA said: The NASA plan", "Then i'm off. A Rare case.",
                             "We sang \"Boston\" badly"})
        counter.add_line(line);
    // Sentence starts ("The", "Boston was", "NASA said", "Then", "In") are not counted;
    // "May" and "may" tie, which keeps the lower case; "Rare" comes once, below the minimum.
    EXPECT_EQ(counter.table(2, 0.5), (std::vector<std::string>{"Boston", "I", "I'm", "NASA"}));
}

TEST(QuillModelCasing, TableReachesTheTranscriptAndKeepsTheOtherSections) {
    const std::string base = temp_path("casing_base.quill"), cased = temp_path("casing.quill"),
                      text = temp_path("casing.txt");
    test_tones::Options with_speakers;
    with_speakers.diarization = true;
    const std::vector<uint8_t> original = test_tones::build_model(with_speakers, nullptr);
    ASSERT_TRUE(test_tones::write_file(base, original));
    write_text(text, "We met at Quill today.\nThey said Quill and quill and Quill.\nA tone, World.\n");

    CasingOptions c;
    c.model = base;
    c.output = cased;
    c.texts = {text};
    const CasingReport report = add_casing(c);
    EXPECT_EQ(report.entries, 1u); // "Quill"; "World" comes once
    const ModelSummary summary = read_model(cased);
    EXPECT_EQ(summary.language.list_a, (std::vector<std::string>{"quill-casing-1", "Quill"}));
    EXPECT_TRUE(summary.diarization.has_value());
    EXPECT_EQ(read_blob(cased), read_blob(base));
    // Written again, the table replaces the old one.
    EXPECT_EQ(with_casing(read_file(cased), {"Quill"}), read_file(cased));
    EXPECT_EQ(read_model(temp_path("casing.quill")).language.sentence_end, read_model(base).language.sentence_end);

    const std::vector<int16_t> pcm = test_tones::speak({"hello", "world", "quill", "tone"});
    for (bool punctuation : {true, false}) {
        for (const std::string &model : {base, cased}) {
            nb_quill_t *q = nullptr;
            ASSERT_EQ(nb_quill_init(model.c_str(), "cpu:1", punctuation, false, &q), NB_STATUS_SUCCESS)
                << testing::PrintToString(take_error_stack());
            char *transcript = nullptr;
            int32_t n = 0;
            nb_quill_word_t *words = nullptr;
            ASSERT_EQ(nb_quill_process(q, pcm.data(), static_cast<int32_t>(pcm.size()), &transcript, &n, &words),
                      NB_STATUS_SUCCESS);
            const char *expected = !punctuation     ? "Hello world quill tone"
                                   : model == cased ? "Hello world Quill tone."
                                                    : "Hello world quill tone.";
            EXPECT_STREQ(transcript, expected) << model;
            ASSERT_EQ(n, 4);
            EXPECT_STREQ(words[2].word, "quill");
            nb_quill_transcript_delete(transcript);
            nb_quill_words_delete(words);
            nb_quill_delete(q);
        }
    }
}

TEST(QuillModelLetterToSound, SpellsFromLetterContexts) {
    const LetterToSound rules("quill-lts 1\nphones AH B K\n0 0 a AH\n0 0 b B\n0 0 c K\n0 0 x -\n0 1 ca K+AH\n");
    EXPECT_EQ(rules.phones("Cab"), (std::vector<std::string>{"K", "AH", "AH", "B"}));
    EXPECT_EQ(rules.phones("x-b"), (std::vector<std::string>{"B"}));
    EXPECT_TRUE(rules.phones("42").empty());
    for (const char *bad : {"", "quill-lts 2\nphones A\n0 0 a A\n", "quill-lts 1\nphones A\n0 1 a A\n",
                            "quill-lts 1\nphones A\n0 0 a B\n", "quill-lts 1\nphones A\n",
                            "quill-lts 1\nphones A\n0 0 a A\n0 1 ab A\n0 0 b A\n"})
        EXPECT_THROW(LetterToSound{bad}, std::runtime_error) << bad;
    // The built-in rules know the English phones, in the token list's order.
    const LetterToSound &english = LetterToSound::builtin();
    ASSERT_EQ(english.inventory().size(), 39u);
    EXPECT_EQ(english.inventory().front(), "AA");
    EXPECT_EQ(english.inventory().back(), "ZH");
    EXPECT_EQ(english.phones("quill"), (std::vector<std::string>{"K", "W", "IH", "L"}));
    EXPECT_EQ(english.phones("thinking"), (std::vector<std::string>{"TH", "IH", "NG", "K", "IH", "NG"}));
    // Accented Latin letters read as their base letters.
    EXPECT_EQ(english.phones("Zo\xC3\xAB"), english.phones("zoe"));
    EXPECT_EQ(english.phones("caf\xC3\xA9"), english.phones("cafe"));
    EXPECT_EQ(english.phones("Dvo\xC5\x99\xC3\xA1k"), english.phones("dvorak"));
    EXPECT_EQ(english.phones("\xE2\x82\xAC\xC3"), std::vector<std::string>{}); // no letter, a cut sequence
}

TEST(QuillModelLetterToSound, KeepsTheVowelsOfUnseenWords) {
    // Words the dictionary lacks must still get a vowel for each spoken one.
    const LetterToSound &english = LetterToSound::builtin();
    const std::set<std::string> vowels{"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER",
                                       "EY", "IH", "IY", "OW", "OY", "UH", "UW"};
    struct Case {
        const char *word;
        size_t vowels;
    } cases[] = {{"bed", 1}, {"beaber", 2}, {"zoe", 2}, {"quillington", 3}, {"kubernetes", 2}};
    for (const Case &c : cases) {
        std::vector<std::string> phones = english.phones(c.word);
        size_t count = static_cast<size_t>(
            std::count_if(phones.begin(), phones.end(), [&](const std::string &p) { return vowels.count(p) > 0; }));
        EXPECT_GE(count, c.vowels) << c.word << ": " << testing::PrintToString(phones);
    }
}

} // namespace
