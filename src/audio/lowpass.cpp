#include <cmath>

#include "audio/nb_resampler.h"

namespace {
// 2 pi and 4 pi as the single-precision constants the filter was tuned with.
constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 12.566371f;
} // namespace

// Every step stays in single precision (only cos and sin run in double) so the
// taps, and therefore the converted audio, are the same on every build.
void nb_lowpass_design(float ratio, float coefficients[NB_LOWPASS_TAPS]) {
    const int32_t half = NB_LOWPASS_HALF_LENGTH;
    const float cutoff = ratio >= 1.0f ? 0.5f / ratio : ratio * 0.5f;
    const float a = cutoff * kTwoPi;
    for (int32_t j = 0; j < NB_LOWPASS_TAPS; ++j) {
        if (j == half) {
            // The window is 1 at the centre and is left out there.
            coefficients[j] = a;
            continue;
        }
        const float n = static_cast<float>(j - half);
        const float c1 = static_cast<float>(std::cos(static_cast<double>(static_cast<float>(j) * kTwoPi / 100.0f)));
        const float c2 = static_cast<float>(std::cos(static_cast<double>(static_cast<float>(j) * kFourPi / 100.0f)));
        const float window = 0.42f - 0.5f * c1 + 0.08f * c2;
        const float s = static_cast<float>(std::sin(static_cast<double>(a * n)));
        coefficients[j] = window * (s / n);
    }
    float sum = 0.0f;
    for (int32_t j = 0; j < NB_LOWPASS_TAPS; ++j) {
        sum += coefficients[j];
    }
    // Below one the filter runs on zero-stuffed input and needs the gain back.
    if (ratio < 1.0f) {
        sum = sum / (1.0f / ratio);
    }
    for (int32_t j = 0; j < NB_LOWPASS_TAPS; ++j) {
        coefficients[j] = coefficients[j] / sum;
    }
}

void nb_lowpass_design_shifted(float ratio, double shift, float coefficients[NB_LOWPASS_TAPS]) {
    if (shift <= 0.0) {
        nb_lowpass_design(ratio, coefficients);
        return;
    }
    // The continuous windowed sinc at tau = j - shift: zero outside 0..100.
    const double half = NB_LOWPASS_HALF_LENGTH;
    const double cutoff = ratio >= 1.0f ? 0.5 / ratio : ratio * 0.5;
    constexpr double kPi = 3.14159265358979323846;
    const double a = cutoff * 2.0 * kPi;
    double taps[NB_LOWPASS_TAPS];
    double sum = 0.0;
    for (int32_t j = 0; j < NB_LOWPASS_TAPS; ++j) {
        const double tau = j - shift;
        double v = 0.0;
        if (tau >= 0.0 && tau <= 2.0 * half) {
            const double n = tau - half;
            const double window =
                0.42 - 0.5 * std::cos(2.0 * kPi * tau / 100.0) + 0.08 * std::cos(4.0 * kPi * tau / 100.0);
            v = window * (n == 0.0 ? a : std::sin(a * n) / n);
        }
        taps[j] = v;
        sum += v;
    }
    for (int32_t j = 0; j < NB_LOWPASS_TAPS; ++j) coefficients[j] = static_cast<float>(taps[j] / sum);
}

int32_t nb_polyphase_phases(int32_t input_rate) {
    if (input_rate <= NB_RESAMPLER_OUTPUT_RATE) return 0;
    int32_t a = input_rate, b = NB_RESAMPLER_OUTPUT_RATE;
    while (b != 0) {
        const int32_t t = a % b;
        a = b;
        b = t;
    }
    const int32_t phases = NB_RESAMPLER_OUTPUT_RATE / a;
    return phases <= NB_POLYPHASE_MAX_PHASES ? phases : 0;
}

namespace {

int16_t saturate(float y) {
    if (y >= 32767.0f) {
        return 32767;
    }
    if (y <= -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(y);
}

} // namespace

int16_t nb_fir_step(const int16_t *buffer, int32_t p, const float *coefficients) {
    float y = 0.0f;
    for (int32_t k = 0; k < NB_LOWPASS_TAPS; ++k) {
        y += static_cast<float>(buffer[p - k]) * coefficients[k];
    }
    return saturate(y);
}

// Several outputs advance together, each summing its taps in the same order
// as nb_fir_step, so the results are identical while the compiler can keep
// the independent sums in vector lanes.
void nb_fir_block(const int16_t *buffer, int32_t first, int32_t end, const float *coefficients, int16_t *out) {
    constexpr int32_t kLanes = 16;
    int32_t p = first;
    for (; p + kLanes <= end; p += kLanes) {
        float y[kLanes] = {};
        for (int32_t k = 0; k < NB_LOWPASS_TAPS; ++k) {
            const float h = coefficients[k];
            const int16_t *b = buffer + p - k;
            for (int32_t i = 0; i < kLanes; ++i) {
                y[i] += static_cast<float>(b[i]) * h;
            }
        }
        for (int32_t i = 0; i < kLanes; ++i) {
            out[p - first + i] = saturate(y[i]);
        }
    }
    for (; p < end; ++p) {
        out[p - first] = nb_fir_step(buffer, p, coefficients);
    }
}

// Eight running sums over the taps, added in a fixed order at the end: the
// same result on every build, and vector lanes for the compiler.
int16_t nb_polyphase_step(const int16_t *buffer, int32_t p, const float *taps) {
    constexpr int32_t kLanes = 8;
    static_assert(NB_POLYPHASE_TAPS % kLanes == 0 && NB_POLYPHASE_TAPS >= NB_LOWPASS_TAPS, "whole lanes");
    const int16_t *x = buffer + p - (NB_LOWPASS_TAPS - 1);
    float y[kLanes] = {};
    for (int32_t m = 0; m < NB_POLYPHASE_TAPS; m += kLanes) {
        for (int32_t i = 0; i < kLanes; ++i) y[i] += static_cast<float>(x[m + i]) * taps[m + i];
    }
    return saturate(((y[0] + y[1]) + (y[2] + y[3])) + ((y[4] + y[5]) + (y[6] + y[7])));
}
