// A bidirectional layer run in blocks of rows (input projections first, two
// directions at once on a pool) against the frame-by-frame form computed with
// the generic operators only: hidden outputs and the cells' final states must
// agree byte for byte, at every instruction-set level, with and without
// worker threads, across block boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "compute/ops_cpu.h"
#include "compute/ops_generic.h"
#include "compute/ops_operators.h"
#include "model/model_bytes.h"
#include "model/nb_layer_run.h"
#include "model/nb_model_writer.h"
#include "model/nb_network.h"
#include "model/nb_record.h"
#include "platform/nb_alloc.h"

namespace {

// Only the AVX2, SSE4.1 and AVX512_VNNI bits are looked at, so a mask of 0 (the portable level)
// passes on any processor. The AVX and AVX512F bits are not probed by themselves; in the masks
// used here they come together with a bit that is.
bool processor_has(uint32_t isa) {
    __builtin_cpu_init();
    if ((isa & NB_ISA_AVX2) && !__builtin_cpu_supports("avx2")) return false;
    if ((isa & NB_ISA_SSE4_1) && !__builtin_cpu_supports("sse4.1")) return false;
    // The VNNI level also needs AVX512BW, which the mask does not show, so both are probed under
    // the one bit.
    if ((isa & NB_ISA_AVX512_VNNI) && !(__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw")))
        return false;
    return true;
}

// Both ends are included: a range of 127 gives -127 to 127 and never -128. The draw is made in int
// because the standard distribution is not defined for 8-bit types, and range must stay at or
// below 127 for the cast to keep the value.
std::vector<int8_t> random_int8(std::mt19937 &rng, size_t n, int range) {
    std::uniform_int_distribution<int> d(-range, range);
    std::vector<int8_t> v(n);
    for (auto &x : v) x = static_cast<int8_t>(d(rng));
    return v;
}

// The parameters of one direction of a layer, kept for the record's lifetime.
struct LayerData {
    std::vector<int8_t> in_bias, in_w, rec_bias, rec_w;
    // The view only borrows the vectors' storage, so this object must outlive it. Both projections
    // have 3 * h outputs because their results are summed into the same gate row.
    nb_recurrent_view_t view(int32_t in, int32_t h) const {
        return {{in, 3 * h, in_bias.data(), in_w.data()}, {h, 3 * h, rec_bias.data(), rec_w.data()}};
    }
};

// Only the weights follow range; biases use the full 127. The braces fix the order of the four
// draws, so one seed gives the same layer each time. size_t(h) widens the product before it is
// multiplied out.
LayerData random_layer(std::mt19937 &rng, int32_t in, int32_t h, int range) {
    return {random_int8(rng, 3 * size_t(h), 127), random_int8(rng, 3 * size_t(h) * in, range),
            random_int8(rng, 3 * size_t(h), 127), random_int8(rng, 3 * size_t(h) * h, range)};
}

struct Shape {
    int32_t in, h, rows, first_row;
    int weight_range; // 127 saturates the gates often, 8 keeps them in the tables' middle
};

struct Param {
    const char *name;
    uint32_t isa;
    int threads;
};

// Owns everything that cell() and tensor() hand out. Tests release none of it themselves; TearDown
// does.
class LayerRunPool : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        // The skip returns before the device is opened, yet TearDown still runs. That is why it
        // tests ctx_ for null.
        if (!processor_has(GetParam().isa)) GTEST_SKIP() << "processor lacks " << GetParam().name;
        std::string device = "cpu:" + std::to_string(GetParam().threads);
        ASSERT_EQ(nb_device_open(device.c_str(), "cpu:1", &ctx_), NB_STATUS_SUCCESS);
        ASSERT_TRUE(nb_device_testing::set_isa(ctx_, GetParam().isa));
    }
    void TearDown() override {
        // These two settings are not tied to ctx_, so a value left behind would reach the tests
        // that run later.
        nb_layer_run_testing::set_rows_per_block(0);
        nb_layer_run_testing::force_stepwise(false);
        // States go before their cells, cells before their records, and the context last, since
        // each of these releases takes it as an argument.
        for (auto &[c, s] : states_) nb_recurrent_state_release(ctx_, &s);
        for (nb_recurrent_cell_t *c : cells_) nb_recurrent_release(ctx_, c);
        for (nb_recurrent_record_t *r : records_) nb_recurrent_record_release(ctx_, r);
        for (nb_tensor_t *t : tensors_) nb_tensor_destroy(ctx_, t);
        if (ctx_) nb_device_release(ctx_);
    }

    // Sends the view through the model writer and the record reader, so the cell is built from
    // serialised bytes as a loaded model's would be. Each call makes its own record, cell and
    // state, even for the same view. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    nb_recurrent_cell_t *cell(const nb_recurrent_view_t &view) {
        bytes_t bytes = written_by([&](FILE *f) { nb_model_write_recurrent(f, &view); });
        FILE *file = file_with(bytes);
        void *record = nullptr;
        EXPECT_EQ(nb_record_read(&nb_recurrent_record_ops, ctx_, false, file, &record), NB_STATUS_SUCCESS);
        fclose(file);
        records_.push_back(static_cast<nb_recurrent_record_t *>(record));
        nb_recurrent_cell_t *c = nullptr;
        EXPECT_EQ(nb_recurrent_instantiate(ctx_, records_.back(), &c), NB_STATUS_SUCCESS);
        cells_.push_back(c);
        // Map entries keep their address when others are added, so pointers from state_of() stay
        // valid while more cells are made.
        EXPECT_EQ(nb_recurrent_state_create(ctx_, c, &states_[c]), NB_STATUS_SUCCESS);
        return c;
    }

    // The states each cell runs with.
    nb_recurrent_state_t *state_of(const nb_recurrent_cell_t *c) { return &states_.at(c); }

    nb_tensor_t *tensor(size_t bytes) {
        nb_tensor_t *t = nb_tensor_create(ctx_, static_cast<uint32_t>(bytes), 0);
        EXPECT_NE(t, nullptr);
        // Each int16 starts as 0x5A5A = 23130, so adding into a row that was never written shows
        // up as a difference.
        std::memset(t->data, 0x5A, bytes); // stale contents must not matter
        tensors_.push_back(t);
        return t;
    }

    // The frame-by-frame layer on the generic operators: every step with its
    // own gate row, as the recurrent step does it.
    void reference(nb_recurrent_cell_t *fw, nb_recurrent_cell_t *bw, nb_tensor_t *in, int32_t width, int32_t first_row,
                   int32_t rows, nb_tensor_t *out) {
        int32_t h = fw->recurrent->in_features;
        nb_tensor_t *gates = tensor(6 * size_t(h)), *state = tensor(2 * size_t(h));
        auto step = [&](nb_recurrent_cell_t *c, nb_tensor_t *y, int32_t y_offset, int32_t t) {
            // The plain linear operator overwrites the gates left from the previous step. Offsets
            // are in bytes: width 24, first_row 3 and t 2 give 2 * 24 * 5 = 240.
            nb_linear_args_t input = {gates, in, c->input->weights,          c->input->bias, 1, 3 * h,
                                      width, 0,  2 * width * (first_row + t)};
            ASSERT_EQ(nb_op_linear_generic(ctx_, &input), NB_STATUS_SUCCESS);
            nb_recurrent_state_t *st = state_of(c);
            // Adds onto the input projection, and has to read the hidden row before the cell
            // operator below replaces it with the new one.
            nb_linear_args_t rec = {gates, st->hidden, c->recurrent->weights, c->recurrent->bias, 1, 3 * h, h, 0, 0};
            ASSERT_EQ(nb_op_linear_acc_generic(ctx_, &rec), NB_STATUS_SUCCESS);
            nb_cell_args_t cell = {st->hidden, st->cell, gates, h, 0, 0, 0};
            ASSERT_EQ(nb_op_recurrent_cell_generic(ctx_, &cell), NB_STATUS_SUCCESS);
            nb_unary_args_t copy = {y, st->hidden, 2 * h, y_offset, 0};
            ASSERT_EQ(nb_op_copy_generic(ctx_, &copy), NB_STATUS_SUCCESS);
        };
        // The forward pass writes its rows straight into out and must finish first, because the
        // backward pass adds to them.
        for (int32_t t = 0; t < rows; t++) step(fw, out, 2 * h * t, t);
        // The backward cell starts at the last row, so its state carries from t + 1 to t. Its row
        // goes through a scratch tensor and is then added, with saturation, to the forward row.
        for (int32_t t = rows - 1; t >= 0; t--) {
            step(bw, state, 0, t);
            nb_binary_args_t add = {out, out, state, h, 2 * h * t, 2 * h * t, 0};
            ASSERT_EQ(nb_op_add_generic(ctx_, &add), NB_STATUS_SUCCESS);
        }
    }

    static std::vector<uint8_t> bytes_of(nb_tensor_t *t, size_t n) {
        auto p = static_cast<const uint8_t *>(t->data);
        return std::vector<uint8_t>(p, p + n);
    }

    void check(const Shape &s, int64_t block) {
        // The seed depends on the shape alone, so a shape gets identical data at every block size
        // and instruction-set level.
        std::mt19937 rng(s.in * 1000 + s.h * 10 + s.rows);
        LayerData f = random_layer(rng, s.in, s.h, s.weight_range), b = random_layer(rng, s.in, s.h, s.weight_range);
        nb_recurrent_view_t fv = f.view(s.in, s.h), bv = b.view(s.in, s.h);
        // The same layer twice: one pair of cells for each way of running it.
        nb_recurrent_cell_t *fw = cell(fv), *bw = cell(bv), *ref_fw = cell(fv), *ref_bw = cell(bv);
        // The rows before first_row are allocated and filled too: width 24, first_row 3 and 11
        // rows make 14 rows, or 672 bytes.
        size_t in_rows = size_t(s.first_row) + s.rows;
        nb_tensor_t *in = tensor(2 * size_t(s.in) * in_rows);
        std::uniform_int_distribution<int> d(-8192, 8191);
        for (size_t i = 0; i < size_t(s.in) * in_rows; i++) static_cast<int16_t *>(in->data)[i] = int16_t(d(rng));
        size_t out_bytes = 2 * size_t(s.h) * s.rows;
        nb_tensor_t *out = tensor(out_bytes), *want = tensor(out_bytes);

        reference(ref_fw, ref_bw, in, s.in, s.first_row, s.rows, want);
        nb_layer_run_testing::set_rows_per_block(block);
        // Starts as a fault so that the check below proves a successful call resets it.
        nb_layer_fault_t fault = NB_LAYER_FAULT_STEP;
        ASSERT_EQ(nb_bidirectional_layer_run(ctx_, fw, state_of(fw), bw, state_of(bw), in, s.in, s.first_row, s.rows,
                                             out, &fault),
                  NB_STATUS_SUCCESS);
        EXPECT_EQ(fault, NB_LAYER_FAULT_NONE);
        std::string what = "in " + std::to_string(s.in) + " h " + std::to_string(s.h) + " rows " +
                           std::to_string(s.rows) + " block " + std::to_string(block);
        EXPECT_EQ(bytes_of(out, out_bytes), bytes_of(want, out_bytes)) << what;
        size_t state_bytes = 2 * size_t(s.h);
        // The output holds only the sum of both directions, so each direction's hidden and cell
        // state is compared separately.
        for (auto [run, ref] : {std::pair{fw, ref_fw}, std::pair{bw, ref_bw}}) {
            EXPECT_EQ(bytes_of(state_of(run)->hidden, state_bytes), bytes_of(state_of(ref)->hidden, state_bytes))
                << what;
            EXPECT_EQ(bytes_of(state_of(run)->cell, state_bytes), bytes_of(state_of(ref)->cell, state_bytes)) << what;
        }
    }

    nb_device_t *ctx_ = nullptr;
    std::vector<nb_recurrent_record_t *> records_;
    std::vector<nb_recurrent_cell_t *> cells_;
    std::map<const nb_recurrent_cell_t *, nb_recurrent_state_t> states_;
    std::vector<nb_tensor_t *> tensors_;
};

TEST_P(LayerRunPool, BlocksAgreeWithGenericSteps) {
    const Shape shapes[] = {
        {80, 16, 1, 0, 8},    {80, 16, 37, 0, 8}, {24, 13, 11, 3, 127}, // odd widths, a first row past 0
        {80, 40, 20, 0, 127},                                           // gates saturating in both halves
        {40, 200, 9, 2, 8},                                             // blocks of 128 and 72 units
    };
    for (const Shape &s : shapes) {
        // A block of 5 splits 37 rows into seven full blocks and one of 2, and is larger than the
        // whole one-row shape.
        for (int64_t block : {int64_t{0}, int64_t{1}, int64_t{5}}) {
            check(s, block);
            // A failed ASSERT leaves only check(), so the loops have to be stopped here.
            if (HasFatalFailure()) return;
        }
    }
}

// Each of the three working buffers may be the one that cannot be had; the
// call then fails as memory and leaves nothing behind.
TEST_P(LayerRunPool, MemoryFailureLeavesNothing) {
    std::mt19937 rng(5);
    LayerData f = random_layer(rng, 8, 8, 8), b = random_layer(rng, 8, 8, 8);
    nb_recurrent_view_t fv = f.view(8, 8), bv = b.view(8, 8);
    nb_recurrent_cell_t *fw = cell(fv), *bw = cell(bv);
    nb_tensor_t *in = tensor(2 * 8 * 4), *out = tensor(2 * 8 * 4);
    // Cached buffers would satisfy the next run without an allocation, and the armed failure would
    // not be reached. Emptying the cache again after the run keeps those buffers out of the leak
    // count.
    auto drop_cache = [&] {
        for (auto &entry : ctx_->buffer_cache) {
            if (entry.tensor) nb_tensor_destroy(ctx_, entry.tensor);
            entry.tensor = nullptr;
        }
    };
    // Moves the failure one allocation further each time. The first success means the call made
    // fewer than fail allocations, which ends the loop; 8 is only an upper bound.
    for (int fail = 1; fail <= 8; fail++) {
        drop_cache();
        long before = nb_alloc_testing::live_blocks();
        nb_alloc_testing::fail_at(fail);
        nb_layer_fault_t fault = NB_LAYER_FAULT_NONE;
        nb_status_t status =
            nb_bidirectional_layer_run(ctx_, fw, state_of(fw), bw, state_of(bw), in, 8, 0, 4, out, &fault);
        // Disarmed before anything else runs, so the failure can hit only the layer run.
        nb_alloc_testing::fail_at(0);
        drop_cache();
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before) << "failing allocation " << fail;
        if (status == NB_STATUS_SUCCESS) break;
        EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(fault, NB_LAYER_FAULT_MEMORY);
    }
}

// The result becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
std::string param_name(const ::testing::TestParamInfo<Param> &p) { return p.param.name; }

// Levels are cumulative: each mask carries the bits of the levels below it.
constexpr uint32_t kAvx2 = NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2;
constexpr uint32_t kVnni = kAvx2 | NB_ISA_AVX512F | NB_ISA_AVX512_VNNI;

// One thread means a context without a pool; the 2 and 3 thread entries run the same checks with
// worker threads.
INSTANTIATE_TEST_SUITE_P(Layers, LayerRunPool,
                         ::testing::Values(Param{"portable", 0, 1}, Param{"sse41", NB_ISA_SSE4_1, 1},
                                           Param{"avx2", kAvx2, 1}, Param{"vnni", kVnni, 1},
                                           Param{"avx2_2threads", kAvx2, 2}, Param{"vnni_2threads", kVnni, 2},
                                           Param{"sse41_3threads", NB_ISA_SSE4_1, 3}),
                         param_name);

} // namespace
