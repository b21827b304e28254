// Acoustic front end: 40 log-mel energies in Q10 for every 256-sample hop of
// 16 kHz PCM, plus the fixed-point logarithm shared with the posterior scores.
#pragma once

#include <cstdint>

#include "nb_quill.h"

constexpr int32_t nb_frontend_hop_samples = 256;
constexpr int32_t nb_frontend_frame_samples = 512;
constexpr int32_t nb_frontend_bands = 40;
constexpr int32_t nb_frontend_bins = 257;

struct nb_quill_frontend_t {
    int32_t hop;
    int16_t previous_sample;
    float history[nb_frontend_hop_samples]; // newest pre-emphasised samples, oldest first

    // Constant tables, filled once at creation.
    float window[nb_frontend_frame_samples];
    float up[nb_frontend_bands];
    float down[nb_frontend_bands];
    float twiddle_re[nb_frontend_frame_samples / 2]; // cos(2 pi k / 512)
    float twiddle_im[nb_frontend_frame_samples / 2]; // sin(2 pi k / 512)
    uint16_t bit_reverse[nb_frontend_frame_samples / 2];

    // Scratch of one hop; kept here so a hop never allocates.
    float frame[nb_frontend_frame_samples];
    float fft_re[nb_frontend_frame_samples / 2];
    float fft_im[nb_frontend_frame_samples / 2];
    float power[nb_frontend_bins];
};

// Mel band edges in spectrum bins (42 values).
extern const int16_t nb_frontend_mel_edges[nb_frontend_bands + 2];

// Creates a zeroed front end (hop 256, silent history). NB_STATUS_SUCCESS or
// NB_STATUS_OUT_OF_MEMORY.
nb_status_t nb_quill_frontend_create(nb_quill_frontend_t **out);
void nb_quill_frontend_release(nb_quill_frontend_t *frontend);

// One hop: 256 samples in, 40 Q10 log-mel values out. NB_STATUS_SUCCESS, or
// NB_STATUS_OUT_OF_MEMORY when scratch memory cannot be obtained (never, with
// the scratch kept in the state).
nb_status_t nb_quill_frontend_hop(nb_quill_frontend_t *frontend, const int16_t *samples, int16_t *out);

// Back to silence: the next hop starts a new utterance.
void nb_quill_frontend_reset(nb_quill_frontend_t *frontend);

// Features of a whole buffer as the recogniser sees them: floor(num_samples /
// 512) blocks of 80 values (two hops), starting from silence and leaving the
// front end reset. `out` holds 80 values per block. NB_STATUS_SUCCESS or
// NB_STATUS_OUT_OF_MEMORY.
nb_status_t nb_quill_frontend_features(nb_quill_frontend_t *frontend, const int16_t *pcm, int32_t num_samples,
                                       int16_t *out);

// Q10 log10 of x / 2^63 (x read as an unsigned fraction of 2^63; x < 2^63 in
// every use). -32768 for 0.
int16_t nb_fixed_log10(uint64_t x);
