// ISO base media boxes: header rule, a bounds-checked byte cursor and the
// parsed "moov" records the MP4 reader needs. Every record points into the
// in-memory copy of the box it came from, so that copy must outlive it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nb_quill.h"

constexpr uint32_t nb_fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// Largest "moov" or "moof" box read into memory. Far above what hours of
// audio need, far below what a forged size could make us allocate.
constexpr uint64_t NB_BOX_MAX_IN_MEMORY = 64ull << 20;

struct nb_box_header_t {
    uint64_t size; // whole box, header included
    uint32_t type;
    uint32_t header_size; // 8, or 16 with a 64-bit size
};

// Reads big-endian integers; any read past the end clears `ok` and yields 0,
// so a parse can read a whole record and check once.
struct nb_box_cursor_t {
    const uint8_t *data;
    uint64_t size;
    uint64_t pos;
    bool ok;

    uint64_t left() const { return pos <= size ? size - pos : 0; }
    bool skip(uint64_t n);
    uint8_t u8();
    uint16_t u16();
    uint32_t u24();
    uint32_t u32();
    uint64_t u64();
};

nb_box_cursor_t nb_box_cursor(const uint8_t *data, uint64_t size);

// Header of the box at the start of `data` (at most `avail` bytes). False when
// the header does not fit, or the size is smaller than the header or larger
// than `avail`.
bool nb_box_header_parse(const uint8_t *data, uint64_t avail, nb_box_header_t *out);

// Header of the box at `pos` in the file; the file position afterwards is
// unspecified. False when it cannot be read whole.
bool nb_box_header_read(FILE *file, uint64_t pos, nb_box_header_t *out);

struct nb_mp4_edit_t {
    uint64_t segment_duration;
    int64_t media_time;
    int16_t rate_integer;
    int16_t rate_fraction;
};

// The first AAC or AMR entry of a sound track's sample descriptions.
struct nb_mp4_audio_entry_t {
    uint32_t type; // "mp4a" or "samr", 0 when the track has none
    uint16_t channels;
    uint32_t rate;
    const uint8_t *config; // AudioSpecificConfig inside the "moov" copy
    uint32_t config_size;
};

struct nb_mp4_trak_t {
    uint32_t handler; // 0 when "hdlr" is missing
    nb_mp4_audio_entry_t entry;

    const uint8_t *edits; // raw "elst" entries
    uint32_t edit_count;
    uint8_t edit_version;

    const uint8_t *stsc; // 12-byte entries
    uint32_t stsc_count;

    const uint8_t *sizes; // per-sample sizes, null when uniform
    uint32_t sample_count;
    uint32_t uniform_size;
    uint8_t size_bits; // 32 for "stsz", 4/8/16 for "stz2"

    const uint8_t *chunks; // chunk offsets
    uint32_t chunk_count;
    uint8_t chunk_bytes; // 4 for "stco", 8 for "co64"
};

struct nb_mp4_trex_t {
    uint32_t track_id;
    uint32_t default_description_index;
    uint32_t default_duration;
    uint32_t default_size;
    uint32_t default_flags;
};

struct nb_mp4_moov_t {
    nb_mp4_trak_t *traks;
    uint32_t trak_count;
    bool has_mvex;
    nb_mp4_trex_t *trex;
    uint32_t trex_count;
};

// Parses a whole "moov" box held in memory. Statuses: 1 allocation, 3 bad
// structure (wrong box type, bad descriptor, URL-flagged stream, sizes that do
// not fit), 7 "minf" before "hdlr". The caller releases with
// nb_mp4_moov_release whatever the result.
nb_status_t nb_mp4_moov_parse(const uint8_t *data, uint64_t size, nb_mp4_moov_t *moov);
void nb_mp4_moov_release(nb_mp4_moov_t *moov);

// Sample size i of a track (i < sample_count).
uint32_t nb_mp4_trak_sample_size(const nb_mp4_trak_t *trak, uint32_t i);
// Media time of edit i.
int64_t nb_mp4_trak_edit_media_time(const nb_mp4_trak_t *trak, uint32_t i);
