// Files as recorders and converters really write them: floating-point WAV,
// AMR-NB at every bit rate and with silence frames, chained and multiplexed
// Ogg, Opus made from 44.1 kHz sources, recordings cut short in every format,
// and the refusals with the reason a user needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio_fixtures.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/external_tools.h"
#include "support/test_system.h"

namespace {

namespace fx = audio_fixtures;

using audio_fixtures::decode;
using audio_fixtures::Decoded;

double rms(const std::vector<int16_t> &s, size_t from, size_t to) {
    double sum = 0;
    to = std::min(to, s.size());
    if (from >= to) return 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

std::string cut(const std::string &source, const std::string &name, double fraction) {
    std::vector<uint8_t> bytes = fx::read_bytes(source);
    bytes.resize(size_t(double(bytes.size()) * fraction));
    const std::string p = fx::path(name);
    fx::write_bytes(p, bytes);
    return p;
}

// The source signal with silent stretches: speech with pauses, which is what
// makes AMR encoders switch to silence frames.
std::vector<int16_t> with_pauses(int32_t rate, double seconds) {
    std::vector<int16_t> pcm = fx::signal(rate, 1, int32_t(rate * seconds));
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / rate;
        if (std::fmod(t, 0.7) > 0.45) pcm[i] = 0;
    }
    return pcm;
}

TEST(AudioVariants, FloatingPointWavIsScaled) {
    QUILL_SKIP_WITHOUT_TOOLS("sox", "ffmpeg");
    const std::vector<int16_t> pcm = fx::signal(16000, 1, 16000);
    const std::string source = fx::write_wav("float_src.wav", 16000, 1, pcm);
    // sox writes the plain float header (format 3), ffmpeg the extensible
    // one (format 0xFFFE with the float sub-format).
    struct {
        const char *name;
        bool sox;
        const char *options;
        uint16_t format_tag;
    } cases[] = {{"f32_sox.wav", true, "-e floating-point -b 32", 3},
                 {"f64_sox.wav", true, "-e floating-point -b 64", 3},
                 {"f32_ffmpeg.wav", false, "-c:a pcm_f32le", 0xFFFE},
                 {"f64_ffmpeg.wav", false, "-c:a pcm_f64le", 0xFFFE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = fx::path(c.name);
        ASSERT_TRUE(c.sox ? fx::sox("'" + source + "' " + c.options, out) : fx::ffmpeg(source, out, c.options));
        const std::vector<uint8_t> bytes = fx::read_bytes(out);
        ASSERT_GT(bytes.size(), 22u);
        EXPECT_EQ(uint16_t(bytes[20] | bytes[21] << 8), c.format_tag);
        const Decoded d = decode(out);
        ASSERT_EQ(d.status, NB_STATUS_SUCCESS);
        ASSERT_EQ(d.samples.size(), pcm.size());
        int worst = 0;
        for (size_t i = 0; i < pcm.size(); ++i) worst = std::max(worst, std::abs(int(d.samples[i]) - pcm[i]));
        EXPECT_LE(worst, 2);
    }
}

// Every frame length of the storage format (12.2 kbit/s is the only one of
// 32 bytes) and the 6-byte silence descriptors and 1-byte empty frames that
// discontinuous transmission writes during pauses.
TEST(AudioVariants, AmrNbIn3gpIsReadToItsEnd) {
    QUILL_SKIP_WITHOUT_TOOLS("sox", "ffmpeg");
    const double seconds = 3.1;
    const std::string source = fx::write_wav("amr_src.wav", 8000, 1, with_pauses(8000, seconds));
    for (int mode : {0, 2, 4, 7}) {
        SCOPED_TRACE("sox -C " + std::to_string(mode));
        const std::string amr = fx::path("mode" + std::to_string(mode) + ".amr-nb");
        const std::string gp = fx::path("mode" + std::to_string(mode) + ".3gp");
        ASSERT_TRUE(fx::sox("'" + source + "' -C " + std::to_string(mode), amr));
        ASSERT_TRUE(fx::ffmpeg(amr, gp, "-c:a copy"));
        const Decoded d = decode(gp);
        ASSERT_EQ(d.status, NB_STATUS_SUCCESS);
        EXPECT_TRUE(d.stack.empty());
        // 155 frames of 20 ms, give or take the encoder's last frame.
        EXPECT_GE(d.samples.size(), size_t(16000 * (seconds - 0.04)));
        EXPECT_LE(d.samples.size(), size_t(16000 * (seconds + 0.04)));
        // The last stretch of sound (2.80 to 3.05 s) is there.
        EXPECT_GT(rms(d.samples, size_t(16000 * 2.85), size_t(16000 * 3.0)), 300.0);
    }
    // The 12.2 kbit/s file has frames shorter than 32 bytes in its pauses.
    EXPECT_LT(fx::read_bytes(fx::path("mode7.amr-nb")).size(), 6 + size_t(seconds * 50) * 32 - 200);
}

TEST(AudioVariants, OggChainsAreDecodedLinkAfterLink) {
    QUILL_SKIP_WITHOUT_TOOLS("opusenc", "oggenc");
    for (const std::string tool : {"opusenc", "oggenc"}) {
        SCOPED_TRACE(tool);
        const std::string ext = tool == "opusenc" ? ".opus" : ".ogg";
        std::vector<std::string> links;
        for (int i = 0; i < 2; ++i) {
            const std::string wav = fx::write_wav("link" + std::to_string(i) + ".wav", 16000, 1 + i,
                                                  fx::signal(16000, 1 + i, 16000 * (1 + i)));
            const std::string out = fx::path("link" + std::to_string(i) + ext);
            std::remove(out.c_str());
            const std::string cmd = tool == "opusenc" ? "opusenc --quiet '" + wav + "' '" + out + "'"
                                                      : "oggenc -Q -o '" + out + "' '" + wav + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            links.push_back(out);
        }
        std::vector<uint8_t> chained = fx::read_bytes(links[0]);
        const std::vector<uint8_t> second = fx::read_bytes(links[1]);
        chained.insert(chained.end(), second.begin(), second.end());
        const std::string p = fx::path("chained" + ext);
        fx::write_bytes(p, chained);
        const Decoded first = decode(links[0]), both = decode(p);
        ASSERT_EQ(first.status, NB_STATUS_SUCCESS);
        ASSERT_EQ(both.status, NB_STATUS_SUCCESS);
        EXPECT_TRUE(both.stack.empty());
        // One second, then two more (Opus keeps its pre-skip in each link).
        EXPECT_GE(both.samples.size(), first.samples.size() + 32000);
        EXPECT_LE(both.samples.size(), first.samples.size() + 32000 + 1500);
        EXPECT_GT(rms(both.samples, both.samples.size() - 8000, both.samples.size() - 2000), 1000.0);
    }
}

TEST(AudioVariants, OpusFromSourcesAtAnyRate) {
    QUILL_SKIP_WITHOUT_TOOLS("opusenc");
    for (int32_t rate : {44100, 22050, 11025, 32000}) {
        SCOPED_TRACE(rate);
        const std::string wav =
            fx::write_wav("opus_src_" + std::to_string(rate) + ".wav", rate, 1, fx::signal(rate, 1, rate));
        const std::string out = fx::path("opus_" + std::to_string(rate) + ".opus");
        std::remove(out.c_str());
        ASSERT_EQ(std::system(("opusenc --quiet '" + wav + "' '" + out + "'").c_str()), 0);
        // The header keeps the source rate.
        const std::vector<uint8_t> bytes = fx::read_bytes(out);
        ASSERT_GT(bytes.size(), 44u);
        EXPECT_EQ(uint32_t(bytes[40]) | uint32_t(bytes[41]) << 8 | uint32_t(bytes[42]) << 16, uint32_t(rate));
        const Decoded d = decode(out);
        ASSERT_EQ(d.status, NB_STATUS_SUCCESS);
        // One second plus the pre-skip and padding of at most one frame.
        EXPECT_GE(d.samples.size(), 16000u);
        EXPECT_LE(d.samples.size(), 16000u + 1000u);
        EXPECT_GT(rms(d.samples, 4000, 12000), 1000.0);
    }
}

// A cut recording in any format gives what it holds, with one message that
// says so; the complete file leaves the stack empty.
TEST(AudioVariants, FilesCutShortAreTranscribedAsFarAsTheyGo) {
    QUILL_SKIP_WITHOUT_TOOLS("sox", "ffmpeg", "opusenc", "oggenc");
    const double seconds = 4.0;
    // Noise keeps the lossy codecs from packing seconds into one page.
    std::vector<int16_t> noisy = fx::signal(16000, 1, int32_t(16000 * seconds));
    uint32_t lcg = 1;
    for (int16_t &v : noisy) {
        lcg = lcg * 1664525u + 1013904223u;
        v = int16_t(v / 2 + int32_t(lcg >> 20) - 2048);
    }
    const std::string wav = fx::write_wav("whole.wav", 16000, 1, noisy);
    const std::string wav8 = fx::write_wav("whole8.wav", 8000, 1, fx::signal(8000, 1, int32_t(8000 * seconds)));
    struct {
        const char *name;
        std::string make; // shell command writing OUT from IN
        const std::string *in;
    } cases[] = {
        {"whole.flac", "sox IN OUT", &wav},
        {"whole.mp3", "ffmpeg -nostdin -loglevel error -y -i IN -c:a libmp3lame -b:a 64k OUT", &wav},
        {"whole.opus", "opusenc --quiet IN OUT", &wav},
        {"whole.ogg", "oggenc -Q -o OUT IN", &wav},
        {"whole.webm", "ffmpeg -nostdin -loglevel error -y -i IN -c:a libopus OUT", &wav},
        {"whole.m4a", "ffmpeg -nostdin -loglevel error -y -i IN -c:a aac -movflags +faststart OUT", &wav},
        {"whole.amr-nb", "sox IN -C 7 OUT", &wav8},
        {"whole.3gp",
         "ffmpeg -nostdin -loglevel error -y -f amr -i WORK/whole.amr-nb -c:a copy -movflags +faststart OUT", &wav8},
    };
    std::vector<std::string> files = {wav};
    for (const auto &c : cases) {
        std::string cmd = c.make;
        auto put = [&cmd](const std::string &key, const std::string &value) {
            for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
        };
        put("WORK", fx::dir());
        put("OUT", "'" + fx::path(c.name) + "'");
        put("IN", "'" + *c.in + "'");
        if (!std::filesystem::exists(fx::path(c.name))) {
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        if (std::string(c.name) != "whole.amr-nb") files.push_back(fx::path(c.name));
    }
    for (const std::string &whole : files) {
        SCOPED_TRACE(whole);
        const Decoded complete = decode(whole);
        ASSERT_EQ(complete.status, NB_STATUS_SUCCESS);
        EXPECT_TRUE(complete.stack.empty());
        for (double fraction : {0.5, 0.75}) {
            SCOPED_TRACE(fraction);
            const std::string p = cut(whole, "cut_" + std::filesystem::path(whole).filename().string(), fraction);
            const Decoded d = decode(p);
            ASSERT_EQ(d.status, NB_STATUS_SUCCESS) << (d.stack.empty() ? "" : d.stack.back());
            // Bytes are not time in every codec (variable bit rates, headers),
            // but some of the sound is there and not all of it.
            const double held = double(d.samples.size()) / 16000;
            EXPECT_GT(held, seconds * fraction * 0.4);
            EXPECT_LT(held, seconds - 0.2);
            char expected[64];
            snprintf(expected, sizeof expected, "the transcript covers its first %.2f seconds.", held);
            ASSERT_EQ(d.stack.size(), 1u);
            EXPECT_EQ(d.stack[0], framed(203, "Audio file `" + p + "` ends early (cut short): " + expected));
        }
    }
    // An MP4 written with its index at the end loses it when cut: nothing can
    // be placed, and the reason says so.
    const std::string late = fx::path("index_last.m4a");
    ASSERT_TRUE(fx::ffmpeg(wav, late, "-c:a aac"));
    const std::string p = cut(late, "cut_index_last.m4a", 0.5);
    const Decoded d = decode(p);
    EXPECT_EQ(d.status, NB_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(d.stack.size(), 2u);
    EXPECT_EQ(d.stack[1], framed(205, "Audio file `" + p +
                                          "`: it has no index (moov box), as a recording cut short before it was "
                                          "finished."));
}

// Each refusal keeps its records and ends with the reason in words.
TEST(AudioVariants, RefusalsSayWhy) {
    const std::string folder = fx::path("a_folder");
    std::filesystem::create_directories(folder);
    const std::string fifo = fx::path("a_fifo");
    std::remove(fifo.c_str());
    if (test_system::have_fifos) {
        ASSERT_TRUE(test_system::make_fifo(fifo));
    }
    const std::string tiny = fx::path("tiny.wav");
    fx::write_bytes(tiny, {'R', 'I', 'F', 'F', 0, 0});
    const std::string text = fx::path("text.wav");
    fx::write_bytes(text, std::vector<uint8_t>(100, 'x'));
    std::vector<uint8_t> broken = fx::wav_bytes(16000, 1, fx::signal(16000, 1, 4000));
    std::fill(broken.begin() + 12, broken.begin() + 44, 0xEE);
    const std::string bad_header = fx::path("bad_header.wav");
    fx::write_bytes(bad_header, broken);
    struct {
        std::string path;
        nb_status_t status;
        std::string last;
    } cases[] = {
        {fx::path("missing.wav"), NB_STATUS_IO_ERROR,
         framed(206, "`" + fx::path("missing.wav") + "` cannot be opened: no such file.")},
        {folder, NB_STATUS_IO_ERROR, framed(206, "`" + folder + "` cannot be opened: it is a folder.")},
        {fifo, NB_STATUS_IO_ERROR,
         framed(206, "`" + fifo + "` cannot be opened: it is not a regular file (a device, FIFO or socket).")},
        {test_system::null_device, NB_STATUS_IO_ERROR,
         framed(206, "`" + std::string(test_system::null_device) +
                         "` cannot be opened: it is not a regular file (a device, FIFO or socket).")},
        {tiny, NB_STATUS_IO_ERROR,
         framed(205, "Audio file `" + tiny + "`: it holds only 6 bytes, too few for any audio format.")},
        {text, NB_STATUS_INVALID_ARGUMENT,
         framed(205, "Audio file `" + text +
                         "`: not a supported format (WAV, FLAC, MP3, Ogg Opus, Ogg Vorbis, WebM, MP4/M4A/3GP).")},
        {fx::write_wav("rate11025.wav", 11025, 1, fx::signal(11025, 1, 4000)), NB_STATUS_INVALID_ARGUMENT,
         framed(205, "Audio file `" + fx::path("rate11025.wav") +
                         "`: its sample rate of 11025 Hz is not supported (8000 Hz, or 16000 Hz and above).")},
        {fx::write_wav("six.wav", 16000, 6, std::vector<int16_t>(6 * 4000, 1)), NB_STATUS_INVALID_ARGUMENT,
         framed(205,
                "Audio file `" + fx::path("six.wav") + "`: it has 6 channels; only mono and stereo are supported.")},
    };
    for (const auto &c : cases) {
        if (c.path == fifo && !test_system::have_fifos) continue;
        SCOPED_TRACE(c.path);
        const Decoded d = decode(c.path);
        EXPECT_EQ(d.status, c.status);
        ASSERT_EQ(d.stack.size(), 2u);
        EXPECT_EQ(d.stack[0], framed(300));
        EXPECT_EQ(d.stack[1], c.last);
    }
    // A header the decoder cannot parse: its own words, whatever they are.
    const Decoded d = decode(bad_header);
    EXPECT_EQ(d.status, NB_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(d.stack.size(), 2u);
    EXPECT_EQ(d.stack[1].rfind(framed(205, "Audio file `" + bad_header + "`: its decoder refused it ("), 0), 0u)
        << d.stack[1];
    std::remove(fifo.c_str());
}

} // namespace
