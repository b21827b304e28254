// Helpers shared by the compressed-container reader tests: a test signal,
// WAV writing, running the Debian encoders, reading a whole file through a
// reader and comparing it with the source.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "audio/nb_audio_reader.h"
#include "platform/nb_alloc.h"
#include "support/scratch_dir.h"

namespace audio_test {

inline std::string work_dir() { return test_scratch::dir(); }

// A signal that correlates with itself at one lag only: a few tones whose
// pitch moves, with an envelope. Interleaved when stereo (right = other tones).
inline std::vector<int16_t> test_signal(int rate, int channels, double seconds) {
    size_t frames = size_t(rate * seconds);
    std::vector<int16_t> pcm(frames * channels);
    const double pi = 3.14159265358979;
    double ph1 = 0, ph2 = 0, ph3 = 0;
    double top = rate / 2.0 * 0.8;
    for (size_t i = 0; i < frames; ++i) {
        double t = double(i) / rate;
        double f1 = std::min(300.0 + 900.0 * t, top), f2 = std::min(1100.0 - 400.0 * t, top);
        double f3 = std::min(std::max(150.0, 600.0 + 350.0 * std::sin(2 * pi * 1.3 * t)), top);
        ph1 += 2 * pi * f1 / rate;
        ph2 += 2 * pi * f2 / rate;
        ph3 += 2 * pi * f3 / rate;
        double env = 0.5 + 0.5 * std::sin(2 * pi * 2.7 * t);
        double l = env * (0.35 * std::sin(ph1) + 0.25 * std::sin(ph3));
        double r = (1 - env) * 0.3 * std::sin(ph2) + 0.2 * std::sin(ph3);
        if (channels == 1) {
            pcm[i] = int16_t(std::lround(12000 * (l + r)));
        } else {
            pcm[2 * i] = int16_t(std::lround(16000 * l));
            pcm[2 * i + 1] = int16_t(std::lround(16000 * r));
        }
    }
    return pcm;
}

inline std::vector<int16_t> to_mono(const std::vector<int16_t> &pcm, int channels) {
    if (channels == 1) return pcm;
    std::vector<int16_t> mono(pcm.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = int16_t((int32_t(pcm[2 * i]) + pcm[2 * i + 1]) / 2);
    return mono;
}

inline void put_le(std::string &s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_wav(const std::string &path, const std::vector<int16_t> &pcm, int rate, int channels) {
    std::string s = "RIFF";
    uint32_t data = uint32_t(pcm.size() * 2);
    put_le(s, 36 + data, 4);
    s += "WAVEfmt ";
    put_le(s, 16, 4);
    put_le(s, 1, 2);
    put_le(s, uint32_t(channels), 2);
    put_le(s, uint32_t(rate), 4);
    put_le(s, uint32_t(rate * channels * 2), 4);
    put_le(s, uint32_t(channels * 2), 2);
    put_le(s, 16, 2);
    s += "data";
    put_le(s, data, 4);
    s.append(reinterpret_cast<const char *>(pcm.data()), data);
    write_file(path, s);
}

inline bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Encodes the test signal with `command_tail` ("-c:a aac out.m4a"), from a WAV
// written first. Returns the output path, or "" when the tool failed.
inline std::string encode_with_ffmpeg(const std::string &name, int rate, int channels, double seconds,
                                      const std::string &args) {
    std::string dir = work_dir();
    std::string wav = dir + "/" + name + ".src.wav";
    std::string out = dir + "/" + name;
    write_wav(wav, test_signal(rate, channels, seconds), rate, channels);
    if (!run("ffmpeg -y -v error -i " + wav + " " + args + " " + out)) return "";
    return out;
}

struct decoded_t {
    nb_status_t open_status = NB_STATUS_RUNTIME_ERROR;
    nb_status_t read_status = NB_STATUS_RUNTIME_ERROR;
    int32_t total = 0;
    int32_t channels = 0;
    int32_t rate = 0;
    std::vector<int16_t> samples;
};

using open_fn = nb_status_t (*)(const char *, nb_audio_reader_t *);

// Opens the file and reads it all in blocks of `block` samples.
inline decoded_t decode_all(open_fn open, const std::string &path, int32_t block = 1000, int32_t max_read = INT32_MAX) {
    decoded_t d;
    nb_audio_reader_t reader{};
    d.open_status = open(path.c_str(), &reader);
    if (d.open_status != NB_STATUS_SUCCESS) {
        EXPECT_EQ(reader.state, nullptr);
        return d;
    }
    d.total = reader.ops->total_samples(reader.state);
    d.channels = reader.ops->num_channels(reader.state);
    d.rate = reader.ops->sample_rate(reader.state);
    d.read_status = NB_STATUS_SUCCESS;
    int32_t wanted = std::min(d.total, max_read);
    d.samples.reserve(size_t(wanted));
    std::vector<int16_t> buf(static_cast<size_t>(block));
    for (int32_t done = 0; done < wanted;) {
        int32_t n = std::min(block, wanted - done);
        nb_status_t st = reader.ops->read(reader.state, n, buf.data());
        if (st != NB_STATUS_SUCCESS) {
            d.read_status = st;
            break;
        }
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + n);
        done += n;
    }
    if (d.read_status == NB_STATUS_SUCCESS && wanted == d.total) {
        // Nothing beyond the announced total.
        int16_t one;
        EXPECT_EQ(reader.ops->read(reader.state, 1, &one), NB_STATUS_IO_ERROR);
    }
    reader.ops->destroy(reader.state);
    return d;
}

// Opens the file with its n-th allocation failing, n = 1, 2, ... until the
// open succeeds: every failure is NB_STATUS_OUT_OF_MEMORY and leaves no state
// and no live block behind, and the reader that finally opens frees them all.
inline void expect_open_survives_allocation_failures(open_fn open, const std::string &path) {
    long before = nb_alloc_testing::live_blocks();
    for (long n = 1;; ++n) {
        nb_alloc_testing::fail_at(n);
        nb_audio_reader_t reader{};
        nb_status_t st = open(path.c_str(), &reader);
        nb_alloc_testing::fail_at(0);
        if (st == NB_STATUS_SUCCESS) {
            reader.ops->destroy(reader.state);
            EXPECT_EQ(nb_alloc_testing::live_blocks(), before) << path;
            break;
        }
        EXPECT_EQ(st, NB_STATUS_OUT_OF_MEMORY) << path << ", allocation " << n;
        EXPECT_EQ(reader.state, nullptr) << path << ", allocation " << n;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before) << path << ", allocation " << n;
        ASSERT_LT(n, 100) << path;
    }
}

// Best normalised correlation of `got` against `want` over lags up to max_lag
// (got[i + lag] ~ want[i]); also reports the lag.
inline double best_correlation(const std::vector<int16_t> &want, const std::vector<int16_t> &got, int max_lag,
                               int *lag_out = nullptr) {
    double best = -1;
    int best_lag = 0;
    for (int lag = -max_lag; lag <= max_lag; lag += 1) {
        double sw = 0, sg = 0, swg = 0;
        for (size_t i = 0; i < want.size(); i += 3) {
            long j = long(i) + lag;
            if (j < 0 || size_t(j) >= got.size()) continue;
            double a = want[i], b = got[size_t(j)];
            sw += a * a;
            sg += b * b;
            swg += a * b;
        }
        if (sw <= 0 || sg <= 0) continue;
        double c = swg / std::sqrt(sw * sg);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    if (lag_out) *lag_out = best_lag;
    return best;
}

inline double rms(const std::vector<int16_t> &v) {
    double s = 0;
    for (int16_t x : v) s += double(x) * x;
    return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

// Flips bytes and truncates copies of a valid file; every copy must open and
// read to a status without crashing (the sanitizer build checks the rest).
inline void mutate_and_read(open_fn open, const std::string &path, int rounds, unsigned seed) {
    std::string original = read_file(path);
    ASSERT_FALSE(original.empty());
    std::mt19937 rng(seed);
    std::string mutant_path = path + ".mutant";
    for (int round = 0; round < rounds; ++round) {
        std::string m = original;
        int kind = int(rng() % 3);
        if (kind == 0 || kind == 2) {
            int flips = 1 + int(rng() % 8);
            for (int f = 0; f < flips; ++f) {
                // Bias towards the headers, where a flip changes the structure.
                size_t at = (rng() % 2) ? rng() % std::min<size_t>(m.size(), 512) : rng() % m.size();
                m[at] = char(rng() & 0xFF);
            }
        }
        if (kind == 1 || kind == 2) m.resize(rng() % m.size());
        write_file(mutant_path, m);
        decoded_t d = decode_all(open, mutant_path, 4096, 1 << 21);
        (void)d;
    }
    std::filesystem::remove(mutant_path);
}

} // namespace audio_test
