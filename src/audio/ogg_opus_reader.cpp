// Ogg Opus files: one or two channels, decoded at the rate the header announces.
#include <climits>
#include <cstring>

#include <opus/opus.h>

#include "audio/nb_audio_reader.h"
#include "audio/ogg_page_reader.h"
#include "platform/nb_alloc.h"

namespace {

// Sizes both sample buffers and is the frame limit handed to opus_decode, so the three must change
// together.
constexpr int32_t MAX_FRAME = 5760; // 120 ms at 48 kHz, the longest Opus packet

// Allocated zeroed, so a reader abandoned while opening holds null or zero in each field not
// reached yet.
struct ogg_opus_reader_t {
    nb_ogg_page_reader_t *pages;
    ogg_packet *packet;
    OpusDecoder *decoder;
    int16_t *mono;   // MAX_FRAME
    int16_t *decode; // 2 * MAX_FRAME interleaved
    int32_t rate;
    int32_t channels;
    // The samples decoded but not yet delivered are the mono_count entries of mono that start at
    // mono_pos.
    int32_t mono_pos;
    int32_t mono_count;
    int32_t total;
    int64_t delivered;
};

// Takes a partly opened reader too, since a failed open ends here; the decoder is null until a
// header has been accepted.
void opus_reader_destroy(void *state) {
    auto *r = static_cast<ogg_opus_reader_t *>(state);
    if (!r) return;
    if (r->decoder) opus_decoder_destroy(r->decoder);
    nb_ogg_page_reader_close(r->pages);
    nb_mem_free(r->packet);
    nb_mem_free(r->mono);
    nb_mem_free(r->decode);
    nb_mem_free(r);
}

int32_t opus_reader_total(void *state) { return static_cast<ogg_opus_reader_t *>(state)->total; }
int32_t opus_reader_channels(void *state) { return static_cast<ogg_opus_reader_t *>(state)->channels; }
int32_t opus_reader_rate(void *state) { return static_cast<ogg_opus_reader_t *>(state)->rate; }

// Matches OpusHead and OpusTags alike; next_audio_packet tells them apart by the fifth byte.
bool is_header(const ogg_packet *p) { return p->bytes >= 4 && memcmp(p->packet, "Opus", 4) == 0; }

// Replaces the decoder, so no prediction state passes from one link to the next. The pointer is
// nulled before the channel check, so a refusal leaves nothing dangling for opus_reader_destroy.
nb_status_t create_decoder(ogg_opus_reader_t *r) {
    if (r->decoder) opus_decoder_destroy(r->decoder);
    r->decoder = nullptr;
    if (r->channels < 1 || r->channels > 2) return NB_STATUS_INVALID_STATE;
    int error = 0;
    r->decoder = opus_decoder_create(r->rate, r->channels, &error);
    return r->decoder && error == OPUS_OK ? NB_STATUS_SUCCESS : NB_STATUS_INVALID_STATE;
}

// OpusHead: version, channel count, pre-skip, input rate (little-endian).
// Every link of a chained file starts with its own; the decoding rate is
// fixed by the first, since the file is delivered at one rate.
nb_status_t take_head(ogg_opus_reader_t *r, const ogg_packet *p) {
    // The highest byte read below is b[15].
    if (p->bytes < 16) return NB_STATUS_INVALID_ARGUMENT;
    const unsigned char *b = p->packet;
    r->channels = b[9];
    // An existing decoder means the rate is already set, by an earlier link or by the counting
    // pass. The hex bytes 44 AC 00 00 give 44100, which nb_opus_decode_rate turns into 48000.
    if (!r->decoder)
        r->rate = nb_opus_decode_rate(
            int32_t(uint32_t(b[12]) | (uint32_t(b[13]) << 8) | (uint32_t(b[14]) << 16) | (uint32_t(b[15]) << 24)));
    // Zero channels pass this test and are refused by create_decoder.
    if (r->channels > 2) {
        nb_audio_refuse("it has %d channels; only mono and stereo are supported", int(r->channels));
        return NB_STATUS_INVALID_ARGUMENT;
    }
    return create_decoder(r);
}

// Decodes one audio packet into the mono buffer; negative results are errors.
int decode_packet(ogg_opus_reader_t *r) {
    // MAX_FRAME and n count samples per channel, so a stereo packet fills 2 * n entries of decode
    // and n of mono.
    int n = opus_decode(r->decoder, r->packet->packet, int32_t(r->packet->bytes), r->decode, MAX_FRAME, 0);
    if (n < 0) return n;
    if (r->channels == 2) {
        nb_mix_stereo_s16(r->decode, n, r->mono);
    } else {
        memcpy(r->mono, r->decode, size_t(n) * sizeof(int16_t));
    }
    return n;
}

// The next audio packet, taking the headers of each link on the way. Sets
// *end when the pages ran out (the status is then the page reader's).
nb_status_t next_audio_packet(ogg_opus_reader_t *r, bool *end) {
    *end = false;
    for (;;) {
        nb_status_t st = nb_ogg_next_packet(r->pages, r->packet);
        // Any failure of the page reader sets *end, not just the end of the file.
        if (st != NB_STATUS_SUCCESS) {
            *end = true;
            return st;
        }
        if (is_header(r->packet)) {
            if (r->packet->bytes >= 5 && r->packet->packet[4] == 'H') {
                st = take_head(r, r->packet);
                if (st != NB_STATUS_SUCCESS) return st;
            }
            continue;
        }
        if (!r->decoder) return NB_STATUS_INVALID_ARGUMENT; // audio before its header
        return NB_STATUS_SUCCESS;
    }
}

// Finds the length by decoding the whole file once and dropping the audio: three packets of 20 ms
// at 16000 Hz add 320 each, 960 in all.
nb_status_t count_samples(ogg_opus_reader_t *r) {
    int64_t total = 0;
    for (;;) {
        bool end = false;
        nb_status_t st = next_audio_packet(r, &end);
        // The status is dropped here, so whatever was decoded before the pages stopped becomes the
        // total.
        if (end) break;
        if (st != NB_STATUS_SUCCESS) return st;
        int n = decode_packet(r);
        if (n < 0) return NB_STATUS_INVALID_STATE;
        total += n;
        // Summed in 64 bits so that the limit is tested before the narrowing below.
        if (total > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
    }
    r->total = int32_t(total);
    return NB_STATUS_SUCCESS;
}

// Delivers exactly n samples or an error, and keeps the rest of a packet for the next call. With
// 100 samples left over and n = 300, it copies 100, decodes a packet of 320, copies 200 and keeps
// 120 from mono_pos 200 on.
nb_status_t opus_reader_read(void *state, int32_t n, int16_t *out) {
    auto *r = static_cast<ogg_opus_reader_t *>(state);
    if (n <= 0) return NB_STATUS_SUCCESS;
    // A request beyond the counted total is refused whole, with nothing copied.
    if (r->total - r->delivered < n) return NB_STATUS_IO_ERROR;
    // Advanced before decoding, so a read that fails below has still used up its n samples.
    r->delivered += n;
    for (;;) {
        int32_t take = r->mono_count < n ? r->mono_count : n;
        memcpy(out, r->mono + r->mono_pos, size_t(take) * sizeof(int16_t));
        out += take;
        n -= take;
        r->mono_pos += take;
        r->mono_count -= take;
        // Tested before fetching, so a request that ends with a packet does not ask for another,
        // which may not exist.
        if (n == 0) return NB_STATUS_SUCCESS;
        bool end = false;
        nb_status_t st = next_audio_packet(r, &end);
        if (st != NB_STATUS_SUCCESS) return st;
        int got = decode_packet(r);
        if (got < 0) return NB_STATUS_IO_ERROR;
        r->mono_pos = 0;
        r->mono_count = got;
    }
}

nb_status_t open_reader(const char *path, ogg_opus_reader_t *r, bool *truncated) {
    // The signature is a literal because the page reader keeps the pointer for its whole life.
    nb_status_t st = nb_ogg_page_reader_open(path, "OpusHead", 8, &r->pages);
    if (st != NB_STATUS_SUCCESS) return st;
    r->packet = static_cast<ogg_packet *>(nb_calloc(1, sizeof(ogg_packet)));
    r->mono = static_cast<int16_t *>(nb_malloc(MAX_FRAME * sizeof(int16_t)));
    r->decode = static_cast<int16_t *>(nb_malloc(2 * MAX_FRAME * sizeof(int16_t)));
    if (!r->packet || !r->mono || !r->decode) return NB_STATUS_OUT_OF_MEMORY;
    st = count_samples(r);
    if (st != NB_STATUS_SUCCESS) return st;
    if (!r->decoder) return NB_STATUS_INVALID_ARGUMENT; // no header at all
    *truncated = r->pages->ended_early;
    // Delivery decodes the stream again from its first page; each link's
    // header creates a fresh decoder, so it yields exactly the samples counted.
    st = nb_ogg_rewind(r->pages);
    if (st == NB_STATUS_SUCCESS) st = create_decoder(r);
    if (st != NB_STATUS_SUCCESS) return st;
    // Headers were found but no packet gave a sample; the specific message is kept for a file that
    // was cut.
    if (r->total == 0) {
        if (r->pages->ended_early) nb_audio_refuse("it is cut short before the end of its first audio page");
        return NB_STATUS_INVALID_ARGUMENT;
    }
    return NB_STATUS_SUCCESS;
}

} // namespace

// Keeps 8000, 16000, 24000 and 48000 and rounds other rates up: 11025 gives 16000, 22050 gives
// 24000, 44100 gives 48000. Zero, negative and higher values give 48000.
int32_t nb_opus_decode_rate(int32_t announced) {
    if (announced == 48000 || announced == 24000 || announced == 16000 || announced == 8000) return announced;
    if (announced > 0 && announced <= 16000) return 16000;
    if (announced > 16000 && announced <= 24000) return 24000;
    return 48000;
}

// Filled by position: total, channels and rate share one signature, so swapping them would still
// compile.
const nb_audio_reader_ops_t nb_ogg_opus_reader_ops = {nb_ogg_opus_reader_open, opus_reader_destroy, opus_reader_total,
                                                      opus_reader_channels,    opus_reader_rate,    opus_reader_read};

// Writes to *reader only on success; on failure everything acquired is released here and the
// caller has nothing to destroy.
nb_status_t nb_ogg_opus_reader_open(const char *path, nb_audio_reader_t *reader) {
    auto *r = static_cast<ogg_opus_reader_t *>(nb_calloc(1, sizeof(ogg_opus_reader_t)));
    if (!r) return NB_STATUS_OUT_OF_MEMORY;
    bool truncated = false;
    nb_status_t st = open_reader(path, r, &truncated);
    if (st != NB_STATUS_SUCCESS) {
        opus_reader_destroy(r);
        return st;
    }
    reader->state = r;
    reader->truncated = truncated;
    reader->ops = &nb_ogg_opus_reader_ops;
    return NB_STATUS_SUCCESS;
}
