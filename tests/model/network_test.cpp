/*
 * Runs cells and models built from records on a CPU context and looks into their tensors directly.
 * Networks are written to a temporary file and read back as a record; a cell or model is built on
 * that record, and a run gets its states from the cell or model. On the CPU a model points at the
 * record's weights, so releases go in the opposite order: states, model, record. The tests follow
 * one recurrent cell through known numbers, compare pointers to see what is shared, and fail
 * allocations one at a time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "error/nb_error.h"
#include "model/model_bytes.h"
#include "model/nb_model_writer.h"
#include "model/nb_network.h"
#include "model/tiny_models.h"
#include "support/error_stack.h"

namespace {

// The error stack is used and fetched once before the context opens, so that the array it keeps
// does not count as a leak in a test.
class ModelNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        nb_error_push(&nb_error_nested);
        take_error_stack();
        ASSERT_EQ(nb_device_open("cpu:1", "cpu:1", &ctx), NB_STATUS_SUCCESS);
    }
    void TearDown() override { nb_device_release(ctx); }

    // Reports a failed read without stopping, as ASSERT_EQ needs a function that returns void. The
    // caller may then get null and has to check before use.
    template <typename T> T *read(const nb_record_ops_t *ops, void *env, const bytes_t &bytes) {
        FILE *file = file_with(bytes);
        void *record = nullptr;
        EXPECT_EQ(nb_record_read(ops, env, false, file, &record), NB_STATUS_SUCCESS);
        fclose(file);
        return static_cast<T *>(record);
    }

    nb_acoustic_record_t *read_acoustic(network_data &net) {
        nb_model_check_t check = {ctx, "quill", "3.0.0"};
        bytes_t bytes = written_by([&](FILE *f) {
            nb_model_write_identity(f, "quill", "3.0.0");
            nb_acoustic_view_t view = net.acoustic();
            nb_model_write_acoustic(f, &view);
        });
        return read<nb_acoustic_record_t>(&nb_acoustic_record_ops, &check, bytes);
    }

    nb_embedding_record_t *read_embedding(network_data &net) {
        bytes_t bytes = written_by([&](FILE *f) {
            // The parameters have to form a pair the reader accepts, 1 <= b <= a, or there is no
            // record to build from.
            nb_embedding_view_t view = net.embedding(6, 2);
            nb_model_write_embedding(f, &view);
        });
        return read<nb_embedding_record_t>(&nb_embedding_record_ops, ctx, bytes);
    }

    // The index counts 16-bit values, whereas nb_recurrent_step takes byte offsets: value 2 of out
    // is at byte 4. Reading data without a map suits the CPU context.
    int16_t value_at(nb_tensor_t *t, int index) { return static_cast<int16_t *>(t->data)[index]; }

    nb_device_t *ctx = nullptr;
};

// One unit fed by two inputs. Gate rows z | g | o; the expected values follow
// the fixed-point cell by hand:
//   step 1, x = (1.0, -0.5), h = 0:   gates (640, -508, 192) -> z 21343, g -15042,
//                                      o 17915 -> c -306, h -162
//   step 2, x = (-2.0, 0.29), h = -162: gates (-977, 379, -373) -> z 9112, g 11600,
//                                      o 13432 -> c -120, h -49
TEST_F(ModelNetwork, RecurrentStepMatchesTheHandComputation) {
    // Rows are stored one after another, two weights each. The gates come out as weight x input /
    // 128 plus bias x 8: z is 64 x 1024 / 128 + 16 x 8 = 640, g is 127 x -512 / 128 = -508, and o
    // is (32 x 1024 - 32 x 512) / 128 + 8 x 8 = 192, its bias coming from the recurrent layer.
    const int8_t input_weights[] = {64, 0, 0, 127, 32, 32};
    const int8_t input_bias[] = {16, 0, 0};
    const int8_t recurrent_weights[] = {64, -64, 0};
    const int8_t recurrent_bias[] = {0, 0, 8};
    nb_recurrent_view_t view = {{2, 3, input_bias, input_weights}, {1, 3, recurrent_bias, recurrent_weights}};
    auto *record = read<nb_recurrent_record_t>(&nb_recurrent_record_ops, ctx,
                                               written_by([&](FILE *f) { nb_model_write_recurrent(f, &view); }));
    ASSERT_NE(record, nullptr);
    nb_recurrent_cell_t *cell = nullptr;
    ASSERT_EQ(nb_recurrent_instantiate(ctx, record, &cell), NB_STATUS_SUCCESS);
    nb_recurrent_state_t state = {};
    ASSERT_EQ(nb_recurrent_state_create(ctx, cell, &state), NB_STATUS_SUCCESS);
    EXPECT_EQ(value_at(state.hidden, 0), 0);
    EXPECT_EQ(value_at(state.cell, 0), 0);

    nb_tensor_t *in = nb_tensor_create(ctx, 8, 0);
    nb_tensor_t *out = nb_tensor_create(ctx, 6, 0);
    const int16_t frames[] = {1024, -512, -2048, 300};
    ASSERT_EQ(nb_tensor_write(ctx, in, frames, 0, 8), NB_STATUS_SUCCESS);
    // The states start at zero, so the new cell value is z x g: 21343 / 32768 x -15042 / 32768 x
    // 1024 = -306. The output is o x tanh(c): 17915 / 32768 x tanh(-306 / 1024) x 1024 = -162.
    ASSERT_EQ(nb_recurrent_step(ctx, cell, &state, out, in, 0, 0), NB_STATUS_SUCCESS);
    EXPECT_EQ(value_at(state.cell, 0), -306);
    // The old cell value now counts too: z is 9112 / 32768 = 0.278, so c = 0.722 x -306 + 0.278 x
    // 11600 / 32 = -120. Dividing by 32 brings g from 32768 to 1024 per unit.
    ASSERT_EQ(nb_recurrent_step(ctx, cell, &state, out, in, 2, 4), NB_STATUS_SUCCESS);
    EXPECT_EQ(value_at(out, 0), -162);
    EXPECT_EQ(value_at(out, 1), -49);
    EXPECT_EQ(value_at(state.cell, 0), -120);
    EXPECT_EQ(value_at(state.hidden, 0), -49);

    // After a reset the cell behaves as it did with a new state.
    ASSERT_EQ(nb_recurrent_reset(ctx, &state), NB_STATUS_SUCCESS);
    EXPECT_EQ(value_at(state.hidden, 0), 0);
    // Goes to the third slot, which the earlier steps left alone, so the -162 found there comes
    // from this step.
    ASSERT_EQ(nb_recurrent_step(ctx, cell, &state, out, in, 4, 0), NB_STATUS_SUCCESS);
    EXPECT_EQ(value_at(out, 2), -162);
    EXPECT_EQ(value_at(state.cell, 0), -306);

    // A row outside the tensors is refused, not read.
    EXPECT_EQ(nb_recurrent_step(ctx, cell, &state, out, in, 0, 6), NB_STATUS_INVALID_ARGUMENT);
    // A frame is 4 bytes and a result 2: input offset 6 would run to byte 10 of 8, output offset 6
    // to byte 8 of 6.
    EXPECT_EQ(nb_recurrent_step(ctx, cell, &state, out, in, 6, 0), NB_STATUS_INVALID_ARGUMENT);

    // Every step, failed ones included, gave its one gate buffer back to the cache.
    int cached = 0;
    // One buffer after five calls shows that it is reused. Its 6 bytes are three 16-bit gates for
    // the single unit.
    for (const auto &entry : ctx->buffer_cache) {
        if (entry.tensor) {
            ++cached;
            EXPECT_EQ(entry.tensor->size, 6u);
        }
    }
    EXPECT_EQ(cached, 1);

    nb_tensor_destroy(ctx, in);
    nb_tensor_destroy(ctx, out);
    nb_recurrent_state_release(ctx, &state);
    nb_recurrent_release(ctx, cell);
    nb_recurrent_record_release(ctx, record);
}

TEST_F(ModelNetwork, AcousticModelUsesTheRecordsWeightsInPlaceOnTheCpu) {
    network_data net({3, 2}, 4);
    nb_acoustic_record_t *record = read_acoustic(net);
    ASSERT_NE(record, nullptr);
    nb_acoustic_model_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(nb_acoustic_model_build(ctx, record, &first), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_acoustic_model_build(ctx, record, &second), NB_STATUS_SUCCESS);
    // The model keeps a pointer to the record, so the record has to outlive both models.
    EXPECT_EQ(first->record, record);
    EXPECT_EQ(first->num_layers, 2);
    ASSERT_NE(first->normaliser, nullptr);
    EXPECT_EQ(first->normaliser->count, 40);
    EXPECT_EQ(first->normaliser->scale, record->normaliser->scale);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(first->forward[i]->input->weights, record->forward[i]->input->weights);
        EXPECT_EQ(second->backward[i]->recurrent->bias, record->backward[i]->recurrent->bias);
        // Input and output layers carry op_select 0 and the recurrent layer of a cell carries 1.
        EXPECT_EQ(first->forward[i]->input->op_select, 0);
        EXPECT_EQ(first->forward[i]->recurrent->op_select, 1);
    }
    // The weights are shared; every run has states of its own, zeroed.
    nb_network_state_t *run_a = nullptr, *run_b = nullptr;
    ASSERT_EQ(nb_network_state_create(ctx, first, &run_a), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_network_state_create(ctx, first, &run_b), NB_STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(run_a->forward[i].hidden, run_b->forward[i].hidden);
        EXPECT_NE(run_a->backward[i].cell, run_b->backward[i].cell);
        EXPECT_EQ(value_at(run_b->backward[i].cell, 0), 0);
    }
    nb_network_state_release(ctx, run_b);
    nb_network_state_release(ctx, run_a);
    EXPECT_EQ(first->output->op_select, 0);
    EXPECT_EQ(first->output->out_features, 4);
    EXPECT_EQ(first->output->weights, second->output->weights);
    nb_network_release(ctx, second);
    nb_network_release(ctx, first);
    nb_acoustic_record_release(ctx, record);

    network_data bare({2}, 3, false);
    record = read_acoustic(bare);
    ASSERT_EQ(nb_acoustic_model_build(ctx, record, &first), NB_STATUS_SUCCESS);
    EXPECT_EQ(first->normaliser, nullptr);
    nb_network_release(ctx, first);
    nb_acoustic_record_release(ctx, record);
}

TEST_F(ModelNetwork, EveryAllocationFailureWhileBuildingIsReportedWithoutLeak) {
    network_data net({3, 2}, 4);
    nb_acoustic_record_t *acoustic = read_acoustic(net);
    nb_embedding_record_t *embedding = read_embedding(net);
    ASSERT_NE(acoustic, nullptr);
    ASSERT_NE(embedding, nullptr);
    for (int which = 0; which < 2; ++which) {
        long n = 1;
        for (;; ++n) {
            // Destroyed on the break as well, after the release, so the build that succeeds is
            // checked for leaks too.
            no_leak_scope scope;
            nb_network_t *network = nullptr;
            nb_acoustic_model_t *model = nullptr;
            nb_alloc_testing::fail_at(n);
            nb_status_t status = which == 0 ? nb_acoustic_model_build(ctx, acoustic, &model)
                                            : nb_embedding_network_build(ctx, embedding, &network);
            nb_alloc_testing::fail_at(0);
            // The acoustic model is handled as an nb_network_t from here on, so both builders
            // share the release and the null check below.
            if (model) network = model;
            if (status == NB_STATUS_SUCCESS) {
                nb_network_release(ctx, network);
                break;
            }
            ASSERT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_EQ(network, nullptr);
        }
        // object, 2 arrays, 4 cells x (object, 2 linears), output, normaliser
        EXPECT_GT(n, 16) << which;
    }
    // The states of a run: object, 2 arrays, 4 cells x 2 tensors.
    nb_acoustic_model_t *model = nullptr;
    // Built once outside the loop with failures off, so that the passes count the allocations of
    // the state alone.
    ASSERT_EQ(nb_acoustic_model_build(ctx, acoustic, &model), NB_STATUS_SUCCESS);
    long n = 1;
    for (;; ++n) {
        no_leak_scope scope;
        nb_network_state_t *state = nullptr;
        nb_alloc_testing::fail_at(n);
        nb_status_t status = nb_network_state_create(ctx, model, &state);
        nb_alloc_testing::fail_at(0);
        if (status == NB_STATUS_SUCCESS) {
            nb_network_state_release(ctx, state);
            break;
        }
        ASSERT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << "allocation " << n;
        EXPECT_EQ(state, nullptr);
    }
    // 1 + 2 + 4 x 2 = 11 allocations at least, so the first success comes at n = 12 or later.
    EXPECT_GT(n, 11);
    nb_network_release(ctx, model);
    nb_embedding_record_release(ctx, embedding);
    nb_acoustic_record_release(ctx, acoustic);
}

} // namespace
