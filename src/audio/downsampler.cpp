#include <cmath>
#include <cstring>

#include "audio/nb_resampler.h"
#include "platform/nb_alloc.h"

namespace {

constexpr int32_t kHistory = 2 * NB_LOWPASS_HALF_LENGTH;

// Position of output sample `produced` inside the current chunk. Formed in
// double from the 64-bit counters so that long files keep their phase.
float chunk_position(const nb_downsampler_t *d) {
    return static_cast<float>(static_cast<double>(d->produced) * static_cast<double>(d->ratio) -
                              static_cast<double>(d->discarded));
}

// Counts beyond 32 bits cannot be asked for by a caller that checked its
// totals; clamping keeps a careless one from undefined conversions.
int32_t clamp_count(double v) {
    if (v >= 2147483647.0) {
        return INT32_MAX;
    }
    return v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
}

// The polyphase form: every output straight from the input, with the taps of
// its position's fraction; which outputs a chunk yields, and what it keeps,
// are as in the interpolating form.
// Moves the input through the chunk buffer and produces every output whose
// input position g has its later neighbour (ceil g) in the chunk:
// `prepare(end)` runs on each chunk's samples first, `emit(g, hi)` gives the
// output at g, with hi = ceil(g) in chunk coordinates.
template <typename Prepare, typename Emit>
int32_t run_chunks(nb_downsampler_t *d, const int16_t *in, int32_t k, int16_t *out, Prepare &&prepare, Emit &&emit) {
    int32_t a = d->buffered + kHistory;
    int32_t j = 0;
    while (k > 0) {
        const int32_t n = k < NB_RESAMPLER_CHUNK - a ? k : NB_RESAMPLER_CHUNK - a;
        memcpy(d->input + a, in, static_cast<size_t>(n) * sizeof(int16_t));
        const int32_t count = a + n - kHistory;
        prepare(a + n);
        float g = chunk_position(d);
        int32_t index = -1;
        while (std::ceil(g) < static_cast<float>(count)) {
            const int32_t hi_i = static_cast<int32_t>(std::ceil(g));
            out[j] = emit(g, hi_i);
            d->last_used = d->discarded + hi_i;
            index = hi_i;
            d->produced += 1;
            j += 1;
            g = chunk_position(d);
        }
        d->buffered = count - (index + 1);
        const int32_t keep = d->buffered + kHistory;
        memmove(d->input, d->input + (a + n - keep), static_cast<size_t>(keep) * sizeof(int16_t));
        d->discarded += index + 1;
        a = keep;
        in += n;
        k -= n;
    }
    return j;
}

int32_t downsampler_process(void *state, const int16_t *in, int32_t k, int16_t *out) {
    auto *d = static_cast<nb_downsampler_t *>(state);
    if (d->phase_taps) {
        // Only the kept outputs are filtered, with the taps of their phase.
        const float phases = static_cast<float>(d->phases);
        return run_chunks(
            d, in, k, out, [](int32_t) {},
            [d, phases](float g, int32_t hi_i) {
                const int32_t q = static_cast<int32_t>(std::lrint((std::ceil(g) - g) * phases));
                return nb_polyphase_step(d->input, kHistory + hi_i, d->phase_taps + q * NB_POLYPHASE_TAPS);
            });
    }
    // Every input sample filtered, the outputs interpolated between them.
    return run_chunks(
        d, in, k, out, [d](int32_t end) { nb_fir_block(d->input, kHistory, end, d->coefficients, d->filtered); },
        [d](float g, int32_t hi_i) {
            const float lo = std::floor(g);
            const int32_t lo_i = static_cast<int32_t>(lo);
            const float m = lo_i >= 0 ? static_cast<float>(d->filtered[lo_i]) : static_cast<float>(d->previous);
            const float o = static_cast<float>(d->filtered[hi_i]);
            const auto sample = static_cast<int16_t>((g - lo) * (o - m) + m);
            d->previous = d->filtered[hi_i];
            return sample;
        });
}

// Index of the last input the n-th further output needs, less the index of the last one received.
// Fresh, with ratio 1.5 and n = 3: ceil(2 * 1.5) - 0 + 1 = 4.
int32_t downsampler_input_needed(void *state, int32_t n) {
    const auto *d = static_cast<const nb_downsampler_t *>(state);
    const double last = std::ceil(static_cast<double>(d->produced + n - 1) * static_cast<double>(d->ratio));
    return clamp_count(last - static_cast<double>(d->buffered) - static_cast<double>(d->last_used));
}

int32_t downsampler_output_count(void *state, int32_t n) {
    const auto *d = static_cast<const nb_downsampler_t *>(state);
    // The factor 1000 is part of the established count: callers size their
    // buffers from it, so it must not be simplified away.
    const float scaled_ratio = 1000.0f * d->ratio;
    // The sum is the index of the last sample held once n more arrive. Fresh, with ratio 1.5 and n
    // = 5: 4 / 1.5 gives 2.67, so 3 outputs.
    const double v = static_cast<double>(static_cast<int64_t>(n) + d->last_used + d->buffered) /
                     static_cast<double>(scaled_ratio) * 1000.0;
    return clamp_count(std::floor(v) + 1.0 - static_cast<double>(d->produced));
}

void downsampler_reset(void *state) {
    auto *d = static_cast<nb_downsampler_t *>(state);
    memset(d->input, 0, static_cast<size_t>(d->input_capacity) * sizeof(int16_t));
    d->buffered = 0;
    d->discarded = 0;
    d->previous = 0;
    // -1 means no input used yet; 0 would make both counts off by one.
    d->last_used = -1;
    d->produced = 0;
}

void downsampler_destroy(void *state) {
    auto *d = static_cast<nb_downsampler_t *>(state);
    if (d == nullptr) {
        return;
    }
    nb_mem_free(d->coefficients);
    nb_mem_free(d->phase_taps);
    nb_mem_free(d->filtered);
    nb_mem_free(d->input);
    nb_mem_free(d);
}

} // namespace

nb_status_t nb_downsampler_init(nb_resampler_t *resampler, float ratio) {
    resampler->process = downsampler_process;
    resampler->reset = downsampler_reset;
    resampler->destroy = downsampler_destroy;
    resampler->input_needed = downsampler_input_needed;
    resampler->output_count = downsampler_output_count;
    if (!(ratio >= 1.0f && ratio <= NB_DOWNSAMPLER_MAX_RATIO)) {
        return NB_STATUS_INVALID_ARGUMENT;
    }
    auto *d = static_cast<nb_downsampler_t *>(nb_calloc(1, sizeof(nb_downsampler_t)));
    if (d == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    resampler->state = d;
    d->half_length = NB_LOWPASS_HALF_LENGTH;
    d->ratio = ratio;
    d->last_used = -1;
    const int32_t slack = static_cast<int32_t>(std::ceil(ratio + 1.0f));
    d->filtered_capacity = slack + NB_RESAMPLER_CHUNK;
    d->input_capacity = slack + NB_RESAMPLER_CHUNK + kHistory;
    d->coefficients = static_cast<float *>(nb_calloc(NB_LOWPASS_TAPS, sizeof(float)));
    if (d->coefficients == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_lowpass_design(ratio, d->coefficients);
    d->phases = nb_polyphase_phases(static_cast<int32_t>(std::lrint(ratio * 16000.0f)));
    if (d->phases > 0) {
        const size_t size = static_cast<size_t>(d->phases + 1) * NB_POLYPHASE_TAPS;
        d->phase_taps = static_cast<float *>(nb_calloc(size, sizeof(float)));
        if (d->phase_taps == nullptr) {
            return NB_STATUS_OUT_OF_MEMORY;
        }
        float taps[NB_LOWPASS_TAPS];
        for (int32_t q = 0; q <= d->phases; ++q) {
            nb_lowpass_design_shifted(ratio, static_cast<double>(q) / d->phases, taps);
            float *row = d->phase_taps + static_cast<size_t>(q) * NB_POLYPHASE_TAPS;
            for (int32_t m = 0; m < NB_LOWPASS_TAPS; ++m) row[m] = taps[NB_LOWPASS_TAPS - 1 - m];
        }
    }
    d->filtered = static_cast<int16_t *>(nb_calloc(static_cast<size_t>(d->filtered_capacity), sizeof(int16_t)));
    d->input = static_cast<int16_t *>(nb_calloc(static_cast<size_t>(d->input_capacity), sizeof(int16_t)));
    if (d->filtered == nullptr || d->input == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    return NB_STATUS_SUCCESS;
}
