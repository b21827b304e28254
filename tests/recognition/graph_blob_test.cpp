/*
 * Checks that a recognition blob decodes into its vocabulary, lexicon and language model, and that
 * a damaged one is refused. A blob is block A (vocabulary), block B (lexicon) and block C (model),
 * each opening with its own byte size as an int32, then two int32 capacities; a block is found
 * only by adding up the sizes before it. Hand-written bits pin down block A, and a round trip
 * through the encoder covers the rest. The refusal tests damage copies of a blob that builds and
 * expect NB_STATUS_INVALID_ARGUMENT and no graph. Whatever a test decodes or builds it releases
 * itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/nb_language.h"
#include "recognition/blob_format.h"
#include "recognition/graph_fixture.h"
#include "recognition/lexicon.h"
#include "recognition/lm.h"
#include "recognition/nb_graph.h"
#include "recognition/vocabulary.h"

namespace {

// Copies the words out, so the result stays usable after the vocabulary is released. A word's
// position in the vector is its id.
std::vector<std::string> words_of(const nb_quill_vocabulary_t *v) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < v->word_count; ++i) out.emplace_back(v->words[i]);
    return out;
}

// Block A by hand: tree bits from bit 1 on, then one label per node.
std::vector<uint8_t> block_a(const std::string &bits_from_1, const std::vector<uint8_t> &labels) {
    // Each node takes two tree bits, a 0 where it opens and a 1 where it closes, hence 2 * n bits.
    // Bit 0 is the root's opening 0; it stays zero from the vector's initialisation, which is why
    // callers pass the bits from bit 1 on.
    const int32_t n = static_cast<int32_t>(labels.size());
    const int64_t tree = nb_packed_bytes(2 * n, 1);
    // Eight header bytes (block size, node count), the tree bits and one label byte per node,
    // rounded up to a multiple of 4 because the decoder refuses other sizes. The padding stays
    // zero.
    std::vector<uint8_t> out(static_cast<size_t>((8 + tree + n + 3) / 4 * 4));
    nb_blob_put_i32(out.data(), static_cast<int32_t>(out.size()));
    nb_blob_put_i32(out.data() + 4, n);
    for (size_t i = 0; i < bits_from_1.size(); ++i)
        if (bits_from_1[i] == '1') out[8 + (i + 1) / 8] |= static_cast<uint8_t>(1u << ((i + 1) % 8));
    // Labels follow the tree bytes directly, in the order the nodes open. Label 0 marks the root
    // and the end of a word; other labels are a byte of the word.
    std::memcpy(out.data() + 8 + tree, labels.data(), labels.size());
    return out;
}

// With the implied first 0 the bits read 00 01 0 01 1 1 0 01 1 1: root and a open, an end node
// opens and closes, b opens with its end node, b and a close, then the second b with its end node,
// and the root closes. That makes 7 opens and 7 closes for 7 labels.
TEST(GraphVocabulary, DecodesWordsInStoredPreorder) {
    // root > a > (end, b > end), b > end
    auto a = block_a("0010011100111", {0, 'a', 0, 'b', 0, 'b', 0});
    nb_quill_vocabulary_t *v = nullptr;
    int64_t size = 0;
    ASSERT_EQ(nb_quill_vocabulary_decode(a.data(), static_cast<int64_t>(a.size()), &size, &v), NB_STATUS_SUCCESS);
    EXPECT_EQ(words_of(v), (std::vector<std::string>{"a", "ab", "b"}));
    EXPECT_EQ(size, static_cast<int64_t>(a.size()));
    // Ids count the end nodes in stored order, so a, ab and b get 0, 1 and 2. A word that is not
    // stored gives -1.
    EXPECT_EQ(nb_quill_vocabulary_find(v, "ab"), 1);
    EXPECT_EQ(nb_quill_vocabulary_find(v, "c"), -1);
    nb_quill_vocabulary_release(v);

    // The encoder writes the very same block.
    auto blob = blob_spec::unigrams({"a", "ab", "b"}, {{0, {1}}, {1, {2}}, {2, {3}}}).encode();
    // Must stop the test when the blob is shorter than the block, since the next line reads
    // a.size() bytes from it.
    ASSERT_GE(blob.size(), a.size());
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<long>(a.size())), a);
}

// The smallest tree with a word: the bits 0011 open the root, open and close one end node, and
// close the root. An end node directly under the root spells the empty string, which counts as a
// word.
TEST(GraphVocabulary, SingleEmptyWord) {
    auto a = block_a("011", {0, 0});
    nb_quill_vocabulary_t *v = nullptr;
    int64_t size = 0;
    ASSERT_EQ(nb_quill_vocabulary_decode(a.data(), static_cast<int64_t>(a.size()), &size, &v), NB_STATUS_SUCCESS);
    EXPECT_EQ(words_of(v), (std::vector<std::string>{""}));
    nb_quill_vocabulary_release(v);
}

TEST(GraphVocabulary, RefusesMalformedBlockA) {
    struct bad_case {
        const char *name;
        std::vector<uint8_t> block;
    };
    // Same tree as in the decoding test. The header cases overwrite one int32 of it, at offset 0
    // for the block size or 4 for the node count; the tree cases build their own block so that the
    // header is right and only the bits or labels are wrong.
    auto good = block_a("0010011100111", {0, 'a', 0, 'b', 0, 'b', 0});
    auto with = [&](size_t offset, int32_t value) {
        auto b = good;
        nb_blob_put_i32(b.data() + offset, value);
        return b;
    };
    // In the tree cases, "1" closes the root while a second node is still due, "000" opens nodes
    // that never close, "01011" puts two end nodes under the root, and "00111" hangs 'a' below an
    // end node.
    std::vector<bad_case> cases = {
        {"size not a multiple of 4", with(0, 10)},
        {"size below 9", with(0, 8)},
        {"size beyond the blob", with(0, 64)},
        {"no nodes", with(4, 0)},
        {"more nodes than bytes", with(4, 1000)},
        {"root closes early", block_a("1", {0, 0})},
        {"bits run out", block_a("000", {0, 'a', 'b'})},
        {"siblings out of order", block_a("0010011100111", {0, 'b', 0, 'b', 0, 'a', 0})},
        {"duplicate end nodes", block_a("01011", {0, 0, 0})},
        {"word continues after its end", block_a("00111", {0, 0, 'a'})},
    };
    for (auto &c : cases) {
        // Reset for each case, so the null check after the call speaks for this decode alone.
        nb_quill_vocabulary_t *v = nullptr;
        int64_t size = 0;
        EXPECT_EQ(nb_quill_vocabulary_decode(c.block.data(), static_cast<int64_t>(c.block.size()), &size, &v),
                  NB_STATUS_INVALID_ARGUMENT)
            << c.name;
        EXPECT_EQ(v, nullptr);
    }
}

// A listed word that the vocabulary lacks keeps its slot as -1, so ids line up with the list they
// came from: "?", ".", "b" become -1, 0, 2.
TEST(GraphVocabulary, ResolvesWordListsWithMissingWordsAsMinusOne) {
    auto blob = blob_spec::unigrams({".", "a", "b"}, {{0, {1}}, {1, {2}}, {2, {3}}}).encode();
    char dot[] = ".", q[] = "?", b[] = "b";
    char *punctuation[] = {dot, q};
    char *ends[] = {q, dot, b};
    nb_quill_word_lists_t lists{2, punctuation, 3, ends};
    nb_quill_graph_t *g = nullptr;
    ASSERT_EQ(nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), &lists, &g),
              NB_STATUS_SUCCESS);
    const nb_quill_vocabulary_t *v = g->vocabulary;
    ASSERT_EQ(v->punctuation_count, 2);
    EXPECT_EQ(v->punctuation_ids[0], 0);
    EXPECT_EQ(v->punctuation_ids[1], -1);
    ASSERT_EQ(v->sentence_end_count, 3);
    EXPECT_EQ(std::vector<int32_t>(v->sentence_end_ids, v->sentence_end_ids + 3), (std::vector<int32_t>{-1, 0, 2}));
    nb_quill_graph_release(g);
}

TEST(GraphVocabulary, TakesWordListsFromTheLanguageRecord) {
    auto blob = blob_spec::unigrams({".", "a"}, {{0, {1}}, {1, {2}}}).encode();
    char dot[] = ".", q[] = "?";
    char *ends[] = {dot, q};
    char *punctuation[] = {q};
    nb_quill_punctuation_t info{};
    info.sentence_end = {2, ends};
    info.punctuation = {1, punctuation};
    nb_quill_language_t language{};
    language.punctuation = &info;
    nb_quill_graph_t *g = nullptr;
    ASSERT_EQ(nb_quill_graph_build(blob.data(), static_cast<int64_t>(blob.size()), &language, &g), NB_STATUS_SUCCESS);
    // The graph keeps the caller's pointer rather than a copy, so the language record has to stay
    // alive as long as the graph uses it.
    EXPECT_EQ(g->language, &language);
    ASSERT_EQ(g->vocabulary->sentence_end_count, 2);
    EXPECT_EQ(g->vocabulary->sentence_end_ids[0], 0);
    EXPECT_EQ(g->vocabulary->sentence_end_ids[1], -1);
    ASSERT_EQ(g->vocabulary->punctuation_count, 1);
    EXPECT_EQ(g->vocabulary->punctuation_ids[0], -1);
    nb_quill_graph_release(g);

    language.punctuation = nullptr; // without punctuation information both lists stay empty
    ASSERT_EQ(nb_quill_graph_build(blob.data(), static_cast<int64_t>(blob.size()), &language, &g), NB_STATUS_SUCCESS);
    EXPECT_EQ(g->vocabulary->sentence_end_count, 0);
    EXPECT_EQ(g->vocabulary->punctuation_count, 0);
    nb_quill_graph_release(g);
}

// Encoding then decoding gives back every word, pronunciation and n-gram.
TEST(GraphBlob, RoundTripsVocabularyLexiconAndModel) {
    // Chosen for the edge cases: an empty word with an empty pronunciation, words that are
    // prefixes of others, non-ASCII bytes, a word whose pronunciations are neither adjacent nor
    // sorted, and costs of 127, the top of the range.
    blob_spec s;
    s.words = {"", "a", "ab", "abc", "b", "\xc3\xa9t\xc3\xa9"};
    s.prons = {{0, {}}, {1, {7, 2}}, {1, {7}}, {2, {7, 2, 1000}}, {3, {5}}, {4, {7, 2}}, {5, {1, 1, 1}}, {1, {3}}};
    s.lm = {{0, -1, 0},  {1, 0, 3, 4}, {2, 1, 5},    {2, 4, 6, 7}, {3, 1, 127}, {1, 1, -9},
            {1, 2, 127}, {1, 3, 0},    {1, 4, 2, 1}, {2, 4, 8},    {1, 5, 1}};
    s.state_capacity = 3;
    s.arc_capacity = 5;
    auto blob = s.encode();
    ASSERT_FALSE(blob.empty());
    const int64_t n = static_cast<int64_t>(blob.size());

    nb_quill_vocabulary_t *v = nullptr;
    int64_t size_a = 0;
    ASSERT_EQ(nb_quill_vocabulary_decode(blob.data(), n, &size_a, &v), NB_STATUS_SUCCESS);
    EXPECT_EQ(words_of(v), s.words);

    // Block B starts where A ended and gives its own size in its first four bytes; block C is
    // found the same way below.
    const int64_t size_b = nb_blob_i32(blob.data() + size_a);
    nb_quill_lexicon_t *lex = nullptr;
    ASSERT_EQ(nb_quill_lexicon_decode(blob.data() + size_a, size_b, v->word_count, 1 << 20, &lex), NB_STATUS_SUCCESS);
    // The decoded lexicon lists each word's pronunciations in sorted order, whatever order they
    // were given in, so the expectation is grouped and sorted too. Word 1 is given 7 2, then 7,
    // then 3, and comes back as 3, then 7, then 7 2.
    std::vector<std::vector<std::vector<int32_t>>> by_word(s.words.size());
    for (auto &[w, t] : s.prons) by_word[static_cast<size_t>(w)].push_back(t);
    for (auto &list : by_word) std::sort(list.begin(), list.end());
    for (int32_t w = 0; w < v->word_count; ++w) {
        std::vector<std::vector<int32_t>> got;
        // Two levels of ranges: word_start bounds a word's pronunciations, and offset bounds each
        // pronunciation's tokens. Both need one entry past the last, read here as w + 1 and p + 1.
        for (int32_t p = lex->word_start[w]; p < lex->word_start[w + 1]; ++p)
            got.emplace_back(lex->tokens + lex->offset[p], lex->tokens + lex->offset[p + 1]);
        EXPECT_EQ(got, by_word[static_cast<size_t>(w)]) << "word " << w;
    }

    const int64_t offset_c = size_a + size_b;
    const int64_t size_c = nb_blob_i32(blob.data() + offset_c);
    nb_quill_lm_t *lm = nullptr;
    ASSERT_EQ(nb_quill_lm_decode(blob.data() + offset_c, size_c, v->word_count, &lm), NB_STATUS_SUCCESS);
    ASSERT_EQ(lm->node_count, static_cast<int32_t>(s.lm.size()));
    for (int32_t k = 0; k < lm->node_count; ++k) {
        const lm_node &e = s.lm[static_cast<size_t>(k)];
        // Nodes are in preorder, so a node has children exactly when the next one is deeper. A
        // backoff cost is expected only on such nodes; a leaf reads 0.
        const bool parent = k + 1 < lm->node_count && s.lm[static_cast<size_t>(k) + 1].depth > e.depth;
        EXPECT_EQ(lm->depth[k], e.depth) << k;
        EXPECT_EQ(lm->word[k], e.word) << k;
        EXPECT_EQ(lm->prob[k], e.cost) << k;
        EXPECT_EQ(lm->backoff[k], parent ? e.backoff : 0) << k;
    }
    // Children are looked up by word and returned as node indices: below node 1 (word 0) the
    // bigram ending in word 4 is node 3, and the unigram of word 5 is node 10.
    EXPECT_EQ(nb_quill_lm_child(lm, 1, 4), 3);
    EXPECT_EQ(nb_quill_lm_child(lm, 0, 5), 10);
    EXPECT_EQ(nb_quill_lm_child(lm, 0, 6), -1);
    // The root answers from a table indexed by word: words outside the
    // vocabulary must miss, not read past it.
    EXPECT_EQ(nb_quill_lm_child(lm, 0, -1), -1);
    EXPECT_EQ(nb_quill_lm_child(lm, 0, v->word_count), -1);
    EXPECT_EQ(nb_quill_lm_child(lm, 0, INT32_MAX), -1);
    // Only the two capacities follow block C, 4 bytes each, states before arcs.
    EXPECT_EQ(offset_c + size_c + 8, n);
    EXPECT_EQ(nb_blob_i32(blob.data() + offset_c + size_c), 3);
    EXPECT_EQ(nb_blob_i32(blob.data() + offset_c + size_c + 4), 5);
    nb_quill_lm_release(lm);
    nb_quill_lexicon_release(lex);
    nb_quill_vocabulary_release(v);
}

// A valid two-word bigram blob and the offsets of its fields.
struct layout {
    std::vector<uint8_t> blob;
    // Byte offsets from the start of the blob: block B, block C and the pair of capacities.
    size_t b = 0, c = 0, caps = 0;
};

layout valid_layout() {
    blob_spec s = blob_spec::unigrams({"a", "b"}, {{0, {1, 2}}, {1, {1, 3}}}, {5, 6});
    // Nodes are the root, a, the bigram a b, and b. Tests that patch block C rely on these four
    // nodes and on the vocabulary having two words.
    s.lm = {{0, -1, 0}, {1, 0, 5, 2}, {2, 1, 3}, {1, 1, 6}};
    s.state_capacity = 4;
    s.arc_capacity = 4;
    layout l;
    l.blob = s.encode();
    // Each offset is the previous one plus the size stored there, so they must be computed in this
    // order.
    l.b = static_cast<size_t>(nb_blob_i32(l.blob.data()));
    l.c = l.b + static_cast<size_t>(nb_blob_i32(l.blob.data() + l.b));
    l.caps = l.c + static_cast<size_t>(nb_blob_i32(l.blob.data() + l.c));
    return l;
}

// Builds without word lists and returns only the status. A failed build must leave the pointer
// null, and the release below then runs on that null pointer.
nb_status_t build(const std::vector<uint8_t> &blob) {
    nb_quill_graph_t *g = nullptr;
    nb_status_t status = nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), nullptr, &g);
    if (status != NB_STATUS_SUCCESS) {
        EXPECT_EQ(g, nullptr);
    }
    nb_quill_graph_release(g);
    return status;
}

TEST(GraphBlob, RefusesCorruptedBlobs) {
    const layout l = valid_layout();
    ASSERT_EQ(build(l.blob), NB_STATUS_SUCCESS);
    struct patch {
        const char *name;
        size_t offset;
        int32_t value;
    };
    // Within block B, the node count is at 8, the token width at 12 and the pronunciation count at
    // 16; within block C, the node count is at 4 and the word width at 12.
    const std::vector<patch> patches = {
        {"size_A not a multiple of 4", 0, 10},
        {"size_A beyond the blob", 0, 1 << 20},
        {"no vocabulary nodes", 4, 0},
        {"size_B below 21", l.b, 20},
        {"size_B beyond the blob", l.b, 1 << 20},
        {"size_B negative", l.b, -4},
        {"no lexicon nodes", l.b + 8, 0},
        {"lexicon nodes beyond the block", l.b + 8, 1000},
        {"token width 0", l.b + 12, 0},
        {"token width 32", l.b + 12, 32},
        {"fewer pronunciations than words", l.b + 16, 1},
        {"more pronunciations than nodes", l.b + 16, 100},
        {"size_C below 17", l.c, 16},
        {"size_C beyond the blob", l.c, 1 << 20},
        {"no model nodes", l.c + 4, 0},
        {"model nodes beyond the block", l.c + 4, 1 << 24},
        {"model count 0", l.c + 8, 0},
        {"word width 0", l.c + 12, 0},
        {"word width 32", l.c + 12, 32},
        {"state capacity 0", l.caps, 0},
        {"arc capacity negative", l.caps + 4, -1},
    };
    // Each patch goes onto a fresh copy, so exactly one field is wrong and the named case alone
    // explains the refusal.
    for (const patch &p : patches) {
        auto b = l.blob;
        nb_blob_put_i32(b.data() + p.offset, p.value);
        EXPECT_EQ(build(b), NB_STATUS_INVALID_ARGUMENT) << p.name;
    }
    // Every truncation inside a block or the capacities; the blob may end right after block C.
    for (size_t n = 1; n < l.blob.size(); ++n) {
        std::vector<uint8_t> b(l.blob.begin(), l.blob.begin() + static_cast<long>(n));
        // A length of caps drops both capacities and still builds; caps + 1 to caps + 7 leave a
        // partial pair and are refused, as is anything shorter than caps.
        EXPECT_EQ(build(b), n == l.caps ? NB_STATUS_SUCCESS : NB_STATUS_INVALID_ARGUMENT) << "length " << n;
    }
}

TEST(GraphBlob, RefusesBadContentInsideWellSizedBlocks) {
    // Vocabulary and lexicon stay valid for a, b and c; only the model nodes differ, so a refusal
    // comes from the model.
    auto lm_case = [](std::vector<lm_node> lm) {
        blob_spec s = blob_spec::unigrams({"a", "b", "c"}, {{0, {1}}, {1, {2}}, {2, {3}}});
        s.lm = std::move(lm);
        return s.encode();
    };
    // A bigram whose last word is no unigram has nothing to back off to.
    EXPECT_EQ(build(lm_case({{0, -1, 0}, {1, 0, 1}, {2, 2, 1}, {1, 1, 1}})), NB_STATUS_INVALID_ARGUMENT);
    // Siblings out of order or repeated break every lookup.
    EXPECT_EQ(build(lm_case({{0, -1, 0}, {1, 1, 1}, {1, 0, 1}})), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(build(lm_case({{0, -1, 0}, {1, 1, 1}, {1, 1, 1}})), NB_STATUS_INVALID_ARGUMENT);
    // A context deeper than any n-gram order.
    std::vector<lm_node> deep{{0, -1, 0}};
    // Each node is the child of the one before, giving a single chain 70 words deep.
    for (int32_t d = 1; d <= 70; ++d) deep.push_back({d, 0, 1});
    EXPECT_EQ(build(lm_case(deep)), NB_STATUS_INVALID_ARGUMENT);

    const layout l = valid_layout();
    // Word labels: 0 (no word) and beyond the vocabulary, on a non-root node.
    for (uint32_t label : {0u, 3u}) {
        auto b = l.blob;
        const int32_t width = nb_blob_i32(b.data() + l.c + 12);
        uint8_t *labels = b.data() + l.c + 16;
        std::memset(labels, 0, static_cast<size_t>(nb_packed_bytes(4, width)));
        // A label is the word index plus one, with 0 for the root. The valid model has 0, 1, 2, 2;
        // the second is replaced, and 3 would be a third word in a vocabulary of two.
        const uint32_t fields[4] = {0, label, 2, 2};
        for (int k = 0; k < 4; ++k) nb_packed_put(labels, k, width, fields[k]);
        EXPECT_EQ(build(b), NB_STATUS_INVALID_ARGUMENT) << "label " << label;
    }
    // A pronunciation's word index beyond the vocabulary.
    {
        auto b = l.blob;
        const int32_t p = nb_blob_i32(b.data() + l.b + 8);
        const int32_t tw = nb_blob_i32(b.data() + l.b + 12);
        // The word indices are packed behind the tokens, which take tw bits for each of the p
        // nodes, so their start depends on both header fields.
        uint8_t *words = b.data() + l.b + 20 + nb_packed_bytes(p, tw);
        nb_packed_put(words, 1, 2, 3);
        EXPECT_EQ(build(b), NB_STATUS_INVALID_ARGUMENT);
    }
}

// Random damage must never read outside the blob or hang (run under ASan).
TEST(GraphBlob, SurvivesRandomDamage) {
    const layout l = valid_layout();
    // The fixed seed repeats the same damage on each run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        auto b = l.blob;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        const nb_status_t status = build(b);
        // Success is allowed because a flip can leave a valid blob, for example by changing a
        // cost, and two flips can hit the same bit and cancel out.
        EXPECT_TRUE(status == NB_STATUS_SUCCESS || status == NB_STATUS_INVALID_ARGUMENT) << round;
    }
}

} // namespace
