// The diarizer on a hand-set speaker network: a block whose first group of
// feature channels is active embeds as (1, 0), the second group as (0, 1),
// and a silent block as (0, 0), which sits next to the reference centroid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "diarization/nb_diarizer.h"
#include "error/nb_error.h"
#include "model/nb_model_writer.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"

namespace {

constexpr int32_t channels = 80; // two hops of 40 features per block
constexpr int32_t hidden = 2;
constexpr int16_t active_level = 4096;

// A model section built in memory, with weights that make the embeddings predictable. The views
// hold raw pointers into the vectors, so an instance must not be copied, and a vector may be
// changed only in place, without growing. Tests adjust fields between construction and write.
struct SpeakerModel {
    std::vector<int16_t> offset = std::vector<int16_t>(40, 0), scale = std::vector<int16_t>(40, 1024);
    std::vector<int8_t> input_w, input_b, rec_w, rec_b, out_w, out_b;
    nb_recurrent_view_t layer{};
    nb_diarization_view_t section{};
    // Points away from both voices. Taking distance as (1 - dot product) / 2, a silent block at
    // (0, 0) is 0.5 away, within the reference threshold of 0.6, while (1, 0) and (0, 1) are 0.85
    // away.
    std::vector<float> reference = {-0.7071f, -0.7071f};

    SpeakerModel(int32_t window = 50, int32_t context = 5) {
        // Gates z | g | o of 2 units each. z and o open whenever anything is
        // active, g_i follows channel group i (channels 0-19 and 40-59 for
        // group 0, 20-39 and 60-79 for group 1).
        input_w.assign(3 * hidden * channels, 0);
        input_b.assign(3 * hidden, 0);
        for (int u = 0; u < hidden; ++u)
            for (int c = 0; c < channels; ++c) {
                input_w[(0 * hidden + u) * channels + c] = 127;
                input_w[(2 * hidden + u) * channels + c] = 127;
                // Channel 45 gives 45 % 40 = 5 and 5 / 20 = 0, group 0; channel 65 gives 25 / 20 =
                // 1, group 1. The remainder makes both hops follow the same pattern.
                bool in_group = ((c % 40) / 20) == u;
                input_w[(1 * hidden + u) * channels + c] = in_group ? 127 : 0;
            }
        // Without recurrent weights the gates of a block depend on that block's input alone.
        rec_w.assign(3 * hidden * hidden, 0);
        rec_b.assign(3 * hidden, 0);
        // A diagonal matrix, so each output follows the hidden unit of the same index.
        out_w = {127, 0, 0, 127};
        out_b = {0, 0};
        layer.input = {channels, 3 * hidden, input_b.data(), input_w.data()};
        layer.recurrent = {hidden, 3 * hidden, rec_b.data(), rec_w.data()};
        section.network.normaliser = {40, offset.data(), scale.data()};
        section.network.num_layers = 1;
        section.network.forward = &layer;
        section.network.backward = &layer;
        section.network.output = {hidden, hidden, out_b.data(), out_w.data()};
        // Successive windows advance by window - 2 * context, which is 50 - 10 = 40 blocks by
        // default.
        section.network.param_a = window;
        section.network.param_b = context;
        // merge, final reassign, new speaker, reassign, reference; the merge
        // threshold keeps the two voices apart even when each speaks only 1 s
        const float thresholds[5] = {0.05f, 0.4f, 0.3f, 0.4f, 0.6f};
        memcpy(section.thresholds, thresholds, sizeof thresholds);
        section.reference_count = static_cast<int32_t>(reference.size());
        section.reference = reference.data();
    }

    // Returns an open file positioned at its start; the caller closes it, which also deletes it.
    FILE *write() {
        FILE *file = tmpfile();
        EXPECT_EQ(nb_model_write_diarization(file, &section), NB_STATUS_SUCCESS);
        rewind(file);
        return file;
    }
};

// Owns one context for the length of a scope. Diarizers and tensors made from it must be released
// while it is still alive, so the tests do that before the scope ends.
struct Device {
    nb_device_t *ctx = nullptr;
    Device() { EXPECT_EQ(nb_device_open("cpu:1", "cpu:2", &ctx), NB_STATUS_SUCCESS); }
    ~Device() { nb_device_release(ctx); }
};

// Blocks per group: 0 silent, 1 first band group, 2 second band group.
nb_tensor_t *make_features(nb_device_t *ctx, const std::vector<int> &groups) {
    auto blocks = static_cast<int32_t>(groups.size());
    nb_tensor_t *features = nb_tensor_create(ctx, blocks * channels * 2, 0);
    // The loop below writes every value, so the old contents may be discarded. At two bytes per
    // value a block takes 160 bytes.
    auto rows = static_cast<int16_t *>(nb_tensor_map(ctx, features, NB_MAP_DISCARD));
    // For group 2, channels 20 to 39 and 60 to 79 get 4096 and the rest 0.
    for (int32_t b = 0; b < blocks; ++b)
        for (int c = 0; c < channels; ++c)
            rows[b * channels + c] = groups[b] != 0 && (c % 40) / 20 == groups[b] - 1 ? active_level : 0;
    nb_tensor_unmap(ctx, features, NB_UNMAP_CHANGED);
    return features;
}

std::vector<int> speech(std::vector<std::pair<int, int>> runs) {
    std::vector<int> groups;
    for (auto [group, count] : runs) groups.insert(groups.end(), count, group);
    return groups;
}

TEST(Diarizer, LabelsTwoSpeakersAndSilenceAcrossWindows) {
    Device device;
    SpeakerModel model;
    FILE *file = model.write();
    nb_quill_diarizer_t *diarizer = nullptr;
    ASSERT_EQ(nb_diarizer_create(device.ctx, file, &diarizer), NB_STATUS_SUCCESS);
    fclose(file);

    auto groups = speech({{1, 100}, {0, 30}, {2, 100}, {0, 30}, {1, 60}});
    nb_tensor_t *features = make_features(device.ctx, groups);
    int32_t *labels = nullptr;
    ASSERT_EQ(nb_diarizer_label(diarizer, features, static_cast<int32_t>(groups.size()), &labels), NB_STATUS_SUCCESS);
    for (int b : {0, 50, 99, 270, 319}) EXPECT_EQ(labels[b], 1) << b;
    for (int b : {115, 245}) EXPECT_EQ(labels[b], 0) << b;
    for (int b : {130, 180, 229}) EXPECT_EQ(labels[b], 2) << b;

    int32_t tag = -5;
    EXPECT_EQ(nb_diarizer_tag_word(diarizer, labels, 10, 40, &tag), NB_STATUS_SUCCESS);
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(nb_diarizer_tag_word(diarizer, labels, 140, 200, &tag), NB_STATUS_SUCCESS);
    EXPECT_EQ(tag, 2);
    EXPECT_EQ(nb_diarizer_tag_word(diarizer, labels, 112, 118, &tag), NB_STATUS_SUCCESS);
    EXPECT_EQ(tag, 0);
    nb_diarizer_finish(diarizer);
    EXPECT_EQ(nb_diarizer_tag_word(diarizer, labels, 10, 40, &tag), NB_STATUS_INVALID_STATE);
    take_error_stack();

    // A short input is embedded in one window and gives the same answer.
    nb_mem_free(labels);
    nb_tensor_destroy(device.ctx, features);
    groups = speech({{2, 40}});
    features = make_features(device.ctx, groups);
    ASSERT_EQ(nb_diarizer_label(diarizer, features, 40, &labels), NB_STATUS_SUCCESS);
    EXPECT_EQ(labels[0], 1);
    EXPECT_EQ(labels[39], 1);
    nb_mem_free(labels);
    nb_tensor_destroy(device.ctx, features);
    nb_diarizer_release(diarizer);
}

// The embeddings alone, as tools read them for tuning: unit rows in the
// hand-set directions across window seams, computed on a copy of the input.
TEST(Diarizer, EmbedsEveryBlockWithoutTouchingTheFeatures) {
    Device device;
    SpeakerModel model;
    model.offset.assign(40, 1); // normalising changes every value
    FILE *file = model.write();
    nb_quill_diarizer_t *diarizer = nullptr;
    ASSERT_EQ(nb_diarizer_create(device.ctx, file, &diarizer), NB_STATUS_SUCCESS);
    fclose(file);
    ASSERT_EQ(nb_diarizer_dim(diarizer), 2);

    auto groups = speech({{1, 100}, {2, 100}});
    const auto blocks = static_cast<int32_t>(groups.size());
    nb_tensor_t *features = make_features(device.ctx, groups);
    // No component of a unit vector can be -9, so a checked row that was not written fails.
    std::vector<float> e(2 * blocks, -9.0f);
    ASSERT_EQ(nb_diarizer_embed(diarizer, features, blocks, e.data()), NB_STATUS_SUCCESS);
    // Blocks 96 to 104, around the change of voice at 100, are left unchecked.
    for (int b : {0, 47, 48, 95}) {
        EXPECT_NEAR(e[2 * b], 1.0f, 0.06f) << b;
        EXPECT_NEAR(e[2 * b + 1], 0.0f, 0.06f) << b;
    }
    for (int b : {105, 150, 199}) {
        EXPECT_NEAR(e[2 * b], 0.0f, 0.06f) << b;
        EXPECT_NEAR(e[2 * b + 1], 1.0f, 0.06f) << b;
    }
    auto rows = static_cast<const int16_t *>(nb_tensor_map(device.ctx, features, NB_MAP_READ));
    // With an offset of 1, normalising in place would have changed these values. Block 150 belongs
    // to the second group, whose first channel is 20.
    EXPECT_EQ(rows[0], active_level);
    EXPECT_EQ(rows[channels * 150 + 20], active_level);
    nb_tensor_unmap(device.ctx, features, NB_UNMAP_UNCHANGED);
    nb_tensor_destroy(device.ctx, features);
    nb_diarizer_release(diarizer);
}

// The window is the model's word; scratch memory follows the input, so a
// model claiming a window of a billion blocks labels a short input cheaply.
TEST(Diarizer, HugeWindowNeedsNoHugeScratch) {
    Device device;
    SpeakerModel model(1 << 30, 5);
    FILE *file = model.write();
    nb_quill_diarizer_t *diarizer = nullptr;
    ASSERT_EQ(nb_diarizer_create(device.ctx, file, &diarizer), NB_STATUS_SUCCESS);
    fclose(file);
    auto groups = speech({{1, 30}, {2, 30}});
    nb_tensor_t *features = make_features(device.ctx, groups);
    int32_t *labels = nullptr;
    ASSERT_EQ(nb_diarizer_label(diarizer, features, static_cast<int32_t>(groups.size()), &labels), NB_STATUS_SUCCESS);
    EXPECT_EQ(labels[0], 1);
    EXPECT_EQ(labels[59], 2);
    nb_mem_free(labels);
    nb_tensor_destroy(device.ctx, features);
    nb_diarizer_release(diarizer);
}

// Features varying at random around the two voices, with pauses, so that
// every block's embedding differs and the labels follow each one.
std::vector<int16_t> varied_rows(int32_t blocks, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int16_t> rows(static_cast<size_t>(blocks) * channels);
    for (int32_t b = 0; b < blocks; ++b) {
        int voice = (b / 100) % 3; // 0 a pause, 1 and 2 the voices
        for (int c = 0; c < channels; ++c) {
            bool on = voice != 0 && (c % 40) / 20 == voice - 1;
            int level = on ? active_level * (800 + static_cast<int>(random() % 200)) / 1000 : 0;
            rows[static_cast<size_t>(b) * channels + c] = static_cast<int16_t>(level);
        }
    }
    return rows;
}

nb_tensor_t *tensor_of(nb_device_t *ctx, const std::vector<int16_t> &rows) {
    nb_tensor_t *features = nb_tensor_create(ctx, static_cast<uint32_t>(rows.size() * 2), 0);
    memcpy(nb_tensor_map(ctx, features, NB_MAP_DISCARD), rows.data(), rows.size() * 2);
    nb_tensor_unmap(ctx, features, NB_UNMAP_CHANGED);
    return features;
}

// Fed a few blocks at a time, a window of raw features held at once, the
// labelling is the one of the whole input's features: inputs within one
// window, exactly one window, one block over, many windows; any feed size.
TEST(Diarizer, FedBlockByBlockGivesTheWholeInputsLabels) {
    Device device;
    SpeakerModel model;
    model.offset.assign(40, 1); // normalised per window as over the whole
    // Each unit's candidate gate hears its own past, so that an embedding
    // depends on the blocks before it in its window.
    model.rec_w[(1 * hidden + 0) * hidden + 0] = 100;
    model.rec_w[(1 * hidden + 1) * hidden + 1] = 100;
    FILE *file = model.write();
    nb_quill_diarizer_t *diarizer = nullptr;
    ASSERT_EQ(nb_diarizer_create(device.ctx, file, &diarizer), NB_STATUS_SUCCESS);
    fclose(file);
    for (int32_t blocks : {1, 30, 50, 51, 90, 91, 407, 2000}) {
        std::vector<int16_t> rows = varied_rows(blocks, static_cast<uint32_t>(blocks));
        nb_tensor_t *features = tensor_of(device.ctx, rows);
        int32_t *whole = nullptr;
        ASSERT_EQ(nb_diarizer_label(diarizer, features, blocks, &whole), NB_STATUS_SUCCESS) << blocks;
        std::vector<int32_t> expected(whole, whole + blocks), expected_tags;
        for (int32_t b = 0; b + 9 < blocks; b += 10) {
            int32_t tag = -5;
            ASSERT_EQ(nb_diarizer_tag_word(diarizer, whole, b, b + 9, &tag), NB_STATUS_SUCCESS);
            expected_tags.push_back(tag);
        }
        nb_mem_free(whole);
        std::vector<float> expected_embeddings(2 * static_cast<size_t>(blocks));
        ASSERT_EQ(nb_diarizer_embed(diarizer, features, blocks, expected_embeddings.data()), NB_STATUS_SUCCESS);
        nb_tensor_destroy(device.ctx, features);
        if (blocks == 2000) {
            int32_t most = *std::max_element(expected.begin(), expected.end());
            EXPECT_GE(most, 2) << "both voices found";
        }
        for (int32_t feed : {1, 7, 50, 2000}) {
            SCOPED_TRACE(testing::Message() << blocks << " blocks fed " << feed << " at a time");
            // Announcing more blocks than come is allowed, as for a file cut short.
            ASSERT_EQ(nb_diarizer_feed_begin(diarizer, blocks + (feed == 7 ? 100 : 0)), NB_STATUS_SUCCESS);
            for (int32_t b = 0; b < blocks; b += feed) {
                int32_t n = blocks - b < feed ? blocks - b : feed;
                ASSERT_EQ(nb_diarizer_feed(diarizer, rows.data() + static_cast<size_t>(b) * channels, n),
                          NB_STATUS_SUCCESS);
            }
            int32_t *labels = nullptr, labelled = -1;
            std::vector<float> embeddings(2 * static_cast<size_t>(blocks), -9.0f);
            ASSERT_EQ(nb_diarizer_feed_label(diarizer, &labels, &labelled, embeddings.data()), NB_STATUS_SUCCESS);
            ASSERT_EQ(labelled, blocks);
            EXPECT_EQ(memcmp(embeddings.data(), expected_embeddings.data(), embeddings.size() * sizeof(float)), 0);
            EXPECT_EQ(std::vector<int32_t>(labels, labels + blocks), expected);
            std::vector<int32_t> tags;
            for (int32_t b = 0; b + 9 < blocks; b += 10) {
                int32_t tag = -5;
                ASSERT_EQ(nb_diarizer_tag_word(diarizer, labels, b, b + 9, &tag), NB_STATUS_SUCCESS);
                tags.push_back(tag);
            }
            EXPECT_EQ(tags, expected_tags);
            nb_mem_free(labels);
        }
    }
    nb_diarizer_release(diarizer);
}

// A feed refuses blocks beyond what it was told, labels nothing when nothing
// came, holds only what came; a feed left open is released with the diarizer.
TEST(Diarizer, FeedKeepsToItsAnnouncedLength) {
    Device device;
    SpeakerModel model;
    FILE *file = model.write();
    nb_quill_diarizer_t *diarizer = nullptr;
    ASSERT_EQ(nb_diarizer_create(device.ctx, file, &diarizer), NB_STATUS_SUCCESS);
    fclose(file);
    std::vector<int16_t> rows = varied_rows(20, 1);
    nb_error_begin_call();
    ASSERT_EQ(nb_diarizer_feed_begin(diarizer, 10), NB_STATUS_SUCCESS);
    EXPECT_EQ(nb_diarizer_feed(diarizer, rows.data(), 11), NB_STATUS_INVALID_STATE);
    EXPECT_FALSE(take_error_stack().empty());
    int32_t *labels = nullptr, labelled = -1;
    EXPECT_EQ(nb_diarizer_feed_label(diarizer, &labels, &labelled, nullptr), NB_STATUS_INVALID_STATE)
        << "the feed was dropped";
    take_error_stack();
    ASSERT_EQ(nb_diarizer_feed_begin(diarizer, 10), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_diarizer_feed_label(diarizer, &labels, &labelled, nullptr), NB_STATUS_SUCCESS);
    EXPECT_EQ(labels, nullptr);
    EXPECT_EQ(labelled, 0);
    // What a file's header announces costs nothing until the blocks come.
    ASSERT_EQ(nb_diarizer_feed_begin(diarizer, INT32_MAX), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_diarizer_feed(diarizer, rows.data(), 20), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_diarizer_feed_label(diarizer, &labels, &labelled, nullptr), NB_STATUS_SUCCESS);
    EXPECT_EQ(labelled, 20);
    nb_mem_free(labels);
    ASSERT_EQ(nb_diarizer_feed_begin(diarizer, 20), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_diarizer_feed(diarizer, rows.data(), 20), NB_STATUS_SUCCESS);
    nb_diarizer_release(diarizer);
}

TEST(Diarizer, RefusesMalformedSections) {
    struct Case {
        const char *what;
        int32_t window, context, reference_count;
        const char *tag;
        long cut; // bytes to keep, or -1 for the whole section
        nb_status_t status;
    };
    const Case cases[] = {
        {"windows that never advance", 10, 5, 2, nullptr, -1, NB_STATUS_INVALID_ARGUMENT},
        {"a context whose double overflows", INT32_MAX, INT32_MAX / 2 + 1, 2, nullptr, -1, NB_STATUS_INVALID_ARGUMENT},
        {"reference shorter than the embedding", 50, 5, 1, nullptr, -1, NB_STATUS_INVALID_ARGUMENT},
        {"wrong section tag", 50, 5, 2, "mirlox", -1, NB_STATUS_INVALID_ARGUMENT},
        {"cut inside the version", 50, 5, 2, nullptr, 8, NB_STATUS_IO_ERROR},
        {"cut inside the reference", 50, 5, 2, nullptr, -5, NB_STATUS_IO_ERROR},
    };
    Device device;
    for (const auto &c : cases) {
        SpeakerModel model(c.window, c.context);
        model.section.reference_count = c.reference_count;
        model.section.tag = c.tag;
        FILE *whole = model.write();
        fseek(whole, 0, SEEK_END);
        long size = ftell(whole);
        rewind(whole);
        std::vector<char> bytes(size);
        ASSERT_EQ(fread(bytes.data(), 1, size, whole), static_cast<size_t>(size));
        fclose(whole);
        long keep = c.cut == -1 ? size : c.cut >= 0 ? c.cut : size + c.cut;
        FILE *file = tmpfile();
        fwrite(bytes.data(), 1, keep, file);
        rewind(file);

        nb_error_begin_call();
        long live = nb_alloc_testing::live_blocks();
        nb_quill_diarizer_t *diarizer = nullptr;
        EXPECT_EQ(nb_diarizer_create(device.ctx, file, &diarizer), c.status) << c.what;
        EXPECT_EQ(diarizer, nullptr) << c.what;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << c.what;
        auto messages = take_error_stack();
        ASSERT_FALSE(messages.empty()) << c.what;
        EXPECT_EQ(messages.back(), framed(310, "ac57f9a")) << c.what;
        fclose(file);
    }
}

// Runs `attempt` with the n-th allocation failing, for n = 1, 2, ... until
// it succeeds: every failure must be OUT_OF_MEMORY with messages, and every
// attempt must release all it took. `attempt` arms the failure itself with
// nb_alloc_testing::fail_at(n) and disarms it before returning.
template <typename Attempt> void sweep_allocation_failures(SpeakerModel &model, Attempt attempt) {
    nb_error_begin_call();
    long live = nb_alloc_testing::live_blocks();
    bool labelled = false;
    for (long n = 1; !labelled && n < 5000; ++n) {
        FILE *file = model.write();
        nb_status_t status;
        {
            Device device;
            status = attempt(device, file, n);
        }
        fclose(file);
        labelled = status == NB_STATUS_SUCCESS;
        if (!labelled) {
            EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << n;
            EXPECT_FALSE(take_error_stack().empty()) << n;
        }
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
    }
    EXPECT_TRUE(labelled);
}

TEST(Diarizer, EveryAllocationFailureIsReportedAndReleased) {
    SpeakerModel model;
    auto groups = speech({{1, 60}, {2, 60}});
    sweep_allocation_failures(model, [&](Device &device, FILE *file, long n) {
        nb_tensor_t *features = make_features(device.ctx, groups);
        nb_error_begin_call();
        nb_alloc_testing::fail_at(n);
        nb_quill_diarizer_t *diarizer = nullptr;
        nb_status_t status = nb_diarizer_create(device.ctx, file, &diarizer);
        int32_t *labels = nullptr;
        if (status == NB_STATUS_SUCCESS)
            status = nb_diarizer_label(diarizer, features, static_cast<int32_t>(groups.size()), &labels);
        nb_alloc_testing::fail_at(0);
        nb_mem_free(labels);
        nb_diarizer_release(diarizer);
        nb_tensor_destroy(device.ctx, features);
        return status;
    });
}

// The same for a labelling fed over several windows.
TEST(Diarizer, EveryAllocationFailureOfAFeedIsReportedAndReleased) {
    SpeakerModel model;
    const int32_t blocks = 130;
    std::vector<int16_t> rows = varied_rows(blocks, 3);
    sweep_allocation_failures(model, [&](Device &device, FILE *file, long n) {
        nb_quill_diarizer_t *diarizer = nullptr;
        nb_status_t status = nb_diarizer_create(device.ctx, file, &diarizer);
        nb_error_begin_call();
        nb_alloc_testing::fail_at(n);
        if (status == NB_STATUS_SUCCESS) status = nb_diarizer_feed_begin(diarizer, blocks);
        for (int32_t b = 0; b < blocks && status == NB_STATUS_SUCCESS; b += 16)
            status = nb_diarizer_feed(diarizer, rows.data() + static_cast<size_t>(b) * channels,
                                      blocks - b < 16 ? blocks - b : 16);
        int32_t *labels = nullptr, count = 0;
        if (status == NB_STATUS_SUCCESS) status = nb_diarizer_feed_label(diarizer, &labels, &count, nullptr);
        nb_alloc_testing::fail_at(0);
        nb_mem_free(labels);
        nb_diarizer_release(diarizer);
        return status;
    });
}

} // namespace
