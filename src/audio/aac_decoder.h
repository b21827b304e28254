// AAC access-unit decoder (raw units configured out of band) with mono output.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_aac_decoder_t;

// Statuses: 1 allocation, 3 configuration refused. An empty configuration
// gives a decoder that refuses every unit.
nb_status_t nb_aac_decoder_open(const uint8_t *config, uint32_t config_size, nb_aac_decoder_t **out);
void nb_aac_decoder_close(nb_aac_decoder_t *decoder);

// Decodes one access unit into at most `capacity` mono samples; a unit may
// yield none (decoder start-up). NB_STATUS_INVALID_ARGUMENT for a unit the
// decoder refuses, more than two channels or more samples than fit.
nb_status_t nb_aac_decoder_decode(nb_aac_decoder_t *decoder, uint8_t *unit, uint32_t size, int16_t *mono,
                                  int32_t capacity, int32_t *count);

// Output rate and channel count of the decoded frames (0 before the first
// frame with samples).
int32_t nb_aac_decoder_rate(const nb_aac_decoder_t *decoder);
int32_t nb_aac_decoder_channels(const nb_aac_decoder_t *decoder);
