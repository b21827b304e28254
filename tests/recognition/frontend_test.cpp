// Front end: the fixed-point logarithm, silence, saturation and agreement with
// a straightforward double-precision evaluation of the same feature definition.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/nb_alloc.h"
#include "recognition/frontend.h"

namespace {

struct FrontendTest : testing::Test {
    nb_quill_frontend_t *fe = nullptr;
    void SetUp() override { ASSERT_EQ(nb_quill_frontend_create(&fe), NB_STATUS_SUCCESS); }
    void TearDown() override { nb_quill_frontend_release(fe); }
};

// The feature definition evaluated directly: direct DFT in double, weights as
// the band formula gives them.
// The logarithm as defined: an octave table plus 308 units (not 308.25) per octave.
double defined_log(double x) {
    int e = 61 - (int)std::floor(std::log2(x));
    return 1024.0 * std::log10(std::ldexp(x, e) / 9223372036854775808.0) - 308.0 * e;
}

std::vector<double> reference_energies(const std::vector<double> &frame) {
    std::vector<double> power(257);
    for (int k = 0; k <= 256; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < 512; ++n) {
            double w = 0.5 - 0.5 * std::cos(2 * M_PI * std::min(n, 511 - n) / 511.0);
            re += frame[n] * w * std::cos(2 * M_PI * k * n / 512.0);
            im -= frame[n] * w * std::sin(2 * M_PI * k * n / 512.0);
        }
        double scale = (k == 0 || k == 256) ? 512.0 : 256.0;
        power[k] = (re * re + im * im) / (scale * scale);
    }
    std::vector<double> energy(40);
    for (int b = 0; b < 40; ++b) {
        int lo = nb_frontend_mel_edges[b], mid = nb_frontend_mel_edges[b + 1], hi = nb_frontend_mel_edges[b + 2];
        for (int k = lo; k < mid; ++k) energy[b] += power[k] * (k - lo) / double(mid - lo);
        for (int k = mid; k < hi; ++k) energy[b] += power[k] * (1.0 - (k - mid) / double(hi - mid));
    }
    return energy;
}

// Features of consecutive hops of `pcm`, and the reference for each hop.
void expect_matches_reference(nb_quill_frontend_t *fe, const std::vector<int16_t> &pcm) {
    std::vector<double> emphasised(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) emphasised[i] = pcm[i] - 0.97 * (i ? pcm[i - 1] : 0);
    for (size_t hop = 0; hop * 256 < pcm.size(); ++hop) {
        int16_t out[40];
        ASSERT_EQ(nb_quill_frontend_hop(fe, pcm.data() + hop * 256, out), NB_STATUS_SUCCESS);
        std::vector<double> frame(512, 0.0);
        for (int n = 0; n < 512; ++n) {
            long at = (long)hop * 256 - 256 + n;
            if (at >= 0) frame[n] = emphasised[at];
        }
        auto energy = reference_energies(frame);
        // Bands far below the loudest one carry float rounding noise of the FFT.
        double floor = *std::max_element(energy.begin(), energy.end()) * 1e-6;
        for (int b = 0; b < 40; ++b) {
            if (energy[b] < floor) continue;
            double expected = energy[b] >= 1073741824.0 ? 0.0 : defined_log(energy[b] * 8589934592.0);
            // The table has 512 steps per octave: one Q10 unit of rounding plus float noise.
            EXPECT_NEAR(out[b], expected, 2.5) << "hop " << hop << " band " << b << " energy " << energy[b];
        }
    }
}

} // namespace

TEST(FixedLog10, WorkedValues) {
    EXPECT_EQ(nb_fixed_log10(0), -32768);
    EXPECT_EQ(nb_fixed_log10(UINT64_C(1) << 62), -617 + 308);
    EXPECT_EQ(nb_fixed_log10(UINT64_C(1) << 61), -617);
    EXPECT_EQ(nb_fixed_log10(1), -617 - 308 * 61);
    // Posterior scores: q = 2^31 - 1, one half, 1.
    EXPECT_EQ(nb_fixed_log10(((UINT64_C(1) << 31) - 1) << 32), 0);
    EXPECT_EQ(nb_fixed_log10(UINT64_C(1) << 62), -309);
    EXPECT_EQ(nb_fixed_log10(UINT64_C(1) << 32), -617 - 308 * 29);
    // Rounding at bit 52 moves to the next table entry; the top entry is -308.
    EXPECT_EQ(nb_fixed_log10((UINT64_C(1) << 62) - 1), -308 + 308 * 0 - 0);
    EXPECT_EQ(nb_fixed_log10((UINT64_C(1) << 61) + (UINT64_C(1) << 51)), -616);
    EXPECT_EQ(nb_fixed_log10((UINT64_C(1) << 61) + (UINT64_C(1) << 51) - 1), -617);
}

TEST(FixedLog10, TracksTheTrueLogarithm) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        uint64_t x = rng() >> (1 + rng() % 60);
        if (!x) continue;
        double expected = defined_log((double)x);
        ASSERT_NEAR(nb_fixed_log10(x), expected, 1.0) << x;
    }
}

TEST_F(FrontendTest, SilenceGivesTheFloorEverywhere) {
    std::vector<int16_t> zeros(256, 0);
    int16_t out[40];
    ASSERT_EQ(nb_quill_frontend_hop(fe, zeros.data(), out), NB_STATUS_SUCCESS);
    for (int b = 0; b < 40; ++b) EXPECT_EQ(out[b], -32768) << b;
}

TEST_F(FrontendTest, MatchesTheDefinitionOnNoiseAndTones) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<int16_t> pcm(256 * 6);
    for (size_t i = 0; i < pcm.size(); ++i) {
        double v = noise(rng) + 8000.0 * std::sin(2 * M_PI * 1000.0 * i / 16000.0);
        pcm[i] = (int16_t)std::lround(std::clamp(v, -32768.0, 32767.0));
    }
    expect_matches_reference(fe, pcm);
}

TEST_F(FrontendTest, EnergyAtTheTopOfTheScaleSaturatesToZero) {
    // A loud 7500 Hz tone sits on the peak of band 39 with an energy above 2^30.
    std::vector<int16_t> pcm(512);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (int16_t)std::lround(32767.0 * std::sin(2 * M_PI * 240.0 * i / 512.0));
    int16_t out[2][40];
    ASSERT_EQ(nb_quill_frontend_hop(fe, pcm.data(), out[0]), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_quill_frontend_hop(fe, pcm.data() + 256, out[1]), NB_STATUS_SUCCESS);
    EXPECT_EQ(out[1][39], 0);
    EXPECT_LT(out[1][30], 0);
    nb_quill_frontend_reset(fe);
    expect_matches_reference(fe, pcm);
}

TEST_F(FrontendTest, ResetMakesBuffersIndependent) {
    std::vector<int16_t> pcm(2048);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (int16_t)((i * 7919) % 20000 - 10000);
    std::vector<int16_t> first(4 * 80), second(4 * 80);
    ASSERT_EQ(nb_quill_frontend_features(fe, pcm.data(), 2047, first.data()),
              NB_STATUS_SUCCESS); // 3 blocks; last 511 samples ignored
    ASSERT_EQ(fe->previous_sample, 0);
    ASSERT_EQ(nb_quill_frontend_features(fe, pcm.data(), 2048, second.data()), NB_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 3 * 80, second.begin()));
}

TEST(FrontendCreate, FailsCleanlyWithoutMemory) {
    long before = nb_alloc_testing::live_blocks();
    nb_alloc_testing::fail_at(1);
    nb_quill_frontend_t *fe = reinterpret_cast<nb_quill_frontend_t *>(1);
    EXPECT_EQ(nb_quill_frontend_create(&fe), NB_STATUS_OUT_OF_MEMORY);
    nb_alloc_testing::fail_at(0);
    EXPECT_EQ(fe, nullptr);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
}
