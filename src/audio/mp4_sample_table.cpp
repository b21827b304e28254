/*
 * Turns an ISO base media file into a flat list of byte ranges, one per access unit of a single
 * sound track. A first walk over the top-level boxes loads the index box whole but only notes
 * where the fragments lie. The index is then parsed, a track chosen, and its samples appended from
 * the chunk tables, followed by those of the fragments, which are loaded one at a time. Both
 * placing steps append to the same table: its limit must be set before either runs, and table_grow
 * only reserves room while the placing loops advance the count. After a failure the later steps
 * are skipped, and what was gathered stays in the outputs for the caller to release.
 */
#include "audio/mp4_sample_table.h"
#include "audio/nb_audio_reader.h"

#include <cstring>

#include "audio/box.h"
#include "platform/nb_alloc.h"

namespace {

struct span_t {
    // Counted from the start of the file, not from an enclosing box.
    uint64_t pos;
    uint64_t size;
};

struct walk_t {
    uint8_t *moov; // whole "moov" box, owned
    uint64_t moov_size;
    span_t *moofs; // positions of the "moof" boxes, in file order
    uint32_t moof_count;
    uint64_t file_size;
};

void walk_release(walk_t *w) {
    nb_mem_free(w->moov);
    nb_mem_free(w->moofs);
}

// On success the caller owns *out; on any failure it is null, so freeing needs no case
// distinction. The size is checked before it is narrowed to size_t, and a read that ends early
// counts as an I/O error.
nb_status_t read_box(FILE *file, uint64_t pos, uint64_t size, uint8_t **out) {
    *out = nullptr;
    if (size > NB_BOX_MAX_IN_MEMORY) return NB_STATUS_INVALID_ARGUMENT;
    auto *data = static_cast<uint8_t *>(nb_malloc(size_t(size)));
    if (!data) return NB_STATUS_OUT_OF_MEMORY;
    if (fseeko(file, off_t(pos), SEEK_SET) != 0 || fread(data, 1, size_t(size), file) != size) {
        nb_mem_free(data);
        return NB_STATUS_IO_ERROR;
    }
    *out = data;
    return NB_STATUS_SUCCESS;
}

// Top-level boxes: keeps "moov" and the places of "moof"; skips the rest.
// Each step moves forward by at least a header, so the walk always ends.
nb_status_t walk_file(FILE *file, walk_t *w) {
    if (fseeko(file, 0, SEEK_END) != 0) return NB_STATUS_IO_ERROR;
    off_t end = ftello(file);
    if (end < 0) return NB_STATUS_IO_ERROR;
    w->file_size = uint64_t(end);
    uint64_t pos = 0;
    nb_box_header_t h;
    while (pos < w->file_size && nb_box_header_read(file, pos, &h)) {
        if (h.size < h.header_size) break; // size 0 ("to the end") or nonsense
        if (h.type == nb_fourcc("moov")) {
            if (w->moov) return NB_STATUS_INVALID_ARGUMENT;
            // Compared with the bytes left rather than as pos + size, which could wrap for a huge
            // 64-bit size.
            if (h.size > w->file_size - pos) return NB_STATUS_IO_ERROR;
            nb_status_t st = read_box(file, pos, h.size, &w->moov);
            if (st != NB_STATUS_SUCCESS) return st;
            w->moov_size = h.size;
        } else if (h.type == nb_fourcc("moof")) {
            if (h.size > w->file_size - pos) return NB_STATUS_IO_ERROR;
            if (h.size > NB_BOX_MAX_IN_MEMORY) return NB_STATUS_INVALID_ARGUMENT;
            // The result goes to a temporary because a failed realloc leaves the old array
            // allocated; w->moofs still points to it and walk_release frees it.
            auto *bigger = static_cast<span_t *>(nb_realloc(w->moofs, (size_t(w->moof_count) + 1) * sizeof(span_t)));
            if (!bigger) return NB_STATUS_OUT_OF_MEMORY;
            w->moofs = bigger;
            w->moofs[w->moof_count++] = {pos, h.size};
        }
        // A box other than "moov" or "moof" that runs past the end of the file just ends the walk
        // with success, so what was found before it is still used.
        if (h.size > w->file_size - pos) break;
        pos += h.size;
    }
    return NB_STATUS_SUCCESS;
}

// Every unit takes at least one byte of the file, so a table longer than the
// file is forged; refusing it bounds what a small file can make us allocate.
nb_status_t table_grow(nb_mp4_sample_table_t *table, uint64_t more) {
    // Returning early keeps a first call with nothing to add from asking realloc for zero bytes.
    if (more == 0) return NB_STATUS_SUCCESS;
    // The subtraction cannot wrap: count moves only into room granted here, so it never exceeds
    // limit.
    if (more > table->limit - table->count) return NB_STATUS_INVALID_ARGUMENT;
    size_t n = size_t(table->count) + size_t(more);
    auto *bigger = static_cast<nb_mp4_sample_t *>(nb_realloc(table->entries, n * sizeof(nb_mp4_sample_t)));
    if (!bigger) return NB_STATUS_OUT_OF_MEMORY;
    table->entries = bigger;
    return NB_STATUS_SUCCESS;
}

// Each byte is widened before the shift, so a top byte of 0x80 or more is not shifted into the
// sign bit of an int. Bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t chunk_offset(const nb_mp4_trak_t *t, uint32_t i) {
    const uint8_t *p = t->chunks + size_t(i) * t->chunk_bytes;
    return t->chunk_bytes == 8 ? (uint64_t(be32(p)) << 32) | be32(p + 4) : be32(p);
}

// Places the samples of "stsz"/"stz2" in their chunks. Chunks are visited once
// each in order, whatever the "stsc" runs claim, so forged runs cannot make
// the loop revisit chunks.
nb_status_t place_moov_samples(const nb_mp4_trak_t *t, nb_mp4_sample_table_t *table) {
    // Room is reserved for the announced number of samples, but count rises only for those that
    // get a chunk. If the chunks run out first, the table simply ends up shorter.
    nb_status_t st = table_grow(table, t->sample_count);
    if (st != NB_STATUS_SUCCESS) return st;
    uint32_t sample = 0;
    uint32_t run = 0;
    // Chunk numbers in "stsc" start at 1, hence chunk - 1 when looking up the offset. Each 12-byte
    // run starts with its first chunk and its samples per chunk, and holds until the next run
    // begins. With runs (1, 3) and (4, 2) and five chunks, chunks 1 to 3 take three samples each
    // and chunks 4 and 5 take two, 13 in all.
    for (uint32_t chunk = 1; chunk <= t->chunk_count && sample < t->sample_count && t->stsc_count > 0; ++chunk) {
        while (run + 1 < t->stsc_count && be32(t->stsc + 12 * size_t(run + 1)) <= chunk) ++run;
        if (be32(t->stsc + 12 * size_t(run)) > chunk) continue; // before the first run
        uint32_t per_chunk = be32(t->stsc + 12 * size_t(run) + 4);
        uint64_t offset = chunk_offset(t, chunk - 1);
        for (uint32_t k = 0; k < per_chunk && sample < t->sample_count; ++k) {
            uint32_t size = nb_mp4_trak_sample_size(t, sample);
            table->entries[table->count++] = {offset, size};
            offset += size;
            ++sample;
        }
    }
    return NB_STATUS_SUCCESS;
}

// Values from the index that apply to every fragment; a "tfhd" may replace the size for its own
// track fragment only.
struct fragment_defaults_t {
    uint32_t track_id;
    uint32_t size;
};

// Adds the runs of one "moof" for the chosen track.
nb_status_t place_moof_samples(const uint8_t *moof, uint64_t moof_size, uint64_t moof_pos,
                               const fragment_defaults_t &trex, uint32_t *last_sequence, nb_mp4_sample_table_t *table) {
    nb_box_header_t h;
    // The walk kept only the position and size, so the header is parsed again from the loaded
    // bytes.
    if (!nb_box_header_parse(moof, moof_size, &h) || h.type != nb_fourcc("moof")) return NB_STATUS_INVALID_ARGUMENT;
    uint32_t sequence = 0;
    uint64_t pos = h.header_size;
    nb_box_header_t ch;
    while (pos < h.size) {
        if (!nb_box_header_parse(moof + pos, h.size - pos, &ch)) return NB_STATUS_INVALID_ARGUMENT;
        const uint8_t *box = moof + pos;
        pos += ch.size;
        nb_box_cursor_t c = nb_box_cursor(box + ch.header_size, ch.size - ch.header_size);
        if (ch.type == nb_fourcc("mfhd")) {
            c.u32();
            sequence = c.u32();
            if (!c.ok) return NB_STATUS_INVALID_ARGUMENT;
            continue;
        }
        if (ch.type != nb_fourcc("traf")) continue;
        // Track fragment: "tfhd" first decides whether its runs are ours.
        bool ours = false;
        bool seen_tfhd = false;
        // Offsets count from the start of the "moof" box unless "tfhd" gives a base of its own.
        uint64_t base = moof_pos;
        uint32_t default_size = trex.size;
        uint64_t next = base; // where a run without its own offset starts
        bool first_run = true;
        uint64_t tpos = 0;
        nb_box_header_t th;
        while (tpos < c.size) {
            if (!nb_box_header_parse(c.data + tpos, c.size - tpos, &th)) return NB_STATUS_INVALID_ARGUMENT;
            nb_box_cursor_t t = nb_box_cursor(c.data + tpos + th.header_size, th.size - th.header_size);
            tpos += th.size;
            t.u8();
            uint32_t flags = t.u24();
            if (th.type == nb_fourcc("tfhd")) {
                seen_tfhd = true;
                uint32_t id = t.u32();
                // The optional fields follow one another in a fixed order, so the unwanted ones
                // still have to be read to reach the default size.
                if (flags & 0x1) base = t.u64();
                if (flags & 0x2) t.u32();
                if (flags & 0x8) t.u32();
                if (flags & 0x10) default_size = t.u32();
                if (flags & 0x20) t.u32();
                if (!t.ok) return NB_STATUS_INVALID_ARGUMENT;
                ours = id == trex.track_id;
                next = base;
            } else if (th.type == nb_fourcc("trun") && seen_tfhd && ours) {
                uint32_t count = t.u32();
                int64_t data_offset = 0;
                bool has_offset = flags & 0x1;
                // The offset is signed. Its conversion to uint64_t below wraps, and so does the
                // addition, which gives the right result for negative values: base 1000 with an
                // offset of -8 yields 992.
                if (has_offset) data_offset = int32_t(t.u32());
                if (flags & 0x4) t.u32();
                uint32_t per_sample = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                                      ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
                // Checking the whole run up front means the reads in the loop below cannot run
                // out. The product is taken in 64 bits, as count times 16 can exceed 32. When
                // per_sample is 0 the box size does not bound count, and only table_grow does.
                if (!t.ok || uint64_t(count) * per_sample > t.left()) return NB_STATUS_INVALID_ARGUMENT;
                nb_status_t st = table_grow(table, count);
                if (st != NB_STATUS_SUCCESS) return st;
                // For a "moof" at 5000, a first run with offset 108 and sizes 20 and 30 places its
                // samples at 5108 and 5128 and leaves next at 5158, where a second run without an
                // offset continues.
                uint64_t offset = has_offset || first_run ? base + uint64_t(data_offset) : next;
                for (uint32_t i = 0; i < count; ++i) {
                    if (flags & 0x100) t.u32();
                    uint32_t size = (flags & 0x200) ? t.u32() : default_size;
                    if (flags & 0x400) t.u32();
                    if (flags & 0x800) t.u32();
                    table->entries[table->count++] = {offset, size};
                    offset += size;
                }
                next = offset;
                first_run = false;
            }
        }
    }
    // Sequence numbers must rise strictly from one "moof" to the next. Since the last one starts
    // at 0, a "moof" without "mfhd", or one numbered 0, is refused too.
    if (sequence <= *last_sequence) return NB_STATUS_INVALID_ARGUMENT;
    *last_sequence = sequence;
    return NB_STATUS_SUCCESS;
}

nb_status_t place_fragments(FILE *file, const walk_t &w, const nb_mp4_moov_t &moov, int32_t index,
                            nb_mp4_sample_table_t *table) {
    // The "trex" record is picked by the position of the chosen "trak", so both lists must have
    // the same length for the index to fit.
    if (moov.trex_count != moov.trak_count) return NB_STATUS_INVALID_ARGUMENT;
    fragment_defaults_t defaults{moov.trex[index].track_id, moov.trex[index].default_size};
    uint32_t last_sequence = 0;
    for (uint32_t i = 0; i < w.moof_count; ++i) {
        // Each fragment is freed before the next is read, so memory holds at most one besides the
        // index.
        uint8_t *moof = nullptr;
        nb_status_t st = read_box(file, w.moofs[i].pos, w.moofs[i].size, &moof);
        if (st == NB_STATUS_SUCCESS)
            st = place_moof_samples(moof, w.moofs[i].size, w.moofs[i].pos, defaults, &last_sequence, table);
        nb_mem_free(moof);
        if (st != NB_STATUS_SUCCESS) return st;
    }
    return NB_STATUS_SUCCESS;
}

nb_status_t choose_track(const nb_mp4_moov_t &moov, nb_mp4_track_t *track) {
    for (uint32_t i = 0; i < moov.trak_count; ++i) {
        const nb_mp4_trak_t &t = moov.traks[i];
        // Tracks that are not sound, or whose sample entry type is 0, are passed over; the first
        // one left wins.
        if (t.handler != nb_fourcc("soun") || t.entry.type == 0) continue;
        track->index = int32_t(i);
        if (t.entry.type == nb_fourcc("samr")) {
            track->codec = NB_MP4_CODEC_AMR;
            track->channels = 1;
            // AMR-NB has one rate; the entry's field is not trusted over it.
            track->rate = 8000;
        } else {
            track->codec = NB_MP4_CODEC_AAC;
            track->channels = t.entry.channels;
            track->rate = int32_t(t.entry.rate);
            if (t.entry.config_size > 0) {
                // Copied because the parsed index is released before the build returns, while the
                // track lives on with the caller.
                track->config = static_cast<uint8_t *>(nb_malloc(t.entry.config_size));
                if (!track->config) return NB_STATUS_OUT_OF_MEMORY;
                memcpy(track->config, t.entry.config, t.entry.config_size);
                track->config_size = t.entry.config_size;
            }
        }
        return NB_STATUS_SUCCESS;
    }
    return NB_STATUS_INVALID_ARGUMENT;
}

} // namespace

// Only the limit of the table is set here, so entries must arrive null and count 0, and
// track->config null. The temporary index data is released on every path, whereas track and table
// are left to the caller even on failure.
nb_status_t nb_mp4_sample_table_build(FILE *file, nb_mp4_track_t *track, nb_mp4_sample_table_t *table) {
    walk_t w{};
    nb_mp4_moov_t moov{};
    nb_status_t st = walk_file(file, &w);
    if (st == NB_STATUS_SUCCESS && !w.moov) {
        // Writers put the index last unless asked otherwise: a recording cut
        // before it was finished has none, and nothing can place its samples.
        nb_audio_refuse("it has no index (moov box), as a recording cut short before it was finished");
        st = NB_STATUS_INVALID_ARGUMENT;
    }
    // A 1000-byte file may list at most 1000 units; from 4194304 bytes up the fixed maximum
    // applies.
    table->limit = w.file_size < NB_MP4_MAX_SAMPLES ? uint32_t(w.file_size) : NB_MP4_MAX_SAMPLES;
    if (st == NB_STATUS_SUCCESS) st = nb_mp4_moov_parse(w.moov, w.moov_size, &moov);
    if (st == NB_STATUS_SUCCESS) st = choose_track(moov, track);
    if (st == NB_STATUS_SUCCESS) {
        const nb_mp4_trak_t *t = &moov.traks[track->index];
        // Every edit but the last must have a negative media time, which marks it as empty; with
        // three edits, 0 and 1 are checked. Writing i + 1 < edit_count avoids the wrap that
        // edit_count - 1 would have at 0.
        for (uint32_t i = 0; i + 1 < t->edit_count; ++i) {
            // Only leading empty edits (a start delay) are understood.
            if (nb_mp4_trak_edit_media_time(t, i) >= 0) st = NB_STATUS_INVALID_ARGUMENT;
        }
        if (st == NB_STATUS_SUCCESS) st = place_moov_samples(t, table);
        if (st == NB_STATUS_SUCCESS && moov.has_mvex) st = place_fragments(file, w, moov, track->index, table);
        // A track without a single unit is refused, so success means at least one entry.
        if (st == NB_STATUS_SUCCESS && table->count == 0) st = NB_STATUS_INVALID_ARGUMENT;
    }
    nb_mp4_moov_release(&moov);
    walk_release(&w);
    return st;
}

// Frees the config but not the record, and leaves index, codec, channels and rate as they were.
void nb_mp4_track_release(nb_mp4_track_t *track) {
    nb_mem_free(track->config);
    track->config = nullptr;
    track->config_size = 0;
}

// Clears the limit as well, so nothing can be added until a new build sets it.
void nb_mp4_sample_table_release(nb_mp4_sample_table_t *table) {
    nb_mem_free(table->entries);
    *table = {};
}
