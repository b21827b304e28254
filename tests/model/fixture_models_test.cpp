// Tiny model files kept in tests/fixtures/model, each named after what is
// wrong with it. They are checked against the readers, and against the
// writer that made them (so an unintended change of layout shows up here).
// To remake them after an intended change:
//   quill_tests --gtest_also_run_disabled_tests --gtest_filter='*WriteModelFixtures*'
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "compute/nb_device.h"
#include "error/nb_error.h"
#include "model/model_bytes.h"
#include "model/nb_language.h"
#include "model/nb_model_writer.h"
#include "model/nb_network_record.h"
#include "model/tiny_models.h"
#include "support/error_stack.h"

namespace {

// One damaged or valid file: how to build it and what reading it must give. The name is also the
// file name on disk, so renaming an entry means writing the file again.
struct fixture_model {
    std::string name;
    bool language; // a framed language record instead of a model start
    nb_status_t status;
    unsigned record; // the one message the reader leaves, 0 for none
    std::function<bytes_t()> make;
};

// Takes the network by value, which keeps it alive while the view made from it is written. The
// default name and version are the ones the check in EachFixtureGivesItsStatus expects.
bytes_t model_start(network_data net, const char *name = "quill", const char *version = "3.0.0") {
    return written_by([&](FILE *f) {
        nb_model_write_identity(f, name, version);
        nb_acoustic_view_t view = net.acoustic();
        nb_model_write_acoustic(f, &view);
    });
}

bytes_t language_record(uint32_t version) {
    std::string text = "test";
    nb_quill_language_t language = {{'e', 'n', 0}, text.data(), 0, {}, nullptr};
    bytes_t bytes = written_by([&](FILE *f) { nb_model_write_language(f, &language); });
    // The version is patched into the finished bytes at offset 12, after the 4-byte size and the
    // 8-byte type.
    set_u32(bytes, 12, version);
    return bytes;
}

// Offset of the first forward layer in a model_start() file with a normaliser.
constexpr size_t first_layer_at = 10 + 4 + 4 + 1 + 4 + 4 * 40;

std::vector<fixture_model> fixture_models() {
    // Gives a fresh network on each call, so a fixture can change its copy without affecting the
    // others. The lambdas capture this helper by value because they are called after this function
    // has returned.
    const auto good = [] { return network_data({2, 1}, 3); };
    return {
        {"two_layers_valid.nb", false, NB_STATUS_SUCCESS, 0, [=] { return model_start(good()); }},
        {"wrong_engine_name.nb", false, NB_STATUS_INVALID_ARGUMENT, 105, [=] { return model_start(good(), "qwill"); }},
        {"version_3_0_1.nb", false, NB_STATUS_INVALID_ARGUMENT, 106,
         [=] { return model_start(good(), "quill", "3.0.1"); }},
        {"shorter_than_the_engine_name.nb", false, NB_STATUS_IO_ERROR, 0,
         [] {
             return bytes_t{'q', 'u', 'i'};
         }},
        {"cut_inside_last_layer_weights.nb", false, NB_STATUS_IO_ERROR, 0,
         [=] {
             bytes_t b = model_start(good());
             b.erase(b.end() - 5, b.end()); // output layer: 1 x 3 weights, then the language code
             return b;
         }},
        {"zero_layers.nb", false, NB_STATUS_INVALID_ARGUMENT, 0,
         [=] {
             bytes_t b = model_start(good());
             // Offset 14 is the layer count, after the first 10 + 4 bytes.
             set_u32(b, 14, 0);
             return b;
         }},
        {"layer_count_beyond_file.nb", false, NB_STATUS_IO_ERROR, 0,
         [=] {
             bytes_t b = model_start(good());
             set_u32(b, 14, 100000000);
             return b;
         }},
        {"normaliser_count_zero.nb", false, NB_STATUS_INVALID_ARGUMENT, 0,
         [=] {
             bytes_t b = model_start(good());
             // The layer count ends at 18 and one more byte follows, which puts the normaliser
             // count at 19. Its 4 bytes and 40 values of 4 bytes then place the first layer at
             // 183.
             set_u32(b, 19, 0);
             return b;
         }},
        {"in_features_zero.nb", false, NB_STATUS_INVALID_ARGUMENT, 0,
         [=] {
             bytes_t b = model_start(good());
             set_u32(b, first_layer_at, 0);
             return b;
         }},
        {"weight_count_beyond_file.nb", false, NB_STATUS_IO_ERROR, 0,
         [=] {
             bytes_t b = model_start(good());
             // 0x01000000 is 16777216 weights, far more than the file holds, so the expected
             // result is a failed read.
             set_u32(b, first_layer_at + 4, 0x01000000);
             return b;
         }},
        {"gates_not_three_times_hidden.nb", false, NB_STATUS_INVALID_ARGUMENT, 0,
         [=] {
             network_data net = good();
             // Replaces a layer in memory instead of patching bytes, so the file is well formed
             // and just the shapes disagree: the second layer has a hidden width of 1, which calls
             // for 3 gates, not 4.
             net.backward[1].input = make_linear(2, 4, 9);
             return model_start(net);
         }},
        {"first_layer_not_two_feature_hops.nb", false, NB_STATUS_INVALID_ARGUMENT, 0,
         [=] {
             network_data net = good();
             net.forward[0] = make_layer(40, 2, 9);
             return model_start(net);
         }},
        {"output_not_last_hidden_width.nb", false, NB_STATUS_INVALID_ARGUMENT, 0,
         [=] {
             network_data net = good();
             // The last hidden width is 1, but this output layer takes 2 inputs, the width of the
             // first layer.
             net.output = make_linear(2, 3, 9);
             return model_start(net);
         }},
        {"language_version_2.rec", true, NB_STATUS_INVALID_ARGUMENT, 111, [] { return language_record(2); }},
        {"language_size_beyond_file.rec", true, NB_STATUS_IO_ERROR, 202,
         [] {
             bytes_t b = language_record(1);
             // Still positive as a signed 32-bit number, so it cannot be turned down as a negative
             // size and must fail when the body is read.
             set_u32(b, 0, 0x7FFFFFF0);
             return b;
         }},
    };
}

std::string fixture_path(const std::string &name) {
    // Shared by the writer and the check, so both use the same directory.
    return std::string(QUILL_SOURCE_DIR) + "/tests/fixtures/model/" + name;
}

bytes_t load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), {});
}

TEST(ModelFixtures, DISABLED_WriteModelFixtures) {
    for (const auto &fixture : fixture_models()) {
        bytes_t bytes = fixture.make();
        std::ofstream(fixture_path(fixture.name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
}

TEST(ModelFixtures, EachFixtureGivesItsStatus) {
    nb_device_t *ctx = nullptr;
    ASSERT_EQ(nb_device_open("cpu:1", "cpu:1", &ctx), NB_STATUS_SUCCESS);
    // The reader compares the start of each model with this name and version; the two fixtures
    // that differ there expect records 105 and 106.
    nb_model_check_t check = {ctx, "quill", "3.0.0"};
    for (const auto &fixture : fixture_models()) {
        SCOPED_TRACE(fixture.name);
        bytes_t bytes = load(fixture_path(fixture.name));
        // Catches a fixture that is missing on disk, since load() then returns no bytes.
        ASSERT_FALSE(bytes.empty());
        // Does not stop the test, so the stored bytes are still run through the reader after a
        // change of layout.
        EXPECT_EQ(bytes, fixture.make()) << "the writer no longer produces this fixture";
        nb_error_begin_call();
        FILE *file = file_with(bytes);
        void *record = nullptr;
        // Language fixtures are read in the framed form and need no context, while model starts
        // are read unframed and get the device, name and version through check.
        nb_status_t status = fixture.language ? nb_record_read(&nb_language_record_ops, nullptr, true, file, &record)
                                              : nb_record_read(&nb_acoustic_record_ops, &check, false, file, &record);
        fclose(file);
        EXPECT_EQ(status, fixture.status);
        auto messages = take_error_stack();
        if (fixture.record) {
            ASSERT_EQ(messages.size(), 1u);
            char code[16];
            // Matches the way messages print their record number: 105 becomes 00000069 and 202
            // becomes 000000CA.
            snprintf(code, sizeof code, "%08X", fixture.record);
            EXPECT_NE(messages[0].find(code), std::string::npos) << messages[0];
        } else {
            EXPECT_TRUE(messages.empty());
        }
        // Runs after failed reads too, with whatever the reader left in record, which began as
        // null.
        if (fixture.language)
            nb_language_release(static_cast<nb_quill_language_t *>(record));
        else
            nb_acoustic_record_release(ctx, static_cast<nb_acoustic_record_t *>(record));
    }
    // Comes last because releasing the acoustic records above still uses the device.
    nb_device_release(ctx);
}

} // namespace
