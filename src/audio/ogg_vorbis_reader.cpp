// Ogg Vorbis files: one or two channels, mixed to mono in floating point.
#include <climits>
#include <cstring>

#include "audio/nb_audio_reader.h"
#include "audio/ogg_page_reader.h"
#include "audio/vorbis_codec.h"
#include "platform/nb_alloc.h"

namespace {

// A Vorbis block has at most 8192 samples and a packet completes at most half a block, so the
// output of one packet fits.
constexpr int32_t MONO_CAPACITY = 8192;

// Besides the buffer positions, link and headers record how far the current link's setup has come;
// next_audio drives both.
struct ogg_vorbis_reader_t {
    nb_ogg_page_reader_t *pages;
    ogg_packet *packet;
    nb_vorbis_codec_t *codec;
    int16_t *mono;
    // Zero until the first link's headers are complete, which next_audio uses as its test for the
    // first link.
    int32_t rate;
    int32_t channels;
    int32_t mono_pos;
    int32_t mono_count;
    int32_t total;
    int64_t delivered;
    int32_t link;    // the page reader's link the codec was built for; 0 before the first
    int32_t headers; // header packets of that link taken so far
};

// Also cleans up after a failed open, when codec may still be null; nb_vorbis_codec_destroy
// accepts that.
void vorbis_reader_destroy(void *state) {
    auto *r = static_cast<ogg_vorbis_reader_t *>(state);
    if (!r) return;
    nb_vorbis_codec_destroy(r->codec);
    nb_ogg_page_reader_close(r->pages);
    nb_mem_free(r->packet);
    nb_mem_free(r->mono);
    nb_mem_free(r);
}

int32_t vorbis_reader_total(void *state) { return static_cast<ogg_vorbis_reader_t *>(state)->total; }
int32_t vorbis_reader_channels(void *state) { return static_cast<ogg_vorbis_reader_t *>(state)->channels; }
int32_t vorbis_reader_rate(void *state) { return static_cast<ogg_vorbis_reader_t *>(state)->rate; }

// Byte 0 is the packet type and is not compared, so the identification, comment and setup headers
// all match.
bool is_header(const ogg_packet *p) { return p->bytes >= 7 && memcmp(p->packet + 1, "vorbis", 6) == 0; }

// The next audio packet decoded into the mono buffer. Each link of a chained
// file starts with its own three headers and gets a fresh codec; a link at
// another rate cannot join the same output. Sets *end when the pages ran out
// (the status is then the page reader's).
nb_status_t next_audio(ogg_vorbis_reader_t *r, int32_t *got, bool *end) {
    *got = 0;
    *end = false;
    for (;;) {
        nb_status_t st = nb_ogg_next_packet(r->pages, r->packet);
        if (st != NB_STATUS_SUCCESS) {
            *end = true;
            return st;
        }
        ogg_packet *p = r->packet;
        // A changed count means this packet is the first of a new link. The codec is emptied but
        // not reallocated, and three headers are due again.
        if (r->pages->links != r->link) {
            nb_vorbis_codec_clear(r->codec);
            r->link = r->pages->links;
            r->headers = 0;
        }
        // Until three headers are in, any other packet fails the call, so audio never reaches a
        // codec that is not set up.
        if (r->headers < 3) {
            if (!is_header(p)) return NB_STATUS_INVALID_ARGUMENT;
            // The first header must be the identification packet, type 1, on a beginning-of-stream
            // page.
            if (r->headers == 0 && (!p->b_o_s || p->packet[0] != 1)) return NB_STATUS_INVALID_ARGUMENT;
            st = nb_vorbis_codec_header(r->codec, p);
            if (st != NB_STATUS_SUCCESS) return st;
            if (++r->headers == 3) {
                // Checked before any audio is decoded: the mix knows two channels at most.
                if (r->codec->info.channels > 2) {
                    nb_audio_refuse("it has %d channels; only mono and stereo are supported", r->codec->info.channels);
                    return NB_STATUS_INVALID_ARGUMENT;
                }
                // Only the first link sets rate and channels. A later one may differ in channels,
                // since the output is mono either way. The rate survives the rewind, so the second
                // pass checks the first link against its own value.
                if (r->rate == 0) {
                    r->rate = int32_t(r->codec->info.rate);
                    r->channels = r->codec->info.channels;
                } else if (r->codec->info.rate != r->rate) {
                    nb_audio_refuse("its chained streams change the sample rate (%d Hz, then %ld Hz)", r->rate,
                                    r->codec->info.rate);
                    return NB_STATUS_INVALID_ARGUMENT;
                }
                st = nb_vorbis_codec_start(r->codec);
                if (st != NB_STATUS_SUCCESS) return st;
            }
            continue;
        }
        // Headers beyond the third are skipped, not decoded as audio.
        if (is_header(p)) continue;
        // Success with *got at 0 is normal: a link's first audio packet only primes the overlap
        // with the next block.
        return nb_vorbis_decode_packet(r->codec, p, r->mono, MONO_CAPACITY, got);
    }
}

// Decodes the whole file to learn its length. With blocks of 2048 samples, three audio packets add
// 0, 1024 and 1024, so 2048 in all.
nb_status_t count_samples(ogg_vorbis_reader_t *r) {
    int64_t total = 0;
    for (;;) {
        int32_t n = 0;
        bool end = false;
        nb_status_t st = next_audio(r, &n, &end);
        // Tested before the status, because running out of pages is how a good count finishes; a
        // failed header or decode still fails the open.
        if (end) break;
        if (st != NB_STATUS_SUCCESS) return st;
        total += n;
        if (total > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
    }
    r->total = int32_t(total);
    return NB_STATUS_SUCCESS;
}

// Serves n samples from the buffer, decoding packets as it empties. With 500 left over and n =
// 1200, it copies 500, decodes 1024, copies 700 and keeps 324.
nb_status_t vorbis_reader_read(void *state, int32_t n, int16_t *out) {
    auto *r = static_cast<ogg_vorbis_reader_t *>(state);
    if (n <= 0) return NB_STATUS_SUCCESS;
    // Holds requests to the counted total, so delivery stops where counting did.
    if (r->total - r->delivered < n) return NB_STATUS_IO_ERROR;
    r->delivered += n;
    for (;;) {
        int32_t take = r->mono_count < n ? r->mono_count : n;
        memcpy(out, r->mono + r->mono_pos, size_t(take) * sizeof(int16_t));
        out += take;
        n -= take;
        r->mono_pos += take;
        r->mono_count -= take;
        if (n == 0) return NB_STATUS_SUCCESS;
        int32_t got = 0;
        bool end = false;
        nb_status_t st = next_audio(r, &got, &end);
        if (st != NB_STATUS_SUCCESS) return st;
        r->mono_pos = 0;
        // When got is 0 the next pass copies nothing and fetches another packet.
        r->mono_count = got;
    }
}

nb_status_t open_reader(const char *path, ogg_vorbis_reader_t *r, bool *truncated) {
    // The escape ends at the v, which is no hex digit, so the signature is 7 bytes: the type byte
    // and the name.
    nb_status_t st = nb_ogg_page_reader_open(path, "\x01vorbis", 7, &r->pages);
    if (st != NB_STATUS_SUCCESS) return st;
    r->packet = static_cast<ogg_packet *>(nb_calloc(1, sizeof(ogg_packet)));
    r->mono = static_cast<int16_t *>(nb_malloc(MONO_CAPACITY * sizeof(int16_t)));
    if (!r->packet || !r->mono) return NB_STATUS_OUT_OF_MEMORY;
    // Needed before counting, since next_audio clears the codec on the first packet.
    st = nb_vorbis_codec_create(&r->codec);
    if (st == NB_STATUS_SUCCESS) st = count_samples(r);
    if (st != NB_STATUS_SUCCESS) return st;
    // The flag describes the link in which counting ended, because each new link clears it.
    if (!r->codec->synthesis_ready) return NB_STATUS_INVALID_ARGUMENT; // headers incomplete
    *truncated = r->pages->ended_early;
    // Delivery decodes the stream again from its first page, the first link
    // getting a fresh codec like every other.
    st = nb_ogg_rewind(r->pages);
    if (st != NB_STATUS_SUCCESS) return st;
    // The rewind sets the page reader's count back to 0, and the first link makes it 1. Had link
    // stayed at 1 after a single-link file, next_audio would see no change, skip the headers and
    // decode with the overlap left from counting.
    r->link = 0;
    if (r->total == 0) {
        if (r->pages->ended_early) nb_audio_refuse("it is cut short before the end of its first audio page");
        return NB_STATUS_INVALID_ARGUMENT;
    }
    return NB_STATUS_SUCCESS;
}

} // namespace

// The order of entries must follow the table type; the three int32_t getters are interchangeable
// to the compiler.
const nb_audio_reader_ops_t nb_ogg_vorbis_reader_ops = {nb_ogg_vorbis_reader_open, vorbis_reader_destroy,
                                                        vorbis_reader_total,       vorbis_reader_channels,
                                                        vorbis_reader_rate,        vorbis_reader_read};

// Hands the state over only once open_reader has succeeded; before that the state is destroyed
// here and *reader stays untouched.
nb_status_t nb_ogg_vorbis_reader_open(const char *path, nb_audio_reader_t *reader) {
    auto *r = static_cast<ogg_vorbis_reader_t *>(nb_calloc(1, sizeof(ogg_vorbis_reader_t)));
    if (!r) return NB_STATUS_OUT_OF_MEMORY;
    bool truncated = false;
    nb_status_t st = open_reader(path, r, &truncated);
    if (st != NB_STATUS_SUCCESS) {
        vorbis_reader_destroy(r);
        return st;
    }
    reader->state = r;
    reader->truncated = truncated;
    reader->ops = &nb_ogg_vorbis_reader_ops;
    return NB_STATUS_SUCCESS;
}
