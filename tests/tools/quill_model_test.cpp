#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lm_estimate.h"
#include "model/nb_model_writer.h"
#include "model_build.h"
#include "model_file.h"
#include "ngram_model.h"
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

std::string temp_path(const std::string &name) {
    return test_scratch::path("tools_test_" + name);
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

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

TEST(QuillModelLm, NormalisesTextAndNumbers) {
    EXPECT_EQ(normalise_line("The cat's 1,250 \"toys\" -- well-known, in 1995; 3.5 'cause"),
              (std::vector<std::string>{"the", "cat's", "one", "thousand", "two", "hundred", "fifty", "toys", "well",
                                        "known", "in", "nineteen", "ninety", "five", "three", "point", "five",
                                        "'cause"}));
    EXPECT_EQ(normalise_line("2001 1905 21st"),
              (std::vector<std::string>{"two", "thousand", "one", "nineteen", "oh", "five", "twenty", "one", "st"}));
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
    }
};

TEST(QuillModelBuild, BuildThenInfoDescribesEverySection) {
    small_inputs in;
    write_text(in.o.dictionary, "a AH\nb B AH\nc K AH T\nc(2) K AH\n# comment\nd T AH S # trailing\n");
    write_network(in.o.network, 6);
    BuildReport r = build_model(in.o);
    EXPECT_EQ(r.words, 4u);        // a b c d (d only from the dictionary)
    EXPECT_EQ(r.pronunciations, 5u);
    ASSERT_EQ(r.ngrams_by_order.size(), 3u);
    EXPECT_EQ(r.ngrams_by_order[0], 4u); // <s> and </s> are no words of the graph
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

} // namespace
