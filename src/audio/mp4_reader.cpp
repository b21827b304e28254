// MP4, M4A and 3GP files with an AAC or AMR-NB sound track.
#include <climits>
#include <cstring>

#include "audio/aac_decoder.h"
#include "audio/amr_decoder.h"
#include "audio/mp4_sample_table.h"
#include "audio/nb_audio_reader.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

constexpr uint32_t UNIT_CAPACITY = 8192;   // largest access unit read
constexpr int32_t BATCH_CAPACITY = 8192;   // mono samples of one decoded unit or frame
constexpr uint32_t AMR_LARGEST_FRAME = 32; // header byte and 12.2 kbit/s body

struct mp4_reader_t {
    FILE *file;
    nb_mp4_sample_table_t table;
    nb_mp4_track_t track;
    uint32_t cursor;        // next unit
    uint32_t cursor_offset; // bytes of that unit already consumed (AMR)
    nb_aac_decoder_t *aac;
    nb_amr_decoder_t *amr;
    uint8_t *unit;  // UNIT_CAPACITY bytes
    int16_t *batch; // BATCH_CAPACITY samples
    int32_t batch_pos;
    int32_t batch_count;
    int32_t rate;
    int64_t delivered;
    int32_t total;
    bool truncated; // the counting pass met the end of the file inside the units
};

void mp4_destroy(void *state) {
    auto *r = static_cast<mp4_reader_t *>(state);
    if (!r) return;
    if (r->file) fclose(r->file);
    nb_mp4_sample_table_release(&r->table);
    nb_mp4_track_release(&r->track);
    nb_aac_decoder_close(r->aac);
    nb_amr_decoder_close(r->amr);
    nb_mem_free(r->unit);
    nb_mem_free(r->batch);
    nb_mem_free(r);
}

int32_t mp4_total(void *state) { return static_cast<mp4_reader_t *>(state)->total; }
int32_t mp4_channels(void *state) { return static_cast<mp4_reader_t *>(state)->track.channels; }
int32_t mp4_rate(void *state) { return static_cast<mp4_reader_t *>(state)->rate; }

bool seek_to(FILE *file, uint64_t offset) {
    return offset <= uint64_t(INT64_MAX) && fseeko(file, off_t(offset), SEEK_SET) == 0;
}

// Decodes the unit at the cursor into the batch (possibly no samples).
nb_status_t aac_decode_unit(mp4_reader_t *r) {
    if (r->cursor >= r->table.count) return NB_STATUS_INVALID_ARGUMENT;
    const nb_mp4_sample_t &s = r->table.entries[r->cursor];
    if (!seek_to(r->file, s.offset)) return NB_STATUS_INVALID_ARGUMENT;
    if (s.size > UNIT_CAPACITY) return NB_STATUS_INVALID_ARGUMENT;
    if (fread(r->unit, 1, s.size, r->file) != s.size) return NB_STATUS_IO_ERROR;
    ++r->cursor;
    r->batch_pos = 0;
    return nb_aac_decoder_decode(r->aac, r->unit, s.size, r->batch, BATCH_CAPACITY, &r->batch_count);
}

nb_status_t aac_next_batch(mp4_reader_t *r) {
    do {
        nb_status_t st = aac_decode_unit(r);
        if (st != NB_STATUS_SUCCESS) return st;
    } while (r->batch_count == 0);
    return NB_STATUS_SUCCESS;
}

// The AMR units form one byte stream; frames may cross unit boundaries.
nb_status_t amr_read_bytes(mp4_reader_t *r, uint8_t *out, uint32_t n) {
    while (n > 0) {
        if (r->cursor >= r->table.count) return NB_STATUS_INVALID_ARGUMENT;
        const nb_mp4_sample_t &s = r->table.entries[r->cursor];
        uint32_t left = s.size - r->cursor_offset;
        if (left == 0) {
            ++r->cursor;
            r->cursor_offset = 0;
            continue;
        }
        uint32_t take = left < n ? left : n;
        if (!seek_to(r->file, s.offset + r->cursor_offset)) return NB_STATUS_INVALID_ARGUMENT;
        if (fread(out, 1, take, r->file) != take) return NB_STATUS_IO_ERROR;
        r->cursor_offset += take;
        out += take;
        n -= take;
    }
    return NB_STATUS_SUCCESS;
}

nb_status_t amr_next_batch(mp4_reader_t *r) {
    uint8_t frame[AMR_LARGEST_FRAME];
    nb_status_t st = amr_read_bytes(r, frame, 1);
    if (st == NB_STATUS_SUCCESS) st = amr_read_bytes(r, frame + 1, nb_amr_frame_body_size(frame[0]));
    if (st != NB_STATUS_SUCCESS) return st;
    nb_amr_decoder_decode(r->amr, frame, r->batch);
    r->batch_pos = 0;
    r->batch_count = NB_AMR_FRAME_SAMPLES;
    return NB_STATUS_SUCCESS;
}

nb_status_t next_batch(mp4_reader_t *r) {
    return r->track.codec == NB_MP4_CODEC_AAC ? aac_next_batch(r) : amr_next_batch(r);
}

nb_status_t mp4_read(void *state, int32_t n, int16_t *out) {
    auto *r = static_cast<mp4_reader_t *>(state);
    if (n <= 0) return NB_STATUS_SUCCESS;
    if (r->total - r->delivered < n) return NB_STATUS_IO_ERROR;
    r->delivered += n;
    while (n > 0) {
        if (r->batch_count == 0) {
            nb_status_t st = next_batch(r);
            if (st != NB_STATUS_SUCCESS) return st;
        }
        int32_t take = r->batch_count < n ? r->batch_count : n;
        memcpy(out, r->batch + r->batch_pos, size_t(take) * sizeof(int16_t));
        out += take;
        n -= take;
        r->batch_pos += take;
        r->batch_count -= take;
    }
    return NB_STATUS_SUCCESS;
}

// AAC streams do not state their decoded length, and the decoder's start-up
// and frame layout decide it, so the whole track is decoded once here.
nb_status_t aac_count(mp4_reader_t *r) {
    int64_t total = 0;
    r->cursor = 0;
    while (r->cursor < r->table.count) {
        nb_status_t st = aac_decode_unit(r);
        if (st == NB_STATUS_IO_ERROR) {
            // The file ends inside the units its index lists: a recording cut
            // short. What is there is delivered; the rest is forgotten.
            r->truncated = true;
            r->table.count = r->cursor;
            break;
        }
        if (st != NB_STATUS_SUCCESS) return st;
        total += r->batch_count;
        r->batch_count = 0;
        if (total > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
    }
    r->total = int32_t(total);
    // What the decoder produces wins over the sample entry, whose rate may be
    // only the core rate of a stream with band replication and whose channel
    // count is often the fixed template value 2.
    if (nb_aac_decoder_rate(r->aac) > 0) {
        r->rate = nb_aac_decoder_rate(r->aac);
        r->track.channels = nb_aac_decoder_channels(r->aac);
    }
    // Start again with a fresh decoder so delivery repeats the same output.
    nb_aac_decoder_close(r->aac);
    r->aac = nullptr;
    r->cursor = 0;
    r->batch_pos = 0;
    r->batch_count = 0;
    return nb_aac_decoder_open(r->track.config, r->track.config_size, &r->aac);
}

// Frames have different lengths at each bit rate (and one byte for the
// NO_DATA frames of a pause), so the frames are counted from their headers.
nb_status_t amr_count(mp4_reader_t *r) {
    uint8_t frame[AMR_LARGEST_FRAME];
    uint64_t frames = 0;
    r->cursor = 0;
    r->cursor_offset = 0;
    for (;;) {
        nb_status_t st = amr_read_bytes(r, frame, 1);
        if (st == NB_STATUS_SUCCESS) st = amr_read_bytes(r, frame + 1, nb_amr_frame_body_size(frame[0]));
        // Past the last unit (a partial frame there is not delivered either).
        if (st == NB_STATUS_INVALID_ARGUMENT) break;
        if (st == NB_STATUS_IO_ERROR) {
            // The file ends inside the units its index lists.
            r->truncated = true;
            break;
        }
        if (st != NB_STATUS_SUCCESS) return st;
        ++frames;
        if (frames * NB_AMR_FRAME_SAMPLES > uint64_t(INT32_MAX)) return NB_STATUS_INVALID_ARGUMENT;
    }
    r->total = int32_t(frames * NB_AMR_FRAME_SAMPLES);
    r->cursor = 0;
    r->cursor_offset = 0;
    return NB_STATUS_SUCCESS;
}

nb_status_t mp4_open(const char *path, mp4_reader_t *r) {
    r->track.index = -1;
    r->file = nb_fopen_utf8(path, "rb");
    if (!r->file) return NB_STATUS_IO_ERROR;
    nb_status_t st = nb_mp4_sample_table_build(r->file, &r->track, &r->table);
    if (st != NB_STATUS_SUCCESS) return st;
    st = nb_aac_decoder_open(r->track.config, r->track.config_size, &r->aac);
    if (st != NB_STATUS_SUCCESS) return st;
    st = nb_amr_decoder_open(&r->amr);
    if (st != NB_STATUS_SUCCESS) return st;
    // Zeroed slack behind the largest unit: the decoder's bit reader may
    // look a few bytes ahead of what it consumes.
    r->unit = static_cast<uint8_t *>(nb_calloc(1, UNIT_CAPACITY + 64));
    r->batch = static_cast<int16_t *>(nb_malloc(BATCH_CAPACITY * sizeof(int16_t)));
    if (!r->unit || !r->batch) return NB_STATUS_OUT_OF_MEMORY;
    r->rate = r->track.rate;
    if (r->track.codec == NB_MP4_CODEC_AAC) return aac_count(r);
    if (r->track.codec == NB_MP4_CODEC_AMR) return amr_count(r);
    return NB_STATUS_INVALID_ARGUMENT;
}

} // namespace

const nb_audio_reader_ops_t nb_mp4_reader_ops = {nb_mp4_reader_open, mp4_destroy, mp4_total,
                                                 mp4_channels,       mp4_rate,    mp4_read};

nb_status_t nb_mp4_reader_open(const char *path, nb_audio_reader_t *reader) {
    auto *r = static_cast<mp4_reader_t *>(nb_calloc(1, sizeof(mp4_reader_t)));
    if (!r) return NB_STATUS_OUT_OF_MEMORY;
    nb_status_t st = mp4_open(path, r);
    if (st != NB_STATUS_SUCCESS) {
        mp4_destroy(r);
        return st;
    }
    reader->state = r;
    reader->truncated = r->truncated;
    reader->ops = &nb_mp4_reader_ops;
    return NB_STATUS_SUCCESS;
}
