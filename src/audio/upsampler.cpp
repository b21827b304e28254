/*
 * Doubles the sample rate of 16-bit audio: each input sample is followed by a stuffed zero, and a
 * low-pass FIR filter smooths the result. The functions reach the rest of the program through the
 * pointers that the init function stores in the resampler. The work buffer holds kHistory stuffed
 * samples of the past, then the current chunk, so the filter runs on seamlessly between chunks and
 * between calls. Resetting zeroes that buffer, which starts the next stream from silence.
 */
#include <cmath>
#include <cstring>

#include "audio/nb_resampler.h"
#include "platform/nb_alloc.h"

namespace {

constexpr int32_t kHistory = 2 * NB_LOWPASS_HALF_LENGTH;

// A ratio of 0.5 gives 2. The upper bound is tested before the cast because converting a float
// outside the int32_t range is undefined.
int32_t upsampler_factor(const nb_upsampler_t *u) {
    const float f = 1.0f / u->ratio;
    if (f >= 2147483647.0f) {
        return INT32_MAX;
    }
    return f < 1.0f ? 1 : static_cast<int32_t>(f);
}

// The stuffed zeros go through the filter like any other sample: its gain of
// 1 / ratio restores the level they take away.
int32_t upsampler_process(void *state, const int16_t *in, int32_t k, int16_t *out) {
    auto *u = static_cast<nb_upsampler_t *>(state);
    const int32_t factor = upsampler_factor(u);
    int32_t total = 0;
    while (k > 0) {
        // The chunk limit applies to stuffed samples, since both the output buffer and the part of
        // work after the history hold NB_RESAMPLER_CHUNK of them.
        const int32_t per_chunk = NB_RESAMPLER_CHUNK / factor;
        const int32_t m = k < per_chunk ? k : per_chunk;
        const int32_t n = factor * m;
        // Clears what the previous chunk left behind; the loop below writes only every factor-th
        // slot.
        memset(u->work + kHistory, 0, static_cast<size_t>(n) * sizeof(int16_t));
        for (int32_t i = 0; i < m; ++i) {
            u->work[kHistory + i * factor] = in[i];
        }
        nb_fir_block(u->work, kHistory, kHistory + n, u->coefficients, u->output);
        memcpy(out + total, u->output, static_cast<size_t>(n) * sizeof(int16_t));
        total += n;
        // The newest kHistory samples become the history of the next chunk. The two ranges overlap
        // when n is smaller than kHistory, hence memmove.
        memmove(u->work, u->work + n, static_cast<size_t>(kHistory) * sizeof(int16_t));
        in += m;
        k -= m;
    }
    return total;
}

// Rounds up so that the input suffices: 5 output samples at ratio 0.5 need 2.5, so 3 are asked
// for.
int32_t upsampler_input_needed(void *state, int32_t n) {
    const auto *u = static_cast<const nb_upsampler_t *>(state);
    return static_cast<int32_t>(std::ceil(static_cast<float>(n) * u->ratio));
}

// The driver refuses totals whose output would not fit before asking.
int32_t upsampler_output_count(void *state, int32_t n) {
    const auto *u = static_cast<const nb_upsampler_t *>(state);
    const float v = std::floor(static_cast<float>(n) / u->ratio);
    return v >= 2147483647.0f ? INT32_MAX : static_cast<int32_t>(v);
}

void upsampler_reset(void *state) {
    auto *u = static_cast<nb_upsampler_t *>(state);
    memset(u->work, 0, static_cast<size_t>(kHistory + NB_RESAMPLER_CHUNK) * sizeof(int16_t));
}

void upsampler_destroy(void *state) {
    auto *u = static_cast<nb_upsampler_t *>(state);
    if (u == nullptr) {
        return;
    }
    nb_mem_free(u->coefficients);
    nb_mem_free(u->output);
    nb_mem_free(u->work);
    nb_mem_free(u);
}

} // namespace

nb_status_t nb_upsampler_init(nb_resampler_t *resampler, float ratio) {
    resampler->process = upsampler_process;
    resampler->reset = upsampler_reset;
    resampler->destroy = upsampler_destroy;
    resampler->input_needed = upsampler_input_needed;
    resampler->output_count = upsampler_output_count;
    // Only 8 kHz telephone audio is stuffed up; other low rates have lost the
    // band the recogniser needs.
    if (ratio != 0.5f) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    auto *u = static_cast<nb_upsampler_t *>(nb_calloc(1, sizeof(nb_upsampler_t)));
    if (u == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // Stored before the buffers are allocated: a failure below frees nothing itself, and what
    // exists stays reachable for upsampler_destroy.
    resampler->state = u;
    u->half_length = NB_LOWPASS_HALF_LENGTH;
    u->ratio = ratio;
    u->coefficients = static_cast<float *>(nb_calloc(NB_LOWPASS_TAPS, sizeof(float)));
    if (u->coefficients == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_lowpass_design(ratio, u->coefficients);
    u->output = static_cast<int16_t *>(nb_calloc(NB_RESAMPLER_CHUNK, sizeof(int16_t)));
    u->work = static_cast<int16_t *>(nb_calloc(kHistory + NB_RESAMPLER_CHUNK, sizeof(int16_t)));
    if (u->output == nullptr || u->work == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    return NB_STATUS_SUCCESS;
}
