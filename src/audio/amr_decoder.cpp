#include "audio/amr_decoder.h"

#include <cstring>

#include <opencore-amrnb/interf_dec.h>

#include "platform/nb_alloc.h"

struct nb_amr_decoder_t {
    void *state;
};

nb_status_t nb_amr_decoder_open(nb_amr_decoder_t **out) {
    *out = nullptr;
    auto *d = static_cast<nb_amr_decoder_t *>(nb_calloc(1, sizeof(nb_amr_decoder_t)));
    if (!d) return NB_STATUS_OUT_OF_MEMORY;
    d->state = Decoder_Interface_init();
    if (!d->state) {
        nb_mem_free(d);
        return NB_STATUS_RUNTIME_ERROR;
    }
    *out = d;
    return NB_STATUS_SUCCESS;
}

void nb_amr_decoder_close(nb_amr_decoder_t *decoder) {
    if (!decoder) return;
    if (decoder->state) Decoder_Interface_exit(decoder->state);
    nb_mem_free(decoder);
}

uint32_t nb_amr_frame_body_size(uint8_t header) {
    static const uint8_t body[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 6, 5, 5, 0, 0, 0, 0};
    return body[(header >> 3) & 0x0F];
}

void nb_amr_decoder_decode(nb_amr_decoder_t *decoder, const uint8_t *frame, int16_t *out) {
    // The decoder reads its own idea of the frame length; give it a padded
    // copy so that it never reads beyond what we hold.
    uint8_t padded[64] = {};
    memcpy(padded, frame, 1 + nb_amr_frame_body_size(frame[0]));
    Decoder_Interface_Decode(decoder->state, padded, out, 0);
}
