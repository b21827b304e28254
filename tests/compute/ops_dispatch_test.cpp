// The dispatch rule on a simulated GPU library: an entry that handles the call
// wins, one that declines (or is missing) leaves it to the generic operator,
// which must map and unmap the library's tensors correctly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "compute/nb_accel.h"
#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "compute/ops_operators.h"
#include "compute/ops_reference.h"

namespace {

class OpsDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        nb_accel_testing::use_library(QUILL_ACCEL_SIM_PATH);
        reset_ = reinterpret_cast<void (*)()>(nb_accel_testing::symbol("nb_accel_sim_reset_counters"));
        calls_ = reinterpret_cast<long (*)(int)>(nb_accel_testing::symbol("nb_accel_sim_op_calls"));
        errors_ = reinterpret_cast<long (*)()>(nb_accel_testing::symbol("nb_accel_sim_protocol_errors"));
        device_bytes_ =
            reinterpret_cast<unsigned char *(*)(void *)>(nb_accel_testing::symbol("nb_accel_sim_device_bytes"));
        ASSERT_TRUE(reset_ && calls_ && errors_ && device_bytes_);
        reset_();
        ASSERT_EQ(nb_device_open("gpu:0", "cpu:1", &ctx_), NB_STATUS_SUCCESS);
    }
    void TearDown() override {
        for (nb_tensor_t *t : tensors_) nb_tensor_destroy(ctx_, t);
        if (ctx_) nb_device_release(ctx_);
        if (errors_) {
            EXPECT_EQ(errors_(), 0);
        }
        nb_accel_testing::use_library(nullptr);
    }

    template <typename T> nb_tensor_t *tensor(const std::vector<T> &values) {
        auto size = static_cast<int32_t>(values.size() * sizeof(T));
        nb_tensor_t *t = nb_tensor_create(ctx_, static_cast<uint32_t>(size), 0);
        EXPECT_NE(t, nullptr);
        EXPECT_EQ(nb_tensor_write(ctx_, t, values.data(), 0, size), NB_STATUS_SUCCESS);
        tensors_.push_back(t);
        return t;
    }
    template <typename T> std::vector<T> read(nb_tensor_t *t, size_t n) {
        std::vector<T> v(n);
        std::memcpy(v.data(), device_bytes_(t), n * sizeof(T));
        return v;
    }

    nb_device_t *ctx_ = nullptr;
    std::vector<nb_tensor_t *> tensors_;
    void (*reset_)() = nullptr;
    long (*calls_)(int) = nullptr;
    long (*errors_)() = nullptr;
    unsigned char *(*device_bytes_)(void *) = nullptr;
};

TEST_F(OpsDispatch, LibraryEntryHandlesCopy) {
    nb_tensor_t *in = tensor<int16_t>({1, 2, 3, 4});
    nb_tensor_t *out = tensor<int16_t>({9, 9, 9, 9});
    nb_unary_args_t args{out, in, 4, 2, 4};
    ASSERT_EQ(nb_op_copy(ctx_, &args), NB_STATUS_SUCCESS);
    EXPECT_EQ(calls_(NB_OP_COPY), 1);
    EXPECT_EQ(read<int16_t>(out, 4), (std::vector<int16_t>{9, 3, 4, 9}));
}

TEST_F(OpsDispatch, DeclinedAddRunsGeneric) {
    nb_tensor_t *a = tensor<int16_t>({30000, -30000, 5, 0});
    nb_tensor_t *b = tensor<int16_t>({10000, -10000, 6, 0});
    nb_tensor_t *out = tensor<int16_t>({0, 0, 0, 0});
    nb_binary_args_t args{out, a, b, 3, 0, 0, 0};
    ASSERT_EQ(nb_op_add(ctx_, &args), NB_STATUS_SUCCESS);
    EXPECT_EQ(calls_(NB_OP_ADD), 1);
    // The generic operator maps out for overwriting: element 3 is whatever the
    // library's fresh view held, the first three are the sums.
    std::vector<int16_t> got = read<int16_t>(out, 3);
    EXPECT_EQ(got, (std::vector<int16_t>{32767, -32768, 11}));
}

// Accumulating outputs, the cell state and the gates are read as well as
// written: mapping them for overwriting would hand the generic operator the
// library's garbage instead of the old values.
TEST_F(OpsDispatch, MissingEntriesRunGenericOnReadWriteTensors) {
    std::vector<int16_t> x = {1024, -2048, 512, 7};
    std::vector<int8_t> w = {64, 1, 2, 3, -128, 5, 6, 7};
    std::vector<int8_t> bias = {3, -4};
    std::vector<int16_t> old = {100, -200};
    nb_tensor_t *tx = tensor(x), *tw = tensor(w), *tb = tensor(bias), *tout = tensor(old);
    nb_linear_args_t linear{tout, tx, tw, tb, 1, 2, 4, 0, 0};
    ASSERT_EQ(nb_op_linear_acc(ctx_, &linear), NB_STATUS_SUCCESS);
    std::vector<int16_t> want = old;
    nb_reference_linear(want.data(), x.data(), w.data(), bias.data(), 1, 2, 4, true);
    EXPECT_EQ(read<int16_t>(tout, 2), want);

    std::vector<int16_t> gates = {100, -3000, 200, 5000, 8000, -100};
    std::vector<int16_t> cell = {700, -900};
    nb_tensor_t *tg = tensor(gates), *tc = tensor(cell), *th = tensor<int16_t>({0, 0});
    nb_cell_args_t cell_args{th, tc, tg, 2, 0, 0, 0};
    ASSERT_EQ(nb_op_recurrent_cell(ctx_, &cell_args), NB_STATUS_SUCCESS);
    std::vector<int16_t> want_hidden(2);
    nb_reference_cell(want_hidden.data(), cell.data(), gates.data(), 2);
    EXPECT_EQ(read<int16_t>(th, 2), want_hidden);
    EXPECT_EQ(read<int16_t>(tc, 2), cell);
    EXPECT_EQ(read<int16_t>(tg, 6), gates);
}

// In place, in and out are one tensor: the generic operator maps it once.
TEST_F(OpsDispatch, InPlaceNormaliseMapsTheTensorOnce) {
    std::vector<int16_t> data = {1000, 2000, -3000, 4000};
    nb_tensor_t *t = tensor(data);
    nb_tensor_t *offset = tensor<int16_t>({100, -100});
    nb_tensor_t *scale = tensor<int16_t>({2048, 512});
    nb_normalise_args_t args{t, t, offset, scale, 2, 2, 0, 0};
    ASSERT_EQ(nb_op_normalise(ctx_, &args), NB_STATUS_SUCCESS);
    EXPECT_EQ(read<int16_t>(t, 4), (std::vector<int16_t>{1800, 1050, -6200, 2050}));
    EXPECT_EQ(errors_(), 0);
}

TEST_F(OpsDispatch, SoftmaxOnTheLibrary) {
    nb_tensor_t *in = tensor<int16_t>({0, -32768, -500, -500});
    nb_tensor_t *out = tensor<int32_t>({0, 0, 0, 0});
    nb_softmax_args_t args{out, in, 2, 2, 0, 0};
    ASSERT_EQ(nb_op_softmax(ctx_, &args), NB_STATUS_SUCCESS);
    EXPECT_EQ(read<int32_t>(out, 4), (std::vector<int32_t>{2147483647 - 241, 242, 1073741824, 1073741824}));
}

} // namespace
