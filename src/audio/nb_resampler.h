// Conversion of mono 16-bit audio to the recogniser's 16000 Hz: a 101-tap FIR
// low-pass for every rate above 16 kHz, zero-stuffing by two and the same kind
// of filter for 8 kHz. Where the rate is a multiple of 16000 / L for a small L
// (48, 44.1, 32, 22.05, 96 kHz...), the filter is evaluated only at the
// outputs, with one set of taps per fractional position (polyphase); other
// rates filter every input sample and interpolate linearly between them.
// Both work in single precision; the 50-sample filter delay is neither
// compensated nor flushed.
#pragma once

#include <cstdint>

#include "nb_quill.h"

constexpr int32_t NB_RESAMPLER_OUTPUT_RATE = 16000;
constexpr int32_t NB_LOWPASS_HALF_LENGTH = 50;
constexpr int32_t NB_LOWPASS_TAPS = 2 * NB_LOWPASS_HALF_LENGTH + 1;
// Samples per filtering chunk, history included.
constexpr int32_t NB_RESAMPLER_CHUNK = 2048;
// Above this ratio the buffered tail would no longer leave room in a chunk for
// new input, so such rates are refused rather than left to stall.
constexpr float NB_DOWNSAMPLER_MAX_RATIO = 1900.0f;

struct nb_resampler_t {
    int32_t output_rate; // always 16000
    int32_t input_rate;
    void *state; // nb_downsampler_t or nb_upsampler_t
    // Consumes all k input samples, returns the number written to out: at
    // most k + 1 for the down-sampler, exactly 2k for the up-sampler.
    int32_t (*process)(void *state, const int16_t *in, int32_t k, int16_t *out);
    void (*reset)(void *state);
    void (*destroy)(void *state);
    // Further input samples required for n further output samples.
    int32_t (*input_needed)(void *state, int32_t n);
    // Output samples that n further input samples yield.
    int32_t (*output_count)(void *state, int32_t n);
};

struct nb_downsampler_t {
    int32_t half_length;
    float ratio; // input samples per output sample, >= 1
    float *coefficients;
    int32_t buffered;  // filtered samples kept after the last one used
    int64_t last_used; // global index of the last filtered sample used
    int64_t produced;  // output samples so far
    int64_t discarded; // global index of filtered[0]
    int16_t *filtered; // filter output of the current chunk
    int16_t *input;    // 2 * half_length history samples, then new input
    int32_t filtered_capacity;
    int32_t input_capacity;
    int16_t previous; // last upper interpolation point, the lower one across chunks
    // Polyphase form (null otherwise): taps for the positions q / phases of
    // an input sample before the upper point, q = 0 .. phases, each in
    // NB_POLYPHASE_TAPS floats, oldest input first.
    float *phase_taps;
    int32_t phases;
};

// Largest number of fractional positions the polyphase form keeps taps for
// (22.05 kHz needs 320), and the taps of each, padded for vector lanes.
constexpr int32_t NB_POLYPHASE_MAX_PHASES = 320;
constexpr int32_t NB_POLYPHASE_TAPS = 104;

struct nb_upsampler_t {
    int32_t half_length;
    float ratio; // 0.5
    float *coefficients;
    int16_t *output; // filter output of one chunk
    int16_t *work;   // 2 * half_length history samples, then the stuffed chunk
};

// Builds a converter from input_rate to 16000 Hz. OUT_OF_MEMORY, or
// INVALID_ARGUMENT for a rate below 16000 other than 8000 (and for rates far
// beyond any audio hardware). On failure *out is null and nothing is kept.
nb_status_t nb_resampler_create(int32_t input_rate, nb_resampler_t **out);
// Releases the state and the record; null is ignored.
void nb_resampler_delete(nb_resampler_t *resampler);

// Windowed-sinc low-pass of NB_LOWPASS_TAPS taps for the given ratio (input
// per output sample): unit gain at DC for ratio >= 1, gain 1 / ratio below.
void nb_lowpass_design(float ratio, float coefficients[NB_LOWPASS_TAPS]);
// The same filter evaluated `shift` input samples (0 <= shift <= 1) later:
// the taps that give the filter's output at a position `shift` before an
// input sample, from that sample's 101 inputs; unit gain at DC. Shift 0 is
// nb_lowpass_design itself.
void nb_lowpass_design_shifted(float ratio, double shift, float coefficients[NB_LOWPASS_TAPS]);
// Phases of the polyphase form for `input_rate`: 16000 / gcd(rate, 16000),
// or 0 where the form does not apply (16 kHz and below, or too many phases).
int32_t nb_polyphase_phases(int32_t input_rate);

// One FIR output at position p of a buffer whose samples before p are
// history, saturated to 16 bits and truncated toward zero.
int16_t nb_fir_step(const int16_t *buffer, int32_t p, const float *coefficients);
// The filter output at position p from one phase's NB_POLYPHASE_TAPS taps
// (oldest input first): reads buffer[p - 100] .. buffer[p + 3], the last
// three against zero taps. Saturated to 16 bits and truncated toward zero.
int16_t nb_polyphase_step(const int16_t *buffer, int32_t p, const float *taps);
// nb_fir_step for every position in [first, end), into out[0 .. end - first).
void nb_fir_block(const int16_t *buffer, int32_t first, int32_t end, const float *coefficients, int16_t *out);

nb_status_t nb_downsampler_init(nb_resampler_t *resampler, float ratio);
nb_status_t nb_upsampler_init(nb_resampler_t *resampler, float ratio);
