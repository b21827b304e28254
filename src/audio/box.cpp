/*
 * Turns the raw bytes of an MP4 movie box into track and trex records. A bounds-checked cursor
 * reads big-endian fields and a child walk steps through nested boxes; nb_mp4_moov_parse drives
 * both down from the movie box to the sample tables. The tables are not unpacked: a track keeps
 * pointers into the caller's buffer, which must therefore outlive the parsed result. The accessors
 * at the end decode single sample sizes and edit times from those pointers on demand.
 * nb_box_header_read is the counterpart for a box still in a file.
 */
#include "audio/box.h"

#include <cstring>

#include "platform/nb_alloc.h"

nb_box_cursor_t nb_box_cursor(const uint8_t *data, uint64_t size) { return {data, size, 0, true}; }

// Failure is sticky: once a move or read passes the end, ok stays false and pos sits at the end.
// Callers can thus read a run of fields and test ok once afterwards.
bool nb_box_cursor_t::skip(uint64_t n) {
    if (!ok || n > left()) {
        ok = false;
        pos = size;
        return false;
    }
    pos += n;
    return true;
}

// Gives 0 on failure, so a zero counts as data only while ok is true. The wider reads are built on
// this one and inherit its check.
uint8_t nb_box_cursor_t::u8() {
    if (!ok || left() < 1) {
        ok = false;
        return 0;
    }
    return data[pos++];
}

uint16_t nb_box_cursor_t::u16() {
    // The high part is read in a statement of its own because C++ leaves the operand order of |
    // open; reading both in one expression could swap the bytes.
    uint16_t hi = u8();
    return uint16_t((hi << 8) | u8());
}

uint32_t nb_box_cursor_t::u24() {
    uint32_t hi = u16();
    return (hi << 8) | u8();
}

uint32_t nb_box_cursor_t::u32() {
    uint32_t hi = u16();
    return (hi << 16) | u16();
}

uint64_t nb_box_cursor_t::u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
}

static uint32_t be32(const uint8_t *p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // a signed int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

static uint64_t be64(const uint8_t *p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// Succeeds only when the whole box lies within `avail`, so later code may subtract header_size
// from size without wrapping. `out` is left untouched on failure.
bool nb_box_header_parse(const uint8_t *data, uint64_t avail, nb_box_header_t *out) {
    if (avail < 8) return false;
    uint64_t size = be32(data);
    uint32_t header = 8;
    // A 32-bit size of 1 announces a 64-bit size after the type, which makes the header 16 bytes
    // long.
    if (size == 1) {
        if (avail < 16) return false;
        size = be64(data + 8);
        header = 16;
    }
    // A size below the header is refused, including 0, which the format uses for "up to the end".
    // This also guarantees that a walk moves forward by at least 8 bytes per child.
    if (size < header || size > avail) return false;
    out->size = size;
    out->type = be32(data + 4);
    out->header_size = header;
    return true;
}

// Unlike nb_box_header_parse, this hands back the size as stored, checked neither against the
// header length nor against the file. The caller must deal with 0, with too small a size and with
// one running past the end.
bool nb_box_header_read(FILE *file, uint64_t pos, nb_box_header_t *out) {
    uint8_t raw[16];
    // off_t is signed, so a larger position would turn negative in the cast.
    if (pos > uint64_t(INT64_MAX) || fseeko(file, off_t(pos), SEEK_SET) != 0) return false;
    if (fread(raw, 1, 8, file) != 8) return false;
    uint64_t size = be32(raw);
    uint32_t header = 8;
    if (size == 1) {
        // The file already stands at byte 8, so the 64-bit size follows without another seek.
        if (fread(raw + 8, 1, 8, file) != 8) return false;
        size = be64(raw + 8);
        header = 16;
    }
    out->size = size;
    out->type = be32(raw + 4);
    out->header_size = header;
    return true;
}

namespace {

// Children of a box held in memory, visited in order. A child whose header
// does not fit inside the parent is a structural fault, never a reason to
// stop early without saying so.
struct child_walk_t {
    const uint8_t *data;
    uint64_t end;
    uint64_t pos;

    // 1: a child in `box` (payload at data + pos + header), 0: no more, -1: bad.
    int next(nb_box_header_t *box, const uint8_t **start) {
        // One to seven stray bytes after the last child give -1, since they cannot hold a header.
        // Only landing exactly on the end counts as a clean finish.
        if (pos >= end) return 0;
        if (!nb_box_header_parse(data + pos, end - pos, box)) return -1;
        *start = data + pos;
        pos += box->size;
        return 1;
    }
};

// `payload_offset` is the length of the fixed fields that precede the children.
child_walk_t children(const uint8_t *box, const nb_box_header_t &h, uint64_t payload_offset) {
    uint64_t start = h.header_size + payload_offset;
    // A box too short for its fixed fields gives an empty walk: with size 20, header 8 and offset
    // 28, the start of 36 is pulled back to 20.
    if (start > h.size) start = h.size;
    return {box, h.size, start};
}

constexpr uint32_t BOX_TRAK = nb_fourcc("trak"), BOX_MVEX = nb_fourcc("mvex"), BOX_TREX = nb_fourcc("trex"),
                   BOX_EDTS = nb_fourcc("edts"), BOX_ELST = nb_fourcc("elst"), BOX_MDIA = nb_fourcc("mdia"),
                   BOX_HDLR = nb_fourcc("hdlr"), BOX_MINF = nb_fourcc("minf"), BOX_STBL = nb_fourcc("stbl"),
                   BOX_STSD = nb_fourcc("stsd"), BOX_STSC = nb_fourcc("stsc"), BOX_STSZ = nb_fourcc("stsz"),
                   BOX_STZ2 = nb_fourcc("stz2"), BOX_STCO = nb_fourcc("stco"), BOX_CO64 = nb_fourcc("co64"),
                   BOX_MP4A = nb_fourcc("mp4a"), BOX_SAMR = nb_fourcc("samr"), BOX_ESDS = nb_fourcc("esds"),
                   BOX_SOUN = nb_fourcc("soun");

// Payload cursor of a full box (version and flags read).
nb_box_cursor_t full_box(const uint8_t *box, const nb_box_header_t &h, uint8_t *version, uint32_t *flags) {
    // The subtraction relies on `h` coming from nb_box_header_parse, which ensures size >=
    // header_size. A payload under four bytes shows up as ok == false in the returned cursor.
    nb_box_cursor_t c = nb_box_cursor(box + h.header_size, h.size - h.header_size);
    uint8_t v = c.u8();
    uint32_t f = c.u24();
    if (version) *version = v;
    if (flags) *flags = f;
    return c;
}

// Size of an expandable descriptor length: up to four bytes of seven bits.
uint32_t descriptor_size(nb_box_cursor_t &c) {
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t b = c.u8();
        // The most significant group comes first: bytes 0x81 0x10 give (1 << 7) | 16 = 144. If the
        // data ends midway the result is meaningless, so callers test the cursor.
        size = (size << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return size;
}

// Steps through the nested descriptors tagged 3, 4 and 5 and keeps the body of the last as the
// decoder configuration. The outer two lengths are read only to get past them.
nb_status_t parse_esds(const uint8_t *box, const nb_box_header_t &h, nb_mp4_audio_entry_t *entry) {
    nb_box_cursor_t c = full_box(box, h, nullptr, nullptr);
    if (c.u8() != 3) return NB_STATUS_INVALID_ARGUMENT;
    descriptor_size(c);
    c.u16(); // ES ID
    uint8_t flags = c.u8();
    // These optional two-byte fields must be consumed when flagged, or the tag check that follows
    // would look at the wrong byte.
    if (flags & 0x80) c.u16();
    if (flags & 0x40) return NB_STATUS_INVALID_ARGUMENT; // stream data lives elsewhere
    if (flags & 0x20) c.u16();
    if (!c.ok || c.u8() != 4) return NB_STATUS_INVALID_ARGUMENT;
    descriptor_size(c);
    c.u8();  // object type
    c.u8();  // stream type
    c.u24(); // buffer size
    c.u32(); // maximum bit rate
    c.u32(); // average bit rate
    if (!c.ok || c.u8() != 5) return NB_STATUS_INVALID_ARGUMENT;
    uint32_t size = descriptor_size(c);
    // The configuration is kept as a pointer, so its full length must be proved to lie inside the
    // box here. A length of 0 passes and gives an empty configuration.
    if (!c.ok || size > c.left()) return NB_STATUS_INVALID_ARGUMENT;
    entry->config = c.data + c.pos;
    entry->config_size = size;
    return NB_STATUS_SUCCESS;
}

// Keeps the first mp4a or samr description. Later ones are still parsed, so a malformed one among
// them fails the track.
nb_status_t parse_stsd(const uint8_t *box, const nb_box_header_t &h, nb_mp4_trak_t *trak) {
    nb_box_cursor_t c = full_box(box, h, nullptr, nullptr);
    uint32_t count = c.u32();
    if (!c.ok) return NB_STATUS_INVALID_ARGUMENT;
    // No usable entry is not an error: entry.type stays 0, which tells that the track has no
    // supported description.
    if (count == 0 || (count & 0x80000000u)) return NB_STATUS_SUCCESS;
    child_walk_t walk{c.data, c.size, c.pos};
    nb_box_header_t eh;
    const uint8_t *e;
    for (uint32_t i = 0; i < count; ++i) {
        int r = walk.next(&eh, &e);
        if (r < 0) return NB_STATUS_INVALID_ARGUMENT;
        // Fewer entries than announced are accepted.
        if (r == 0) break;
        if (eh.type != BOX_MP4A && eh.type != BOX_SAMR) continue;
        nb_box_cursor_t p = nb_box_cursor(e + eh.header_size, eh.size - eh.header_size);
        p.skip(16);
        nb_mp4_audio_entry_t entry{};
        entry.type = eh.type;
        entry.channels = p.u16();
        p.skip(6);
        // The rate is 16.16 fixed point: 0xAC440000 >> 16 = 44100.
        entry.rate = p.u32() >> 16;
        if (!p.ok) return NB_STATUS_INVALID_ARGUMENT;
        if (eh.type == BOX_MP4A) {
            // The 28 bytes are the fields read above: 16 skipped, 2 for channels, 6 skipped and 4
            // for the rate.
            child_walk_t kids = children(e, eh, 28);
            nb_box_header_t kh;
            const uint8_t *k;
            int kr;
            while ((kr = kids.next(&kh, &k)) > 0) {
                if (kh.type != BOX_ESDS) continue;
                nb_status_t st = parse_esds(k, kh, &entry);
                if (st != NB_STATUS_SUCCESS) return st;
            }
            if (kr < 0) return NB_STATUS_INVALID_ARGUMENT;
        }
        if (trak->entry.type == 0) trak->entry = entry;
    }
    return NB_STATUS_SUCCESS;
}

// Checks that `count` records of `bytes` each fit in what is left of c.
bool fits(const nb_box_cursor_t &c, uint64_t count, uint64_t bytes) { return c.ok && count * bytes <= c.left(); }

// Checks each table it records against its box before storing the pointer, because the accessors
// index without checks. If a table occurs twice, the last one wins.
nb_status_t parse_stbl(const uint8_t *box, const nb_box_header_t &h, nb_mp4_trak_t *trak) {
    child_walk_t walk = children(box, h, 0);
    nb_box_header_t ch;
    const uint8_t *b;
    int r;
    while ((r = walk.next(&ch, &b)) > 0) {
        if (ch.type == BOX_STSD) {
            // Only the descriptions depend on the handler; the other tables are recorded for
            // tracks of every kind.
            if (trak->handler != BOX_SOUN) continue;
            nb_status_t st = parse_stsd(b, ch, trak);
            if (st != NB_STATUS_SUCCESS) return st;
        } else if (ch.type == BOX_STSC) {
            nb_box_cursor_t c = full_box(b, ch, nullptr, nullptr);
            uint32_t count = c.u32();
            if (!fits(c, count, 12)) return NB_STATUS_INVALID_ARGUMENT;
            trak->stsc = c.data + c.pos;
            trak->stsc_count = count;
        } else if (ch.type == BOX_STSZ) {
            nb_box_cursor_t c = full_box(b, ch, nullptr, nullptr);
            uint32_t uniform = c.u32();
            uint32_t count = c.u32();
            // With a non-zero uniform size no table follows, so the sample count is not bounded by
            // the box.
            if (!c.ok || (uniform == 0 && !fits(c, count, 4))) return NB_STATUS_INVALID_ARGUMENT;
            trak->uniform_size = uniform;
            trak->sample_count = count;
            // A null `sizes` is what makes nb_mp4_trak_sample_size return the uniform size.
            trak->sizes = uniform == 0 ? c.data + c.pos : nullptr;
            trak->size_bits = 32;
        } else if (ch.type == BOX_STZ2) {
            nb_box_cursor_t c = full_box(b, ch, nullptr, nullptr);
            c.skip(3);
            uint8_t bits = c.u8();
            uint32_t count = c.u32();
            if (!c.ok || (bits != 4 && bits != 8 && bits != 16)) return NB_STATUS_INVALID_ARGUMENT;
            // Rounds up to whole bytes: 3 samples of 4 bits are 12 bits, and (12 + 7) / 8 = 2
            // bytes. The 64-bit product cannot overflow.
            if ((uint64_t(count) * bits + 7) / 8 > c.left()) return NB_STATUS_INVALID_ARGUMENT;
            trak->uniform_size = 0;
            trak->sample_count = count;
            trak->sizes = c.data + c.pos;
            trak->size_bits = bits;
        } else if (ch.type == BOX_STCO || ch.type == BOX_CO64) {
            nb_box_cursor_t c = full_box(b, ch, nullptr, nullptr);
            uint32_t count = c.u32();
            uint8_t bytes = ch.type == BOX_STCO ? 4 : 8;
            if (!fits(c, count, bytes)) return NB_STATUS_INVALID_ARGUMENT;
            trak->chunks = c.data + c.pos;
            trak->chunk_count = count;
            trak->chunk_bytes = bytes;
        }
    }
    return r < 0 ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_SUCCESS;
}

// Finds the one child of `type` in a container and hands it to `fn`.
template <typename Fn> nb_status_t each_child(const uint8_t *box, const nb_box_header_t &h, uint32_t type, Fn fn) {
    child_walk_t walk = children(box, h, 0);
    nb_box_header_t ch;
    const uint8_t *b;
    int r;
    while ((r = walk.next(&ch, &b)) > 0) {
        // Each child of the type reaches `fn`, not just the first, and having none is a success.
        if (ch.type != type) continue;
        nb_status_t st = fn(b, ch);
        if (st != NB_STATUS_SUCCESS) return st;
    }
    return r < 0 ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_SUCCESS;
}

nb_status_t parse_mdia(const uint8_t *box, const nb_box_header_t &h, nb_mp4_trak_t *trak) {
    child_walk_t walk = children(box, h, 0);
    nb_box_header_t ch;
    const uint8_t *b;
    bool seen_hdlr = false;
    int r;
    while ((r = walk.next(&ch, &b)) > 0) {
        if (ch.type == BOX_HDLR) {
            nb_box_cursor_t c = full_box(b, ch, nullptr, nullptr);
            c.u32(); // pre-defined
            uint32_t handler = c.u32();
            if (!c.ok) return NB_STATUS_INVALID_ARGUMENT;
            trak->handler = handler;
            seen_hdlr = true;
        } else if (ch.type == BOX_MINF) {
            // The sample descriptions are read only for sound tracks, so the
            // handler must be known first.
            if (!seen_hdlr) return NB_STATUS_RUNTIME_ERROR;
            nb_status_t st = each_child(
                b, ch, BOX_STBL, [&](const uint8_t *s, const nb_box_header_t &sh) { return parse_stbl(s, sh, trak); });
            if (st != NB_STATUS_SUCCESS) return st;
        }
    }
    return r < 0 ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_SUCCESS;
}

nb_status_t parse_elst(const uint8_t *box, const nb_box_header_t &h, nb_mp4_trak_t *trak) {
    uint8_t version;
    nb_box_cursor_t c = full_box(box, h, &version, nullptr);
    uint32_t count = c.u32();
    // Version 1 records hold two 64-bit fields and 4 more bytes, 20 in all; other versions are
    // read as two 32-bit fields and 4 bytes, 12 in all.
    if (!fits(c, count, version == 1 ? 20 : 12)) return NB_STATUS_INVALID_ARGUMENT;
    trak->edits = c.data + c.pos;
    trak->edit_count = count;
    trak->edit_version = version == 1 ? 1 : 0;
    return NB_STATUS_SUCCESS;
}

nb_status_t parse_trak(const uint8_t *box, const nb_box_header_t &h, nb_mp4_trak_t *trak) {
    child_walk_t walk = children(box, h, 0);
    nb_box_header_t ch;
    const uint8_t *b;
    int r;
    while ((r = walk.next(&ch, &b)) > 0) {
        nb_status_t st = NB_STATUS_SUCCESS;
        if (ch.type == BOX_EDTS) {
            st = each_child(b, ch, BOX_ELST,
                            [&](const uint8_t *e, const nb_box_header_t &eh) { return parse_elst(e, eh, trak); });
        } else if (ch.type == BOX_MDIA) {
            st = parse_mdia(b, ch, trak);
        }
        if (st != NB_STATUS_SUCCESS) return st;
    }
    return r < 0 ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_SUCCESS;
}

// Makes room for one more zeroed item; the caller raises the count. The array may move, so
// pointers to its items do not survive the next call.
template <typename T> bool grow(T **items, uint32_t count) {
    T *bigger = static_cast<T *>(nb_realloc(*items, (size_t(count) + 1) * sizeof(T)));
    if (!bigger) return false;
    memset(&bigger[count], 0, sizeof(T));
    *items = bigger;
    return true;
}

} // namespace

// `moov` must come in zeroed, as its arrays and counts are extended in place. After a failure it
// keeps what was gathered so far, so nb_mp4_moov_release is due then too.
nb_status_t nb_mp4_moov_parse(const uint8_t *data, uint64_t size, nb_mp4_moov_t *moov) {
    nb_box_header_t h;
    if (!nb_box_header_parse(data, size, &h) || h.type != nb_fourcc("moov")) return NB_STATUS_INVALID_ARGUMENT;
    child_walk_t walk = children(data, h, 0);
    nb_box_header_t ch;
    const uint8_t *b;
    int r;
    while ((r = walk.next(&ch, &b)) > 0) {
        if (ch.type == BOX_TRAK) {
            if (!grow(&moov->traks, moov->trak_count)) return NB_STATUS_OUT_OF_MEMORY;
            // Parsing relies on the zeroing done by grow: entry.type 0 means that no description
            // has been chosen yet.
            nb_mp4_trak_t *trak = &moov->traks[moov->trak_count++];
            nb_status_t st = parse_trak(b, ch, trak);
            if (st != NB_STATUS_SUCCESS) return st;
        } else if (ch.type == BOX_MVEX) {
            moov->has_mvex = true;
            nb_status_t st = each_child(b, ch, BOX_TREX, [&](const uint8_t *t, const nb_box_header_t &th) {
                nb_box_cursor_t c = full_box(t, th, nullptr, nullptr);
                nb_mp4_trex_t trex;
                trex.track_id = c.u32();
                trex.default_description_index = c.u32();
                trex.default_duration = c.u32();
                trex.default_size = c.u32();
                trex.default_flags = c.u32();
                if (!c.ok) return NB_STATUS_INVALID_ARGUMENT;
                if (!grow(&moov->trex, moov->trex_count)) return NB_STATUS_OUT_OF_MEMORY;
                moov->trex[moov->trex_count++] = trex;
                return NB_STATUS_SUCCESS;
            });
            if (st != NB_STATUS_SUCCESS) return st;
        }
    }
    return r < 0 ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_SUCCESS;
}

// Frees only the two arrays; the table pointers inside the tracks belong to the caller's buffer.
void nb_mp4_moov_release(nb_mp4_moov_t *moov) {
    nb_mem_free(moov->traks);
    nb_mem_free(moov->trex);
    *moov = {};
}

// `i` must be below sample_count; nothing here checks it when a table is present.
uint32_t nb_mp4_trak_sample_size(const nb_mp4_trak_t *trak, uint32_t i) {
    if (!trak->sizes) return trak->uniform_size;
    switch (trak->size_bits) {
    case 4: {
        uint8_t b = trak->sizes[i / 2];
        // Two samples share a byte, the even one in the high half: 0x5A gives 5 for sample 0 and
        // 10 for sample 1.
        return (i & 1) ? (b & 0x0F) : (b >> 4);
    }
    case 8: return trak->sizes[i];
    // Widening to size_t keeps the offset from wrapping at 32 bits for large indexes.
    case 16: return (uint32_t(trak->sizes[2 * size_t(i)]) << 8) | trak->sizes[2 * size_t(i) + 1];
    default: return be32(trak->sizes + 4 * size_t(i));
    }
}

// `i` must be below edit_count. The media time follows the duration, hence offset 8 in version 1
// and 4 in version 0.
int64_t nb_mp4_trak_edit_media_time(const nb_mp4_trak_t *trak, uint32_t i) {
    if (trak->edit_version == 1) return int64_t(be64(trak->edits + 20 * size_t(i) + 8));
    // Going through int32_t keeps the sign: 0xFFFFFFFF becomes -1, the format's mark for an empty
    // edit, and not 4294967295.
    return int64_t(int32_t(be32(trak->edits + 12 * size_t(i) + 4)));
}
