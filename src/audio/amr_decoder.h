// AMR-NB decoder of storage-format frames (one header byte, then the body).
#pragma once

#include <cstdint>

#include "nb_quill.h"

constexpr int32_t NB_AMR_FRAME_SAMPLES = 160;
constexpr int32_t NB_AMR_RATE = 8000;

struct nb_amr_decoder_t;

// Statuses: 1 allocation, 7 the decoder cannot be created.
nb_status_t nb_amr_decoder_open(nb_amr_decoder_t **out);
void nb_amr_decoder_close(nb_amr_decoder_t *decoder);

// Body length in bytes of a frame whose header byte is `header`.
uint32_t nb_amr_frame_body_size(uint8_t header);

// Decodes one frame (header byte followed by its body) into 160 samples.
void nb_amr_decoder_decode(nb_amr_decoder_t *decoder, const uint8_t *frame, int16_t *out);
