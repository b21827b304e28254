// WebM reader: files made by ffmpeg (Opus, Vorbis, with and without video),
// and copies whose Vorbis private data was edited.
#include <gtest/gtest.h>

#include "audio/mp4_test_util.h"
#include "platform/nb_alloc.h"
#include "support/external_tools.h"

using namespace audio_test;

namespace {

// The test signal as WebM; `inputs` may add a video source before the audio.
std::string make_webm(const std::string &name, int rate, int channels, double seconds, const std::string &codec,
                      bool video_first = false, bool audio = true) {
    // Makes the WAV source first, then has ffmpeg encode it. An empty string comes back when the
    // command fails, so callers assert on the path before they decode it.
    std::string dir = work_dir();
    std::string wav = dir + "/" + name + ".src.wav";
    std::string out = dir + "/" + name;
    write_wav(wav, test_signal(rate, channels, seconds), rate, channels);
    std::string video = "-f lavfi -i testsrc=size=32x24:rate=5:duration=" + std::to_string(seconds) + " ";
    std::string cmd = "ffmpeg -y -v error ";
    if (video_first) cmd += video;
    cmd += "-i " + wav + " ";
    // With the video source added first, the WAV becomes input 1, hence `1:a`. The video stream is
    // mapped ahead of the audio, so the reader meets a track it has to pass over. With `audio`
    // false the WAV is still an input, but nothing maps it and the file holds video alone.
    if (video_first) cmd += audio ? "-map 0:v -map 1:a -c:v libvpx -b:v 50k " : "-map 0:v -c:v libvpx -b:v 50k ";
    // Without CRC-32 elements, a byte changed later in a copy of the file cannot disagree with a
    // stored checksum.
    cmd += codec + " -write_crc32 0 " + out;
    return run(cmd) ? out : "";
}

// An ASSERT in here leaves this helper but not the test that called it, so a caller goes on to its
// next line after a failed open.
void expect_matches_source(const decoded_t &d, int rate, int channels, double seconds) {
    ASSERT_EQ(d.open_status, NB_STATUS_SUCCESS);
    ASSERT_EQ(d.read_status, NB_STATUS_SUCCESS);
    EXPECT_EQ(d.rate, rate);
    EXPECT_EQ(d.channels, channels);
    // The decoded samples are compared as mono, while `d.channels` must still report the channel
    // count of the file.
    std::vector<int16_t> want = to_mono(test_signal(rate, channels, seconds), channels);
    // Encoders pad and trim at the ends, so the length may differ by 2048 samples plus 20 ms: 2048
    // + 960 = 3008 at 48000 Hz, 2208 at 8000 Hz.
    EXPECT_NEAR(double(d.samples.size()), double(want.size()), 2048 + rate / 50);
    EXPECT_GT(best_correlation(want, d.samples, 2000), 0.9);
    // The level may be off by a quarter: a source rms of 4000 accepts 3000 to 5000.
    EXPECT_NEAR(rms(d.samples), rms(want), rms(want) * 0.25);
}

std::string write_case(const std::string &name, const std::string &bytes) {
    std::string path = work_dir() + "/" + name;
    write_file(path, bytes);
    return path;
}

} // namespace

TEST(WebmReader, OpusAndVorbisTracks) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    struct {
        int rate, channels;
        const char *codec;
    } cases[] = {{48000, 2, "-c:a libopus"},
                 {16000, 1, "-c:a libopus"},
                 {44100, 2, "-c:a libvorbis"},
                 {16000, 1, "-c:a libvorbis"},
                 {8000, 1, "-c:a libvorbis"}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.rate) + " Hz, " + std::to_string(c.channels));
        // Each round writes the same file name, and `-y` lets ffmpeg replace the one before. The
        // file is decoded before the next round overwrites it.
        std::string path = make_webm("tones.webm", c.rate, c.channels, 1.0, c.codec);
        ASSERT_FALSE(path.empty());
        decoded_t d = decode_all(nb_webm_reader_open, path);
        expect_matches_source(d, c.rate, c.channels, 1.0);
    }
}

TEST(WebmReader, TrackChoice) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    std::string both = make_webm("video-audio.webm", 48000, 1, 1.0, "-c:a libopus", true);
    ASSERT_FALSE(both.empty());
    expect_matches_source(decode_all(nb_webm_reader_open, both), 48000, 1, 1.0);
    // The three ways to fail are kept apart by status: a sound container without audio is an
    // invalid argument, an absent file an IO error, and bytes that are no WebM an invalid state.
    std::string video = make_webm("video.webm", 48000, 1, 1.0, "", true, false);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(decode_all(nb_webm_reader_open, video).open_status, NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(decode_all(nb_webm_reader_open, work_dir() + "/missing.webm").open_status, NB_STATUS_IO_ERROR);
    EXPECT_EQ(decode_all(nb_webm_reader_open, write_case("text.webm", std::string(200, 'x'))).open_status,
              NB_STATUS_INVALID_STATE);
}

TEST(WebmReader, VorbisPrivateDataPacketCount) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    std::string path = make_webm("private.webm", 16000, 1, 0.5, "-c:a libvorbis");
    ASSERT_FALSE(path.empty());
    std::string bytes = read_file(path);
    // CodecPrivate (63 A2), a size, then the laced header count minus one.
    size_t at = bytes.find("\x63\xA2");
    ASSERT_NE(at, std::string::npos);
    size_t size_bytes = 1;
    // The size field is as long as the number of leading zero bits in its first byte, plus one. A
    // lead of 0x40 is shifted once to reach 0x80, giving two bytes; a lead of 0x81 gives one.
    for (uint8_t lead = uint8_t(bytes[at + 2]); !(lead & 0x80); lead = uint8_t(lead << 1)) ++size_bytes;
    size_t count_at = at + 2 + size_bytes;
    // Vorbis has three header packets, stored as 2. This also confirms that the search above hit
    // the real element and not the same two bytes elsewhere.
    ASSERT_EQ(bytes[count_at], 2);
    // The values stand for two, one and four packets. Too few and too many are told apart by
    // status.
    for (auto [value, status] : {std::pair<int, nb_status_t>{1, NB_STATUS_INVALID_ARGUMENT},
                                 {0, NB_STATUS_INVALID_ARGUMENT},
                                 {3, NB_STATUS_INVALID_STATE}}) {
        SCOPED_TRACE(value);
        std::string edited = bytes;
        edited[count_at] = char(value);
        EXPECT_EQ(decode_all(nb_webm_reader_open, write_case("edited.webm", edited)).open_status, status);
    }
}

TEST(WebmReader, CutFileKeepsWhatCameBefore) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    std::string path = make_webm("cut.webm", 48000, 2, 1.0, "-c:a libopus");
    ASSERT_FALSE(path.empty());
    decoded_t whole = decode_all(nb_webm_reader_open, path);
    std::string bytes = read_file(path);
    decoded_t cut = decode_all(nb_webm_reader_open, write_case("cut-half.webm", bytes.substr(0, bytes.size() / 2)));
    ASSERT_EQ(cut.open_status, NB_STATUS_SUCCESS);
    EXPECT_EQ(cut.read_status, NB_STATUS_SUCCESS);
    // Half the bytes need not hold half the sound, since the headers take their share and the cut
    // may fall inside a block. A quarter is a bound loose enough for that.
    EXPECT_GT(cut.total, whole.total / 4);
    EXPECT_LT(cut.total, whole.total);
    // What was decoded before the cut must be identical to the whole file's start. This form of
    // `std::equal` takes its length from `cut`, so `whole` must hold at least as many samples.
    EXPECT_TRUE(std::equal(cut.samples.begin(), cut.samples.end(), whole.samples.begin()));
}

TEST(WebmReader, AllocationFailuresLeakNothing) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    // Both codecs are run because a Vorbis track also has header packets to unpack from its
    // private data on opening.
    for (const char *codec : {"-c:a libopus", "-c:a libvorbis"}) {
        std::string path = make_webm("oom.webm", 48000, 2, 0.3, codec);
        ASSERT_FALSE(path.empty());
        expect_open_survives_allocation_failures(nb_webm_reader_open, path);
    }
}

TEST(WebmReader, DamagedFilesEndWithAStatus) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    std::string opus = make_webm("fuzz-opus.webm", 48000, 2, 0.5, "-c:a libopus");
    std::string vorbis = make_webm("fuzz-vorbis.webm", 16000, 1, 0.5, "-c:a libvorbis");
    ASSERT_FALSE(opus.empty());
    ASSERT_FALSE(vorbis.empty());
    mutate_and_read(nb_webm_reader_open, opus, 300, 6);
    mutate_and_read(nb_webm_reader_open, vorbis, 300, 7);
}
