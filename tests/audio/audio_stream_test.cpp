// A file read piece by piece gives exactly the samples of decoding it whole,
// whatever the pieces, for every reader; a file that cannot be opened is
// refused with the same messages.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio_fixtures.h"

namespace {

namespace fx = audio_fixtures;

// Holds the same three parts as the fixture's Decoded, so that both ways of reading can be
// compared part by part.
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
    // Ends on a failed call or on a read that returns less than was asked for. If the length is an
    // exact multiple of the pieces, one more read returning 0 samples ends it.
    for (size_t k = 0; s.status == NB_STATUS_SUCCESS; ++k) {
        const int32_t n = pieces[k % pieces.size()];
        std::vector<int16_t> piece((size_t)n);
        // Starts at 0, so a failed read that leaves it alone adds no samples.
        int32_t got = 0;
        s.status = nb_audio_stream_read(st, n, piece.data(), &got);
        // As the engine does when the file cannot be read on.
        if (s.status != NB_STATUS_SUCCESS) nb_error_push(&nb_error_read_failed);
        EXPECT_LE(got, n);
        s.samples.insert(s.samples.end(), piece.begin(), piece.begin() + got);
        if (got < n) break;
    }
    if (st) {
        // The announced count is an upper bound, not a promise: a file cut short holds fewer
        // samples.
        EXPECT_LE(s.samples.size(), (size_t)announced) << path;
        // Only a stream read to its end without an error is settled, and this has to come before
        // the close.
        if (s.status == NB_STATUS_SUCCESS) nb_audio_stream_settle(st);
    }
    nb_audio_stream_close(st);
    // Taken last, so that messages left by settling or closing are compared as well.
    s.stack = take_error_stack();
    return s;
}

// An ASSERT in here returns from this helper alone, so the calling test goes on with its next
// file.
void expect_same_as_whole(const std::string &path) {
    const fx::Decoded whole = fx::decode(path);
    ASSERT_EQ(whole.status, NB_STATUS_SUCCESS) << path;
    // Single samples in turn with an odd size, then a plain block, then a piece larger than the
    // whole file: three seconds are about 48000 samples, so one read of 100003 takes everything.
    for (const std::vector<int32_t> &pieces : std::vector<std::vector<int32_t>>{{1, 333}, {4096}, {100003, 7}}) {
        const Streamed s = stream(path, pieces);
        EXPECT_EQ(s.status, NB_STATUS_SUCCESS) << path;
        // Compared as a boolean so that a mismatch prints the two lengths instead of the samples
        // themselves.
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
        // The header still declares the full data size, so the reader has to notice the shortage
        // by itself. In stereo the cut also splits a sample: 192112 bytes at 16 kHz become 96057,
        // which leaves 96013, an odd number, after the 44-byte header.
        bytes.resize(bytes.size() / 2 + 1);
        const std::string cut = fx::path(base + "_cut.wav");
        fx::write_bytes(cut, bytes);
        // Without this, two readers that both dropped the warning would still agree with each
        // other.
        EXPECT_FALSE(fx::decode(cut).stack.empty()) << "the truncation warning of " << cut;
        expect_same_as_whole(cut);
    }
}

TEST(AudioStream, EveryCodecInPiecesIsTheWholeDecode) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    // One source serves all the encodings. Pieces are compared with the whole decode of the same
    // file and never with this signal, so lossy codecs can be held to exact equality too.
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

// Damaged files, cut or with bytes overwritten anywhere: whatever the whole
// decode makes of one (samples, a truncation warning, a refusal or a failed
// read), the pieces make the same.
TEST(AudioStream, DamagedFilesEndAsTheirWholeDecode) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    const std::string wav = fx::write_wav("stream_damage.wav", 22050, 2, fx::signal(22050, 2, 22050 * 2));
    std::vector<std::string> sources = {wav};
    for (const char *name : {"stream_damage.flac", "stream_damage.mp3", "stream_damage.opus", "stream_damage.ogg"}) {
        const std::string out = fx::path(name);
        const std::string ext = out.substr(out.rfind('.') + 1);
        const char *options = ext == "flac"  ? "-c:a flac"
                              : ext == "mp3" ? "-c:a libmp3lame -b:a 64k"
                              : ext == "ogg" ? "-c:a libvorbis -q:a 2"
                                             : "-c:a libopus -b:a 32k";
        ASSERT_TRUE(fx::ffmpeg(wav, out, options)) << name;
        sources.push_back(out);
    }
    // The fixed seed repeats the same damage on each run with the same standard library, so a
    // trial number from a failure message can be reproduced.
    std::mt19937 gen(26);
    // Each trial overwrites this file, and its extension says nothing about the format inside.
    const std::string damaged = fx::path("stream_damaged.bin");
    for (const std::string &source : sources) {
        const std::vector<uint8_t> bytes = fx::read_bytes(source);
        for (int trial = 0; trial < 24; ++trial) {
            std::vector<uint8_t> b = bytes;
            if (trial % 3 == 0) {
                // Every third trial cuts the file, from 1/25 of its size at trial 0 to 22/25 at
                // trial 21. Multiplying first matters, as 22 / 25 alone would be 0 in integers.
                b.resize(b.size() * (size_t)(trial + 1) / 25);
            } else {
                // The first four bytes, such as RIFF in the WAV, are left intact, so the damage
                // lands behind the signature. Between 1 and 7 bytes are overwritten; positions may
                // repeat, and a new value may equal the old one.
                std::uniform_int_distribution<size_t> where(4, b.size() - 1);
                for (int flips = 0; flips < 1 + trial % 7; ++flips) b[where(gen)] = static_cast<uint8_t>(gen());
            }
            fx::write_bytes(damaged, b);
            const fx::Decoded whole = fx::decode(damaged);
            const Streamed s = stream(damaged, {777});
            EXPECT_EQ(s.status, whole.status) << source << " trial " << trial;
            EXPECT_EQ(s.stack, whole.stack) << source << " trial " << trial;
            // After a failed read the stream has already handed out its earlier pieces, so the
            // samples are comparable only when both succeed.
            if (whole.status == NB_STATUS_SUCCESS) {
                EXPECT_TRUE(s.samples == whole.samples) << source << " trial " << trial;
            }
        }
    }
}

TEST(AudioStream, AFileThatCannotBeOpenedIsRefusedAsWhole) {
    const std::string missing = fx::path("stream_missing.wav");
    const std::string tiny = fx::path("stream_tiny.wav");
    // Four bytes: the start of a WAV signature with nothing behind it.
    fx::write_bytes(tiny, {'R', 'I', 'F', 'F'});
    for (const std::string &path : {missing, tiny}) {
        const fx::Decoded whole = fx::decode(path);
        const Streamed s = stream(path, {1024});
        // Agreement alone is not enough here: both readers could accept the file, or refuse it
        // without a message, and still match.
        EXPECT_NE(s.status, NB_STATUS_SUCCESS) << path;
        EXPECT_EQ(s.status, whole.status) << path;
        EXPECT_EQ(s.stack, whole.stack) << path;
        EXPECT_FALSE(s.stack.empty()) << path;
    }
}

} // namespace
