/*
 * Checks the whole-file decoder against samples that the test works out for itself. A synthetic
 * signal is written as WAV, converted by sox or ffmpeg where another format is wanted, and
 * decoded; the expected result is the same signal mixed to mono and brought to 16 kHz by the
 * helpers here. WAV and FLAC must match sample for sample, while MP3 is judged by its length and
 * signal-to-noise ratio. The other tests cover rounding in the stereo mix, file names outside
 * ASCII, and the rates and layouts that are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio/nb_resampler.h"
#include "audio_fixtures.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/external_tools.h"

namespace {

namespace fx = audio_fixtures;

using audio_fixtures::decode;
using audio_fixtures::Decoded;

// Averages each pair in 32 bits, so two samples of 32767 add up to 65534 and give 32767 instead of
// wrapping. The division truncates toward zero: -1 and -2 give -1. Any channel count other than 1
// is taken as stereo.
std::vector<int16_t> mono(const std::vector<int16_t> &pcm, int32_t channels) {
    if (channels == 1) {
        return pcm;
    }
    std::vector<int16_t> m(pcm.size() / 2);
    for (size_t i = 0; i < m.size(); ++i) {
        m[i] = static_cast<int16_t>((int32_t{pcm[2 * i]} + pcm[2 * i + 1]) / 2);
    }
    return m;
}

// What the driver must make of mono samples at `rate`: the converter run the
// way the driver runs it.
std::vector<int16_t> to_16k(const std::vector<int16_t> &in, int32_t rate) {
    if (rate == 16000) {
        return in;
    }
    nb_resampler_t *r = nullptr;
    EXPECT_EQ(nb_resampler_create(rate, &r), NB_STATUS_SUCCESS);
    // The total is fixed up front from the input length, and the loop runs until that many samples
    // are out, not until the input is used up.
    const int32_t count = r->output_count(r->state, static_cast<int32_t>(in.size()));
    // The extra 4096 samples leave room for a last block that produces more than is still wanted;
    // the resize at the end cuts them off again.
    std::vector<int16_t> out(static_cast<size_t>(count) + 4096, 0);
    int32_t left = count;
    size_t pos = 0, consumed = 0;
    while (left > 0) {
        // Asks for just the input that the remaining output needs, in blocks of at most 1024
        // samples. The whole block counts as consumed, whatever number of samples comes out of it.
        const int32_t k = std::min(r->input_needed(r->state, left), 1024);
        const int32_t produced = r->process(r->state, in.data() + consumed, k, out.data() + pos);
        consumed += static_cast<size_t>(k);
        pos += static_cast<size_t>(produced);
        left -= produced;
    }
    nb_resampler_delete(r);
    out.resize(static_cast<size_t>(count));
    return out;
}

TEST(AudioFormats, WavAtEveryRateAndLayoutMatchesTheSource) {
    for (int32_t rate : {16000, 8000, 22050, 44100, 48000}) {
        for (int32_t channels : {1, 2}) {
            // A little over half a second, and at none of these rates a multiple of the
            // 1024-sample block: 8123 frames at 16000 Hz, 22173 at 44100 Hz.
            const std::vector<int16_t> pcm = fx::signal(rate, channels, rate / 2 + 123);
            const std::string p = fx::write_wav("src_" + std::to_string(rate) + "_" + std::to_string(channels) + ".wav",
                                                rate, channels, pcm);
            const Decoded d = decode(p);
            ASSERT_EQ(d.status, NB_STATUS_SUCCESS) << p;
            EXPECT_EQ(d.samples, to_16k(mono(pcm, channels), rate)) << p;
        }
    }
}

TEST(AudioFormats, StereoMixTruncatesTowardZero) {
    // Seven left and right pairs. The sum -3 must give -1, where rounding down would give -2; the
    // pairs at full scale show that the sum does not wrap; 32767 with -32768 sums to -1 and gives
    // 0.
    const std::vector<int16_t> pcm = {-1, -2, 1, 2, 32767, 32767, -32768, -32768, -3, 0, 3, 0, 32767, -32768};
    std::vector<int16_t> longer = pcm;
    longer.resize(1200, 0);
    const Decoded d = decode(fx::write_wav("mix.wav", 16000, 2, longer));
    ASSERT_EQ(d.status, NB_STATUS_SUCCESS);
    const std::vector<int16_t> expected = {-1, 1, 32767, -32768, -1, 1, 0};
    EXPECT_EQ(std::vector<int16_t>(d.samples.begin(), d.samples.begin() + 7), expected);
    // The mix may write over its own input: frame i reads values 2i and 2i+1 and writes value i,
    // so a pass from the front never destroys unread input. The count is in frames, 2 for these 4
    // values.
    int16_t in_place[4] = {5, -8, 7, 7};
    nb_mix_stereo_s16(in_place, 2, in_place);
    EXPECT_EQ(in_place[0], -1);
    EXPECT_EQ(in_place[1], 7);
}

TEST(AudioFormats, FlacIsLosslessAtEveryRateAndLayout) {
    QUILL_SKIP_WITHOUT_TOOLS("sox");
    for (int32_t rate : {16000, 8000, 44100}) {
        for (int32_t channels : {1, 2}) {
            const std::vector<int16_t> pcm = fx::signal(rate, channels, rate / 2 + 77);
            // The converters keep an output file that already exists, so the name carries rate and
            // channels; otherwise one layout would pick up the file of another.
            const std::string base = "flac_" + std::to_string(rate) + "_" + std::to_string(channels);
            const std::string wav = fx::write_wav(base + ".wav", rate, channels, pcm);
            ASSERT_TRUE(fx::sox("'" + wav + "'", fx::path(base + ".flac")));
            const Decoded d = decode(fx::path(base + ".flac"));
            ASSERT_EQ(d.status, NB_STATUS_SUCCESS) << base;
            EXPECT_EQ(d.samples, to_16k(mono(pcm, channels), rate)) << base;
        }
    }
}

// Energy of the reference over energy of the error, in decibels. Only the common length is
// compared, so the caller has to check the sizes separately. The floor of 1.0 avoids a division by
// zero when both are identical.
double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < std::min(ref.size(), got.size()); ++i) {
        const double r = ref[i], e = r - got[i];
        signal += r * r;
        noise += e * e;
    }
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

// MP3 is lossy: the encoder's delay is removed by the decoder (gapless), so
// the decoded samples line up with the source and must be close to it.
TEST(AudioFormats, Mp3DecodesToTheSourceLengthAndShape) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    const std::pair<int32_t, int32_t> layouts[] = {{16000, 1}, {16000, 2}, {8000, 1},
                                                   {22050, 2}, {44100, 2}, {48000, 1}};
    for (const auto &[rate, channels] : layouts) {
        {
            const std::vector<int16_t> pcm = fx::signal(rate, channels, rate);
            const std::string base = "mp3_" + std::to_string(rate) + "_" + std::to_string(channels);
            const std::string wav = fx::write_wav(base + ".wav", rate, channels, pcm);
            ASSERT_TRUE(fx::ffmpeg(wav, fx::path(base + ".mp3"), "-c:a libmp3lame -b:a 128k"));
            const Decoded d = decode(fx::path(base + ".mp3"));
            ASSERT_EQ(d.status, NB_STATUS_SUCCESS) << base;
            const std::vector<int16_t> expected = to_16k(mono(pcm, channels), rate);
            EXPECT_NEAR(static_cast<double>(d.samples.size()), static_cast<double>(expected.size()), 2) << base;
            // The limit also catches misalignment: for the mono signal, with partials of 6000 at
            // 440 Hz and 3000 at 1250 Hz, a shift of one sample at 16 kHz already lowers the ratio
            // to about 11.5 dB.
            EXPECT_GT(snr_db(expected, d.samples), 15.0) << base;
        }
    }
}

// Without a tag the file starts with the frame sync itself (FF FB for MPEG-1,
// FF F3 for MPEG-2), and without the encoder's info frame the decoder keeps
// the encoder delay and padding: the length grows by at most a few frames.
TEST(AudioFormats, Mp3WithoutTagsStartsAtTheFrameSync) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    for (int32_t rate : {44100, 22050}) {
        const std::vector<int16_t> pcm = fx::signal(rate, 1, rate);
        const std::string base = "bare_" + std::to_string(rate);
        const std::string wav = fx::write_wav(base + ".wav", rate, 1, pcm);
        const std::string mp3 = fx::path(base + ".mp3");
        ASSERT_TRUE(fx::ffmpeg(wav, mp3, "-c:a libmp3lame -b:a 64k -id3v2_version 0 -write_xing 0"));
        const std::vector<uint8_t> head = fx::read_bytes(mp3);
        ASSERT_GT(head.size(), 2u);
        EXPECT_EQ(head[0], 0xFF);
        EXPECT_EQ(head[1], rate == 44100 ? 0xFB : 0xF3);
        const Decoded d = decode(mp3);
        ASSERT_EQ(d.status, NB_STATUS_SUCCESS) << base;
        EXPECT_GE(d.samples.size(), 16000u);
        // An MP3 frame holds 1152 samples at 44100 Hz and 576 at 22050 Hz, about 418 samples at 16
        // kHz either way, so the bound leaves room for nine extra frames on top of the one second
        // of signal.
        EXPECT_LT(d.samples.size(), 16000u + 4000u);
    }
}

TEST(AudioFormats, PathsAreUtf8) {
    const std::vector<int16_t> pcm = fx::signal(16000, 1, 3000);
    // The name has a space and characters of two and three bytes. At 16 kHz mono neither mixing
    // nor rate conversion applies, so the samples must come back unchanged.
    const std::string p = fx::write_wav("t\xc3\xb6n\xc3\xa9 \xe9\x9f\xb3.wav", 16000, 1, pcm);
    const Decoded d = decode(p);
    ASSERT_EQ(d.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(d.samples, pcm);
}

TEST(AudioFormats, RefusedRatesAndLayouts) {
    // Record 300 as the refusal, then the reason in words.
    for (int32_t rate : {11025, 12000, 15999}) {
        // One file name serves all the rates, as writing truncates the old file.
        const Decoded d = decode(fx::write_wav("rate.wav", rate, 1, fx::signal(rate, 1, 4000)));
        EXPECT_EQ(d.status, NB_STATUS_INVALID_ARGUMENT) << rate;
        // Asserted, not expected, because the next lines index both records.
        ASSERT_EQ(d.stack.size(), 2u) << rate;
        EXPECT_EQ(d.stack[0], framed(300)) << rate;
        EXPECT_NE(d.stack[1].find("sample rate of " + std::to_string(rate) + " Hz"), std::string::npos) << rate;
    }
    // Together with 15999 above, this pins the limit: one step below 16000 Hz is refused, one step
    // above is converted.
    const Decoded above = decode(fx::write_wav("rate.wav", 16001, 1, fx::signal(16001, 1, 4000)));
    EXPECT_EQ(above.status, NB_STATUS_SUCCESS);
    const Decoded three = decode(fx::write_wav("three.wav", 16000, 3, std::vector<int16_t>(3000, 1)));
    EXPECT_EQ(three.status, NB_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(three.stack.size(), 2u);
    EXPECT_EQ(three.stack[0], framed(300));
    EXPECT_NE(three.stack[1].find("it has 3 channels"), std::string::npos);
    // A well-formed header with a data size of zero is refused too, not decoded to zero samples.
    const Decoded empty = decode(fx::write_wav("empty.wav", 16000, 1, {}));
    EXPECT_EQ(empty.status, NB_STATUS_INVALID_ARGUMENT);
}

} // namespace
