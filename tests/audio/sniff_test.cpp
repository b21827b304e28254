/*
 * Checks that the container of an audio file is recognised from its first bytes, and that the file
 * decoder refuses what it cannot take with the right status and error stack. Small builders put
 * headers together byte by byte. The format check receives both the bytes and a path, so each case
 * is also written to a file, the same one every time. The refusal test goes through the full
 * decoder with files cut or altered from a valid WAV.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio_fixtures.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"

namespace {

using bytes = std::vector<uint8_t>;

// Only lengthens: input longer than the given size keeps all its bytes. The zeros matter because
// the format check is given no length and needs a buffer that covers what it looks at.
bytes padded(bytes b, size_t size = 64) {
    b.resize(std::max(size, b.size()), 0);
    return b;
}

// Overwrites at the offset and grows the buffer if the text would not fit. The terminating zero is
// not copied.
bytes with_text(bytes b, size_t offset, const char *text) {
    b.resize(std::max(b.size(), offset + strlen(text)), 0);
    memcpy(b.data() + offset, text, strlen(text));
    return b;
}

// Appends the highest byte first, so 0x200 becomes 00 00 02 00.
void put_be32(bytes &b, uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// The size field covers size, type, major brand and version, 16 bytes, plus 4 for each compatible
// brand: three brands give 28. A non-zero declared value replaces it to make a false size, and the
// padding is never counted. Brands are read as exactly four characters, so short ones need their
// trailing spaces.
bytes ftyp(const char *major, std::vector<const char *> compatible, uint32_t declared = 0) {
    bytes b;
    put_be32(b, declared != 0 ? declared : static_cast<uint32_t>(16 + 4 * compatible.size()));
    b.insert(b.end(), {'f', 't', 'y', 'p'});
    b.insert(b.end(), major, major + 4);
    put_be32(b, 0x200);
    for (const char *c : compatible) {
        b.insert(b.end(), c, c + 4);
    }
    return padded(b);
}

nb_audio_format_t sniff(const bytes &b) {
    const std::string p = audio_fixtures::path("sniff.bin");
    audio_fixtures::write_bytes(p, b);
    return nb_audio_sniff(b.data(), p.c_str());
}

TEST(AudioSniff, DecidesFromTheFirstBytes) {
    // An Ogg page header with one segment takes 27 + 1 bytes, so the first packet starts at 28.
    // Opus has its name right there, while Vorbis has a type byte first and its name at 29.
    const bytes ogg = padded(bytes{'O', 'g', 'g', 'S'});
    const bytes ebml = padded(bytes{0x1A, 0x45, 0xDF, 0xA3});
    bytes large_ftyp;
    // A size of 1 means that the real size follows the type as a 64-bit number. Here that is 28: 4
    // + 4 + 8 for the header and 12 for the brands and version.
    put_be32(large_ftyp, 1);
    large_ftyp.insert(large_ftyp.end(), {'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 28});
    large_ftyp.insert(large_ftyp.end(), {'m', 'p', '4', '2', 0, 0, 0, 0, 'i', 's', 'o', 'm'});
    struct Case {
        const char *name;
        bytes b;
        nb_audio_format_t expected;
    } cases[] = {
        {"ID3 tag", padded({'I', 'D', '3', 4}), NB_AUDIO_FORMAT_MP3},
        {"FF F3 sync", padded({0xFF, 0xF3}), NB_AUDIO_FORMAT_MP3},
        {"FF FB sync", padded({0xFF, 0xFB}), NB_AUDIO_FORMAT_MP3},
        {"FF F2 is not layer III", padded({0xFF, 0xF2}), NB_AUDIO_FORMAT_UNKNOWN},
        {"FLAC", padded({'f', 'L', 'a', 'C'}), NB_AUDIO_FORMAT_FLAC},
        {"RIFF", padded({'R', 'I', 'F', 'F'}), NB_AUDIO_FORMAT_WAV},
        {"RF64", padded({'R', 'F', '6', '4'}), NB_AUDIO_FORMAT_UNKNOWN},
        {"Wave64", padded({'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11}), NB_AUDIO_FORMAT_UNKNOWN},
        {"Ogg Opus", with_text(ogg, 28, "OpusHead"), NB_AUDIO_FORMAT_OGG_OPUS},
        {"Ogg Vorbis", with_text(ogg, 29, "vorbis"), NB_AUDIO_FORMAT_OGG_VORBIS},
        {"Ogg with another codec", with_text(ogg, 28, "\177FLAC"), NB_AUDIO_FORMAT_UNKNOWN},
        {"vorbis one byte early", with_text(ogg, 28, "vorbis"), NB_AUDIO_FORMAT_UNKNOWN},
        {"WebM", with_text(ebml, 24, "webm"), NB_AUDIO_FORMAT_WEBM},
        {"Matroska", with_text(ebml, 24, "matroska"), NB_AUDIO_FORMAT_UNKNOWN},
        {"ftyp isom", ftyp("isom", {}), NB_AUDIO_FORMAT_MP4},
        {"ftyp 3gp4", ftyp("3gp4", {"3gp4"}), NB_AUDIO_FORMAT_MP4},
        {"ftyp M4A with isom", ftyp("M4A ", {"M4A ", "mp42", "isom"}), NB_AUDIO_FORMAT_MP4},
        {"ftyp quicktime only", ftyp("qt  ", {"qt  ", "M4A "}), NB_AUDIO_FORMAT_UNKNOWN},
        {"ftyp 64-bit size", padded(large_ftyp), NB_AUDIO_FORMAT_MP4},
        {"ftyp longer than the file", ftyp("isom", {}, 100000), NB_AUDIO_FORMAT_UNKNOWN},
        {"ftyp smaller than its header", ftyp("isom", {}, 4), NB_AUDIO_FORMAT_UNKNOWN},
        // Read whole but too small for its brands: the MP4 reader decides.
        {"ftyp without brands", ftyp("isom", {}, 12), NB_AUDIO_FORMAT_MP4},
        {"moov first", with_text(padded({0, 0, 0, 8}), 4, "moov"), NB_AUDIO_FORMAT_UNKNOWN},
        {"zeros", bytes(64, 0), NB_AUDIO_FORMAT_UNKNOWN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sniff(c.b), c.expected) << c.name;
    }
}

// Decodes the file and hands back the status, with the error stack through the pointer. The
// samples are freed here, so callers can only judge the outcome.
nb_status_t decode(const std::string &p, std::vector<std::string> *stack) {
    nb_error_begin_call();
    int16_t *samples = nullptr;
    // Preset to -1 so that the check for 0 below shows that a failed call sets the count.
    int32_t count = -1;
    const nb_status_t status = nb_audio_decode_file(p.c_str(), &samples, &count);
    *stack = take_error_stack();
    if (status != NB_STATUS_SUCCESS) {
        EXPECT_EQ(samples, nullptr);
        EXPECT_EQ(count, 0);
    }
    nb_mem_free(samples);
    return status;
}

TEST(AudioSniff, DriverRefusesShortMissingAndUnknownFiles) {
    std::vector<std::string> stack;
    // 34 bytes of a valid WAV header are still too short to look at.
    const bytes wav = audio_fixtures::wav_bytes(16000, 1, std::vector<int16_t>(600, 7));
    const std::string short_file = audio_fixtures::path("short34.wav");
    audio_fixtures::write_bytes(short_file, bytes(wav.begin(), wav.begin() + 34));
    EXPECT_EQ(decode(short_file, &stack), NB_STATUS_IO_ERROR);
    // A refusal leaves two entries: first the general one with code 300, then the one that gives
    // the reason.
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[0], framed(300));
    EXPECT_EQ(stack[1],
              framed(205, "Audio file `" + short_file + "`: it holds only 34 bytes, too few for any audio format."));

    EXPECT_EQ(decode(audio_fixtures::path("does-not-exist.wav"), &stack), NB_STATUS_IO_ERROR);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[0], framed(300));

    const std::string rf64 = audio_fixtures::path("rf64.wav");
    bytes b = wav;
    // Only the four-byte tag changes, so the refusal must come from the tag and not from the rest
    // of the file.
    memcpy(b.data(), "RF64", 4);
    audio_fixtures::write_bytes(rf64, b);
    EXPECT_EQ(decode(rf64, &stack), NB_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[0], framed(300));

    const std::string exact = audio_fixtures::path("exact35.wav");
    audio_fixtures::write_bytes(exact, bytes(wav.begin(), wav.begin() + 35));
    // One byte more than the refused 34, but still a cut-off WAV. The check asks only that it
    // fails, not with which status.
    EXPECT_NE(decode(exact, &stack), NB_STATUS_SUCCESS);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[0], framed(300));
}

} // namespace
