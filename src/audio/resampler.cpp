/*
 * Creates and releases the converter, leaving the filtering to the up- or down-sampler chosen by
 * the rate ratio.
 */
#include "audio/nb_resampler.h"
#include "platform/nb_alloc.h"

nb_status_t nb_resampler_create(int32_t input_rate, nb_resampler_t **out) {
    *out = nullptr;
    const float ratio = static_cast<float>(input_rate) / 16000.0f;
    auto *r = static_cast<nb_resampler_t *>(nb_calloc(1, sizeof(nb_resampler_t)));
    if (r == nullptr) {
        return NB_STATUS_OUT_OF_MEMORY;
    }
    r->output_rate = NB_RESAMPLER_OUTPUT_RATE;
    r->input_rate = input_rate;
    // 48000 Hz gives 3.0 and 8000 Hz gives 0.5; 16000 Hz gives exactly 1.0 and goes through the
    // down-sampler.
    const nb_status_t status = ratio >= 1.0f ? nb_downsampler_init(r, ratio) : nb_upsampler_init(r, ratio);
    if (status != NB_STATUS_SUCCESS) {
        nb_resampler_delete(r);
        return status;
    }
    *out = r;
    return NB_STATUS_SUCCESS;
}

void nb_resampler_delete(nb_resampler_t *resampler) {
    if (resampler == nullptr) {
        return;
    }
    // Null when initialisation failed before installing it, as the record starts zeroed.
    if (resampler->destroy != nullptr) {
        resampler->destroy(resampler->state);
    }
    nb_mem_free(resampler);
}
