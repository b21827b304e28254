// Token-passing search on small hand-built graphs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/nb_alloc.h"
#include "recognition/decoder.h"
#include "recognition/nb_graph.h"

namespace {

// A graph whose arrays live in vectors; arcs are chained in the order added.
struct HandGraph {
    std::vector<uint8_t> final;
    // Each state's arcs form a linked list: first_arc is its head, next leads on, and -1 ends it.
    // last_arc is the tail, needed only while arcs are added, and is not passed to the decoder.
    std::vector<int32_t> first_arc, word, target, next, last_arc;
    // Token 0 on an arc marks an epsilon arc. In a score vector, index 0 is the blank instead.
    std::vector<int16_t> token;
    // Costs are in eighths: a weight of 8 adds 1.0 times the decoder's weight scale.
    std::vector<int8_t> weight;
    // Holds only pointers into the vectors above, so the HandGraph must outlive its use, and get()
    // must be called again after arcs are added.
    nb_quill_graph_t graph{};
    // The same graph laid out as a built one: each state's arcs side by
    // side, epsilon arcs first, each kind in the order added.
    std::vector<int32_t> start, laid_word, laid_target;
    std::vector<int16_t> laid_token;
    std::vector<int8_t> laid_weight;
    nb_quill_graph_t laid{};

    explicit HandGraph(int states) : final(states, 0), first_arc(states, -1), last_arc(states, -1) {}
    // The arc's number is its position in the order added, which tests compare with a hypothesis's
    // `arc`. A wd of -1 means the arc outputs no word.
    void arc(int from, int tok, int to, int8_t w = 0, int wd = -1) {
        int id = (int)token.size();
        token.push_back(tok);
        word.push_back(wd);
        target.push_back(to);
        weight.push_back(w);
        next.push_back(-1);
        if (last_arc[from] == -1)
            first_arc[from] = id;
        else
            next[last_arc[from]] = id;
        last_arc[from] = id;
    }
    nb_quill_graph_t *get() {
        graph.state_count = (int32_t) final.size();
        graph.final = final.data();
        graph.first_arc = first_arc.data();
        graph.arc_count = (int32_t)token.size();
        graph.arc_token = token.data();
        graph.arc_word = word.data();
        graph.arc_weight = weight.data();
        graph.arc_target = target.data();
        graph.arc_next = next.data();
        return &graph;
    }
    // Call it once, after the last arc(), since the arcs are appended to the laid vectors. For
    // example, if state 0 has a token 1 arc and then an epsilon arc, the epsilon arc becomes
    // number 0, the other number 1, and start begins 0, 2.
    nb_quill_graph_t *laid_out() {
        start.assign(1, 0);
        for (int32_t s = 0; s < (int32_t) final.size(); ++s) {
            // Walking the chain twice, first for epsilon arcs and then for the rest, keeps the
            // order added within each kind.
            for (bool epsilon : {true, false})
                for (int32_t a = first_arc[s]; a != -1; a = next[a])
                    if ((token[a] == 0) == epsilon) {
                        laid_token.push_back(token[a]), laid_word.push_back(word[a]);
                        laid_target.push_back(target[a]), laid_weight.push_back(weight[a]);
                    }
            start.push_back((int32_t)laid_token.size());
        }
        // Clearing leaves first_arc and arc_next null, so only arc_start describes where a state's
        // arcs lie.
        laid = {};
        laid.state_count = (int32_t) final.size();
        laid.final = final.data();
        laid.arc_count = (int32_t)laid_token.size();
        laid.arc_token = laid_token.data();
        laid.arc_word = laid_word.data();
        laid.arc_weight = laid_weight.data();
        laid.arc_target = laid_target.data();
        laid.arc_start = start.data();
        return &laid;
    }
};

// A copy of the compared values, which stays valid after the decoder steps on and drops the
// hypothesis.
struct Entry {
    int32_t state;
    uint8_t blank;
    int32_t arc;
    float total;
};

// Lists the table bucket by bucket in chain order. The order is part of the result: the pruning
// test compares two tables entry by entry.
std::vector<Entry> entries(const nb_quill_decoder_t *d) {
    std::vector<Entry> out;
    for (int b = 0; b < d->table->bucket_count; ++b)
        for (auto *n = d->table->buckets[b]; n; n = n->next)
            out.push_back({n->hypothesis->state, n->hypothesis->blank_flag, n->hypothesis->arc, n->hypothesis->total});
    return out;
}

// The result points into es. Passing a temporary works only if the pointer is used within the same
// full expression.
const Entry *find(const std::vector<Entry> &es, int32_t state, uint8_t blank) {
    for (auto &e : es)
        if (e.state == state && e.blank == blank) return &e;
    return nullptr;
}

struct SearchTest : testing::Test {
    long live_before = 0;
    nb_quill_decoder_t *d = nullptr;
    // Counted before a test creates its decoder, so that teardown can demand the same number back.
    void SetUp() override { live_before = nb_alloc_testing::live_blocks(); }
    void make(nb_quill_graph_t *g, float weight_scale = 1.0f, float blank_penalty = 0.0f) {
        ASSERT_EQ(nb_quill_decoder_create(g, nullptr, weight_scale, blank_penalty, false, &d), NB_STATUS_SUCCESS);
    }
    void TearDown() override {
        // The test's HandGraph is a local and is already destroyed here, so the release must
        // manage without reading the graph.
        nb_quill_decoder_release(d);
        // A failed assertion can leave a test while allocation failures are still armed; this
        // keeps them from reaching the next test.
        nb_alloc_testing::fail_at(0);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live_before);
    }
};

} // namespace

TEST_F(SearchTest, ResetLeavesTheSingleInitialHypothesis) {
    HandGraph g(2);
    g.arc(0, 1, 1, 3);
    make(g.get());
    // Scores are log probabilities indexed by token, and the search adds their negatives as costs:
    // -0.5 costs 0.5.
    std::vector<float> scores = {-1.0f, -0.5f};
    for (int t = 0; t < 3; ++t) ASSERT_EQ(nb_quill_decoder_step(d, scores.data()), NB_STATUS_SUCCESS);
    // Cleared by hand because this graph outputs no words; the checks below then show that reset
    // itself sets both flags again.
    d->at_start = d->capitalise_next = 0;
    ASSERT_EQ(nb_quill_decoder_reset(d), NB_STATUS_SUCCESS);
    auto es = entries(d);
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].state, 0);
    EXPECT_EQ(es[0].blank, 1);
    EXPECT_EQ(es[0].arc, -1);
    EXPECT_EQ(es[0].total, 0.0f);
    EXPECT_EQ(d->at_start, 1);
    EXPECT_EQ(d->capitalise_next, 1);
    // A single reference and no children mean that the hypotheses of the three steps have let go
    // of their histories.
    EXPECT_EQ(d->history_root->refcount, 1);
    EXPECT_EQ(d->history_root->child_count, 0);
}

TEST_F(SearchTest, CertainBlankOnlyAddsThePenalty) {
    HandGraph g(2);
    g.arc(0, 1, 1, 8);
    make(g.get(), 2.0f, 0.25f);
    // Token 1 is certain and costs 0, so only the arc weight counts in state 1. Staying in state 0
    // on the blank costs 3 plus the penalty of 0.25.
    std::vector<float> token = {-3.0f, 0.0f};
    ASSERT_EQ(nb_quill_decoder_step(d, token.data()), NB_STATUS_SUCCESS);
    auto before = entries(d);
    // In the token: weight_scale * 8/8 = 2.
    ASSERT_NE(find(before, 1, 0), nullptr);
    EXPECT_FLOAT_EQ(find(before, 1, 0)->total, 2.0f);
    std::vector<float> blank = {0.0f, -32.0f};
    ASSERT_EQ(nb_quill_decoder_step(d, blank.data()), NB_STATUS_SUCCESS);
    auto after = entries(d);
    // Each hypothesis must have a blank successor in its own state: 2.0 becomes 2.25 in state 1,
    // and 3.25 becomes 3.5 in state 0.
    for (auto &e : before) {
        const Entry *moved = find(after, e.state, 1);
        ASSERT_NE(moved, nullptr) << e.state;
        EXPECT_FLOAT_EQ(moved->total, e.total + 0.25f);
    }
    // A probability of 0 costs 32; the first hypothesis scanned is never pruned.
    ASSERT_NE(find(after, 1, 0), nullptr);
    // Staying in the token costs 2 + 32 = 34. The arc weight is not paid a second time.
    EXPECT_FLOAT_EQ(find(after, 1, 0)->total, 34.0f);
}

TEST_F(SearchTest, EqualCandidatesKeepTheFirstInserted) {
    HandGraph g(2);
    // Two arcs lead to the same state with the same weight, so both candidates compete for one
    // entry: 0.5 + 2/8 = 0.75 each.
    g.arc(0, 1, 1, 2);
    g.arc(0, 2, 1, 2);
    make(g.get());
    std::vector<float> scores = {-1.0f, -0.5f, -0.5f};
    ASSERT_EQ(nb_quill_decoder_step(d, scores.data()), NB_STATUS_SUCCESS);
    auto es = entries(d);
    ASSERT_NE(find(es, 1, 0), nullptr);
    EXPECT_EQ(find(es, 1, 0)->arc, 0);
    // A strictly better later candidate replaces it.
    ASSERT_EQ(nb_quill_decoder_reset(d), NB_STATUS_SUCCESS);
    // The second arc now costs 0.25 + 0.25 = 0.5 against 0.75.
    scores[2] = -0.25f;
    ASSERT_EQ(nb_quill_decoder_step(d, scores.data()), NB_STATUS_SUCCESS);
    EXPECT_EQ(find(entries(d), 1, 0)->arc, 1);
}

TEST_F(SearchTest, CapKeepsTheBestAndEveryTieWithTheLast) {
    constexpr int n = 300;
    HandGraph g(n + 1);
    // Each token leads to a state of its own, so no candidates merge: 300 token hypotheses and the
    // blank one compete for the places.
    for (int k = 1; k <= n; ++k) g.arc(0, k, k);
    make(g.get());
    for (int ties : {0, 5}) {
        std::vector<float> scores(n + 1);
        scores[0] = -9.0f; // the blank hypothesis is worst of all
        for (int k = 1; k <= n; ++k) scores[k] = -0.01f * k;
        // Tokens 257.. share the score of token 256, the 256th best.
        for (int k = 257; k < 257 + ties; ++k) scores[k] = scores[256];
        ASSERT_EQ(nb_quill_decoder_reset(d), NB_STATUS_SUCCESS);
        ASSERT_EQ(nb_quill_decoder_step(d, scores.data()), NB_STATUS_SUCCESS);
        auto es = entries(d);
        // Without ties 256 remain. With five, tokens 257 to 261 cost as much as the 256th best and
        // all stay, giving 261.
        EXPECT_EQ(es.size(), 256u + ties) << ties;
        // The bound can be exact: multiplying 0.01f by 256, a power of two, does not round.
        for (auto &e : es) EXPECT_LE(e.total, 2.56f) << e.state;
        EXPECT_EQ(find(es, 0, 1), nullptr);
    }
}

TEST_F(SearchTest, EpsilonClosureOutputsWordsOnTheHistory) {
    // 0 -a-> 1 -eps "w0"-> 2 (final) -eps backoff-> 0; 0 -b-> 3 -eps "w1"-> 2.
    HandGraph g(4);
    // State 0 is final as well as state 2, so the best hypothesis may end in either; the backoff
    // arc between them costs nothing.
    g.final[0] = g.final[2] = 1;
    g.arc(0, 1, 1);
    g.arc(0, 2, 3);
    g.arc(1, 0, 2, 4, 0);
    g.arc(3, 0, 2, 8, 1);
    g.arc(2, 0, 0, 0);
    make(g.get(), 1.0f, 0.0f);
    std::vector<float> a = {-2.0f, -0.1f, -3.0f};
    std::vector<float> blank = {-0.01f, -3.0f, -3.0f};
    std::vector<float> b = {-2.0f, -3.0f, -0.1f};
    for (auto *s : {&a, &blank, &b}) ASSERT_EQ(nb_quill_decoder_step(d, s->data()), NB_STATUS_SUCCESS);
    nb_quill_hypothesis_t *best = nb_quill_decoder_best_final(d);
    ASSERT_NE(best, nullptr);
    ASSERT_NE(best->history->parent, nullptr);
    // Histories hold the word index plus one, newest word first: w1 is 2 and its parent, w0, is 1.
    EXPECT_EQ(best->history->word, 2u);
    EXPECT_EQ(best->history->parent->word, 1u);
    EXPECT_EQ(best->history->parent->parent, d->history_root);
    // Three steps were made, so epsilon arcs use up no frame.
    EXPECT_EQ(best->frames, 3);
    // The epsilon arcs cost 4/8 for w0 and 8/8 for w1; the others have weight 0. The acoustic part
    // is 0.1 + 0.01 + 0.1 = 0.21.
    EXPECT_FLOAT_EQ(best->graph_cost, 1.5f);
    EXPECT_NEAR(best->acoustic, 0.21f, 1e-6);
    EXPECT_NEAR(best->total, 1.71f, 1e-5);
}

TEST_F(SearchTest, NegativeEpsilonCycleDoesNotHang) {
    HandGraph g(2);
    g.final[0] = g.final[1] = 1;
    // Each arc costs -8/8, so every trip around the cycle lowers the total by 2. A closure that
    // followed each improvement would never finish.
    g.arc(0, 0, 1, -8, 0);
    g.arc(1, 0, 0, -8);
    make(g.get());
    std::vector<float> scores = {-0.1f, -1.0f};
    EXPECT_EQ(nb_quill_decoder_step(d, scores.data()), NB_STATUS_SUCCESS);
    EXPECT_NE(nb_quill_decoder_best_final(d), nullptr);
}

TEST_F(SearchTest, OutOfMemoryLeavesAUsableDecoder) {
    HandGraph g(4);
    g.final[2] = 1;
    for (int k = 1; k <= 2; ++k) g.arc(0, k, 1);
    // This arc outputs a word, so the steps extend histories while allocations fail, not just the
    // hypothesis table.
    g.arc(1, 0, 2, 1, 0);
    g.arc(2, 0, 0, 0);
    make(g.get());
    std::vector<float> scores = {-0.5f, -0.2f, -0.3f};
    for (long n = 1;; ++n) {
        // Runs with failures disarmed and must succeed even right after a failed step: reset is
        // the way back to a working decoder.
        ASSERT_EQ(nb_quill_decoder_reset(d), NB_STATUS_SUCCESS);
        nb_alloc_testing::fail_at(n);
        nb_status_t status = NB_STATUS_SUCCESS;
        for (int t = 0; t < 4 && status == NB_STATUS_SUCCESS; ++t) status = nb_quill_decoder_step(d, scores.data());
        // Reset is also run with the failure armed, so its own allocations are covered whenever
        // the four steps get through.
        if (status == NB_STATUS_SUCCESS) status = nb_quill_decoder_reset(d);
        nb_alloc_testing::fail_at(0);
        if (status == NB_STATUS_SUCCESS) break;
        ASSERT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << n;
        // Stops the test if the failures never end, rather than letting it loop forever.
        ASSERT_LT(n, 1000);
    }
    ASSERT_EQ(nb_quill_decoder_reset(d), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_quill_decoder_step(d, scores.data()), NB_STATUS_SUCCESS);
    EXPECT_NE(nb_quill_decoder_best_final(d), nullptr);
}

TEST(SearchCreate, FailsWithoutLeaks) {
    HandGraph g(1);
    long before = nb_alloc_testing::live_blocks();
    for (long n = 1;; ++n) {
        nb_quill_decoder_t *d = nullptr;
        nb_alloc_testing::fail_at(n);
        nb_status_t status = nb_quill_decoder_create(g.get(), nullptr, 1.0f, 0.0f, true, &d);
        nb_alloc_testing::fail_at(0);
        if (status == NB_STATUS_SUCCESS) {
            nb_quill_decoder_release(d);
            break;
        }
        EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY);
        // A failed create must leave the caller's pointer null, so there is nothing to release on
        // this path.
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before) << n;
    }
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
}

// Candidates that cannot survive the cap are left out before they are
// inserted; the tables, their order, totals and histories must come out as
// when everything is inserted and the cap alone decides.
TEST(SearchPruning, SameFramesAsInsertingEverything) {
    // The fixed seed makes a failure repeatable within one build. Another compiler may build
    // another graph, as the order in which the arguments of arc() draw their numbers is
    // unspecified.
    std::mt19937 random(7);
    const int states = 600, tokens = 12;
    HandGraph g(states);
    // With 600 states and six token arcs each, far more candidates arise than the cap keeps. All
    // weights are zero or more, since a negative epsilon cost would turn early pruning off.
    for (int s = 0; s < states; ++s) {
        g.final[s] = random() % 4 == 0;
        for (int a = 0; a < 6; ++a)
            g.arc(s, 1 + (int)(random() % (tokens - 1)), (int)(random() % states), (int8_t)(random() % 40));
        // Word-internal states have no epsilon arc.
        for (int a = 0; a < (s % 3 == 0 ? 2 : 0); ++a)
            g.arc(s, 0, (int)(random() % states), (int8_t)(random() % 24), random() % 2 ? (int)(random() % 50) : -1);
    }
    // The laid-out graph, pruned and not, against the chained one (which
    // the search walks without leaving anything out).
    nb_quill_decoder_t *pruned = nullptr, *full = nullptr, *chained = nullptr;
    nb_quill_graph_t *graph = g.laid_out();
    ASSERT_EQ(nb_quill_decoder_create(graph, nullptr, 0.7f, 0.1f, false, &pruned), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_quill_decoder_create(graph, nullptr, 0.7f, 0.1f, false, &full), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_quill_decoder_create(g.get(), nullptr, 0.7f, 0.1f, false, &chained), NB_STATUS_SUCCESS);
    ASSERT_EQ(chained->prune_early, 0);
    ASSERT_EQ(pruned->prune_early, 1);
    // Set before the first step, so this decoder differs from `pruned` in nothing but the early
    // pruning.
    full->prune_early = 0;
    std::uniform_real_distribution<float> score(-4.0f, 0.0f);
    auto words = [](const nb_quill_decoder_t *d) {
        std::vector<std::vector<uint32_t>> out;
        for (int b = 0; b < d->table->bucket_count; ++b)
            for (auto *n = d->table->buckets[b]; n; n = n->next) {
                out.emplace_back();
                // Follows the history from the newest word up through the root, so both the words
                // and the depth are compared.
                for (auto *h = n->hypothesis->history; h; h = h->parent) out.back().push_back(h->word);
            }
        return out;
    };
    for (int t = 0; t < 60; ++t) {
        std::vector<float> scores(tokens);
        for (float &s : scores) s = score(random);
        ASSERT_EQ(nb_quill_decoder_step(pruned, scores.data()), NB_STATUS_SUCCESS);
        ASSERT_EQ(nb_quill_decoder_step(full, scores.data()), NB_STATUS_SUCCESS);
        ASSERT_EQ(nb_quill_decoder_step(chained, scores.data()), NB_STATUS_SUCCESS);
        auto a = entries(pruned), b = entries(full), c = entries(chained);
        // The sizes are checked first because the loop below indexes all three lists by the size
        // of one.
        ASSERT_EQ(a.size(), b.size()) << t;
        ASSERT_EQ(a.size(), c.size()) << t;
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].state, b[i].state) << t;
            ASSERT_EQ(a[i].blank, b[i].blank) << t;
            ASSERT_EQ(a[i].arc, b[i].arc) << t;
            // Totals must be equal to the bit, not merely close: leaving candidates out may not
            // change the sums of those that stay.
            ASSERT_EQ(a[i].total, b[i].total) << t;
            // Arcs are numbered differently in the two layouts.
            ASSERT_EQ(a[i].state, c[i].state) << t;
            ASSERT_EQ(a[i].blank, c[i].blank) << t;
            ASSERT_EQ(a[i].total, c[i].total) << t;
        }
        ASSERT_EQ(words(pruned), words(full)) << t;
        ASSERT_EQ(words(pruned), words(chained)) << t;
    }
    // Guards against a search that has died down to a few hypotheses, where the cap would have
    // little to do and the comparison would show little.
    EXPECT_GT(entries(full).size(), 200u);
    nb_quill_decoder_release(pruned);
    nb_quill_decoder_release(full);
    nb_quill_decoder_release(chained);
}

TEST(SearchPruning, OffWhenAnEpsilonArcHasANegativeCost) {
    HandGraph g(2);
    g.arc(0, 1, 1, -5);
    // This arc costs -1/8, so a candidate slightly too expensive on arrival could still become
    // cheap enough behind it. Dropping it early could lose a survivor.
    g.arc(1, 0, 0, -1);
    // The laid-out form is used on purpose: for the chained one early pruning is off anyway, so
    // the check would not show the effect of the weight.
    nb_quill_graph_t *graph = g.laid_out();
    nb_quill_decoder_t *d = nullptr;
    ASSERT_EQ(nb_quill_decoder_create(graph, nullptr, 1.0f, 0.0f, false, &d), NB_STATUS_SUCCESS);
    EXPECT_EQ(d->prune_early, 0);
    nb_quill_decoder_release(d);
}
