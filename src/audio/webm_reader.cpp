// WebM files with an Opus or Vorbis audio track.
#include <climits>
#include <cmath>
#include <cstring>

#include <opus/opus.h>

#include "audio/nb_audio_reader.h"
#include "audio/vorbis_codec.h"
#include "audio/webm_demux.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

// Presents the audio of a WebM file as mono 16-bit samples, decoded by libopus or the Vorbis
// codec. Opening demultiplexes the file, starts the decoder and decodes every frame once to learn
// the exact total; the decoder is then reset and webm_read decodes the frames again on demand.
// Both passes go through load_frame and decode_frame and share the same buffers, so the samples of
// one frame must be handed out before the next is decoded.
constexpr int32_t MONO_CAPACITY = 8192;
constexpr int32_t COUNT_FRAME = 8192;   // Opus frame size while counting
constexpr int32_t DELIVER_FRAME = 5760; // and while delivering
// Opus packets stay under 64 KiB and Vorbis packets under the block size;
// a frame beyond this is damage, not audio.
constexpr uint32_t MAX_FRAME_BYTES = 1u << 20;

// Allocated zeroed, so webm_destroy can tell at any stage of opening which members exist.
struct webm_reader_t {
    FILE *file;
    nb_webm_track_t track;
    uint32_t next_frame;
    uint8_t *frame; // largest frame of the track
    OpusDecoder *opus;
    nb_vorbis_codec_t *vorbis;
    ogg_packet *packet;
    int64_t packet_number;
    int16_t *mono;   // MONO_CAPACITY
    int16_t *decode; // 2 * COUNT_FRAME interleaved
    int32_t total;
    int32_t channels;
    int32_t rate;
    // The samples of the current frame not yet handed out start at mono_pos and number mono_count.
    int32_t mono_pos;
    int32_t mono_count;
    int64_t delivered;
};

// Also cleans up after a failed open, when any member may still be null.
void webm_destroy(void *state) {
    auto *r = static_cast<webm_reader_t *>(state);
    if (!r) return;
    if (r->opus) opus_decoder_destroy(r->opus);
    nb_vorbis_codec_destroy(r->vorbis);
    nb_webm_track_release(&r->track);
    if (r->file) fclose(r->file);
    nb_mem_free(r->frame);
    nb_mem_free(r->packet);
    nb_mem_free(r->mono);
    nb_mem_free(r->decode);
    nb_mem_free(r);
}

int32_t webm_total(void *state) { return static_cast<webm_reader_t *>(state)->total; }
int32_t webm_channels(void *state) { return static_cast<webm_reader_t *>(state)->channels; }
int32_t webm_rate(void *state) { return static_cast<webm_reader_t *>(state)->rate; }

// Runs twice per file: once to open the decoder and once after counting, to replace it with one
// that has no history.
nb_status_t create_opus(webm_reader_t *r) {
    if (r->opus) opus_decoder_destroy(r->opus);
    // The early return below would otherwise leave a destroyed decoder for webm_destroy to destroy
    // again.
    r->opus = nullptr;
    r->rate = nb_opus_decode_rate(r->rate);
    if (r->channels < 1 || r->channels > 2) return NB_STATUS_INVALID_STATE;
    int error = 0;
    r->opus = opus_decoder_create(r->rate, r->channels, &error);
    return r->opus && error == OPUS_OK ? NB_STATUS_SUCCESS : NB_STATUS_INVALID_STATE;
}

// Xiph-laced header packets of the Vorbis private data.
nb_status_t start_vorbis(webm_reader_t *r) {
    // The data starts with the packet count minus one, so 2 means three packets. The lengths of
    // the first two follow, and the third packet takes the rest.
    if (!r->track.has_private || r->track.private_size == 0) return NB_STATUS_INVALID_STATE;
    const uint8_t *p = r->track.private_data;
    uint32_t size = r->track.private_size;
    if (p[0] < 2) return NB_STATUS_INVALID_ARGUMENT;
    if (p[0] > 2) return NB_STATUS_INVALID_STATE;
    uint32_t pos = 1;
    uint64_t lengths[3] = {0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        uint8_t b;
        // A length is the sum of its bytes up to and including the first one below 255: 255, 45
        // gives 300, and exactly 255 is stored as 255, 0.
        do {
            if (pos >= size) return NB_STATUS_INVALID_STATE;
            b = p[pos++];
            lengths[i] += b;
        } while (b == 255);
    }
    // Keeps the subtraction for the third length from wrapping. With size 4000 and the bytes 2,
    // 30, 255, 45, pos is 4, the lengths are 30 and 300, and 3666 remain.
    if (lengths[0] + lengths[1] > size - pos) return NB_STATUS_INVALID_STATE;
    lengths[2] = size - pos - lengths[0] - lengths[1];
    nb_status_t st = nb_vorbis_codec_create(&r->vorbis);
    if (st != NB_STATUS_SUCCESS) return st;
    for (int i = 0; i < 3; ++i) {
        ogg_packet header{};
        header.packet = const_cast<uint8_t *>(p + pos);
        header.bytes = long(lengths[i]);
        // libvorbis refuses the identification header unless it is marked as the beginning of the
        // stream.
        header.b_o_s = i == 0;
        header.granulepos = -1;
        header.packetno = i;
        pos += uint32_t(lengths[i]);
        st = nb_vorbis_codec_header(r->vorbis, &header);
        if (st != NB_STATUS_SUCCESS) return st;
    }
    if (r->vorbis->info.channels > 2) return NB_STATUS_INVALID_ARGUMENT;
    return nb_vorbis_codec_start(r->vorbis);
}

// Reads frame i whole; false when the file ends or cannot be positioned.
bool load_frame(webm_reader_t *r, uint32_t i) {
    // r->frame is as large as the largest frame of the track, so each one fits.
    const nb_webm_frame_t &f = r->track.frames[i];
    return f.offset <= uint64_t(INT64_MAX) && fseeko(r->file, off_t(f.offset), SEEK_SET) == 0 &&
           fread(r->frame, 1, f.size, r->file) == f.size;
}

// Decodes the loaded frame i into the mono buffer. Negative: decoder failure.
int32_t decode_frame(webm_reader_t *r, uint32_t i, int32_t opus_frame) {
    uint32_t size = r->track.frames[i].size;
    if (r->opus) {
        // The result counts samples per channel. It is at most opus_frame, and neither frame size
        // exceeds COUNT_FRAME, so both the interleaved buffer and the mono buffer are large
        // enough.
        int n = opus_decode(r->opus, r->frame, int32_t(size), r->decode, opus_frame, 0);
        if (n < 0) return -1;
        if (r->channels == 2) {
            nb_mix_stereo_s16(r->decode, n, r->mono);
        } else {
            memcpy(r->mono, r->decode, size_t(n) * sizeof(int16_t));
        }
        return n;
    }
    r->packet->packet = r->frame;
    r->packet->bytes = long(size);
    r->packet->b_o_s = 0;
    r->packet->granulepos = -1;
    r->packet->packetno = r->packet_number++;
    int32_t n = 0;
    // Zero samples is a normal result: the first Vorbis packet only supplies the overlap for the
    // second.
    if (nb_vorbis_decode_packet(r->vorbis, r->packet, r->mono, MONO_CAPACITY, &n) != NB_STATUS_SUCCESS) return -1;
    return n;
}

// The total has to come from real decoding, because webm_read refuses requests beyond it and fails
// if the frames yield less.
nb_status_t count_samples(webm_reader_t *r) {
    int64_t total = 0;
    for (uint32_t i = 0; i < r->track.frame_count; ++i) {
        if (!load_frame(r, i)) {
            // A cut file: what came before is the stream.
            r->track.frame_count = i;
            r->track.cut_short = true;
            break;
        }
        int32_t n = decode_frame(r, i, COUNT_FRAME);
        // A frame that is there but cannot be decoded fails the open, whereas one missing from the
        // file only ends the stream.
        if (n < 0) return NB_STATUS_INVALID_STATE;
        total += n;
        // Tested after each frame, so the total fits when it is narrowed below.
        if (total > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
    }
    r->total = int32_t(total);
    return NB_STATUS_SUCCESS;
}

nb_status_t webm_read(void *state, int32_t n, int16_t *out) {
    auto *r = static_cast<webm_reader_t *>(state);
    if (n <= 0) return NB_STATUS_SUCCESS;
    // A request is met in full or refused before anything is written: with 100 samples left,
    // asking for 200 copies none.
    if (r->total - r->delivered < n) return NB_STATUS_IO_ERROR;
    r->delivered += n;
    // Each round copies what is left of the current frame, then decodes the next. With 300 samples
    // left, a request for 1000 and a next frame of 960, it copies 300, then 700, and keeps 260 for
    // the next call.
    for (;;) {
        int32_t take = r->mono_count < n ? r->mono_count : n;
        memcpy(out, r->mono + r->mono_pos, size_t(take) * sizeof(int16_t));
        out += take;
        n -= take;
        r->mono_pos += take;
        r->mono_count -= take;
        if (n == 0) return NB_STATUS_SUCCESS;
        if (r->next_frame >= r->track.frame_count) return NB_STATUS_IO_ERROR;
        uint32_t i = r->next_frame++;
        if (!load_frame(r, i)) return NB_STATUS_IO_ERROR;
        int32_t got = decode_frame(r, i, DELIVER_FRAME);
        if (got < 0) {
            if (r->opus) return NB_STATUS_IO_ERROR;
            return NB_STATUS_INVALID_STATE;
        }
        r->mono_pos = 0;
        r->mono_count = got;
    }
}

// Whatever is acquired hangs on r, so the early returns free nothing and leave that to
// nb_webm_reader_open.
nb_status_t open_reader(const char *path, webm_reader_t *r) {
    r->packet = static_cast<ogg_packet *>(nb_calloc(1, sizeof(ogg_packet)));
    r->mono = static_cast<int16_t *>(nb_malloc(MONO_CAPACITY * sizeof(int16_t)));
    r->decode = static_cast<int16_t *>(nb_malloc(2 * COUNT_FRAME * sizeof(int16_t)));
    if (!r->packet || !r->mono || !r->decode) return NB_STATUS_OUT_OF_MEMORY;
    r->file = nb_fopen_utf8(path, "rb");
    if (!r->file) return NB_STATUS_IO_ERROR;
    nb_status_t st = nb_webm_demux(r->file, &r->track);
    if (st != NB_STATUS_SUCCESS) return st;
    double rate = std::floor(r->track.rate);
    // Converting a double outside the range of int32_t is undefined, so it is tested first; NaN
    // fails both comparisons and gives 0.
    r->rate = rate >= 1 && rate <= 1e6 ? int32_t(rate) : 0;
    // Tested on the 64-bit value, before narrowing could turn a huge count into a small one.
    if (r->track.channels >= 3) {
        nb_audio_refuse("its audio has %llu channels; only mono and stereo are supported",
                        static_cast<unsigned long long>(r->track.channels));
        return NB_STATUS_INVALID_ARGUMENT;
    }
    r->channels = int32_t(r->track.channels);
    if (r->track.codec == NB_WEBM_CODEC_OPUS) {
        st = create_opus(r);
    } else {
        st = start_vorbis(r);
        if (st == NB_STATUS_SUCCESS) {
            // The stream's own header decides the layout the mix sees.
            r->channels = r->vorbis->info.channels;
            r->rate = int32_t(r->vorbis->info.rate);
        }
    }
    if (st != NB_STATUS_SUCCESS) return st;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < r->track.frame_count; ++i) {
        if (r->track.frames[i].size > largest) largest = r->track.frames[i].size;
    }
    if (largest > MAX_FRAME_BYTES) return NB_STATUS_INVALID_STATE;
    // With no frames or only empty ones, one byte is requested, so a null result can only mean
    // lack of memory.
    r->frame = static_cast<uint8_t *>(nb_malloc(largest > 0 ? largest : 1));
    if (!r->frame) return NB_STATUS_OUT_OF_MEMORY;
    st = count_samples(r);
    if (st != NB_STATUS_SUCCESS) return st;
    // Delivery decodes again from the first frame with a fresh decoder state.
    st = r->opus ? create_opus(r) : nb_vorbis_codec_restart(r->vorbis);
    if (st != NB_STATUS_SUCCESS) return st;
    return r->total == 0 ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_SUCCESS;
}

} // namespace

const nb_audio_reader_ops_t nb_webm_reader_ops = {nb_webm_reader_open, webm_destroy, webm_total,
                                                  webm_channels,       webm_rate,    webm_read};

// The caller's reader is filled in only on success; on failure the partly built state is destroyed
// here.
nb_status_t nb_webm_reader_open(const char *path, nb_audio_reader_t *reader) {
    auto *r = static_cast<webm_reader_t *>(nb_calloc(1, sizeof(webm_reader_t)));
    if (!r) return NB_STATUS_OUT_OF_MEMORY;
    nb_status_t st = open_reader(path, r);
    if (st != NB_STATUS_SUCCESS) {
        webm_destroy(r);
        return st;
    }
    reader->state = r;
    reader->truncated = r->track.cut_short;
    reader->ops = &nb_webm_reader_ops;
    return NB_STATUS_SUCCESS;
}
