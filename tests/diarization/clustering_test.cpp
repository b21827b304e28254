#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diarization/nb_clustering.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"

namespace {

constexpr int32_t dim = 4;
const std::vector<float> reference_direction = {1, 0, 0, 0};
const std::vector<float> speaker_a = {0, 1, 0, 0};
const std::vector<float> speaker_b = {0, 0.8f, 0.6f, 0};
const std::vector<float> speaker_c = {0, 0, 0, 1};
const std::vector<float> speaker_a2 = {0, 0.8f, 0, 0.6f}; // 0.1 from speaker_a, 0.2 from speaker_c
const std::vector<float> line_noise = {0, 0, -1, 0};      // 0.5 from a, c and the reference

struct ClusteringRun {
    std::vector<float> reference = reference_direction;
    nb_diarization_params_t params{};
    std::vector<float> embeddings;
    std::vector<uint8_t> speech; // one byte per block; used when `with_speech`
    bool with_speech = false;

    ClusteringRun() {
        params.merge_threshold = 0.05f;
        params.final_reassign_threshold = 0.3f;
        params.new_speaker_threshold = 0.05f;
        params.reassign_threshold = 0.3f;
        params.reference_threshold = 0.2f;
        params.reference_length = dim;
        params.reference_embedding = reference.data();
    }
    void add(const std::vector<float> &e, int count, bool loud = true) {
        for (int i = 0; i < count; ++i) embeddings.insert(embeddings.end(), e.begin(), e.end());
        speech.insert(speech.end(), count, loud ? 1 : 0);
    }
    int32_t blocks() const { return static_cast<int32_t>(embeddings.size() / dim); }
    std::vector<int32_t> cluster(int32_t *count, nb_status_t expected = NB_STATUS_SUCCESS) {
        std::vector<int32_t> labels(blocks(), -7);
        const uint8_t *loud = with_speech ? speech.data() : nullptr;
        EXPECT_EQ(nb_speaker_cluster(&params, embeddings.data(), loud, blocks(), dim, labels.data(), count), expected);
        return labels;
    }
};

// The centroid that `count` identical embeddings build up online.
std::vector<float> online_centroid(const std::vector<float> &e, int count) {
    // Repeats the update step by step instead of returning e, because averaging and normalising
    // can round and the threshold test needs the exact distance. For w = 1 the new value is (1 * c
    // + e) / 2, for w = 2 it is (2 * c + e) / 3.
    std::vector<float> c = e;
    for (int w = 1; w < count; ++w) {
        for (int k = 0; k < dim; ++k) c[k] = (w * c[k] + e[k]) / (w + 1.0f);
        nb_speaker_normalise(c.data(), dim);
    }
    return c;
}

TEST(SpeakerClustering, ApproximateRsqrtIsCloseToTheTrueValue) {
    // The product is 1 for an exact inverse root whatever s is, so 2e-3 bounds the relative error.
    for (float s : {0.25f, 1.0f, 2.0f, 17.5f, 1000.0f})
        EXPECT_NEAR(nb_approx_rsqrt(s) * std::sqrt(s), 1.0f, 2e-3f) << s;
}

TEST(SpeakerClustering, MinimumWeightGrowsWithTheInput) {
    // The weight is 20 up to 80 blocks and 60 from 2000 on. The value between fits a straight
    // line: 20 + 40 * (1000 - 80) / 1920 = 39.17, which gives 39.
    const std::pair<int32_t, int32_t> cases[] = {{1, 20}, {79, 20}, {80, 20}, {1000, 39}, {2000, 60}, {2001, 60}};
    for (auto [blocks, weight] : cases) EXPECT_EQ(nb_speaker_min_weight(blocks), weight) << blocks;
}

TEST(SpeakerClustering, LabelsSpeakersInOrderOfAppearanceAndReferenceBlocksZero) {
    ClusteringRun run;
    run.add(speaker_c, 100);
    run.add(reference_direction, 10);
    run.add(speaker_a, 100);
    int32_t count = 0;
    auto labels = run.cluster(&count);
    EXPECT_EQ(count, 3);
    for (int t = 0; t < 100; ++t) EXPECT_EQ(labels[t], 1) << t;
    for (int t = 100; t < 110; ++t) EXPECT_EQ(labels[t], 0) << t;
    for (int t = 110; t < 210; ++t) EXPECT_EQ(labels[t], 2) << t;
}

TEST(SpeakerClustering, SmallClustersAreAbsorbed) {
    ClusteringRun run;
    run.add(speaker_a, 100);
    run.add(speaker_c, 5); // too few blocks to stand as a speaker
    run.add(speaker_a, 100);
    int32_t count = 0;
    auto labels = run.cluster(&count);
    // Far from every other speaker, the short burst goes to the reference.
    EXPECT_EQ(count, 2);
    for (int t = 100; t < 105; ++t) EXPECT_EQ(labels[t], 0) << t;
    EXPECT_EQ(labels[0], 1);
    EXPECT_EQ(labels[204], 1);
}

TEST(SpeakerClustering, MergesAtExactlyTheThresholdAndNotAbove) {
    // Long enough for the consolidation not to join what plain merging left apart.
    auto centroid_a = online_centroid(speaker_a, 800);
    auto centroid_b = online_centroid(speaker_b, 800);
    float distance = nb_speaker_distance(centroid_b.data(), centroid_a.data(), dim);
    for (bool at_threshold : {true, false}) {
        ClusteringRun run;
        // nextafter gives the largest float below the distance, so the two rounds differ by a
        // single step and merging has to compare with less-or-equal. The count is the reference
        // plus one speaker or plus two.
        run.params.merge_threshold = at_threshold ? distance : std::nextafter(distance, 0.0f);
        run.add(speaker_a, 800);
        run.add(speaker_b, 800);
        int32_t count = 0;
        auto labels = run.cluster(&count);
        EXPECT_EQ(count, at_threshold ? 2 : 3);
        EXPECT_EQ(labels[1599], at_threshold ? 1 : 2);
    }
}

// The same two directions, 0.1 apart, as one voice heard briefly twice or as
// two voices heard at length: short clusters' centroids scatter more, so
// they merge at a distance that keeps long ones apart.
TEST(SpeakerClustering, ConsolidationWeighsDistanceByTheBlocksBehindIt) {
    // The merge threshold of 0.05 lies below the distance of 0.1, so plain merging cannot join
    // speaker_a and speaker_a2; the number of blocks decides between two speakers and three.
    const struct {
        int blocks;
        int32_t speakers;
    } cases[] = {{100, 2}, {150, 2}, {400, 3}};
    for (auto c : cases) {
        ClusteringRun run;
        run.add(speaker_a, c.blocks);
        run.add(speaker_c, c.blocks);
        run.add(speaker_a2, c.blocks);
        int32_t count = 0;
        auto labels = run.cluster(&count);
        EXPECT_EQ(count, c.speakers + 1) << c.blocks;
        EXPECT_EQ(labels[0], 1) << c.blocks;
        EXPECT_EQ(labels[c.blocks], 2) << c.blocks;
        EXPECT_EQ(labels[3 * c.blocks - 1], c.speakers == 2 ? 1 : 3) << c.blocks;
    }
}

// A short opening turn too small to stand alone joins the voice it is
// nearest to, a cluster created after the next speaker's: that voice still
// spoke first, so it is speaker 1.
TEST(SpeakerClustering, SpeakersAreNumberedByTheirFirstBlockNotByCreation) {
    ClusteringRun run;
    // On the line through the minimum weight cases, 220 blocks need about 22, so 20 are too few.
    // speaker_a2 is 0.1 away and speaker_c 0.5, so the turn joins the last cluster.
    run.add(speaker_a, 20);
    run.add(speaker_c, 100);
    run.add(speaker_a2, 100);
    int32_t count = 0;
    auto labels = run.cluster(&count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(labels[0], 1);
    EXPECT_EQ(labels[20], 2);
    EXPECT_EQ(labels[219], 1);
}

// Blocks just after a change of voice that still lie within the new-speaker
// threshold of the previous voice stay with it online; the second pass gives
// them to the voice they are nearest to, while a lone such block amid the
// first voice stays there.
TEST(SpeakerClustering, BlocksGoToTheVoiceTheirNeighbourhoodIsNearest) {
    std::vector<float> between = {0, 2.6f, 1.2f, 0}; // a + 2b: 0.046 from a, 0.011 from b
    nb_speaker_normalise(between.data(), dim);
    ClusteringRun run;
    run.add(speaker_a, 400);
    run.add(between, 1);
    run.add(speaker_a, 400);
    run.add(between, 12);
    run.add(speaker_b, 800);
    int32_t count = 0;
    auto labels = run.cluster(&count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(labels[400], 1);
    for (int t = 804; t < 813; ++t) EXPECT_EQ(labels[t], 2) << t;
    EXPECT_EQ(labels[799], 1);
    EXPECT_EQ(labels[1612], 2);
}

// A long pause on a telephone line embeds far from the voice and from the
// reference direction: counted as speech it is a second speaker; known as a
// pause it joins none and takes the voice's label, while a quiet stretch
// near the reference direction stays label 0.
TEST(SpeakerClustering, PausesFormNoSpeaker) {
    for (bool with_speech : {false, true}) {
        ClusteringRun run;
        run.with_speech = with_speech;
        run.add(speaker_a, 200);
        run.add(line_noise, 100, false);
        run.add(speaker_a, 200);
        run.add(reference_direction, 30, false);
        int32_t count = 0;
        auto labels = run.cluster(&count);
        EXPECT_EQ(count, with_speech ? 2 : 3);
        for (int t : {0, 499}) EXPECT_EQ(labels[t], 1) << t;
        for (int t : {200, 299}) EXPECT_EQ(labels[t], with_speech ? 1 : 2) << t;
        for (int t : {500, 529}) EXPECT_EQ(labels[t], 0) << t;
    }
}

// Blocks outside the clusters take the label of the nearest block a speaker
// holds (the earlier on a tie), loud blocks near the reference direction
// included; with no speaker at all everything is label 0.
TEST(SpeakerClustering, PausesTakeTheNearestSpeakersLabel) {
    ClusteringRun run;
    run.with_speech = true;
    run.add(speaker_a, 100);
    run.add(line_noise, 11, false); // blocks 100-110: 100-105 nearer a (105 a tie), 106-110 nearer c
    run.add(speaker_c, 100);
    run.add(reference_direction, 4); // loud: speech too faint to place by voice
    run.add(speaker_c, 100);
    int32_t count = 0;
    auto labels = run.cluster(&count);
    EXPECT_EQ(count, 3);
    for (int t = 100; t <= 105; ++t) EXPECT_EQ(labels[t], 1) << t;
    for (int t = 106; t <= 110; ++t) EXPECT_EQ(labels[t], 2) << t;
    for (int t = 211; t < 215; ++t) EXPECT_EQ(labels[t], 2) << t;

    ClusteringRun quiet;
    quiet.with_speech = true;
    quiet.add(line_noise, 50, false);
    auto none = quiet.cluster(&count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(none, std::vector<int32_t>(50, 0));
}

// Levels per block (each of its 80 feature values) in runs, and what the
// activity finds at the blocks around the runs' edges.
TEST(SpeakerActivity, LoudBlocksStandClearOfTheInputsFloor) {
    struct Run {
        int16_t level;
        int blocks;
    };
    const struct {
        const char *what;
        std::vector<Run> runs;
        bool pauses;
        std::vector<std::pair<int, uint8_t>> expect; // block, speech
    } cases[] = {
        // Loud from 5 blocks before the first loud block to 5 after the last.
        {"speech between pauses",
         {{-8192, 50}, {0, 100}, {-8192, 50}},
         true,
         {{0, 0}, {44, 0}, {45, 1}, {100, 1}, {154, 1}, {155, 0}, {199, 0}}},
        {"a short turn in a long pause",
         {{-8192, 100}, {0, 25}, {-8192, 100}},
         true,
         {{94, 0}, {95, 1}, {129, 1}, {130, 0}}},
        // 15% of the way from the floor to the 90th percentile, and at least
        // 0.15 per value: a block 0.1 above the floor is a pause.
        {"faint noise over a deep floor",
         {{-8192, 60}, {-8090, 60}, {0, 80}},
         true,
         {{0, 0}, {70, 0}, {114, 0}, {115, 1}, {199, 1}}},
        {"a level that never moves", {{-3000, 200}}, false, {{0, 1}, {199, 1}}},
        // The 90th percentile is a pause: nothing to measure the floor against.
        {"one loud block in a long pause", {{-8192, 100}, {0, 1}, {-8192, 100}}, false, {{0, 1}, {100, 1}}},
        {"too little contrast to find pauses", {{-100, 100}, {0, 100}}, false, {{0, 1}, {150, 1}}},
    };
    for (const auto &c : cases) {
        std::vector<int16_t> features;
        for (const Run &r : c.runs) features.insert(features.end(), static_cast<size_t>(r.blocks) * 80, r.level);
        auto blocks = static_cast<int32_t>(features.size() / 80);
        std::vector<uint8_t> speech(blocks, 7);
        bool pauses = !c.pauses;
        ASSERT_EQ(nb_speaker_activity(features.data(), blocks, speech.data(), &pauses), NB_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(pauses, c.pauses) << c.what;
        for (auto [block, loud] : c.expect) EXPECT_EQ(speech[block], loud) << c.what << ", block " << block;
    }
    bool pauses = true;
    EXPECT_EQ(nb_speaker_activity(nullptr, 0, nullptr, &pauses), NB_STATUS_SUCCESS);
    EXPECT_FALSE(pauses);
}

TEST(SpeakerClustering, EveryAllocationFailureIsReportedAndReleased) {
    ClusteringRun run;
    for (int i = 0; i < 3; ++i) {
        run.add(speaker_a, 60);
        run.add(speaker_c, 60);
    }
    nb_error_begin_call(); // the error stack keeps its spare buffers from here on
    long live_before = nb_alloc_testing::live_blocks();
    for (long n = 1;; ++n) {
        nb_error_begin_call();
        nb_alloc_testing::fail_at(n);
        int32_t count = 0;
        std::vector<int32_t> labels(run.blocks());
        nb_status_t status =
            nb_speaker_cluster(&run.params, run.embeddings.data(), nullptr, run.blocks(), dim, labels.data(), &count);
        nb_alloc_testing::fail_at(0);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live_before);
        if (status == NB_STATUS_SUCCESS) {
            EXPECT_GT(n, 3);
            break;
        }
        ASSERT_EQ(status, NB_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(310, "1296745")});
    }
}

// Label 0 is silence: a word goes to a speaker whenever one holds any of its
// blocks, however many blocks are silent.
TEST(SpeakerTagging, MostFrequentSpeakerWinsAndTiesGoToTheFirstToReachTheCount) {
    const std::vector<int32_t> labels = {2, 1, 2, 1, 0, 0, 0, 1};
    std::vector<int32_t> votes(3);
    const struct {
        int32_t first, last, tag;
    } cases[] = {{0, 3, 2}, {1, 3, 1}, {1, 6, 1}, {4, 7, 1}, {4, 6, 0}, {4, 3, -1}};
    for (auto c : cases) {
        int32_t tag = -7;
        EXPECT_EQ(nb_speaker_tag_word(labels.data(), 3, votes.data(), c.first, c.last, &tag), NB_STATUS_SUCCESS);
        EXPECT_EQ(tag, c.tag) << c.first << "-" << c.last;
    }
}

TEST(SpeakerTagging, LabelOutsideTheClustersIsAnInvalidState) {
    // With three clusters the labels run from 0 to 2 and votes has three entries. Counting label 3
    // would write past the end, so it must be rejected before it is counted.
    const std::vector<int32_t> labels = {0, 3};
    std::vector<int32_t> votes(3);
    int32_t tag = 0;
    nb_error_begin_call();
    EXPECT_EQ(nb_speaker_tag_word(labels.data(), 3, votes.data(), 0, 1, &tag), NB_STATUS_INVALID_STATE);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(310, "33e81f9")});
}

} // namespace
