// The networks on a GPU context, against the simulated accelerator library:
// parameters are copied to the device per instance, and the step runs
// through map and unmap with the same result as on the CPU.
#include <gtest/gtest.h>

#include <cstring>

#include "compute/nb_accel.h"
#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "model/model_bytes.h"
#include "model/nb_model_writer.h"
#include "model/nb_network.h"
#include "model/tiny_models.h"

namespace {

// Points the accelerator loader at the simulated library and opens ctx on gpu:0, with cpu:1 as the
// second device. The counter functions are looked up by symbol name at run time, so a renamed
// export shows up as a null pointer in SetUp and not at link time.
class ModelNetworkOnGpu : public ::testing::Test {
protected:
    void SetUp() override {
        nb_accel_testing::use_library(QUILL_ACCEL_SIM_PATH);
        live_tensors = reinterpret_cast<long (*)(void *)>(nb_accel_testing::symbol("nb_accel_sim_live_tensors"));
        live_allocs = reinterpret_cast<long (*)(void *)>(nb_accel_testing::symbol("nb_accel_sim_live_allocs"));
        protocol_errors = reinterpret_cast<long (*)()>(nb_accel_testing::symbol("nb_accel_sim_protocol_errors"));
        auto configure = reinterpret_cast<void (*)(int, int, int)>(nb_accel_testing::symbol("nb_accel_sim_configure"));
        auto reset = reinterpret_cast<void (*)()>(nb_accel_testing::symbol("nb_accel_sim_reset_counters"));
        // Checked before the first call through one of these pointers, since calling a null one
        // would crash the run.
        ASSERT_TRUE(live_tensors && live_allocs && protocol_errors && configure && reset);
        // The simulator is configured and its counters cleared before the device opens, so the
        // counts a test sees start with its own context.
        configure(1, 0, 0);
        reset();
        ASSERT_EQ(nb_device_open("gpu:0", "cpu:1", &ctx), NB_STATUS_SUCCESS);
        ASSERT_EQ(ctx->kind, NB_DEVICE_KIND_GPU);
    }
    void TearDown() override {
        // The context goes first so that protocol errors made while closing it are counted too.
        // The library is switched back last because protocol_errors points into it.
        nb_device_release(ctx);
        EXPECT_EQ(protocol_errors(), 0);
        nb_accel_testing::use_library(nullptr);
    }

    nb_device_t *ctx = nullptr;
    long (*live_tensors)(void *) = nullptr;
    long (*live_allocs)(void *) = nullptr;
    long (*protocol_errors)() = nullptr;
};

TEST_F(ModelNetworkOnGpu, EachInstanceHasItsOwnDeviceCopies) {
    network_data net({2}, 3);
    bytes_t bytes = written_by([&](FILE *f) {
        nb_model_write_identity(f, "quill", "3.0.0");
        nb_acoustic_view_t view = net.acoustic();
        nb_model_write_acoustic(f, &view);
    });
    // The acoustic reader takes this check as its environment, as its file begins with a name and
    // a version; the device travels inside it.
    nb_model_check_t check = {ctx, "quill", "3.0.0"};
    FILE *file = file_with(bytes);
    void *read = nullptr;
    ASSERT_EQ(nb_record_read(&nb_acoustic_record_ops, &check, false, file, &read), NB_STATUS_SUCCESS);
    fclose(file);
    auto *record = static_cast<nb_acoustic_record_t *>(read);
    // Baseline taken with the record alive and no model built; the count must come back to it once
    // both models are gone.
    long allocs_of_record = live_allocs(ctx->backend);

    nb_acoustic_model_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(nb_acoustic_model_build(ctx, record, &first), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_acoustic_model_build(ctx, record, &second), NB_STATUS_SUCCESS);
    EXPECT_NE(first->output->weights, record->output->weights);
    EXPECT_NE(first->output->weights, second->output->weights);
    EXPECT_NE(first->forward[0]->input->bias, second->forward[0]->input->bias);
    // Per instance: normaliser 2, output 2, per cell 2 x 2 parameters; the
    // states of a run are device tensors of their own, 2 per cell.
    EXPECT_EQ(live_tensors(ctx->backend), 2 * (2 + 2 + 2 * 4));
    // One layer in two directions makes two cells, so an instance holds 2 + 2 + 2 x 4 = 12 tensors
    // and two instances hold 24. The states of a run then add 2 x 2 = 4, giving 28.
    nb_network_state_t *state = nullptr;
    ASSERT_EQ(nb_network_state_create(ctx, first, &state), NB_STATUS_SUCCESS);
    EXPECT_EQ(live_tensors(ctx->backend), 2 * (2 + 2 + 2 * 4) + 2 * 2);
    nb_network_state_release(ctx, state);
    // The models go before the record they were built from. The baseline includes the record's own
    // allocations, so it is compared before the record is released.
    nb_network_release(ctx, second);
    nb_network_release(ctx, first);
    EXPECT_EQ(live_tensors(ctx->backend), 0);
    EXPECT_EQ(live_allocs(ctx->backend), allocs_of_record);
    nb_acoustic_record_release(ctx, record);
}

// The cell of the CPU hand computation, stepped on the device.
TEST_F(ModelNetworkOnGpu, RecurrentStepMatchesTheCpu) {
    const int8_t input_weights[] = {64, 0, 0, 127, 32, 32};
    const int8_t input_bias[] = {16, 0, 0};
    const int8_t recurrent_weights[] = {64, -64, 0};
    const int8_t recurrent_bias[] = {0, 0, 8};
    nb_recurrent_view_t view = {{2, 3, input_bias, input_weights}, {1, 3, recurrent_bias, recurrent_weights}};
    FILE *file = file_with(written_by([&](FILE *f) { nb_model_write_recurrent(f, &view); }));
    void *read = nullptr;
    ASSERT_EQ(nb_record_read(&nb_recurrent_record_ops, ctx, false, file, &read), NB_STATUS_SUCCESS);
    fclose(file);
    auto *record = static_cast<nb_recurrent_record_t *>(read);
    nb_recurrent_cell_t *cell = nullptr;
    ASSERT_EQ(nb_recurrent_instantiate(ctx, record, &cell), NB_STATUS_SUCCESS);
    nb_recurrent_state_t state = {};
    ASSERT_EQ(nb_recurrent_state_create(ctx, cell, &state), NB_STATUS_SUCCESS);

    nb_tensor_t *in = nb_tensor_create(ctx, 8, 0);
    nb_tensor_t *out = nb_tensor_create(ctx, 4, 0);
    const int16_t frames[] = {1024, -512, -2048, 300};
    ASSERT_EQ(nb_tensor_write(ctx, in, frames, 0, 8), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_recurrent_step(ctx, cell, &state, out, in, 0, 0), NB_STATUS_SUCCESS);
    // The last two arguments are byte offsets into out and in: the second result is at byte 2, and
    // the second frame, two 16-bit values, at byte 4.
    ASSERT_EQ(nb_recurrent_step(ctx, cell, &state, out, in, 2, 4), NB_STATUS_SUCCESS);
    int16_t result[2];
    // The device result is read through a map and copied out before the unmap. NB_UNMAP_UNCHANGED
    // fits because the host wrote nothing to it.
    memcpy(result, nb_tensor_map(ctx, out, NB_MAP_READ), 4);
    nb_tensor_unmap(ctx, out, NB_UNMAP_UNCHANGED);
    EXPECT_EQ(result[0], -162);
    EXPECT_EQ(result[1], -49);

    ASSERT_EQ(nb_recurrent_reset(ctx, &state), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_recurrent_step(ctx, cell, &state, out, in, 0, 0), NB_STATUS_SUCCESS);
    memcpy(result, nb_tensor_map(ctx, out, NB_MAP_READ), 2);
    nb_tensor_unmap(ctx, out, NB_UNMAP_UNCHANGED);
    EXPECT_EQ(result[0], -162);

    nb_tensor_destroy(ctx, in);
    nb_tensor_destroy(ctx, out);
    nb_recurrent_state_release(ctx, &state);
    nb_recurrent_release(ctx, cell);
    nb_recurrent_record_release(ctx, record);
}

} // namespace
