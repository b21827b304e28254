// The length of MP3 and MP4 recordings as the progress line estimates it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "length_estimate.h"
#include "support/external_tools.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

namespace {

using quill_cli::estimate_length;

// Checks the estimated length of MP3 and MP4 recordings, first on byte buffers built by hand and
// then on files encoded with ffmpeg. mp4_of and mp3_of pass a vector to the estimator as an opaque
// context, and the estimator reads it back through read_buffer, which gives 0 at or past the end
// and a short count near it. The builders write big-endian fields at known offsets, so a test can
// spoil one field and leave the rest intact. Input that yields no estimate must give -1.
size_t read_buffer(void *context, uint64_t offset, uint8_t *into, size_t count) {
    const auto &bytes = *static_cast<const std::vector<uint8_t> *>(context);
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<size_t>(count, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(into, bytes.data() + offset, n);
    return n;
}

// Takes the vector by value because the context is a plain void pointer: the copy can be passed
// without const and lives until the call returns.
double mp4_of(std::vector<uint8_t> bytes) { return quill_cli::estimate_mp4_length(&bytes, read_buffer, bytes.size()); }

double mp3_of(std::vector<uint8_t> bytes) { return quill_cli::estimate_mp3_length(&bytes, read_buffer, bytes.size()); }

// Most significant byte first, as both formats store their numbers: put32(out, 16) appends 00 00
// 00 10.
void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_text(std::vector<uint8_t> &out, const char *text) {
    for (const char *c = text; *c; ++c) out.push_back(static_cast<uint8_t>(*c));
}

// Overwrites in place without a closing zero. at() throws on an offset past the end, so a
// miscounted position fails the test instead of writing outside the vector.
void write_text_at(std::vector<uint8_t> &bytes, size_t at, const char *text) {
    for (size_t i = 0; text[i]; ++i) bytes.at(at + i) = static_cast<uint8_t>(text[i]);
}

// ftyp, then a moov box holding one mvhd (version 0) of the given fields.
std::vector<uint8_t> mp4(uint32_t timescale, uint32_t duration, uint32_t moov_size = 0, uint32_t mvhd_size = 108) {
    std::vector<uint8_t> out;
    put32(out, 16);
    put_text(out, "ftypisom");
    put32(out, 0);
    // A moov_size of 0 means the true size: 8 bytes of box header plus the mvhd, 116 by default.
    // Any other value is written as given, even when it disagrees with the bytes that follow.
    put32(out, moov_size ? moov_size : 8 + mvhd_size);
    put_text(out, "moov");
    put32(out, mvhd_size);
    put_text(out, "mvhd");
    put32(out, 0); // version 0, flags
    put32(out, 0);
    put32(out, 0);
    // The timescale lands at byte 44 and the duration at 48: 16 bytes of ftyp, 8 of moov header, 8
    // of mvhd header and 12 of fields come before them.
    put32(out, timescale);
    put32(out, duration);
    // The mvhd has 28 bytes so far, and 80 more bring it to its default size of 108. The whole
    // file is then 132 bytes, exactly where the moov box ends.
    out.resize(out.size() + 80, 0);
    return out;
}

std::vector<uint8_t> first_bytes(const std::vector<uint8_t> &bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

} // namespace

TEST(LengthEstimate, MovieHeadersAndTheirFaults) {
    // Length is duration over timescale: 90500 / 1000 = 90.5 s.
    EXPECT_DOUBLE_EQ(mp4_of(mp4(1000, 90500)), 90.5);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"no timescale", mp4(0, 90500)},
        {"no duration (fragmented)", mp4(1000, 0)},
        {"unknown duration", mp4(1000, 0xffffffffu)},
        {"moov past the end", mp4(1000, 90500, 0x7fffffff)},
        {"mvhd shorter than its header", mp4(1000, 90500, 0, 4)},
        {"mvhd cut short", first_bytes(mp4(1000, 90500), 40)},
    };
    for (const Case &c : cases) EXPECT_EQ(mp4_of(c.bytes), -1) << c.what;
    // A box that claims 64-bit length past the file, and a moov without mvhd.
    std::vector<uint8_t> large;
    // A 32-bit size of 1 means that a 64-bit size follows the type. Here that is the largest
    // possible value, so adding it to an offset would overflow.
    put32(large, 1);
    put_text(large, "free");
    put32(large, 0xffffffffu);
    put32(large, 0xffffffffu);
    EXPECT_EQ(mp4_of(large), -1);
    std::vector<uint8_t> empty_moov = mp4(1000, 90500);
    // Byte 28 holds the mvhd type, after 16 bytes of ftyp, 8 of moov header and 4 of mvhd size.
    // The sizes stay valid, so only the name is missing.
    write_text_at(empty_moov, 28, "xxxx");
    EXPECT_EQ(mp4_of(empty_moov), -1);
}

TEST(LengthEstimate, Mp3HeadersAndTheirFaults) {
    // Two MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz (417 bytes each, no padding).
    std::vector<uint8_t> frames;
    for (int i = 0; i < 2; ++i) {
        const size_t at = frames.size();
        frames.resize(at + 417, 0);
        frames[at] = 0xff;
        frames[at + 1] = 0xfb;
        frames[at + 2] = 0x90;
        frames[at + 3] = 0x44;
    }
    // Two frames of 417 bytes make 834 bytes, and 834 * 8 / 128000 = 0.052125 s.
    EXPECT_NEAR(mp3_of(frames), 834 * 8 / 128000.0, 1e-9) << "constant bit rate: size over bit rate";
    std::vector<uint8_t> xing = frames;
    // The Xing mark follows the 4-byte frame header and the 32 bytes of side information of a
    // two-channel MPEG-1 frame. Its flags and its count are big-endian, so a small value goes into
    // the last byte of each.
    write_text_at(xing, 4 + 32, "Xing");
    xing[4 + 32 + 7] = 1;    // frame count present
    xing[4 + 32 + 11] = 100; // 100 frames
    // 100 frames of 1152 samples last about 2.61 s, while the bytes present still amount to 0.05
    // s: the stated count must win over the size.
    EXPECT_NEAR(mp3_of(xing), 100 * 1152 / 44100.0, 1e-9);
    // The tag size leaves out its own 10-byte header, so a size of 10 puts the first frame at byte
    // 20.
    std::vector<uint8_t> tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 10};
    tagged.resize(20, 0);
    tagged.insert(tagged.end(), frames.begin(), frames.end());
    EXPECT_NEAR(mp3_of(tagged), 834 * 8 / 128000.0, 1e-9) << "the tag is not audio";

    std::vector<uint8_t> lone(frames.begin(), frames.begin() + 417); // no second frame confirms it
    std::vector<uint8_t> bad_rate = frames;
    // 0x9c keeps the bit rate of 0x90 and sets both sample-rate bits, a reserved value with no
    // rate to compute from.
    bad_rate[2] = 0x9c; // sample-rate index 3
    std::vector<uint8_t> bad_tag = tagged;
    // Each size byte of the tag carries seven bits and must have its top bit clear.
    bad_tag[9] = 0x80; // not a syncsafe size
    std::vector<uint8_t> tag_past_end = {'I', 'D', '3', 3, 0, 0, 0x7f, 0x7f, 0x7f, 0x7f};
    for (const std::vector<uint8_t> &bytes : {std::vector<uint8_t>{}, lone, bad_rate, bad_tag, tag_past_end})
        EXPECT_EQ(mp3_of(bytes), -1);
}

TEST(LengthEstimate, FilesMadeByAnEncoder) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    std::vector<std::string> words;
    for (int i = 0; i < 6; ++i)
        for (const std::string &word : test_tones::sample_words()) words.push_back(word);
    const std::vector<int16_t> samples = test_tones::speak(words);
    // Samples are 16 kHz mono, so their count gives the true length to compare the estimates with.
    const double seconds = static_cast<double>(samples.size()) / 16000;
    const std::string wav = test_scratch::path("estimate.wav");
    ASSERT_TRUE(test_tones::write_file(wav, test_tones::wav_bytes(samples)));
    struct Case {
        const char *name, *options;
    } cases[] = {
        {"cbr.mp3", "-b:a 32k"},
        {"vbr.mp3", "-q:a 7"},
        {"tagged.mp3", "-b:a 64k -metadata title=tones -write_id3v1 1"},
        {"tones.m4a", "-c:a aac -b:a 32k"},
        {"tones.3gp", "-c:a aac -b:a 32k -f 3gp"},
    };
    for (const Case &c : cases) {
        const std::string out = test_scratch::path(c.name);
        const std::string command =
            "ffmpeg -v error -y -i '" + wav + "' " + c.options + " '" + out + "' </dev/null >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // MP3 adds the encoder's delay and its last frame's padding (tens of milliseconds each).
        EXPECT_NEAR(estimate_length(out), seconds, 0.25) << c.name;
    }
    EXPECT_EQ(estimate_length(wav), -1) << "its headers state the length; it is not estimated";
    EXPECT_EQ(estimate_length(test_scratch::path("no-such-file.mp3")), -1);
}
