// The chosen sound track of an ISO base media file and the file positions of
// its access units, from the sample tables of "moov" and from movie fragments.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nb_quill.h"

enum nb_mp4_codec_t : int32_t { NB_MP4_CODEC_NONE = 0, NB_MP4_CODEC_AAC = 1, NB_MP4_CODEC_AMR = 2 };

struct nb_mp4_track_t {
    int32_t index; // -1 until chosen
    nb_mp4_codec_t codec;
    int32_t channels;
    int32_t rate;
    uint8_t *config; // AudioSpecificConfig (AAC), owned
    uint32_t config_size;
};

struct nb_mp4_sample_t {
    uint64_t offset;
    uint32_t size;
};

struct nb_mp4_sample_table_t {
    nb_mp4_sample_t *entries;
    uint32_t count;
    uint32_t limit; // most entries this file can hold
};

// Most access units one file may list. Even at 160 samples a unit this is
// more than a 32-bit sample count can hold, so no real file comes near it.
constexpr uint32_t NB_MP4_MAX_SAMPLES = 1u << 22;

// Walks the file, chooses the first AAC or AMR sound track and lists its units.
// Statuses: 1 allocation, 2 short read of a box, 3 structure, 7 "minf" before
// "hdlr". On failure the outputs hold what must still be released.
nb_status_t nb_mp4_sample_table_build(FILE *file, nb_mp4_track_t *track, nb_mp4_sample_table_t *table);

void nb_mp4_track_release(nb_mp4_track_t *track);
void nb_mp4_sample_table_release(nb_mp4_sample_table_t *table);
