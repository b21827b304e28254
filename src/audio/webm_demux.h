// WebM demultiplexing for the WebM reader: the first Opus or Vorbis audio
// track and the file positions of its frames. The only unit that touches the
// C++ parser; nothing it throws leaves this boundary.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nb_quill.h"

enum nb_webm_codec_t : int32_t { NB_WEBM_CODEC_NONE = 0, NB_WEBM_CODEC_VORBIS = 1, NB_WEBM_CODEC_OPUS = 2 };

struct nb_webm_frame_t {
    uint64_t offset;
    uint32_t size;
};

struct nb_webm_track_t {
    nb_webm_codec_t codec;
    double rate;           // 8000 when the file does not state it
    uint64_t channels;     // 1 when the file does not state it
    uint8_t *private_data; // codec private data, owned (null when absent)
    uint32_t private_size;
    bool has_private;
    nb_webm_frame_t *frames; // owned
    uint32_t frame_count;
    // The clusters broke off (a cut file): the frames are those before the break.
    bool cut_short;
};

// Parses the whole file. Statuses: 1 allocation, 3 no track or no Opus or
// Vorbis audio track, 6 the file cannot be parsed as far as its tracks.
// A parse failure after the tracks ends the frame list where it happened.
// Release the track with nb_webm_track_release whatever the result.
nb_status_t nb_webm_demux(FILE *file, nb_webm_track_t *track);
void nb_webm_track_release(nb_webm_track_t *track);
