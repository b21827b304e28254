// A file read piece by piece gives exactly the samples of decoding it whole,
// whatever the pieces, for every reader; a file that cannot be opened is
// refused with the same messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio_fixtures.h"

namespace {

namespace fx = audio_fixtures;

struct Streamed {
    nb_status_t status = NB_STATUS_RUNTIME_ERROR;
    std::vector<int16_t> samples;
    std::vector<std::string> stack;
};

// Reads in pieces of piece[0], piece[1], ... in turn.
Streamed stream(const std::string &path, const std::vector<int32_t> &pieces) {
    Streamed s;
    nb_error_begin_call();
    nb_audio_stream_t *st = nullptr;
    int32_t announced = 0;
    s.status = nb_audio_stream_open(path.c_str(), &st, &announced);
    for (size_t k = 0; s.status == NB_STATUS_SUCCESS; ++k) {
        const int32_t n = pieces[k % pieces.size()];
        std::vector<int16_t> piece((size_t)n);
        int32_t got = 0;
        s.status = nb_audio_stream_read(st, n, piece.data(), &got);
        EXPECT_LE(got, n);
        s.samples.insert(s.samples.end(), piece.begin(), piece.begin() + got);
        if (got < n) break;
    }
    if (st) {
        EXPECT_LE(s.samples.size(), (size_t)announced) << path;
        nb_audio_stream_settle(st);
    }
    nb_audio_stream_close(st);
    s.stack = take_error_stack();
    return s;
}

void expect_same_as_whole(const std::string &path) {
    const fx::Decoded whole = fx::decode(path);
    ASSERT_EQ(whole.status, NB_STATUS_SUCCESS) << path;
    for (const std::vector<int32_t> &pieces : std::vector<std::vector<int32_t>>{{1, 333}, {4096}, {100003, 7}}) {
        const Streamed s = stream(path, pieces);
        EXPECT_EQ(s.status, NB_STATUS_SUCCESS) << path;
        EXPECT_TRUE(s.samples == whole.samples) << path << ": " << s.samples.size() << " against "
                                                << whole.samples.size() << " samples, pieces of " << pieces[0];
        EXPECT_EQ(s.stack, whole.stack) << path;
    }
}

// WAV at every kind of rate (as is, polyphase, interpolated, up-sampled),
// stereo, and cut short in the middle of its data.
TEST(AudioStream, WavInPiecesIsTheWholeDecode) {
    const std::pair<int32_t, int32_t> layouts[] = {{16000, 1}, {16000, 2}, {48000, 2}, {44100, 1},
                                                   {22050, 1}, {37000, 1}, {8000, 1}};
    for (const auto &[rate, channels] : layouts) {
        const std::string base = "stream_" + std::to_string(rate) + "_" + std::to_string(channels);
        const std::vector<int16_t> pcm = fx::signal(rate, channels, rate * 3 + 17);
        const std::string wav = fx::write_wav(base + ".wav", rate, channels, pcm);
        expect_same_as_whole(wav);
        std::vector<uint8_t> bytes = fx::read_bytes(wav);
        bytes.resize(bytes.size() / 2 + 1);
        const std::string cut = fx::path(base + "_cut.wav");
        fx::write_bytes(cut, bytes);
        EXPECT_FALSE(fx::decode(cut).stack.empty()) << "the truncation warning of " << cut;
        expect_same_as_whole(cut);
    }
}

TEST(AudioStream, EveryCodecInPiecesIsTheWholeDecode) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    const std::vector<int16_t> pcm = fx::signal(44100, 2, 44100 * 3);
    const std::string wav = fx::write_wav("stream_codecs.wav", 44100, 2, pcm);
    const std::pair<const char *, const char *> encodings[] = {
        {"stream.flac", "-c:a flac"},
        {"stream.mp3", "-c:a libmp3lame -b:a 64k"},
        {"stream.opus", "-c:a libopus -b:a 32k"},
        {"stream.ogg", "-c:a libvorbis -q:a 2"},
        {"stream.webm", "-c:a libopus -b:a 32k"},
        {"stream.m4a", "-c:a aac -b:a 64k"},
    };
    for (const auto &[name, options] : encodings) {
        const std::string out = fx::path(name);
        ASSERT_TRUE(fx::ffmpeg(wav, out, options)) << name;
        expect_same_as_whole(out);
    }
}

TEST(AudioStream, AFileThatCannotBeOpenedIsRefusedAsWhole) {
    const std::string missing = fx::path("stream_missing.wav");
    const std::string tiny = fx::path("stream_tiny.wav");
    fx::write_bytes(tiny, {'R', 'I', 'F', 'F'});
    for (const std::string &path : {missing, tiny}) {
        const fx::Decoded whole = fx::decode(path);
        const Streamed s = stream(path, {1024});
        EXPECT_NE(s.status, NB_STATUS_SUCCESS) << path;
        EXPECT_EQ(s.status, whole.status) << path;
        EXPECT_EQ(s.stack, whole.stack) << path;
        EXPECT_FALSE(s.stack.empty()) << path;
    }
}

} // namespace
