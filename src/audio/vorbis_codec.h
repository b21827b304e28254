// Vorbis synthesis objects and packet decoding to mono 16-bit samples,
// shared by the Ogg Vorbis and WebM readers.
#pragma once

#include <cstdint>

#include <vorbis/codec.h>

#include "nb_quill.h"

struct nb_vorbis_codec_t {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    bool synthesis_ready; // dsp and block initialised
};

// NB_STATUS_OUT_OF_MEMORY on allocation failure.
nb_status_t nb_vorbis_codec_create(nb_vorbis_codec_t **out);
void nb_vorbis_codec_destroy(nb_vorbis_codec_t *codec);

// Back to the state of a new codec, for the next link of a chained stream
// (which brings its own headers). Allocates nothing of ours.
void nb_vorbis_codec_clear(nb_vorbis_codec_t *codec);

// One of the three header packets; NB_STATUS_INVALID_STATE when refused.
nb_status_t nb_vorbis_codec_header(nb_vorbis_codec_t *codec, ogg_packet *packet);
// After the headers: NB_STATUS_INVALID_STATE when synthesis cannot start.
nb_status_t nb_vorbis_codec_start(nb_vorbis_codec_t *codec);
// Forgets decoded history so the stream can be decoded again from its start.
nb_status_t nb_vorbis_codec_restart(nb_vorbis_codec_t *codec);

// Decodes one audio packet into at most `capacity` mono samples (one or two
// channels): NB_STATUS_SUCCESS, or NB_STATUS_INVALID_STATE when the packet is
// refused.
nb_status_t nb_vorbis_decode_packet(nb_vorbis_codec_t *codec, ogg_packet *packet, int16_t *mono, int32_t capacity,
                                    int32_t *count);

// A float sample in [-1, 1] as a 16-bit sample: rounded half away from zero, clamped.
int16_t nb_vorbis_sample_s16(float s);
