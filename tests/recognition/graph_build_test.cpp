#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "recognition/graph_fixture.h"
#include "recognition/nb_graph.h"
#include "error/nb_error.h"
#include "support/error_stack.h"

namespace {

struct arc_view {
    int32_t token, word, weight, target;
    bool operator==(const arc_view &) const = default;
};

std::ostream &operator<<(std::ostream &o, const arc_view &a) {
    return o << "{" << a.token << "," << a.word << "," << a.weight << "," << a.target << "}";
}

std::vector<arc_view> arcs(const nb_quill_graph_t *g, int32_t state) {
    std::vector<arc_view> out;
    for (int32_t e = g->arc_start[state]; e < g->arc_start[state + 1]; ++e)
        out.push_back({g->arc_token[e], g->arc_word[e], g->arc_weight[e], g->arc_target[e]});
    return out;
}

// Every state's arcs sit side by side, in state order, epsilon arcs first
// (the search finds where its token arcs start by that).
void expect_arc_layout(const nb_quill_graph_t *g) {
    ASSERT_NE(g->arc_start, nullptr);
    EXPECT_EQ(g->first_arc, nullptr);
    EXPECT_EQ(g->arc_start[0], 0);
    EXPECT_EQ(g->arc_start[g->state_count], g->arc_count);
    for (int32_t s = 0; s < g->state_count; ++s) {
        ASSERT_LE(g->arc_start[s], g->arc_start[s + 1]) << s;
        const int32_t end = nb_quill_graph_epsilon_end(g, s);
        for (int32_t e = end; e < g->arc_start[s + 1]; ++e) EXPECT_NE(g->arc_token[e], 0) << "state " << s;
    }
}

struct built {
    nb_quill_graph_t *g = nullptr;
    explicit built(const blob_spec &s) {
        auto blob = s.encode();
        EXPECT_FALSE(blob.empty());
        EXPECT_EQ(nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), nullptr, &g),
                  NB_STATUS_SUCCESS);
        if (g) expect_arc_layout(g);
    }
    ~built() { nb_quill_graph_release(g); }
};

TEST(GraphBuild, UnigramModelHasOnePrefixTreeAtTheStart) {
    // a = 1 2, b = 1 3; costs 10 and 20.
    built b(blob_spec::unigrams({"a", "b"}, {{0, {1, 2}}, {1, {1, 3}}}, {10, 20}));
    const nb_quill_graph_t *g = b.g;
    ASSERT_NE(g, nullptr);
    // States: 0 root, 1 and 2 the words' contexts, then the tree 3 (after 1), 4 (1 2), 5 (1 3).
    ASSERT_EQ(g->state_count, 6);
    EXPECT_EQ(std::vector<uint8_t>(g->final, g->final + 6), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0}));
    // The cheaper word's cost sits on the first token; the rest on the branch.
    EXPECT_EQ(arcs(g, 0), (std::vector<arc_view>{{1, -1, 10, 3}}));
    EXPECT_EQ(arcs(g, 3), (std::vector<arc_view>{{2, -1, 0, 4}, {3, -1, 10, 5}}));
    EXPECT_EQ(arcs(g, 4), (std::vector<arc_view>{{0, 0, 0, 1}}));
    EXPECT_EQ(arcs(g, 5), (std::vector<arc_view>{{0, 1, 0, 2}}));
    // Every word state only backs off to the start, at no cost.
    EXPECT_EQ(arcs(g, 1), (std::vector<arc_view>{{0, -1, 0, 0}}));
    EXPECT_EQ(arcs(g, 2), (std::vector<arc_view>{{0, -1, 0, 0}}));
    EXPECT_EQ(g->arc_count, 7);
    EXPECT_EQ(nb_quill_graph_check_tokens(g, 4), NB_STATUS_SUCCESS);
    EXPECT_EQ(nb_quill_graph_check_tokens(g, 3), NB_STATUS_INVALID_ARGUMENT);
}

TEST(GraphBuild, PronunciationsShareTheirPrefixArcs) {
    // a has 1 2 and 1 3; b = 1 4 shares the first arc too; c = 5 does not.
    built b(blob_spec::unigrams({"a", "b", "c"}, {{0, {1, 3}}, {0, {1, 2}}, {1, {1, 4}}, {2, {5}}}));
    const nb_quill_graph_t *g = b.g;
    ASSERT_NE(g, nullptr);
    auto start = arcs(g, 0);
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(start[0].token, 1);
    EXPECT_EQ(start[1].token, 5);
    // Pronunciations of a word are composed in sorted order: 1 2 before 1 3.
    auto shared = arcs(g, start[0].target);
    ASSERT_EQ(shared.size(), 3u);
    EXPECT_EQ(shared[0].token, 2);
    EXPECT_EQ(shared[1].token, 3);
    EXPECT_EQ(shared[2].token, 4);
    for (auto &a : shared) {
        auto end = arcs(g, a.target);
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(end[0].token, 0);
        EXPECT_EQ(end[0].word, a.token == 4 ? 1 : 0);
    }
    // The word state of a is entered from both its pronunciations but has one backoff arc.
    EXPECT_EQ(arcs(g, 1).size(), 1u);
}

TEST(GraphBuild, ContextsBackOffToTheirLongestExistingSuffix) {
    // Unigrams u v w; bigrams (u v), (v w); trigram (u v w) and (u v u).
    blob_spec s = blob_spec::unigrams({"u", "v", "w"}, {{0, {1}}, {1, {2}}, {2, {3}}});
    s.lm = {{0, -1, 0},   // 0
            {1, 0, 1, 4}, // 1 u
            {2, 1, 2, 5}, // 2 u v
            {3, 0, 3},    // 3 u v u  -> (v u) missing -> u
            {3, 2, 6},    // 4 u v w  -> (v w)
            {1, 1, 1, 7}, // 5 v
            {2, 2, 2},    // 6 v w    -> w
            {1, 2, 1}};   // 7 w
    built b(s);
    const nb_quill_graph_t *g = b.g;
    ASSERT_NE(g, nullptr);
    auto backoff_of = [&](int32_t q) {
        for (auto &a : arcs(g, q))
            if (a.token == 0 && a.word == -1) return std::pair{a.target, a.weight};
        return std::pair{-2, 0};
    };
    EXPECT_EQ(backoff_of(1), (std::pair{0, 4}));
    EXPECT_EQ(backoff_of(2), (std::pair{5, 5}));
    EXPECT_EQ(backoff_of(3), (std::pair{1, 0}));
    EXPECT_EQ(backoff_of(4), (std::pair{6, 0}));
    EXPECT_EQ(backoff_of(6), (std::pair{7, 0}));
    EXPECT_EQ(backoff_of(7), (std::pair{0, 0}));
    // The bigram context u has its own tree, whose word arc for v enters state 2 with the bigram cost.
    // (Its backoff arc came first, when the start state's children were composed.)
    auto tree = arcs(g, 1);
    ASSERT_EQ(tree.size(), 2u);
    ASSERT_EQ(tree[1].token, 2);
    EXPECT_EQ(arcs(g, tree[1].target), (std::vector<arc_view>{{0, 1, 0, 2}}));
    EXPECT_EQ(tree[1].weight, 2);
    for (int32_t q = 0; q < 8; ++q) EXPECT_EQ(g->final[q], 1);
}

TEST(GraphBuild, PushesTheCheapestContinuationAndSaturates) {
    // Homophones x and y behind one token: their word arcs weigh 3 and 5.
    {
        built b(blob_spec::unigrams({"x", "y"}, {{0, {1}}, {1, {1}}}, {3, 5}));
        const nb_quill_graph_t *g = b.g;
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(arcs(g, 0), (std::vector<arc_view>{{1, -1, 3, 3}}));
        EXPECT_EQ(arcs(g, 3), (std::vector<arc_view>{{0, 0, 0, 1}, {0, 1, 2, 2}}));
    }
    // A negative cost pulls the minimum down: the spread beyond 127 saturates.
    {
        built b(blob_spec::unigrams({"x", "y"}, {{0, {1}}, {1, {1}}}, {-100, 120}));
        const nb_quill_graph_t *g = b.g;
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(arcs(g, 0), (std::vector<arc_view>{{1, -1, -100, 3}}));
        EXPECT_EQ(arcs(g, 3), (std::vector<arc_view>{{0, 0, 0, 1}, {0, 1, 127, 2}}));
    }
    // A stored -128 reads as 127 and pushing keeps it within range.
    {
        built b(blob_spec::unigrams({"x"}, {{0, {1, 2}}}, {127}));
        const nb_quill_graph_t *g = b.g;
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(arcs(g, 0), (std::vector<arc_view>{{1, -1, 127, 2}}));
        EXPECT_EQ(arcs(g, 2), (std::vector<arc_view>{{2, -1, 0, 3}}));
        EXPECT_EQ(arcs(g, 3), (std::vector<arc_view>{{0, 0, 0, 1}}));
    }
}

TEST(GraphBuild, PushingStopsAtWordEndsAndReachesContextTrees) {
    // Context a's tree: b costs 9 after a; the backoff arc and the word arc keep their costs.
    blob_spec s = blob_spec::unigrams({"a", "b"}, {{0, {1}}, {1, {2}}}, {4, 6});
    s.lm = {{0, -1, 0}, {1, 0, 4, 3}, {2, 1, 9}, {1, 1, 6}};
    built b(s);
    const nb_quill_graph_t *g = b.g;
    ASSERT_NE(g, nullptr);
    auto ctx = arcs(g, 1);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(ctx[0], (arc_view{0, -1, 3, 0}));
    EXPECT_EQ(ctx[1], (arc_view{2, -1, 9, ctx[1].target}));
    EXPECT_EQ(arcs(g, ctx[1].target), (std::vector<arc_view>{{0, 1, 0, 2}}));
}

TEST(GraphBuild, EmptyPronunciationPutsTheWordArcOnTheContextState) {
    built b(blob_spec::unigrams({"", "a"}, {{0, {}}, {1, {1}}}, {2, 3}));
    const nb_quill_graph_t *g = b.g;
    ASSERT_NE(g, nullptr);
    auto start = arcs(g, 0);
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(start[0], (arc_view{0, 0, 2, 1}));
    EXPECT_EQ(start[1].token, 1);
    EXPECT_EQ(start[1].weight, 3);
}

TEST(GraphBuild, StartsFromTheStoredCapacitiesAndGrows) {
    blob_spec s = blob_spec::unigrams({"a", "b", "c"}, {{0, {1, 2, 3}}, {1, {2, 3}}, {2, {3, 1, 1, 2}}});
    s.state_capacity = 1;
    s.arc_capacity = 1;
    built small(s);
    s.state_capacity = 1 << 30; // a hint far beyond need must not reserve it
    s.arc_capacity = 1 << 30;
    built large(s);
    ASSERT_NE(small.g, nullptr);
    ASSERT_NE(large.g, nullptr);
    EXPECT_EQ(small.g->state_count, large.g->state_count);
    EXPECT_EQ(small.g->arc_count, large.g->arc_count);
    for (int32_t st = 0; st < small.g->state_count; ++st) EXPECT_EQ(arcs(small.g, st), arcs(large.g, st));
}

// Arc tokens are kept in 16 bits: a larger one is refused, not cut short
// into a token the network has.
TEST(GraphBuild, RefusesTokensBeyondSixteenBits) {
    for (int32_t token : {32767, 32768, 65537}) {
        SCOPED_TRACE(token);
        auto blob = blob_spec::unigrams({"a"}, {{0, {2, token}}}).encode();
        nb_quill_graph_t *g = nullptr;
        nb_status_t status = nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), nullptr, &g);
        EXPECT_EQ(status, token <= 32767 ? NB_STATUS_SUCCESS : NB_STATUS_INVALID_ARGUMENT);
        if (g) {
            EXPECT_EQ(arcs(g, 2).back().token, token);
        }
        nb_quill_graph_release(g);
    }
}

TEST(GraphBuild, EveryAllocationFailureReportsOutOfMemoryAndLeaksNothing) {
    blob_spec s = blob_spec::unigrams({"a", "b", "c"}, {{0, {1, 2}}, {0, {1, 3}}, {1, {2}}, {2, {2, 1}}});
    s.lm = {{0, -1, 0}, {1, 0, 1, 2}, {2, 1, 3}, {1, 1, 2}, {1, 2, 2}};
    auto blob = s.encode();
    nb_error_begin_call();
    nb_error_push(&nb_error_at, "warm-up"); // the thread's message slot is allocated once
    take_error_stack();
    const long before = nb_alloc_testing::live_blocks();
    bool sort_failure_seen = false;
    for (long n = 1;; ++n) {
        nb_error_begin_call();
        nb_alloc_testing::fail_at(n);
        nb_quill_graph_t *g = nullptr;
        nb_status_t status = nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), nullptr, &g);
        nb_alloc_testing::fail_at(0);
        if (status == NB_STATUS_SUCCESS) {
            nb_quill_graph_release(g);
            break;
        }
        ASSERT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_EQ(g, nullptr);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before) << n;
        auto messages = take_error_stack();
        if (!messages.empty()) {
            EXPECT_EQ(messages, (std::vector<std::string>{framed(200, "Failed to allocate, out of memory."),
                                                          framed(310, "076db30")}));
            sort_failure_seen = true;
        }
        ASSERT_LT(n, 1000);
    }
    EXPECT_TRUE(sort_failure_seen);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
}

} // namespace
