// Decoding plus conversion to 16 kHz, per format, on a 10-minute file:
// speed as a multiple of real time and the peak resident memory of a process
// that does nothing else. Each measurement runs in a child process so that
// peaks do not carry over.
//
//   audio_bench [work-dir] [minutes]
//
// The test files are made from one synthetic signal with ffmpeg (reused when
// present). Formats whose reader or encoder is missing are reported as such.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "platform/nb_alloc.h"

namespace {

// Times the decoder over a fixed table of formats and prints one table row for each. For an entry,
// make() first ensures that its input exists, writing a WAV itself or encoding one with ffmpeg.
// main then forks a child that decodes the file and sends a Measure and its starting memory back
// through a pipe. The parent reads both, reaps the child to get its peak memory, and prints the
// row. A format that fails gets a short row and the loop moves on.
struct Format {
    const char *name;
    const char *file;
    const char *ffmpeg_options; // null: written directly
    int32_t rate;
    int32_t channels;
};

const Format kFormats[] = {
    {"wav 16k mono", "a16m.wav", nullptr, 16000, 1},
    {"wav 8k mono", "a8m.wav", nullptr, 8000, 1},
    {"wav 44.1k stereo", "a44s.wav", nullptr, 44100, 2},
    {"wav 48k mono", "a48m.wav", nullptr, 48000, 1},
    {"flac 44.1k stereo", "a44s.flac", "-c:a flac", 44100, 2},
    {"mp3 44.1k stereo 128k", "a44s.mp3", "-c:a libmp3lame -b:a 128k", 44100, 2},
    {"mp3 16k mono 32k", "a16m.mp3", "-c:a libmp3lame -b:a 32k", 16000, 1},
    {"ogg opus 48k stereo", "a48s.opus", "-c:a libopus -b:a 64k", 48000, 2},
    {"ogg vorbis 44.1k stereo", "a44s.ogg", "-c:a libvorbis -q:a 4", 44100, 2},
    {"webm opus 48k mono", "a48m.webm", "-c:a libopus -b:a 32k", 48000, 1},
    {"m4a aac 44.1k stereo", "a44s.m4a", "-c:a aac -b:a 128k", 44100, 2},
};

// Writes the low byte first, as WAV requires: 16 in two bytes becomes 10 00 in hex. At most four
// bytes, since a shift by 32 or more is undefined for uint32_t.
void put_le(std::ofstream &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.put(static_cast<char>(v >> (8 * i)));
    }
}

void write_wav(const std::string &path, int32_t rate, int32_t channels, double seconds) {
    const uint32_t frames = static_cast<uint32_t>(rate * seconds);
    const uint32_t data = frames * static_cast<uint32_t>(channels) * 2;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36, plus the samples.
    put_le(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, static_cast<uint32_t>(channels), 2);
    put_le(out, static_cast<uint32_t>(rate), 4);
    put_le(out, static_cast<uint32_t>(rate * channels * 2), 4);
    put_le(out, static_cast<uint32_t>(channels * 2), 2);
    put_le(out, 16, 2);
    out.write("data", 4);
    put_le(out, data, 4);
    std::vector<int16_t> block;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
        for (int32_t c = 0; c < channels; ++c) {
            const double f = (c == 0 ? 220.0 : 330.0) * (1.0 + 0.5 * std::sin(2 * M_PI * 0.2 * t));
            // The envelope peaks at 1.0 and the tones at 7000 + 2000, so values stay within 9000
            // and fit int16_t.
            block.push_back(
                static_cast<int16_t>(env * (7000 * std::sin(2 * M_PI * f * t) + 2000 * std::sin(2 * M_PI * 2500 * t))));
        }
        // Flushing by block keeps memory small however long the signal is; the write after the
        // loop sends the remainder.
        if (block.size() >= 65536) {
            out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size() * 2));
            block.clear();
        }
    }
    out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size() * 2));
}

bool make(const std::string &dir, const Format &f, double seconds) {
    const std::string path = dir + "/" + f.file;
    if (std::filesystem::exists(path)) {
        return true;
    }
    if (f.ffmpeg_options == nullptr) {
        write_wav(path, f.rate, f.channels, seconds);
        return true;
    }
    // Named by rate and channels only, so the four compressed 44.1 kHz stereo formats share one
    // source.
    const std::string source = dir + "/src_" + std::to_string(f.rate) + "_" + std::to_string(f.channels) + ".wav";
    if (!std::filesystem::exists(source)) {
        write_wav(source, f.rate, f.channels, seconds);
    }
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + source + "' " + f.ffmpeg_options + " '" + path + "'";
    // A missing ffmpeg or encoder gives a nonzero result, which main reports as "no file".
    return std::system(cmd.c_str()) == 0;
}

// Crosses the pipe as raw bytes, so it must stay free of pointers and owning members.
struct Measure {
    int status;
    int32_t samples;
    double seconds;
};

} // namespace

int main(int argc, char **argv) {
    const std::string dir = argc > 1 ? argv[1] : "bench_audio_data";
    const double minutes = argc > 2 ? std::atof(argv[2]) : 10.0;
    const double duration = minutes * 60.0;
    std::filesystem::create_directories(dir);
    printf("%-26s %9s %10s %12s %12s\n", "format", "status", "x realtime", "peak RSS MB", "base RSS MB");
    for (const Format &f : kFormats) {
        if (!make(dir, f, duration)) {
            printf("%-26s %9s\n", f.name, "no file");
            continue;
        }
        const std::string path = dir + "/" + f.file;
        int fds[2];
        if (pipe(fds) != 0) {
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            struct rusage before = {};
            // Taken before decoding, as the baseline for the peak.
            getrusage(RUSAGE_SELF, &before);
            const auto start = std::chrono::steady_clock::now();
            int16_t *samples = nullptr;
            Measure m = {};
            m.status = nb_audio_decode_file(path.c_str(), &samples, &m.samples);
            m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            nb_mem_free(samples);
            const long base = before.ru_maxrss;
            if (write(fds[1], &m, sizeof m) != sizeof m || write(fds[1], &base, sizeof base) != sizeof base) {
                _exit(1);
            }
            // Unlike exit, _exit does not flush the stdio buffer inherited from the parent, which
            // could print earlier rows twice.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early gives end of file here
        // instead of a read that blocks forever.
        close(fds[1]);
        Measure m = {};
        long base = 0;
        // Must read in the order the child writes: the Measure, then the baseline.
        const bool got = read(fds[0], &m, sizeof m) == sizeof m && read(fds[0], &base, sizeof base) == sizeof base;
        close(fds[0]);
        int wstatus = 0;
        struct rusage usage = {};
        // Gives the usage of this one child, whereas RUSAGE_CHILDREN would report the largest peak
        // among all children reaped so far.
        wait4(child, &wstatus, 0, &usage);
        if (!got) {
            printf("%-26s %9s\n", f.name, "crashed");
            continue;
        }
        if (m.status != 0) {
            printf("%-26s %9d\n", f.name, m.status);
            continue;
        }
        // 600 s of audio decoded in 2 s shows as 300.0. Linux gives ru_maxrss in KiB, hence the
        // 1024.
        printf("%-26s %9s %10.1f %12.1f %12.1f   (%d samples at 16 kHz)\n", f.name, "ok", duration / m.seconds,
               static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<double>(base) / 1024.0, m.samples);
        fflush(stdout);
    }
    return 0;
}
