// The operators through nb_op_run: every CPU fast path, at every
// instruction-set level, with and without the worker pool, against the
// generic implementations byte for byte; the work split; the dispatch rule
// and the argument checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compute/nb_accel.h"
#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "compute/ops_cpu.h"
#include "compute/ops_generic.h"
#include "compute/ops_operators.h"

namespace {

// Tells whether the processor can run the kernels a mask selects. A mask of 0 passes everywhere,
// and the VNNI bit also requires AVX-512BW.
bool processor_has(uint32_t isa) {
    __builtin_cpu_init();
    if ((isa & NB_ISA_AVX2) && !__builtin_cpu_supports("avx2")) return false;
    if ((isa & NB_ISA_SSE4_1) && !__builtin_cpu_supports("sse4.1")) return false;
    if ((isa & NB_ISA_AVX512_VNNI) && !(__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw")))
        return false;
    return true;
}

// Tensors of one context, released with it.
class Tensors {
public:
    // The context is borrowed, not owned. The destructor hands every tensor back to it, so this
    // object must be destroyed before the context is released.
    explicit Tensors(nb_device_t *ctx) : ctx_(ctx) {}
    ~Tensors() {
        for (nb_tensor_t *t : all_) nb_tensor_destroy(ctx_, t);
    }
    nb_tensor_t *random(uint32_t bytes, std::mt19937 &rng, int lo = -32768, int hi = 32767) {
        nb_tensor_t *t = nb_tensor_create(ctx_, bytes, 0);
        EXPECT_NE(t, nullptr);
        // One spare value covers odd sizes: 5 bytes need 3 values, and only the first 5 of their 6
        // bytes are written. Tensors of int8 weights are filled the same way, each random int16
        // supplying two of them.
        std::vector<int16_t> v(bytes / 2 + 1);
        std::uniform_int_distribution<int> d(lo, hi);
        for (auto &x : v) x = static_cast<int16_t>(d(rng));
        EXPECT_EQ(nb_tensor_write(ctx_, t, v.data(), 0, static_cast<int32_t>(bytes)), NB_STATUS_SUCCESS);
        all_.push_back(t);
        return t;
    }
    // Copies the whole tensor, including bytes outside the range an operator will touch. Take the
    // clone before running the operator, or the two runs start from different contents.
    nb_tensor_t *clone(nb_tensor_t *src) {
        nb_tensor_t *t = nb_tensor_create(ctx_, src->size, 0);
        EXPECT_NE(t, nullptr);
        std::memcpy(t->data, src->data, src->size);
        all_.push_back(t);
        return t;
    }

private:
    nb_device_t *ctx_;
    std::vector<nb_tensor_t *> all_;
};

// Returns the whole tensor, not just the operator's range, so a comparison also catches bytes
// written before or after the result.
std::vector<uint8_t> bytes(nb_tensor_t *t) {
    auto p = static_cast<const uint8_t *>(t->data);
    return std::vector<uint8_t>(p, p + t->size);
}

constexpr uint32_t kVnni = NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2 | NB_ISA_AVX512F | NB_ISA_AVX512_VNNI;

// One configuration of the fast path: the name shown in the test list, the instruction-set mask
// forced on the context, and the thread count. A mask of 0 selects the portable kernels.
struct FastParam {
    const char *name;
    uint32_t isa;
    int threads;
    // Send even the smallest call to the pool, so that every split is
    // exercised on several threads; otherwise small calls stay on the caller.
    bool every_call_pooled = true;
};

class OpsFast : public ::testing::TestWithParam<FastParam> {
protected:
    // The skip comes before anything is opened. After that, set_isa forces the mask on the open
    // context, so a processor with AVX-512 still exercises the SSE4.1 and portable paths.
    void SetUp() override {
        if (!processor_has(GetParam().isa)) GTEST_SKIP() << "processor lacks " << GetParam().name;
        std::string device = "cpu:" + std::to_string(GetParam().threads);
        ASSERT_EQ(nb_device_open(device.c_str(), "cpu:1", &ctx_), NB_STATUS_SUCCESS);
        ASSERT_TRUE(nb_device_testing::set_isa(ctx_, GetParam().isa));
        // The threshold is set without naming a context, so it can outlive this test; TearDown
        // puts back -1, the same value used here for the ordinary rule.
        nb_cpu_testing::set_min_pool_work(GetParam().every_call_pooled ? 0 : -1);
        tensors_ = new Tensors(ctx_);
    }
    // gtest calls this even after SetUp has skipped, with both pointers still null. The tensors go
    // before the context, because their destructor still uses it.
    void TearDown() override {
        nb_cpu_testing::set_min_pool_work(-1);
        delete tensors_;
        nb_device_release(ctx_);
    }

    nb_device_t *ctx_ = nullptr;
    Tensors *tensors_ = nullptr;
    // The same seed for every configuration, so the serial and pooled runs of one test see the
    // same data.
    std::mt19937 rng_{2024};
};

TEST_P(OpsFast, Add) {
    struct Case {
        int32_t count, out_offset, a_offset, b_offset;
    };
    // Counts below, on and above whole vectors, with offsets in bytes. 262144 is 2 x 131072, the
    // first length in OpsPlan that is split in two when there is a pool, and 262150 leaves a
    // remainder after it.
    const Case cases[] = {{1, 0, 0, 0},    {15, 2, 0, 0},     {16, 0, 0, 0},     {40, 32, 64, 96}, {48, 2, 2, 2},
                          {1000, 0, 0, 0}, {262144, 0, 0, 0}, {262150, 0, 0, 0}, {300000, 2, 0, 0}};
    for (const Case &c : cases) {
        // Two bytes per value plus 128 spare, which covers the largest offset, 96.
        uint32_t n = 2 * static_cast<uint32_t>(c.count) + 128;
        nb_tensor_t *a = tensors_->random(n, rng_), *b = tensors_->random(n, rng_);
        // The output starts with random bytes and want is an exact copy, so whatever the operator
        // should leave alone must still match afterwards.
        nb_tensor_t *out = tensors_->random(n, rng_), *want = tensors_->clone(out);
        nb_binary_args_t fast{out, a, b, c.count, c.out_offset, c.a_offset, c.b_offset};
        nb_binary_args_t generic{want, a, b, c.count, c.out_offset, c.a_offset, c.b_offset};
        ASSERT_EQ(nb_op_add(ctx_, &fast), NB_STATUS_SUCCESS);
        ASSERT_EQ(nb_op_add_generic(ctx_, &generic), NB_STATUS_SUCCESS);
        EXPECT_EQ(bytes(out), bytes(want)) << "count " << c.count;
    }
}

// 30000 + 10000 is 40000, which must clamp to 32767 rather than wrap to -25536. The 64 bytes hold
// 32 values, whole vectors at every level.
TEST_P(OpsFast, AddSaturates) {
    nb_tensor_t *a = tensors_->random(64, rng_), *b = tensors_->random(64, rng_), *out = tensors_->random(64, rng_);
    for (int i = 0; i < 32; i++) {
        static_cast<int16_t *>(a->data)[i] = 30000;
        static_cast<int16_t *>(b->data)[i] = 10000;
    }
    nb_binary_args_t args{out, a, b, 32, 0, 0, 0};
    ASSERT_EQ(nb_op_add(ctx_, &args), NB_STATUS_SUCCESS);
    for (int i = 0; i < 32; i++) EXPECT_EQ(static_cast<int16_t *>(out->data)[i], 32767);
}

TEST_P(OpsFast, LinearAndAccumulate) {
    struct Case {
        int32_t rows, outs, ins, out_offset, in_offset;
    };
    // The recognition network's shapes (H = 384, 40 features, 40 outputs),
    // odd and even output counts, input lengths on and off the vector width,
    // and offsets that break the alignment.
    const Case cases[] = {
        {1, 1152, 384, 0, 0}, {1, 1152, 768, 0, 768}, {1, 1152, 40, 0, 0}, {1, 40, 768, 64, 0}, {1, 7, 40, 0, 0},
        {1, 9, 17, 2, 2},     {1, 1, 5, 0, 0},        {1, 2, 16, 0, 2},    {3, 7, 40, 0, 0},    {4, 40, 768, 0, 1536},
        {2, 33, 64, 2, 0},    {5, 13, 31, 0, 2},      {0, 5, 8, 0, 0},     {2, 1, 600, 0, 0},
    };
    // Both operators go through nb_op_run by identifier, so this also covers the dispatch to the
    // right operator.
    for (int op : {NB_OP_LINEAR, NB_OP_LINEAR_ACC}) {
        for (const Case &c : cases) {
            // Inputs and outputs take two bytes per value, weights and biases one. The 64 spare
            // bytes on each tensor keep even the case with zero rows from asking for an empty
            // tensor.
            nb_tensor_t *in = tensors_->random(2 * c.rows * c.ins + c.in_offset + 64, rng_);
            nb_tensor_t *w = tensors_->random(c.outs * c.ins + 64, rng_);
            nb_tensor_t *bias = tensors_->random(c.outs + 64, rng_);
            // For the accumulating operator these random contents are an input, so the clone below
            // must be taken before the fast call changes them.
            nb_tensor_t *out = tensors_->random(2 * c.rows * c.outs + c.out_offset + 64, rng_);
            nb_tensor_t *want = tensors_->clone(out);
            nb_linear_args_t fast{out, in, w, bias, c.rows, c.outs, c.ins, c.out_offset, c.in_offset};
            nb_linear_args_t generic{want, in, w, bias, c.rows, c.outs, c.ins, c.out_offset, c.in_offset};
            ASSERT_EQ(nb_op_run(ctx_, op, &fast), NB_STATUS_SUCCESS);
            // The generic side is called directly, not through nb_op_run, so a wrong dispatch
            // cannot hide by affecting both sides alike.
            ASSERT_EQ(op == NB_OP_LINEAR ? nb_op_linear_generic(ctx_, &generic)
                                         : nb_op_linear_acc_generic(ctx_, &generic),
                      NB_STATUS_SUCCESS);
            EXPECT_EQ(bytes(out), bytes(want))
                << "op " << op << " rows " << c.rows << " outs " << c.outs << " ins " << c.ins;
        }
    }
}

TEST_P(OpsFast, RecurrentCell) {
    struct Case {
        int32_t count, hidden_offset, cell_offset, gates_offset;
    };
    // Counts on both sides of the 128-value block: 130 leaves a block of 2, 200 a block of 72, and
    // 384 makes three full ones. A count of 0 must succeed and change nothing.
    const Case cases[] = {{1, 0, 0, 0},     {7, 2, 0, 0},   {128, 0, 0, 0},   {200, 0, 0, 0},
                          {384, 0, 768, 0}, {130, 0, 0, 2}, {256, 32, 2, 64}, {0, 0, 0, 0}};
    for (const Case &c : cases) {
        nb_tensor_t *hidden = tensors_->random(2 * c.count + c.hidden_offset + 32, rng_);
        nb_tensor_t *cell = tensors_->random(2 * c.count + c.cell_offset + 32, rng_);
        // Six bytes per cell element: three gates of int16 each.
        nb_tensor_t *gates = tensors_->random(6 * c.count + c.gates_offset + 32, rng_);
        // All three tensors are cloned before the first call, because the operator works on them
        // in place and the generic run needs the same starting state.
        nb_tensor_t *hidden2 = tensors_->clone(hidden), *cell2 = tensors_->clone(cell),
                    *gates2 = tensors_->clone(gates);
        nb_cell_args_t fast{hidden, cell, gates, c.count, c.hidden_offset, c.cell_offset, c.gates_offset};
        nb_cell_args_t generic{hidden2, cell2, gates2, c.count, c.hidden_offset, c.cell_offset, c.gates_offset};
        ASSERT_EQ(nb_op_recurrent_cell(ctx_, &fast), NB_STATUS_SUCCESS);
        ASSERT_EQ(nb_op_recurrent_cell_generic(ctx_, &generic), NB_STATUS_SUCCESS);
        EXPECT_EQ(bytes(hidden), bytes(hidden2)) << "count " << c.count;
        EXPECT_EQ(bytes(cell), bytes(cell2)) << "count " << c.count;
        EXPECT_EQ(bytes(gates), bytes(gates2)) << "count " << c.count;
    }
}

TEST_P(OpsFast, Softmax) {
    struct Case {
        int32_t rows, cols, out_offset, in_offset;
    };
    // Output offsets are multiples of 4 because the results are int32, input offsets multiples of
    // 2. Widths such as 5 and 40 do not fill an AVX2 vector, so narrower kernels get their turn as
    // well.
    const Case cases[] = {{1, 40, 0, 0}, {1, 1, 0, 0}, {3, 48, 0, 0},  {7, 16, 32, 32},
                          {2, 5, 4, 2},  {9, 8, 4, 2}, {40, 64, 0, 0}, {0, 0, 0, 0}};
    for (const Case &c : cases) {
        // The wide spread allows distances within a row beyond 32767, the narrow one keeps them
        // within 601.
        for (int spread : {300, 32767}) {
            nb_tensor_t *in = tensors_->random(2 * c.rows * c.cols + c.in_offset + 32, rng_, -spread - 1, spread);
            nb_tensor_t *out = tensors_->random(4 * c.rows * c.cols + c.out_offset + 32, rng_);
            nb_tensor_t *want = tensors_->clone(out);
            nb_softmax_args_t fast{out, in, c.rows, c.cols, c.out_offset, c.in_offset};
            nb_softmax_args_t generic{want, in, c.rows, c.cols, c.out_offset, c.in_offset};
            ASSERT_EQ(nb_op_softmax(ctx_, &fast), NB_STATUS_SUCCESS);
            ASSERT_EQ(nb_op_softmax_generic(ctx_, &generic), NB_STATUS_SUCCESS);
            EXPECT_EQ(bytes(out), bytes(want)) << "rows " << c.rows << " cols " << c.cols;
        }
    }
}

TEST_P(OpsFast, Normalise) {
    struct Case {
        int32_t rows, count, out_offset, in_offset;
    };
    const Case cases[] = {{1, 40, 0, 0}, {5, 3, 2, 0}, {3, 48, 0, 96}, {2100, 40, 0, 0}, {4, 16, 2, 2}};
    for (const Case &c : cases) {
        // Differences within int16, where the vector kernels agree with the generic one.
        nb_tensor_t *in = tensors_->random(2 * c.rows * c.count + c.in_offset + 32, rng_, -16384, 16383);
        // Offset and scale hold one value per column and are shared by all rows, so their size
        // does not depend on the row count.
        nb_tensor_t *offset = tensors_->random(2 * c.count, rng_, -16384, 16383);
        nb_tensor_t *scale = tensors_->random(2 * c.count, rng_);
        nb_tensor_t *out = tensors_->random(2 * c.rows * c.count + c.out_offset + 32, rng_);
        nb_tensor_t *want = tensors_->clone(out);
        nb_normalise_args_t fast{out, in, offset, scale, c.rows, c.count, c.out_offset, c.in_offset};
        nb_normalise_args_t generic{want, in, offset, scale, c.rows, c.count, c.out_offset, c.in_offset};
        ASSERT_EQ(nb_op_normalise(ctx_, &fast), NB_STATUS_SUCCESS);
        ASSERT_EQ(nb_op_normalise_generic(ctx_, &generic), NB_STATUS_SUCCESS);
        EXPECT_EQ(bytes(out), bytes(want)) << "rows " << c.rows << " count " << c.count;
        // In place.
        nb_tensor_t *in2 = tensors_->clone(in);
        // Input and output are the same tensor at the same offset. This has to run last, since it
        // destroys the input that the runs above read; in2 was cloned while that input was still
        // intact.
        nb_normalise_args_t in_place{in, in, offset, scale, c.rows, c.count, c.in_offset, c.in_offset};
        nb_normalise_args_t in_place2{in2, in2, offset, scale, c.rows, c.count, c.in_offset, c.in_offset};
        ASSERT_EQ(nb_op_normalise(ctx_, &in_place), NB_STATUS_SUCCESS);
        ASSERT_EQ(nb_op_normalise_generic(ctx_, &in_place2), NB_STATUS_SUCCESS);
        EXPECT_EQ(bytes(in), bytes(in2)) << "in place rows " << c.rows << " count " << c.count;
    }
}

// With an offset of 0 and a scale of 1024 the output must equal the input bit for bit, over the
// full int16 range. In other words, 1024 is the scale that stands for one.
TEST_P(OpsFast, NormaliseIdentity) {
    nb_tensor_t *in = tensors_->random(2 * 3 * 40, rng_), *out = tensors_->random(2 * 3 * 40, rng_);
    nb_tensor_t *offset = tensors_->random(80, rng_), *scale = tensors_->random(80, rng_);
    for (int i = 0; i < 40; i++) {
        static_cast<int16_t *>(offset->data)[i] = 0;
        static_cast<int16_t *>(scale->data)[i] = 1024;
    }
    nb_normalise_args_t args{out, in, offset, scale, 3, 40, 0, 0};
    ASSERT_EQ(nb_op_normalise(ctx_, &args), NB_STATUS_SUCCESS);
    EXPECT_EQ(bytes(out), bytes(in));
}

// The one place where the fast path and the generic operator part: the vector
// kernels wrap in - offset to 16 bits, the portable kernel does not.
TEST_P(OpsFast, NormaliseDifferenceBeyondInt16) {
    // 32 bytes are 16 values, a whole vector for both SSE4.1 and AVX2, so any nonzero mask reaches
    // a vector kernel and not the portable fallback.
    nb_tensor_t *in = tensors_->random(32, rng_), *out = tensors_->random(32, rng_);
    nb_tensor_t *offset = tensors_->random(32, rng_), *scale = tensors_->random(32, rng_);
    for (int i = 0; i < 16; i++) {
        static_cast<int16_t *>(in->data)[i] = 30000;
        static_cast<int16_t *>(offset->data)[i] = -10000;
        static_cast<int16_t *>(scale->data)[i] = 1024;
    }
    nb_normalise_args_t args{out, in, offset, scale, 1, 16, 0, 0};
    ASSERT_EQ(nb_op_normalise(ctx_, &args), NB_STATUS_SUCCESS);
    // 30000 + 10000 is 40000. Wrapped to 16 bits it becomes 40000 - 65536 = -25536; kept wide and
    // clamped it becomes 32767.
    int16_t want = GetParam().isa ? -25536 : 32767;
    for (int i = 0; i < 16; i++) EXPECT_EQ(static_cast<int16_t *>(out->data)[i], want);
}

// Used by both instantiations below. The names must be unique within each and contain only
// letters, digits and underscores, as gtest demands.
std::string fast_name(const ::testing::TestParamInfo<FastParam> &param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Ops, OpsFast,
                         ::testing::Values(FastParam{"portable", 0, 1}, FastParam{"sse41", NB_ISA_SSE4_1, 1},
                                           FastParam{"avx2", NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2, 1},
                                           FastParam{"vnni", kVnni, 1}),
                         fast_name);
// Same checks with a worker pool: items run on several threads at once.
INSTANTIATE_TEST_SUITE_P(
    OpsPool, OpsFast,
    ::testing::Values(FastParam{"portable_3threads", 0, 3}, FastParam{"sse41_3threads", NB_ISA_SSE4_1, 3},
                      FastParam{"avx2_2threads", NB_ISA_SSE4_1 | NB_ISA_AVX2, 2},
                      FastParam{"avx2_3threads", NB_ISA_SSE4_1 | NB_ISA_AVX2, 3}, FastParam{"vnni_2threads", kVnni, 2},
                      FastParam{"avx2_2threads_small_calls_serial", NB_ISA_SSE4_1 | NB_ISA_AVX2, 2, false}),
    fast_name);

// ---- work split and kernel choice

nb_cpu_backend_t backend(int32_t threads, uint32_t isa) {
    // The plans only ask whether there is a pool; they never touch it.
    alignas(64) static uint8_t fake_pool[64];
    // Only a null or non-null pool pointer matters here: one thread means no pool, more get a
    // pointer to the dummy bytes. Such a backend is good for asking for plans, not for running an
    // operator.
    return nb_cpu_backend_t{threads, isa, threads > 1 ? reinterpret_cast<nb_thread_pool_t *>(fake_pool) : nullptr};
}

constexpr uint32_t kAvx2 = NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2;
constexpr uint32_t kSse = NB_ISA_SSE4_1;

// An add is split into one item per 131072 values, but never into more items than threads: ten
// such blocks give 8 items on 8 threads and 2 on two. Without a pool there is one item.
TEST(OpsPlan, AddItems) {
    nb_cpu_backend_t eight = backend(8, kAvx2), one = backend(1, kAvx2), two = backend(2, kAvx2);
    EXPECT_EQ(nb_cpu_add_items(&eight, 262144), 2);
    EXPECT_EQ(nb_cpu_add_items(&eight, 100000), 1);
    EXPECT_EQ(nb_cpu_add_items(&eight, 10 * 131072), 8);
    EXPECT_EQ(nb_cpu_add_items(&two, 10 * 131072), 2);
    EXPECT_EQ(nb_cpu_add_items(&one, 10 * 131072), 1);
    // The vector adds take whole vectors only, so the length of the item picks the kernel: 131072
    // is a multiple of 16, 24 only of 8, and 25 of neither, which leaves the portable one.
    EXPECT_EQ(nb_cpu_add_kernel(kAvx2, 131072), NB_CPU_KERNEL_AVX2_EXACT);
    EXPECT_EQ(nb_cpu_add_kernel(kAvx2, 24), NB_CPU_KERNEL_SSE41_EXACT);
    EXPECT_EQ(nb_cpu_add_kernel(kAvx2, 25), NB_CPU_KERNEL_PORTABLE);
    EXPECT_EQ(nb_cpu_add_kernel(kSse, 32), NB_CPU_KERNEL_SSE41_EXACT);
    EXPECT_EQ(nb_cpu_add_kernel(0, 32), NB_CPU_KERNEL_PORTABLE);
}

// Single rows on a vector level get min(T x T, outs / 2) items but at least one; everything else
// gets min(T x T, rows x outs). So 4 threads and 7 outputs give 3 items, and 8 threads with 3 rows
// of 7 give 21, below the limit of 64. One thread always gets one item.
TEST(OpsPlan, Linear) {
    struct Case {
        int32_t threads;
        uint32_t isa;
        int32_t rows, outs, ins;
        bool accumulate;
        int64_t items;
        nb_cpu_kernel_t kernel;
    };
    const Case cases[] = {
        // Single rows go by pairs of outputs, up to T^2 items.
        {8, kAvx2, 1, 1152, 384, false, 64, NB_CPU_KERNEL_AVX2_PAIRS_EXACT},
        {2, kAvx2, 1, 1152, 384, false, 4, NB_CPU_KERNEL_AVX2_PAIRS_EXACT},
        {1, kAvx2, 1, 1152, 384, false, 1, NB_CPU_KERNEL_AVX2_PAIRS_EXACT},
        {4, kAvx2, 1, 7, 40, false, 3, NB_CPU_KERNEL_AVX2_PAIRS},
        {4, kAvx2, 1, 1152, 40, false, 16, NB_CPU_KERNEL_AVX2_PAIRS},
        {4, kAvx2, 1, 1, 40, false, 1, NB_CPU_KERNEL_AVX2_PAIRS},
        {4, kAvx2, 1, 1, 40, true, 1, NB_CPU_KERNEL_PORTABLE},
        {4, kSse, 1, 40, 768, true, 16, NB_CPU_KERNEL_SSE41_PAIRS_EXACT},
        {4, kSse, 1, 40, 8, true, 16, NB_CPU_KERNEL_SSE41_PAIRS},
        {4, kSse, 1, 1, 8, true, 1, NB_CPU_KERNEL_PORTABLE},
        // Several rows go by flattened outputs.
        {8, kAvx2, 3, 7, 40, false, 21, NB_CPU_KERNEL_AVX2},
        {8, kAvx2, 100, 1152, 768, true, 64, NB_CPU_KERNEL_AVX2_EXACT},
        {1, kAvx2, 100, 1152, 768, true, 1, NB_CPU_KERNEL_AVX2_EXACT},
        {8, kSse, 100, 1152, 40, false, 64, NB_CPU_KERNEL_SSE41_EXACT},
        {8, kSse, 100, 1152, 36, false, 64, NB_CPU_KERNEL_SSE41},
        // Without SSE4.1 every shape runs the portable kernel over flattened outputs.
        {8, 0, 1, 1152, 384, false, 64, NB_CPU_KERNEL_PORTABLE},
        {8, 0, 1, 5, 384, false, 5, NB_CPU_KERNEL_PORTABLE},
        {1, 0, 3, 5, 384, false, 1, NB_CPU_KERNEL_PORTABLE},
        // With VNNI the linear kernels change, the split does not.
        {2, kVnni, 1, 1152, 384, false, 4, NB_CPU_KERNEL_VNNI_PAIRS},
        {4, kVnni, 1, 7, 40, true, 3, NB_CPU_KERNEL_VNNI_PAIRS},
        {8, kVnni, 100, 1152, 80, false, 64, NB_CPU_KERNEL_VNNI},
        {1, kVnni, 3, 7, 40, true, 1, NB_CPU_KERNEL_VNNI},
    };
    // The pair kernel is exact only with an even output count and inputs in multiples of 16, so
    // 1152 x 40 falls back to the plain pair kernel. A single accumulating output goes to the
    // portable kernel, while the plain call for the same shape keeps the pair kernel.
    for (const Case &c : cases) {
        nb_cpu_backend_t b = backend(c.threads, c.isa);
        nb_cpu_plan_t plan = nb_cpu_linear_plan(&b, c.rows, c.outs, c.ins, c.accumulate);
        EXPECT_EQ(plan.items, c.items) << c.threads << " " << c.rows << "x" << c.outs << "x" << c.ins;
        EXPECT_EQ(plan.kernel, c.kernel) << c.threads << " " << c.rows << "x" << c.outs << "x" << c.ins;
    }
}

// The cell is cut into blocks of 128 and the last one takes the rest: 200 gives 128 + 72, and 1000
// gives seven full blocks and one of 104. Without a pool it stays in one piece.
TEST(OpsPlan, RecurrentCellBlocks) {
    nb_cpu_backend_t pool = backend(4, kAvx2), serial = backend(1, kAvx2);
    EXPECT_EQ(nb_cpu_cell_items(&pool, 200), 2);
    EXPECT_EQ(nb_cpu_cell_items(&pool, 128), 1);
    EXPECT_EQ(nb_cpu_cell_items(&pool, 384), 3);
    EXPECT_EQ(nb_cpu_cell_items(&pool, 1000), 8); // not bounded by the thread count
    EXPECT_EQ(nb_cpu_cell_items(&serial, 1000), 1);
    EXPECT_EQ(nb_cpu_cell_kernel(kAvx2, 128, 128), NB_CPU_KERNEL_AVX2_EXACT);
    // The whole length decides along with the block: 128 fills AVX2 vectors, but 200 does not, so
    // both blocks of a 200-value cell use the plain kernel. 208 and its last block of 80 are
    // multiples of 16 and stay exact.
    EXPECT_EQ(nb_cpu_cell_kernel(kAvx2, 200, 128), NB_CPU_KERNEL_AVX2);
    EXPECT_EQ(nb_cpu_cell_kernel(kAvx2, 200, 72), NB_CPU_KERNEL_AVX2);
    EXPECT_EQ(nb_cpu_cell_kernel(kAvx2, 208, 80), NB_CPU_KERNEL_AVX2_EXACT);
    // SSE4.1 needs multiples of 8 only, so 200 with 72 is exact here, while 204 with 76 is not.
    EXPECT_EQ(nb_cpu_cell_kernel(kSse, 200, 72), NB_CPU_KERNEL_SSE41_EXACT);
    EXPECT_EQ(nb_cpu_cell_kernel(kSse, 204, 76), NB_CPU_KERNEL_SSE41);
    EXPECT_EQ(nb_cpu_cell_kernel(0, 128, 128), NB_CPU_KERNEL_PORTABLE);
}

TEST(OpsPlan, SoftmaxAndNormalise) {
    nb_cpu_backend_t eight = backend(8, kAvx2), serial = backend(1, kAvx2), sse = backend(3, kSse);
    // Softmax splits by rows, up to T x T items: 100 rows on 8 threads stop at 64, and 5 rows give
    // 5.
    EXPECT_EQ(nb_cpu_softmax_plan(&eight, 100, 40).items, 64);
    EXPECT_EQ(nb_cpu_softmax_plan(&eight, 5, 40).items, 5);
    EXPECT_EQ(nb_cpu_softmax_plan(&serial, 100, 40).items, 1);
    // The column count picks the kernel: 48 fills AVX2 vectors, 40 only SSE4.1 ones, and 36
    // neither, so it goes to the portable kernel.
    EXPECT_EQ(nb_cpu_softmax_plan(&eight, 1, 40).kernel, NB_CPU_KERNEL_SSE41_EXACT);
    EXPECT_EQ(nb_cpu_softmax_plan(&eight, 1, 48).kernel, NB_CPU_KERNEL_AVX2_EXACT);
    EXPECT_EQ(nb_cpu_softmax_plan(&sse, 1, 36).kernel, NB_CPU_KERNEL_PORTABLE);
    // Normalise is split by the amount of work, so 1000 rows of 40 stay in one item and 5000 make
    // four. The same limit of 64 items for 8 threads applies to very large inputs.
    EXPECT_EQ(nb_cpu_normalise_plan(&eight, 1000, 40).items, 1);
    EXPECT_EQ(nb_cpu_normalise_plan(&eight, 5000, 40).items, 4);
    EXPECT_EQ(nb_cpu_normalise_plan(&eight, 1000000, 40).items, 64);
    EXPECT_EQ(nb_cpu_normalise_plan(&serial, 1000000, 40).items, 1);
    EXPECT_EQ(nb_cpu_normalise_plan(&sse, 10, 40).kernel, NB_CPU_KERNEL_SSE41_EXACT);
    EXPECT_EQ(nb_cpu_normalise_plan(&eight, 10, 5).kernel, NB_CPU_KERNEL_PORTABLE);
}

// ---- argument checks

class OpsArgs : public ::testing::Test {
protected:
    // Two tensors of 256 bytes with different fill patterns: t_ is the destination in the tests
    // below and u_ the source, so any byte written to t_ can be told from its 0x11.
    void SetUp() override {
        ASSERT_EQ(nb_device_open("cpu:1", "cpu:1", &ctx_), NB_STATUS_SUCCESS);
        t_ = nb_tensor_create(ctx_, 256, 0);
        u_ = nb_tensor_create(ctx_, 256, 0);
        std::memset(t_->data, 0x11, 256);
        std::memset(u_->data, 0x22, 256);
    }
    void TearDown() override {
        nb_tensor_destroy(ctx_, t_);
        nb_tensor_destroy(ctx_, u_);
        nb_device_release(ctx_);
    }
    nb_device_t *ctx_ = nullptr;
    nb_tensor_t *t_ = nullptr, *u_ = nullptr;
};

TEST_F(OpsArgs, RangesOutsideTheTensorsAreRefused) {
    const nb_status_t bad = NB_STATUS_INVALID_ARGUMENT;
    // 120 values take 240 bytes, which would fit alone, but from offset 32 they end at 272, past
    // the 256 of the tensor.
    nb_binary_args_t add_past_end{t_, u_, u_, 120, 32, 0, 0};
    EXPECT_EQ(nb_op_add(ctx_, &add_past_end), bad);
    nb_binary_args_t add_negative{t_, u_, u_, -1, 0, 0, 0};
    EXPECT_EQ(nb_op_add(ctx_, &add_negative), bad);
    // The range fits, but offset 1 would split an int16 value, so the offset itself must be
    // refused.
    nb_binary_args_t add_odd_offset{t_, u_, u_, 4, 1, 0, 0};
    EXPECT_EQ(nb_op_add(ctx_, &add_odd_offset), bad);
    nb_binary_args_t add_null{t_, nullptr, u_, 4, 0, 0, 0};
    EXPECT_EQ(nb_op_add(ctx_, &add_null), bad);
    // 65536 x 65536 int8 weights: the product must not wrap into a small size.
    nb_linear_args_t huge{t_, u_, u_, u_, 1, 65536, 65536, 0, 0};
    // The product is 2 to the power 32, which becomes 0 in 32-bit arithmetic and would then seem
    // to fit any tensor.
    EXPECT_EQ(nb_op_linear(ctx_, &huge), bad);
    // Only the weights are too large: 20 x 16 is 320 bytes, while the input needs 32, the output
    // 40 and the bias 20.
    nb_linear_args_t few_weights{t_, u_, u_, u_, 1, 20, 16, 0, 0};
    EXPECT_EQ(nb_op_linear_acc(ctx_, &few_weights), bad);
    // 43 elements need 43 x 6 = 258 bytes of gates, just over the limit; the hidden and cell
    // ranges take 86 bytes each and fit.
    nb_cell_args_t cell{t_, u_, u_, 43, 0, 0, 0};
    EXPECT_EQ(nb_op_recurrent_cell(ctx_, &cell), bad);
    // A row without columns is refused, whereas zero rows with zero columns count as an empty call
    // and succeed in EmptyCallsSucceed.
    nb_softmax_args_t no_columns{t_, u_, 1, 0, 0, 0};
    EXPECT_EQ(nb_op_softmax(ctx_, &no_columns), bad);
    // The input takes 160 bytes and fits, but the int32 output needs 2 x 40 x 4 = 320.
    nb_softmax_args_t wide_out{t_, u_, 2, 40, 0, 0};
    EXPECT_EQ(nb_op_softmax(ctx_, &wide_out), bad);
    nb_normalise_args_t norm{t_, u_, u_, u_, 2, 129, 0, 0};
    EXPECT_EQ(nb_op_normalise(ctx_, &norm), bad);
    // 200 bytes from destination offset 100 end at 300. The source range alone would fit.
    nb_unary_args_t copy{t_, u_, 200, 100, 0};
    EXPECT_EQ(nb_op_copy(ctx_, &copy), bad);
    nb_fill_args_t zero{t_, 10, 250};
    EXPECT_EQ(nb_op_zero(ctx_, &zero), bad);
    EXPECT_EQ(nb_op_run(ctx_, 8, &zero), bad);
    EXPECT_EQ(nb_op_run(ctx_, -1, &zero), bad);
    // Nothing was written.
    for (int i = 0; i < 256; i++) ASSERT_EQ(static_cast<uint8_t *>(t_->data)[i], 0x11);
}

TEST_F(OpsArgs, CopyAndZeroOnTheCpu) {
    nb_unary_args_t copy{t_, u_, 100, 56, 0};
    ASSERT_EQ(nb_op_copy(ctx_, &copy), NB_STATUS_SUCCESS);
    // 6 bytes at offset 250 end exactly at 256, so this is the largest range accepted there; the
    // refused call above asks for 10 bytes at the same offset.
    nb_fill_args_t zero{t_, 6, 250};
    ASSERT_EQ(nb_op_zero(ctx_, &zero), NB_STATUS_SUCCESS);
    auto *p = static_cast<uint8_t *>(t_->data);
    for (int i = 0; i < 256; i++) {
        // The copy fills bytes 56 to 155 and the zeroing 250 to 255; everything else must keep its
        // first pattern, which checks both edges of each range.
        uint8_t want = i >= 250 ? 0 : (i >= 56 && i < 156 ? 0x22 : 0x11);
        ASSERT_EQ(p[i], want) << i;
    }
}

TEST_F(OpsArgs, EmptyCallsSucceed) {
    // No rows, although the output and input widths are 4: an empty call needs only one dimension
    // at zero, and must leave the destination as it was.
    nb_linear_args_t linear{t_, u_, u_, u_, 0, 4, 4, 0, 0};
    EXPECT_EQ(nb_op_linear(ctx_, &linear), NB_STATUS_SUCCESS);
    nb_softmax_args_t softmax{t_, u_, 0, 0, 0, 0};
    EXPECT_EQ(nb_op_softmax(ctx_, &softmax), NB_STATUS_SUCCESS);
    nb_cell_args_t cell{t_, u_, u_, 0, 0, 0, 0};
    EXPECT_EQ(nb_op_recurrent_cell(ctx_, &cell), NB_STATUS_SUCCESS);
    for (int i = 0; i < 256; i++) ASSERT_EQ(static_cast<uint8_t *>(t_->data)[i], 0x11);
}

} // namespace
