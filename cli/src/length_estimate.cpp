/*
 * Estimates how long a recording plays from a few reads of its headers, without decoding any
 * audio. estimate_length opens the file, tells the container from the first 12 bytes and passes a
 * seek-and-read callback to the MP3 or MP4 estimator, which sees the file only through it. The MP3
 * path skips an ID3v2 tag, finds a confirmed frame header and prefers a stored frame count to
 * dividing size by bit rate. The MP4 path walks the top-level boxes to moov and searches its
 * children for mvhd.
 */
#include "length_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quill_cli {

namespace {

// Caps a single read: the search for an MP3 frame and the part of moov that is looked at both stay
// within this many bytes.
constexpr size_t window = 64 * 1024;

// The casts come before the shifts because a uint8_t promotes to int, where a top byte of 0x80 or
// more shifted by 24 would reach the sign bit.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint64_t be64(const uint8_t *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

struct Mp3Frame {
    int version = 0; // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
    int layer = 0;
    int bitrate = 0; // bits per second
    int rate = 0;
    bool mono = false;
    // Counts the header too, so the next frame's header starts this many bytes after this one.
    size_t bytes = 0;
    // Per channel, so a frame plays for samples / rate seconds in mono and stereo alike.
    int samples = 0;
};

// Reads four bytes at p, which the caller must have checked are there. A false result can still
// leave f changed, so f counts only after true.
bool parse_mp3_frame(const uint8_t *p, Mp3Frame &f) {
    if (p[0] != 0xff || (p[1] & 0xe0) != 0xe0) return false;
    const int version_bits = (p[1] >> 3) & 3, layer_bits = (p[1] >> 1) & 3;
    const int bitrate_index = p[2] >> 4, rate_index = (p[2] >> 2) & 3, padding = (p[2] >> 1) & 1;
    // Refuses the reserved values, and also bit rate index 0 (free format), which names no rate to
    // compute a frame size from.
    if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return false;
    f.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
    f.layer = 4 - layer_bits;
    static const int kbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2 layers II, III
    };
    const int table = f.version == 1 ? f.layer - 1 : (f.layer == 1 ? 3 : 4);
    f.bitrate = kbps[table][bitrate_index] * 1000;
    static const int rates[3] = {44100, 48000, 32000};
    f.rate = rates[rate_index] / (f.version == 1 ? 1 : f.version == 2 ? 2 : 4);
    f.mono = (p[3] >> 6) == 3;
    f.samples = f.layer == 1 ? 384 : (f.layer == 3 && f.version != 1) ? 576 : 1152;
    if (f.layer == 1)
        f.bytes = static_cast<size_t>((12 * f.bitrate / f.rate + padding) * 4);
    else
        f.bytes = static_cast<size_t>(f.samples / 8 * f.bitrate / f.rate + padding);
    return f.bytes >= 4;
}

// Where the audio starts after an ID3v2 tag (0 without one), or -1.
int64_t id3_end(const uint8_t *head, size_t n) {
    if (n < 10 || std::memcmp(head, "ID3", 3) != 0) return 0;
    // The size holds seven bits per byte, so a set top bit means this is no valid tag. Bytes 0, 0,
    // 2, 1 give 2 * 128 + 1 = 257, and the audio starts at 267, or at 277 when flag 0x10 announces
    // a 10-byte footer.
    for (int i = 6; i < 10; ++i)
        if (head[i] & 0x80) return -1;
    const int64_t size = (int64_t(head[6]) << 21) | (int64_t(head[7]) << 14) | (int64_t(head[8]) << 7) | head[9];
    return 10 + size + ((head[5] & 0x10) ? 10 : 0);
}

} // namespace

double estimate_mp3_length(void *context, ReadAt read_at, uint64_t size) {
    std::vector<uint8_t> bytes(window);
    size_t got = read_at(context, 0, bytes.data(), bytes.size());
    int64_t start = id3_end(bytes.data(), got);
    if (start < 0 || static_cast<uint64_t>(start) >= size) return -1;
    // The window is refilled from the end of the tag, so from here on offsets in the buffer are
    // relative to start, not to the file.
    if (start > 0) got = read_at(context, static_cast<uint64_t>(start), bytes.data(), bytes.size());
    // The first frame: some encoders pad the tag, so look a little further,
    // and only take a header that the next frame confirms.
    Mp3Frame frame;
    size_t at = 0;
    for (;; ++at) {
        // Also ends the search when the read came back short or empty, before four bytes past the
        // data would be parsed.
        if (at + 4 > got || at > 4096) return -1;
        Mp3Frame next;
        if (parse_mp3_frame(bytes.data() + at, frame) && at + frame.bytes + 4 <= got &&
            parse_mp3_frame(bytes.data() + at + frame.bytes, next) && next.version == frame.version &&
            next.layer == frame.layer && next.rate == frame.rate)
            break;
    }
    const uint8_t *p = bytes.data() + at;
    // A Xing or Info tag sits behind the side information, whose size depends on version and
    // channels: in MPEG-1 stereo it starts 4 + 32 = 36 bytes into the frame, in mono at 21.
    const size_t side_info = frame.version == 1 ? (frame.mono ? 17 : 32) : (frame.mono ? 9 : 17);
    uint64_t frames = 0;
    if (frame.layer == 3 && at + 4 + side_info + 12 <= got &&
        (std::memcmp(p + 4 + side_info, "Xing", 4) == 0 || std::memcmp(p + 4 + side_info, "Info", 4) == 0)) {
        // Bit 0 of the flags says that a frame count follows. Without it frames stays 0 and the
        // bit rate estimate below is used.
        if (be32(p + 4 + side_info + 4) & 1) frames = be32(p + 4 + side_info + 8);
    } else if (frame.layer == 3 && at + 36 + 18 <= got && std::memcmp(p + 36, "VBRI", 4) == 0) {
        // VBRI has a fixed place, 36 bytes into the frame whatever the channels, with its frame
        // count 14 bytes further on.
        frames = be32(p + 36 + 14);
    }
    // 1000 frames of 1152 samples at 44100 Hz give about 26.1 seconds.
    if (frames > 0) return static_cast<double>(frames) * frame.samples / frame.rate;
    // Constant bit rate: the audio's bytes over the frame's bit rate (an ID3v1 tag is not audio).
    uint64_t audio = size - static_cast<uint64_t>(start) - at;
    uint8_t tag[3];
    if (size >= 128 && read_at(context, size - 128, tag, 3) == 3 && std::memcmp(tag, "TAG", 3) == 0 && audio > 128)
        audio -= 128;
    return static_cast<double>(audio) * 8 / frame.bitrate;
}

double estimate_mp4_length(void *context, ReadAt read_at, uint64_t size) {
    uint8_t header[16];
    uint64_t at = 0;
    // The box limit bounds the number of reads on a file made of many tiny boxes.
    for (int box = 0; box < 256 && at + 8 <= size; ++box) {
        if (read_at(context, at, header, 16) < 8) return -1;
        uint64_t length = be32(header);
        size_t header_bytes = 8;
        // Length 1 means that the real length follows as 64 bits, and length 0 that the box runs
        // to the end of the file.
        if (length == 1) {
            if (at + 16 > size) return -1;
            length = be64(header + 8);
            header_bytes = 16;
        } else if (length == 0) {
            length = size - at;
        }
        // Keeps the walk moving forward and at within size, so neither the subtraction below nor
        // the step to the next box can wrap around.
        if (length < header_bytes || length > size - at) return -1;
        if (std::memcmp(header + 4, "moov", 4) == 0) {
            std::vector<uint8_t> moov(static_cast<size_t>(std::min<uint64_t>(length - header_bytes, window)));
            const size_t got = read_at(context, at + header_bytes, moov.data(), moov.size());
            for (size_t child = 0; child + 8 <= got;) {
                const uint64_t child_length = be32(moov.data() + child);
                // A child shorter than its own header would stall the loop.
                if (child_length < 8) return -1;
                if (std::memcmp(moov.data() + child + 4, "mvhd", 4) == 0) {
                    const uint8_t *m = moov.data() + child + 8;
                    const size_t left = got - child - 8;
                    uint64_t timescale = 0, duration = 0;
                    // Version 0 stores times in 32 bits and version 1 in 64, which moves the
                    // timescale from offset 12 to 20. A duration of all ones means unknown.
                    // Timescale 1000 with duration 90500 gives 90.5 seconds.
                    if (left >= 20 && m[0] == 0) {
                        timescale = be32(m + 12);
                        duration = be32(m + 16);
                        if (duration == 0xffffffffu) return -1;
                    } else if (left >= 32 && m[0] == 1) {
                        timescale = be32(m + 20);
                        duration = be64(m + 24);
                        if (duration == ~uint64_t(0)) return -1;
                    } else {
                        return -1;
                    }
                    // A fragmented file leaves the duration to its fragments (0 here).
                    if (timescale == 0 || duration == 0) return -1;
                    return static_cast<double>(duration) / static_cast<double>(timescale);
                }
                // Clamping to got keeps the sum small, and a child that reaches past the data
                // simply ends the loop.
                child += static_cast<size_t>(std::min<uint64_t>(child_length, got));
            }
            return -1;
        }
        at += length;
    }
    return -1;
}

double estimate_length(const std::string &path) {
    std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!file) return -1;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    if (end <= 0) return -1;
    // Captures nothing, so that it converts to the plain function pointer ReadAt; the stream
    // travels through context instead.
    const auto read_at = [](void *context, uint64_t offset, uint8_t *into, size_t count) -> size_t {
        auto &in = *static_cast<std::ifstream *>(context);
        // A read that hit the end leaves eof and fail bits set, which would make later seeks and
        // reads fail.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in) return 0;
        in.read(reinterpret_cast<char *>(into), static_cast<std::streamsize>(count));
        return static_cast<size_t>(in.gcount());
    };
    uint8_t head[12] = {};
    if (read_at(&file, 0, head, sizeof head) != sizeof head) return -1;
    const auto size = static_cast<uint64_t>(end);
    double seconds = -1;
    if (std::memcmp(head + 4, "ftyp", 4) == 0)
        seconds = estimate_mp4_length(&file, read_at, size);
    else if (std::memcmp(head, "ID3", 3) == 0 || (head[0] == 0xff && (head[1] & 0xe0) == 0xe0))
        seconds = estimate_mp3_length(&file, read_at, size);
    // Folds zero and non-finite results into -1, so callers get either a positive length or -1.
    return std::isfinite(seconds) && seconds > 0 ? seconds : -1;
}

} // namespace quill_cli
