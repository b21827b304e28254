/*
 * Feeds damaged audio files to the decoder and checks that it ends with a status, consistent
 * outputs and no leaked memory. Intact WAV, FLAC and MP3 bytes are cut short, overwritten at
 * random or given false lengths, then passed to one helper that writes them to disk, decodes them
 * and checks what holds for any input. The tests add only what is particular to their kind of
 * damage. FLAC and MP3 sources come from external tools, so those parts are skipped without them.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio_fixtures.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/external_tools.h"

namespace {

namespace fx = audio_fixtures;

// Decodes the bytes through a scratch file, which each call overwrites, and returns the status for
// the caller to judge. Whatever the status, samples must be set exactly on success, and the number
// of live blocks must return to its starting value.
nb_status_t decode_bytes(const std::vector<uint8_t> &b, int32_t *count = nullptr) {
    const std::string p = fx::path("damaged.bin");
    fx::write_bytes(p, b);
    nb_error_begin_call();
    const long live = nb_alloc_testing::live_blocks();
    int16_t *samples = nullptr;
    int32_t n = 0;
    const nb_status_t status = nb_audio_decode_file(p.c_str(), &samples, &n);
    const std::vector<std::string> stack = take_error_stack();
    if (status == NB_STATUS_SUCCESS) {
        EXPECT_NE(samples, nullptr);
    } else {
        EXPECT_EQ(samples, nullptr);
        // The failure's record, then at most the reason in words.
        EXPECT_FALSE(stack.empty());
        EXPECT_LE(stack.size(), 2u);
    }
    // Runs after failures too, where samples is expected to be null.
    nb_mem_free(samples);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), live);
    if (count != nullptr) {
        *count = n;
    }
    return status;
}

// Sources for the damage: one file per format, all from the same PCM.
std::vector<std::pair<std::string, std::vector<uint8_t>>> sources() {
    // A format whose conversion fails is left out of the list, so the tests then cover fewer
    // formats instead of failing. WAV is always present.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    const std::string wav = fx::write_wav("damage_src.wav", 22050, 2, fx::signal(22050, 2, 11025));
    files.emplace_back("wav", fx::read_bytes(wav));
    if (fx::sox("'" + wav + "'", fx::path("damage_src.flac"))) {
        files.emplace_back("flac", fx::read_bytes(fx::path("damage_src.flac")));
    }
    if (fx::ffmpeg(wav, fx::path("damage_src.mp3"), "-c:a libmp3lame -b:a 64k")) {
        files.emplace_back("mp3", fx::read_bytes(fx::path("damage_src.mp3")));
    }
    return files;
}

TEST(AudioDamage, TruncatedFilesReturnAStatus) {
    QUILL_SKIP_WITHOUT_TOOLS("sox", "ffmpeg");
    for (const auto &[name, bytes] : sources()) {
        // The intact file must decode first; otherwise a failure on a cut copy would say nothing
        // about the cut.
        ASSERT_EQ(decode_bytes(bytes), NB_STATUS_SUCCESS) << name;
        // The WAV header takes 44 bytes, so 35 ends inside it and 44 leaves a header without
        // samples. For a file under 700 bytes the subtraction wraps to a huge value, which the
        // check below skips along with other cuts beyond the end.
        for (size_t cut : {size_t{35}, size_t{44}, size_t{60}, size_t{100}, size_t{300}, size_t{1000}, bytes.size() / 3,
                           bytes.size() / 2, bytes.size() - 700, bytes.size() - 1}) {
            if (cut >= bytes.size()) {
                continue;
            }
            const nb_status_t status = decode_bytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
            // Success is allowed because a shortened file may still yield the part that was read.
            EXPECT_TRUE(status == NB_STATUS_SUCCESS || status == NB_STATUS_IO_ERROR ||
                        status == NB_STATUS_INVALID_ARGUMENT)
                << name << " cut at " << cut << " gave " << status;
        }
    }
}

TEST(AudioDamage, CorruptedBytesReturnAStatus) {
    QUILL_SKIP_WITHOUT_TOOLS("sox", "ffmpeg");
    // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
    std::mt19937 gen(1234);
    for (const auto &[name, bytes] : sources()) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<uint8_t> b = bytes;
            // Header damage matters most; hit the first bytes harder.
            const size_t span = trial % 2 == 0 ? std::min<size_t>(b.size(), 200) : b.size();
            // Starting at offset 4 spares the opening bytes, where WAV has "RIFF" and FLAC has
            // "fLaC", so that these files can still be recognized and the damage reaches their
            // parsers.
            std::uniform_int_distribution<size_t> where(4, span - 1);
            // Between one and five writes: trial 7, for example, makes three. A write may repeat a
            // position or put back the same value, so no particular status can be expected.
            for (int flips = 0; flips < 1 + trial % 5; ++flips) {
                b[where(gen)] = static_cast<uint8_t>(gen());
            }
            decode_bytes(b);
        }
    }
}

TEST(AudioDamage, HeadersClaimingAbsurdLengths) {
    // WAV data chunk claiming 4 GB in a small file: only what is there counts.
    std::vector<uint8_t> wav = fx::wav_bytes(16000, 1, fx::signal(16000, 1, 4000));
    // Bytes 40 to 43 hold the size of the data chunk, which becomes 0xFFFFFFFF, while 4000 samples
    // of two bytes, 8000 bytes, are present.
    for (size_t i = 40; i < 44; ++i) {
        wav[i] = 0xFF;
    }
    int32_t count = 0;
    EXPECT_EQ(decode_bytes(wav, &count), NB_STATUS_SUCCESS);
    EXPECT_EQ(count, 4000);

    // Placed after the WAV part, which needs no tools and so runs everywhere.
    QUILL_SKIP_WITHOUT_TOOLS("sox");
    const std::string src = fx::write_wav("absurd_src.wav", 16000, 1, fx::signal(16000, 1, 4000));
    ASSERT_TRUE(fx::sox("'" + src + "'", fx::path("absurd_src.flac")));
    const std::vector<uint8_t> flac = fx::read_bytes(fx::path("absurd_src.flac"));
    ASSERT_GT(flac.size(), 26u);
    // STREAMINFO's 36-bit sample count: low nibble of byte 21, bytes 22 to 25.
    std::vector<uint8_t> beyond = flac;
    // Only the low nibble belongs to the sample count; the high one is part of the bit depth and
    // must survive. The count becomes 2^36 - 1.
    beyond[21] |= 0x0F;
    for (size_t i = 22; i < 26; ++i) {
        beyond[i] = 0xFF;
    }
    EXPECT_EQ(decode_bytes(beyond), NB_STATUS_INVALID_ARGUMENT);
    // Fits in 32 bits but the stream ends long before: a file cut short,
    // transcribed as far as it goes, and the output never grew past what was
    // decoded.
    std::vector<uint8_t> claims = flac;
    // With the top four bits cleared the count reads 0x7FFFFFFF, the largest signed 32-bit value.
    claims[21] &= 0xF0;
    claims[22] = 0x7F;
    claims[23] = claims[24] = claims[25] = 0xFF;
    int32_t held = 0;
    EXPECT_EQ(decode_bytes(claims, &held), NB_STATUS_SUCCESS);
    EXPECT_LE(held, 4000);
    // At most one block of 1024 samples may be lost at the end, so at least 2976 must remain.
    EXPECT_GE(held, 4000 - 1024);
}

} // namespace
