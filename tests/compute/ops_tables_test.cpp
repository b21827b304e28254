// Worked values of the activation tables, the helpers and the reference
// arithmetic that every kernel is checked against.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "compute/ops_reference.h"
#include "compute/ops_tables.h"

// Pins the fixed-point tables, the helpers that read them and the reference kernels, working from
// the bottom up. Table entries are compared with literals and with rounded double formulas. The
// sigmoid, tanh and exponential helpers are then checked at their ends and swept in between, and
// the reference kernels are run on small rows whose results can be worked by hand. Activation
// inputs count 1024 as 1.0. The tests share no mutable state, so they can run in any order.
TEST(OpsTables, SpotValues) {
    EXPECT_EQ(nb_sigmoid_table[0], 16384);
    EXPECT_EQ(nb_sigmoid_table[1], 16895);
    EXPECT_EQ(nb_sigmoid_table[2], 17406);
    EXPECT_EQ(nb_sigmoid_table[3], 17915);
    EXPECT_EQ(nb_sigmoid_table[4], 18421);
    EXPECT_EQ(nb_sigmoid_table[127], 32755);
    EXPECT_EQ(nb_sigmoid_table[128], 11);
    EXPECT_EQ(nb_sigmoid_table[256], 16384);
    EXPECT_EQ(nb_exp_fine_table[0], 2147483647);
    EXPECT_EQ(nb_exp_fine_table[1], 2145387519);
    EXPECT_EQ(nb_exp_coarse_table[1], 1895147667);
    EXPECT_EQ(nb_exp_coarse_table[127], 274);
}

// The tables are rounded from the functions they stand for; a typo in one
// entry would show here as an error of more than half a step.
TEST(OpsTables, EntriesFollowTheirFunctions) {
    for (int k = 0; k < 256; k++) {
        // The index is the low byte of a signed step of 1/16: 127 is 7.9375, 128 is -8.0 and 255
        // is -0.0625.
        double x = (k < 128 ? k : k - 256) / 16.0;
        EXPECT_NEAR(nb_sigmoid_table[k], 32767.0 / (1.0 + std::exp(-x)), 0.5) << k;
    }
    for (int k = 0; k < 128; k++) {
        // 128 fine steps of 1/1024 make one coarse step of 1/8, so a product of one entry from
        // each table reaches every gap from 0 to 127 * 128 + 127 = 16383.
        EXPECT_NEAR(nb_exp_fine_table[k], 2147483647.0 * std::exp(-k / 1024.0), 0.5) << k;
        EXPECT_NEAR(nb_exp_coarse_table[k], 2147483647.0 * std::exp(-k / 8.0), 0.5) << k;
    }
}

TEST(OpsTables, SigmoidEndsAndInterpolation) {
    EXPECT_EQ(nb_sigmoid_q15(0), 16384);
    // Grid points lie 64 input units apart, so 8128 = 127 * 64 is the last one. Larger inputs must
    // stay flat, because the next entry, 128, belongs to -8.0.
    EXPECT_EQ(nb_sigmoid_q15(8128), 32755);
    EXPECT_EQ(nb_sigmoid_q15(8129), 32755);
    EXPECT_EQ(nb_sigmoid_q15(32767), 32755);
    EXPECT_EQ(nb_sigmoid_q15(-8192), 11);
    EXPECT_EQ(nb_sigmoid_q15(-32768), 11);
    // Just below zero the interpolation runs from entry 255 toward entry 256.
    EXPECT_EQ(nb_sigmoid_q15(-1), (nb_sigmoid_table[255] * 1 + nb_sigmoid_table[256] * 63) >> 6);
    // Half-way between two grid points.
    EXPECT_EQ(nb_sigmoid_q15(32), (nb_sigmoid_table[0] + nb_sigmoid_table[1]) / 2);
    int16_t last = 0;
    // The sweep passes both flat ends, -8192 and 8128, and also proves that the result never
    // decreases.
    for (int x = -9000; x <= 9000; x++) {
        int16_t s = nb_sigmoid_q15(static_cast<int16_t>(x));
        EXPECT_GE(s, last) << x;
        EXPECT_NEAR(s, 32767.0 / (1.0 + std::exp(-x / 1024.0)), 40.0) << x;
        last = s;
    }
}

TEST(OpsTables, TanhEnds) {
    EXPECT_EQ(nb_tanh_q15(0), 0);
    EXPECT_EQ(nb_tanh_q15(32767), 2 * 32755 - 32768);
    // tanh(x) is 2 * sigmoid(2x) - 1, and 2 * 16384 no longer fits int16. Wrapped to -32768 it
    // would give the negative end, -32746, instead of 32742.
    EXPECT_EQ(nb_tanh_q15(16384), 2 * 32755 - 32768);
    EXPECT_EQ(nb_tanh_q15(-32768), 2 * 11 - 32768);
    for (int x = -6000; x <= 6000; x += 7)
        EXPECT_NEAR(nb_tanh_q15(static_cast<int16_t>(x)), 32768.0 * std::tanh(x / 1024.0), 80.0) << x;
}

TEST(OpsTables, Exponential) {
    // Both factors are 2^31 - 1, and their product shifted right by 31 is 2^31 - 2, hence one less
    // than the table entry.
    EXPECT_EQ(nb_exp_q31(0), 2147483646);
    EXPECT_EQ(nb_exp_q31(16383), 242);
    for (int g = 0; g < 16384; g += 97)
        EXPECT_NEAR(nb_exp_q31(g), 2147483648.0 * std::exp(-g / 1024.0), 2147483648.0 * 1e-6 + 1) << g;
}

TEST(OpsReference, SoftmaxWorkedRows) {
    struct Case {
        std::vector<int16_t> in;
        std::vector<int32_t> want;
    };
    // Only distances from the row maximum count. Gaps of 32768 and 65535 give the same row because
    // both are held at 16383, whose exponential is 242.
    const Case cases[] = {
        {{123}, {2147483645}},
        {{-500, -500}, {1073741824, 1073741824}},
        {{0, -32768}, {2147483647 - 241, 242}},
        {{32767, -32768}, {2147483647 - 241, 242}},
    };
    for (const Case &c : cases) {
        std::vector<int32_t> out(c.in.size());
        nb_reference_softmax(out.data(), c.in.data(), 1, static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(out, c.want);
    }
}

TEST(OpsReference, SoftmaxRowsAreIndependent) {
    // Normalising across both rows would leave the three items near zero with about a third each.
    std::vector<int16_t> in = {0, 0, 5, -32768};
    std::vector<int32_t> out(4);
    nb_reference_softmax(out.data(), in.data(), 2, 2);
    EXPECT_EQ(out[0], 1073741824);
    EXPECT_EQ(out[1], 1073741824);
    EXPECT_EQ(out[2], 2147483647 - 241);
    EXPECT_EQ(out[3], 242);
}

TEST(OpsReference, AddSaturates) {
    int16_t a[3] = {30000, -30000, 100};
    int16_t b[3] = {10000, -10000, -300};
    int16_t out[3];
    nb_reference_add(out, a, b, 3);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_EQ(out[2], -200);
}

// 2^31 / (127 * 32767) is about 516: from that length on the sum leaves the
// int32 range and must wrap, not saturate, before the shift.
TEST(OpsReference, LinearAccumulatorWraps) {
    const int32_t n = 600;
    std::vector<int8_t> w(n, 127);
    std::vector<int16_t> x(n, 32767);
    int8_t bias = 0;
    int16_t out = 0;
    nb_reference_linear(&out, x.data(), w.data(), &bias, 1, 1, n, false);
    // Unsigned arithmetic makes the wrap well defined. The 64 is half of 128, which rounds the
    // shift by 7.
    uint32_t acc = static_cast<uint32_t>(n) * 127u * 32767u + 64u;
    EXPECT_EQ(out, nb_sat16(static_cast<int32_t>(acc) >> 7));
    EXPECT_EQ(out, -32768); // 2496453000 wraps to a negative sum
}

TEST(OpsReference, LinearAndAccumulateArithmetic) {
    // 1.0 * 0.5 + 0.25 bias: (1024 * 32 + 64 * 1024 + 64) >> 7 = 768 = 0.75 in Q10.
    int8_t w[2] = {64, -128};
    int16_t x[2] = {1024, 0};
    // The bias has the scale of the weights, 32 / 128 = 0.25, and is multiplied by 1024 to match
    // the products.
    int8_t bias = 32;
    int16_t out = 0;
    nb_reference_linear(&out, x, w, &bias, 1, 1, 2, false);
    EXPECT_EQ(out, 768);
    // With the last argument true the result is added to the old output: 32500 + 768 = 33268,
    // which saturates.
    out = 32500;
    nb_reference_linear(&out, x, w, &bias, 1, 1, 2, true);
    EXPECT_EQ(out, 32767);
}

TEST(OpsReference, NormaliseIdentityAndSaturation) {
    int16_t in[4] = {-32768, -1, 0, 32767};
    int16_t offset[2] = {0, 0};
    int16_t scale[2] = {1024, 1024};
    int16_t out[4];
    nb_reference_normalise(out, in, offset, scale, 2, 2);
    for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], in[i]);
    // Offsets are subtracted and belong to columns: item 0 becomes -32768 + 20000 = -12768, and
    // item 2 becomes 20000 * 2 = 40000, which saturates.
    int16_t offset2[2] = {-20000, 0};
    int16_t scale2[2] = {2048, 512};
    nb_reference_normalise(out, in, offset2, scale2, 2, 2);
    EXPECT_EQ(out[0], (-12768 * 2048) >> 10);
    EXPECT_EQ(out[1], -1); // -1 * 512 >> 10 rounds toward minus infinity
    EXPECT_EQ(out[2], 32767);
    EXPECT_EQ(out[3], 16383);
    // In place.
    nb_reference_normalise(in, in, offset2, scale2, 2, 2);
    EXPECT_EQ(in[2], 32767);
}

TEST(OpsReference, CellKnownUnit) {
    // z = sigmoid(0) = 16384, g = tanh(0) = 0, o = sigmoid(8128) = 32755.
    int16_t gates[3] = {0, 0, 8128};
    int16_t cell = 1000;
    int16_t hidden = 0;
    nb_reference_cell(&hidden, &cell, gates, 1);
    // As g is 0, only the old cell value is left, scaled by 1 - z: 16399384 >> 15 = 500.
    int32_t c = (1000 * (32767 - 16384) + 16384) >> 15;
    EXPECT_EQ(cell, c);
    EXPECT_EQ(gates[0], nb_tanh_q15(static_cast<int16_t>(c)));
    EXPECT_EQ(gates[1], 0);
    EXPECT_EQ(gates[2], 32755);
    // The call overwrites gates, so gates[0] is now the tanh of the new cell. The product of two
    // Q15 values is shifted by 20 to reach Q10, with 2^19 added for rounding.
    EXPECT_EQ(hidden, (gates[0] * 32755 + 524288) >> 20);
}
