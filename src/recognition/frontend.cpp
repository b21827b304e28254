// Pre-emphasis, Hann window, 512-point power spectrum through a 256-point
// complex FFT, triangular mel bands and the Q10 logarithm.
#include <cmath>
#include <cstring>

#include "platform/nb_alloc.h"
#include "recognition/frontend.h"

// Turns PCM into log-mel features one hop at a time. Each hop joins the pre-emphasised samples
// kept from the previous hop with its own, windows the 512 samples, takes their power spectrum and
// sums it into overlapping triangles: band b rises from edge b to b + 1 and falls to b + 2.
// Because the history and the last raw sample carry over, hops must arrive in order, with a reset
// between utterances.
const int16_t nb_frontend_mel_edges[nb_frontend_bands + 2] = {
    0,  1,  3,  5,  6,  8,  10, 12,  14,  17,  19,  22,  25,  28,  31,  34,  38,  41,  45,  50,  54,
    59, 64, 70, 76, 82, 89, 96, 103, 111, 120, 129, 138, 148, 159, 171, 183, 196, 210, 225, 240, 257};

namespace {
constexpr int half_frame = nb_frontend_frame_samples / 2;
constexpr double two_pi = 6.283185307179586476925286766559;

void fill_tables(nb_quill_frontend_t *f) {
    for (int n = 0; n < half_frame; ++n) {
        // Dividing by 511 makes the window symmetric, with weight 0 at samples 0 and 511, so half
        // of it is computed and mirrored.
        float w = (float)(0.5 - 0.5 * std::cos(two_pi * n / 511.0));
        f->window[n] = w;
        f->window[nb_frontend_frame_samples - 1 - n] = w;
    }
    for (int b = 0; b < nb_frontend_bands; ++b) {
        f->up[b] = 1.0f / (float)(nb_frontend_mel_edges[b + 1] - nb_frontend_mel_edges[b]);
        f->down[b] = 1.0f / (float)(nb_frontend_mel_edges[b + 2] - nb_frontend_mel_edges[b + 1]);
    }
    for (int k = 0; k < half_frame; ++k) {
        f->twiddle_re[k] = (float)std::cos(two_pi * k / 512.0);
        f->twiddle_im[k] = (float)std::sin(two_pi * k / 512.0);
        // Reverses the 8 bits that index 256 points: k = 6 (00000110) gives 96 (01100000).
        unsigned r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (k & (1 << bit)) r |= 1u << (7 - bit);
        f->bit_reverse[k] = (uint16_t)r;
    }
}

// Power spectrum of f->frame into f->power. The end bins carry half the
// amplitude scale of the others; the features are defined that way.
void power_spectrum(nb_quill_frontend_t *f) {
    float *re = f->fft_re;
    float *im = f->fft_im;
    // The 512 real samples are packed as 256 complex ones, even samples real and odd ones
    // imaginary. Loading them in bit-reversed order lets the butterflies work in place.
    for (int i = 0; i < half_frame; ++i) {
        int n = f->bit_reverse[i];
        re[i] = f->frame[2 * n];
        im[i] = f->frame[2 * n + 1];
    }
    for (int size = 2; size <= half_frame; size *= 2) {
        int half = size / 2;
        // Size 4 gives step 128, so j = 1 reads the quarter turn; size 256 gives step 2.
        int step = 2 * (half_frame / size); // index into the 512-point twiddles
        for (int start = 0; start < half_frame; start += size) {
            for (int j = 0; j < half; ++j) {
                float c = f->twiddle_re[j * step];
                float s = f->twiddle_im[j * step];
                int a = start + j, b = a + half;
                float tr = c * re[b] + s * im[b];
                float ti = c * im[b] - s * re[b];
                // The b outputs come first because they need the old values at a.
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
    const float scale = 1.0f / 512.0f;
    float x0 = (re[0] + im[0]) * scale;
    float x256 = (re[0] - im[0]) * scale;
    f->power[0] = x0 * x0;
    f->power[half_frame] = x256 * x256;
    for (int k = 1; k < half_frame; ++k) {
        float zr = re[k], zi = im[k];
        // The mirrored bin, conjugated, separates the spectra of the even and odd samples; the
        // twiddle then joins them into bin k of the 512-point transform. The usual factor 1/2 is
        // left out here, hence the larger scale than at the end bins.
        float cr = re[half_frame - k], ci = -im[half_frame - k];
        float dr = zr - cr, di = zi - ci;
        float c = f->twiddle_re[k], s = f->twiddle_im[k];
        float xr = ((zr + cr) + (c * di - s * dr)) * scale;
        float xi = ((zi + ci) - (c * dr + s * di)) * scale;
        f->power[k] = xr * xr + xi * xi;
    }
}
} // namespace

nb_status_t nb_quill_frontend_create(nb_quill_frontend_t **out) {
    *out = nullptr;
    auto *f = (nb_quill_frontend_t *)nb_aligned_calloc(32, sizeof(nb_quill_frontend_t));
    if (!f) return NB_STATUS_OUT_OF_MEMORY;
    f->hop = nb_frontend_hop_samples;
    fill_tables(f);
    *out = f;
    return NB_STATUS_SUCCESS;
}

void nb_quill_frontend_release(nb_quill_frontend_t *frontend) { nb_aligned_free(frontend); }

void nb_quill_frontend_reset(nb_quill_frontend_t *frontend) {
    frontend->previous_sample = 0;
    memset(frontend->history, 0, sizeof frontend->history);
}

nb_status_t nb_quill_frontend_hop(nb_quill_frontend_t *f, const int16_t *samples, int16_t *out) {
    float *y = f->frame + half_frame;
    memcpy(f->frame, f->history, sizeof f->history);
    // Uses the raw last sample of the previous hop, 0 after a reset: a constant 1000 from silence
    // gives 1000, then about 30.
    y[0] = (float)samples[0] - 0.97f * (float)f->previous_sample;
    for (int i = 1; i < nb_frontend_hop_samples; ++i) y[i] = (float)samples[i] - 0.97f * (float)samples[i - 1];
    f->previous_sample = samples[nb_frontend_hop_samples - 1];
    // Must precede the windowing, which overwrites the frame in place; otherwise the next hop
    // would window these samples twice.
    memcpy(f->history, y, sizeof f->history);
    for (int n = 0; n < nb_frontend_frame_samples; ++n) f->frame[n] *= f->window[n];

    power_spectrum(f);

    for (int b = 0; b < nb_frontend_bands; ++b) {
        int lo = nb_frontend_mel_edges[b], mid = nb_frontend_mel_edges[b + 1], hi = nb_frontend_mel_edges[b + 2];
        // The weight runs on through both loops: band 1, with edges 1, 3 and 5, weighs bins 1 to 4
        // by 0, 0.5, 1 and 0.5.
        float weight = 0.0f;
        float energy = 0.0f;
        for (int k = lo; k < mid; ++k) {
            energy += weight * f->power[k];
            weight += f->up[b];
        }
        for (int k = mid; k < hi; ++k) {
            energy += weight * f->power[k];
            weight -= f->down[b];
        }
        // Energies of 2^30 and above are the top of the scale, 0 in Q10.
        float scaled = energy * 8589934592.0f;
        // Keeps the cast below within int64_t. An energy of 1 becomes 2^33, which is 2^-30 of full
        // scale, or about -9248 in Q10.
        if (scaled >= 9223372036854775808.0f)
            out[b] = 0;
        else
            out[b] = nb_fixed_log10(scaled > 0.0f ? (uint64_t)(int64_t)scaled : 0);
    }
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_quill_frontend_features(nb_quill_frontend_t *frontend, const int16_t *pcm, int32_t num_samples,
                                       int16_t *out) {
    int32_t blocks = num_samples / nb_frontend_frame_samples;
    nb_status_t status = NB_STATUS_SUCCESS;
    for (int32_t b = 0; b < blocks && status == NB_STATUS_SUCCESS; ++b) {
        // Block 1, hop 1 reads from sample 768 and writes from value 120.
        for (int h = 0; h < 2 && status == NB_STATUS_SUCCESS; ++h)
            status = nb_quill_frontend_hop(frontend, pcm + (size_t)b * nb_frontend_frame_samples + h * half_frame,
                                           out + ((size_t)b * 2 + h) * nb_frontend_bands);
    }
    // Runs after a failed hop too, so no history leaks into the next buffer.
    nb_quill_frontend_reset(frontend);
    return status;
}
