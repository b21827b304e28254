#include "audio/nb_audio_reader.h"

// Integer division truncates toward zero, so (-3 + 0) / 2 is -1; the sum of
// two 16-bit values needs the 32 bits but the mean always fits again.
void nb_mix_stereo_s16(const int16_t *interleaved, int32_t frames, int16_t *out) {
    for (int32_t i = 0; i < frames; ++i) {
        const int32_t left = interleaved[2 * i];
        const int32_t right = interleaved[2 * i + 1];
        out[i] = static_cast<int16_t>((left + right) / 2);
    }
}
