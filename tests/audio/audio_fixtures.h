// Audio fixtures for the reader tests: deterministic PCM written as WAV by
// the test itself, other containers made from it with sox and ffmpeg.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "audio/nb_audio.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/scratch_dir.h"
#include "support/external_tools.h"

namespace audio_fixtures {

inline std::string dir() { return test_scratch::dir(); }

inline std::string path(const std::string &name) { return dir() + "/" + name; }

inline void write_bytes(const std::string &file, const std::vector<uint8_t> &bytes) {
    std::ofstream out(test_system::utf8_path(file), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_bytes(const std::string &file) {
    std::ifstream in(test_system::utf8_path(file), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A speech-like test signal: a few partials with a slow tremolo, different
// in each channel. Interleaved when channels is 2.
inline std::vector<int16_t> signal(int32_t rate, int32_t channels, int32_t frames) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    for (int32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
        for (int32_t c = 0; c < channels; ++c) {
            const double f = c == 0 ? 440.0 : 660.0;
            const double v = env * (6000 * std::sin(2 * M_PI * f * t) + 3000 * std::sin(2 * M_PI * 1250 * t + c));
            pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(std::lround(v));
        }
    }
    return pcm;
}

inline void put_le(std::vector<uint8_t> &b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline std::vector<uint8_t> wav_bytes(int32_t rate, int32_t channels, const std::vector<int16_t> &pcm) {
    std::vector<uint8_t> b;
    const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put_le(b, 36 + data, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(b, 16, 4);
    put_le(b, 1, 2);
    put_le(b, static_cast<uint32_t>(channels), 2);
    put_le(b, static_cast<uint32_t>(rate), 4);
    put_le(b, static_cast<uint32_t>(rate * channels * 2), 4);
    put_le(b, static_cast<uint32_t>(channels * 2), 2);
    put_le(b, 16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put_le(b, data, 4);
    for (int16_t s : pcm) {
        put_le(b, static_cast<uint16_t>(s), 2);
    }
    return b;
}

inline std::string write_wav(const std::string &name, int32_t rate, int32_t channels, const std::vector<int16_t> &pcm) {
    const std::string p = path(name);
    write_bytes(p, wav_bytes(rate, channels, pcm));
    return p;
}

using quill_test::have_tool;

// Converts with ffmpeg; the output name's extension picks the container.
// The sources are deterministic, so a converted file from an earlier run is
// reused (the tools are slow to start).
inline bool ffmpeg(const std::string &in, const std::string &out, const std::string &options) {
    if (std::filesystem::exists(out)) {
        return true;
    }
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + in + "' " + options + " '" + out + "'";
    return std::system(cmd.c_str()) == 0;
}

inline bool sox(const std::string &arguments, const std::string &out) {
    if (std::filesystem::exists(out)) {
        return true;
    }
    return std::system(("sox " + arguments + " '" + out + "' 2>/dev/null").c_str()) == 0;
}

// What the file reader made of a file: its status, its 16 kHz samples and
// the messages it left.
struct Decoded {
    nb_status_t status = NB_STATUS_RUNTIME_ERROR;
    std::vector<int16_t> samples;
    std::vector<std::string> stack;
};

inline Decoded decode(const std::string &p) {
    Decoded d;
    nb_error_begin_call();
    int16_t *samples = nullptr;
    int32_t count = 0;
    d.status = nb_audio_decode_file(p.c_str(), &samples, &count);
    d.stack = take_error_stack();
    if (samples != nullptr) d.samples.assign(samples, samples + count);
    nb_mem_free(samples);
    return d;
}

} // namespace audio_fixtures
