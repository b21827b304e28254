/*
 * Checks the conversion of 16-bit samples to 16000 Hz, from the design of the low-pass filter and
 * its single steps up to whole converters fed block by block. Most tests go through a small owner
 * that calls the function pointers of a resampler with its state. That state carries filter
 * history and position from one block to the next, so a test that needs a fresh start makes
 * another converter or resets the one it has. Expected values come from formulas, from the single
 * filter step, or from a second run with other block sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "audio/nb_resampler.h"
#include "platform/nb_alloc.h"

namespace {

// Owns one resampler and deletes it at the end of the scope, so it must not be copied. A
// constructor cannot use ASSERT; if creation fails r stays null, and the methods use r unchecked,
// so pass only rates that are accepted.
struct Converter {
    nb_resampler_t *r = nullptr;
    explicit Converter(int32_t rate) { EXPECT_EQ(nb_resampler_create(rate, &r), NB_STATUS_SUCCESS) << rate; }
    ~Converter() { nb_resampler_delete(r); }
    int32_t output_count(int32_t n) { return r->output_count(r->state, n); }
    int32_t input_needed(int32_t n) { return r->input_needed(r->state, n); }
    std::vector<int16_t> process(const std::vector<int16_t> &in, size_t block) {
        // The process call is not told how much room there is, so the buffer must cover the worst
        // case. That is 8000 Hz, where each input gives two outputs; the other accepted rates in
        // these tests give at most one.
        std::vector<int16_t> out(in.size() * 2 + 4);
        size_t written = 0;
        for (size_t pos = 0; pos < in.size(); pos += block) {
            // The last block may be shorter than the others. A block of 0 would never advance.
            const int32_t k = static_cast<int32_t>(std::min(block, in.size() - pos));
            written += static_cast<size_t>(r->process(r->state, in.data() + pos, k, out.data() + written));
        }
        out.resize(written);
        return out;
    }
};

// The fixed seed makes a failure repeatable, and the range stays well inside 16 bits.
std::vector<int16_t> noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-20000, 20000);
    std::vector<int16_t> v(n);
    for (auto &s : v) {
        s = static_cast<int16_t>(dist(gen));
    }
    return v;
}

// Output t lies at input position t * rate / 16000 and counts once that position is not beyond the
// last input, index n - 1. At 44100 Hz the second output lies at 2.75625, so three inputs, ending
// at index 2, still give one output. At 8000 Hz the count is simply 2 * n.
TEST(AudioResampler, OutputCountsOnAFreshConverter) {
    struct Case {
        int32_t rate, n, expected;
    } cases[] = {{44100, 44100, 16000}, {44100, 1000, 363},    {44100, 1, 1},         {44100, 2, 1},
                 {44100, 3, 1},         {22050, 22050, 16000}, {32000, 32000, 16000}, {96000, 96000, 16000},
                 {48000, 48000, 16000}, {8000, 1, 2},          {8000, 12345, 24690}};
    for (const Case &c : cases) {
        Converter conv(c.rate);
        EXPECT_EQ(conv.output_count(c.n), c.expected) << c.rate << " " << c.n;
    }
}

TEST(AudioResampler, RefusesRatesThatCannotBeConverted) {
    for (int32_t rate : {11025, 12000, 15999, 4000, 0, -8000}) {
        // Starts as a non-null value so that the check below shows that a refusal clears the
        // pointer.
        nb_resampler_t *r = reinterpret_cast<nb_resampler_t *>(1);
        EXPECT_EQ(nb_resampler_create(rate, &r), NB_STATUS_INVALID_ARGUMENT) << rate;
        EXPECT_EQ(r, nullptr);
    }
    nb_resampler_t *r = nullptr;
    // The lowest whole rate above 16000 is accepted, while 15999 is refused above.
    ASSERT_EQ(nb_resampler_create(16001, &r), NB_STATUS_SUCCESS);
    nb_resampler_delete(r);
    // A ratio whose buffered tail would fill a whole chunk could never make progress.
    EXPECT_EQ(nb_resampler_create(2000000000, &r), NB_STATUS_INVALID_ARGUMENT);
}

TEST(AudioResampler, DesignHasUnitGainDownAndDoubleGainUp) {
    float h[NB_LOWPASS_TAPS];
    // The ratio is input rate over 16000: 2.75625 stands for 44100 Hz and 0.5 for 8000 Hz.
    for (float ratio : {1.0f, 1.378125f, 2.75625f, 3.0f, 0.5f}) {
        nb_lowpass_design(ratio, h);
        double sum = 0;
        for (float c : h) {
            sum += c;
        }
        // When the rate is doubled, only every other tap meets a real input sample, so the taps
        // must sum to 2 to keep the level.
        EXPECT_NEAR(sum, ratio < 1 ? 2.0 : 1.0, 1e-5) << ratio;
        // Symmetric taps delay all frequencies equally, which the tone test below relies on when
        // it subtracts one fixed delay.
        for (int j = 0; j < NB_LOWPASS_TAPS; ++j) {
            EXPECT_NEAR(h[j], h[NB_LOWPASS_TAPS - 1 - j], 1e-6);
        }
    }
}

TEST(AudioResampler, ConstantInputSettlesWithinOne) {
    for (int32_t rate : {48000, 44100, 22050, 8000}) {
        Converter conv(rate);
        std::vector<int16_t> in(rate / 4, 1000);
        std::vector<int16_t> out = conv.process(in, 1024);
        ASSERT_GT(out.size(), 200u);
        // A fresh converter has silence as its history, so the first output is still close to
        // zero.
        EXPECT_LT(std::abs(out[0]), 100) << rate;
        // Past the filter's 101 input samples the level is back.
        const size_t settled = static_cast<size_t>(std::ceil(101.0 * 16000.0 / rate)) + 1;
        // At 48000 Hz checking starts at output 34 + 1 = 35, at 8000 Hz at 202 + 1 = 203.
        for (size_t t = settled; t < out.size(); ++t) {
            ASSERT_NEAR(out[t], 1000, 1) << rate << " at " << t;
        }
    }
}

TEST(AudioResampler, FullScaleInputSaturatesInsteadOfWrapping) {
    for (int32_t rate : {48000, 8000}) {
        Converter conv(rate);
        std::vector<int16_t> out = conv.process(std::vector<int16_t>(4800, 32767), 1024);
        // Only the ringing of the first few outputs may dip below zero; a
        // wrapped sum would land near -32768.
        for (size_t t = 0; t < out.size(); ++t) {
            ASSERT_GT(out[t], -16384) << rate << " at " << t;
        }
        // Output 200 lies at input 600 for 48000 Hz and at input 100 for 8000 Hz, where the 101
        // taps are just filled with full-scale samples.
        for (size_t t = 200; t < out.size(); ++t) {
            ASSERT_GE(out[t], 32766) << rate << " at " << t;
        }
        Converter neg(rate);
        std::vector<int16_t> low = neg.process(std::vector<int16_t>(4800, -32768), 1024);
        EXPECT_LE(low.back(), -32767);
    }
}

// At 48 kHz every output is the FIR output at input 3t (summed in another
// order, so within one unit).
TEST(AudioResampler, IntegerRatioPicksFilteredSamples) {
    std::vector<int16_t> in = noise(10000, 1);
    Converter conv(48000);
    std::vector<int16_t> out = conv.process(in, 1024);
    float h[NB_LOWPASS_TAPS];
    nb_lowpass_design(3.0f, h);
    // The 100 zeros stand for the silent history of a fresh converter, so input 3t is found at
    // index 100 + 3t.
    std::vector<int16_t> padded(100, 0);
    padded.insert(padded.end(), in.begin(), in.end());
    // Rounds up: 10000 inputs give 3334 outputs, the last one at input 9999.
    ASSERT_EQ(out.size(), (in.size() + 2) / 3);
    for (size_t t = 0; t < out.size(); ++t) {
        ASSERT_NEAR(out[t], nb_fir_step(padded.data(), static_cast<int32_t>(100 + 3 * t), h), 1) << t;
    }
}

// Every output is the filter at its exact position (t * rate / 16000, 50
// input samples late), not an interpolation between filtered samples: a
// pass-band tone comes out as the same tone, sample for sample.
TEST(AudioResampler, PassBandTonesKeepAmplitudeAndPhase) {
    for (int32_t rate : {48000, 44100, 32000, 22050, 88200}) {
        for (double hz : {440.0, 3000.0, 6000.0}) {
            std::vector<int16_t> in(static_cast<size_t>(rate / 2));
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<int16_t>(std::lrint(10000.0 * std::sin(2 * M_PI * hz * i / rate)));
            Converter conv(rate);
            std::vector<int16_t> out = conv.process(in, 1000);
            ASSERT_GT(out.size(), 7000u);
            double worst = 0;
            // The first 100 outputs are left out because the filter is still filling; even at
            // 22050 Hz they span about 137 inputs, more than the 101 taps.
            for (size_t t = 100; t < out.size(); ++t) {
                // For 44100 Hz and t = 100 this is 275.625 - 50 = 225.625, a position between two
                // input samples.
                const double at = static_cast<double>(t) * rate / 16000.0 - NB_LOWPASS_HALF_LENGTH;
                worst = std::max(worst, std::fabs(out[t] - 10000.0 * std::sin(2 * M_PI * hz * at / rate)));
            }
            EXPECT_LT(worst, 40.0) << rate << " Hz input, " << hz << " Hz tone";
        }
    }
}

// The interpolation position is kept relative to the chunk in single
// precision, so where the chunks fall moves a few interpolated samples of
// full-band noise by a unit or two; nothing else may change.
void expect_nearly_same(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int32_t rate) {
    // Stops here on different lengths, so the loop cannot read past the shorter vector.
    ASSERT_EQ(a.size(), b.size()) << rate;
    // Whole-number ratios and 8000 Hz need no interpolation between input positions, so there the
    // outputs must be identical.
    const int tolerance = rate % 16000 == 0 || rate == 8000 ? 0 : 3;
    for (size_t t = 0; t < a.size(); ++t) {
        ASSERT_NEAR(a[t], b[t], tolerance) << rate << " at " << t;
    }
}

TEST(AudioResampler, BlockFilterMatchesTheSingleStep) {
    std::vector<int16_t> in = noise(700, 9);
    for (size_t i = 300; i < 400; ++i) {
        in[i] = i % 2 ? 32767 : -32768; // sums beyond 16 bits
    }
    for (float ratio : {2.75625f, 0.5f}) {
        float h[NB_LOWPASS_TAPS];
        nb_lowpass_design(ratio, h);
        // These ends give 0, 1, 15, 16, 17 and 600 outputs, covering an empty range and both sides
        // of a group of 16.
        for (int32_t end : {100, 101, 115, 116, 117, 700}) {
            // The extra last element is a marker: it must keep its value, or the block filter
            // wrote past its end.
            std::vector<int16_t> out(static_cast<size_t>(end - 100) + 1, 12345);
            nb_fir_block(in.data(), 100, end, h, out.data());
            for (int32_t p = 100; p < end; ++p) {
                ASSERT_EQ(out[static_cast<size_t>(p - 100)], nb_fir_step(in.data(), p, h)) << p;
            }
            EXPECT_EQ(out.back(), 12345);
        }
    }
}

TEST(AudioResampler, BlockSizeDoesNotChangeTheOutput) {
    for (int32_t rate : {44100, 22050, 16001, 96000, 48000, 8000}) {
        std::vector<int16_t> in = noise(30000, static_cast<unsigned>(rate));
        Converter whole(rate), small(rate), odd(rate);
        // Blocks of 7 are much shorter than the filter, so its history has to survive many calls.
        std::vector<int16_t> a = whole.process(in, in.size());
        expect_nearly_same(a, small.process(in, 1024), rate);
        expect_nearly_same(a, odd.process(in, 7), rate);
    }
}

// The driver's loop: size from output_count, read what input_needed asks for.
TEST(AudioResampler, NeededInputProducesExactlyTheCountedOutput) {
    for (int32_t rate : {44100, 48000, 22050, 16001, 32000, 96000, 192000, 8000}) {
        for (int32_t total : {1, 2, 3, 1000, 44100, 100003}) {
            Converter conv(rate);
            std::vector<int16_t> in = noise(static_cast<size_t>(total), 7);
            const int32_t count = conv.output_count(total);
            // The spare room covers one full block of 1024 inputs, which at 8000 Hz gives 2048
            // outputs.
            std::vector<int16_t> out(static_cast<size_t>(count) + 2100);
            int32_t left = count, consumed = 0;
            size_t pos = 0;
            while (left > 0) {
                const int32_t k = std::min(conv.input_needed(left), 1024);
                // A request for no input while output is still owed would make this loop run
                // forever.
                ASSERT_GT(k, 0);
                // The count was promised for this many inputs, so the converter may not ask for
                // more.
                ASSERT_LE(consumed + k, total) << rate << " " << total;
                const int32_t produced = conv.r->process(conv.r->state, in.data() + consumed, k, out.data() + pos);
                consumed += k;
                pos += static_cast<size_t>(produced);
                left -= produced;
            }
            // The loop also ends when too much was produced, and then left is negative; only 0 is
            // right.
            EXPECT_EQ(left, 0) << rate << " " << total;
        }
    }
}

TEST(AudioResampler, ResetStartsOver) {
    std::vector<int16_t> in = noise(5000, 3);
    for (int32_t rate : {44100, 8000}) {
        Converter conv(rate);
        std::vector<int16_t> first = conv.process(in, 1024);
        // Both the history and the position must go back to the start, or the second pass would
        // differ from the first.
        conv.r->reset(conv.r->state);
        EXPECT_EQ(conv.process(in, 1024), first) << rate;
    }
}

TEST(AudioResampler, AllocationFailuresLeakNothing) {
    for (int32_t rate : {44100, 8000}) {
        // Fails the first allocation, then the second, and so on, until n is beyond the last one
        // and creation succeeds.
        for (long n = 1;; ++n) {
            const long live = nb_alloc_testing::live_blocks();
            nb_alloc_testing::fail_at(n);
            nb_resampler_t *r = nullptr;
            const nb_status_t status = nb_resampler_create(rate, &r);
            nb_alloc_testing::fail_at(0);
            if (status == NB_STATUS_SUCCESS) {
                nb_resampler_delete(r);
                // At least three rounds must have failed first, which shows that the failures
                // really reached the resampler.
                EXPECT_GT(n, 3);
                break;
            }
            EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY);
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(nb_alloc_testing::live_blocks(), live);
        }
    }
}

} // namespace
