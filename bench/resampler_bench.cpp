// Conversion to 16 kHz from 48, 44.1, 32 and 22.05 kHz: the polyphase form
// (taps per fractional position, only the kept outputs computed) side by
// side with the interpolating form (every input filtered, linear
// interpolation between), which the converter still uses for other rates.
// Per rate: CPU time per audio second, the pass-band gain error on tones up
// to 7 kHz, and the worst stop-band level (tones from 9.5 kHz, past the transition band, to the input's
// Nyquist frequency, folded into the output band; -144 is the 16-bit floor,
// an all-zero output), the same worst level computed from the taps each form
// applies, all in one process.
//
//     build/bench/resampler_bench [seconds]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/nb_resampler.h"
#include "platform/nb_alloc.h"

namespace {

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A converter for `rate`, in the interpolating form when `interpolating`.
nb_resampler_t *converter(int32_t rate, bool interpolating) {
    nb_resampler_t *r = nullptr;
    if (nb_resampler_create(rate, &r) != NB_STATUS_SUCCESS) return nullptr;
    auto *d = static_cast<nb_downsampler_t *>(r->state);
    if (interpolating) {
        nb_mem_free(d->phase_taps);
        d->phase_taps = nullptr;
    }
    return r;
}

std::vector<int16_t> convert(nb_resampler_t *r, const std::vector<int16_t> &in) {
    std::vector<int16_t> out(in.size() + 8);
    size_t written = 0;
    for (size_t pos = 0; pos < in.size(); pos += 4096) {
        const int32_t k = (int32_t)std::min<size_t>(4096, in.size() - pos);
        written += (size_t)r->process(r->state, in.data() + pos, k, out.data() + written);
    }
    out.resize(written);
    return out;
}

std::vector<int16_t> tone(int32_t rate, double hz, double seconds, double amplitude) {
    std::vector<int16_t> v((size_t)(rate * seconds));
    for (size_t i = 0; i < v.size(); ++i) v[i] = (int16_t)std::lrint(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return v;
}

// Amplitude of the component at `hz` in `x` (16 kHz), past the filter's start.
double amplitude_at(const std::vector<int16_t> &x, double hz) {
    double c = 0, s = 0;
    size_t n = 0;
    for (size_t i = 400; i < x.size(); ++i, ++n) {
        c += x[i] * std::cos(2 * M_PI * hz * i / 16000.0);
        s += x[i] * std::sin(2 * M_PI * hz * i / 16000.0);
    }
    return 2 * std::sqrt(c * c + s * s) / (double)n;
}

// Root mean square of x past the filter's start.
double rms(const std::vector<int16_t> &x) {
    double e = 0;
    size_t n = 0;
    for (size_t i = 400; i < x.size(); ++i, ++n) e += (double)x[i] * x[i];
    return std::sqrt(e / (double)n);
}

struct Quality {
    double passband_db; // largest gain error, 100 Hz .. 7 kHz
    double stopband_db; // largest output level for tones 9.5 kHz .. Nyquist
};

Quality quality(int32_t rate, bool interpolating) {
    const double a = 16000;
    Quality q = {0, -200};
    for (double hz = 100; hz <= 7000; hz += 300) {
        nb_resampler_t *r = converter(rate, interpolating);
        double got = amplitude_at(convert(r, tone(rate, hz, 0.5, a)), hz);
        nb_resampler_delete(r);
        q.passband_db = std::max(q.passband_db, std::fabs(20 * std::log10(got / a)));
    }
    for (double hz = 9500; hz < rate / 2.0; hz += 437) {
        nb_resampler_t *r = converter(rate, interpolating);
        double level = rms(convert(r, tone(rate, hz, 0.5, a))) * std::sqrt(2.0);
        nb_resampler_delete(r);
        q.stopband_db = std::max(q.stopband_db, 20 * std::log10(std::max(level, 1e-3) / a));
    }
    return q;
}

// The filters themselves, free of the 16-bit output's floor (tones in the
// stop band come out as zero from both forms): the worst response over
// 9.5 kHz .. Nyquist among the taps each form applies at the fractional
// positions q / phases. The interpolating form applies (1 - w) h[j] + w h[j - 1]
// at a position w before the upper point.
double filter_stopband_db(int32_t rate, bool interpolating) {
    nb_resampler_t *r = converter(rate, false);
    const auto *d = static_cast<const nb_downsampler_t *>(r->state);
    const int32_t phases = d->phases;
    double worst = 0;
    for (int32_t q = 0; q <= phases; ++q) {
        double taps[NB_LOWPASS_TAPS + 1] = {};
        const double w = (double)q / phases;
        for (int32_t j = 0; j <= NB_LOWPASS_TAPS; ++j) {
            if (interpolating) {
                taps[j] =
                    (j < NB_LOWPASS_TAPS ? (1 - w) * d->coefficients[j] : 0) + (j > 0 ? w * d->coefficients[j - 1] : 0);
            } else if (j < NB_LOWPASS_TAPS) {
                taps[j] = d->phase_taps[(size_t)q * NB_POLYPHASE_TAPS + (NB_LOWPASS_TAPS - 1 - j)];
            }
        }
        for (double hz = 9500; hz < rate / 2.0; hz += 25) {
            double c = 0, s = 0;
            for (int32_t j = 0; j <= NB_LOWPASS_TAPS; ++j) {
                c += taps[j] * std::cos(2 * M_PI * hz * j / rate);
                s += taps[j] * std::sin(2 * M_PI * hz * j / rate);
            }
            worst = std::max(worst, std::sqrt(c * c + s * s));
        }
    }
    nb_resampler_delete(r);
    return 20 * std::log10(worst);
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 60.0;
    printf("conversion to 16 kHz on %.0f s of noise-like speech band signal; quality on tones\n", seconds);
    printf("  %-7s %-13s %9s %9s %12s %12s %12s\n", "rate", "form", "cpu ms", "x real", "pass-band dB", "stop-band dB",
           "filter dB");
    for (int32_t rate : {48000, 44100, 32000, 22050}) {
        // Chirps and noise stand in for speech: the filter's cost does not depend on the signal.
        std::vector<int16_t> in((size_t)(rate * seconds));
        uint32_t seed = 12345;
        for (size_t i = 0; i < in.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            in[i] = (int16_t)((int32_t)(seed >> 16) % 8000 + 6000 * std::sin(0.0003 * (double)i * i / rate));
        }
        double cpu[2] = {};
        for (int round = 0; round < 3; ++round) {
            for (int form = 0; form < 2; ++form) {
                nb_resampler_t *r = converter(rate, form == 1);
                double c0 = cpu_seconds();
                std::vector<int16_t> out = convert(r, in);
                double c = cpu_seconds() - c0;
                cpu[form] = round == 0 ? c : std::min(cpu[form], c);
                nb_resampler_delete(r);
            }
        }
        for (int form = 0; form < 2; ++form) {
            Quality q = quality(rate, form == 1);
            printf("  %-7d %-13s %9.1f %9.0f %12.3f %12.1f %12.1f\n", rate, form ? "interpolating" : "polyphase",
                   cpu[form] * 1e3, seconds / cpu[form], q.passband_db, q.stopband_db,
                   filter_stopband_db(rate, form == 1));
        }
        printf("  %-7d polyphase %.2fx faster\n", rate, cpu[1] / cpu[0]);
    }
    return 0;
}
