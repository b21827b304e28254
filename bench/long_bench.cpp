// Long recordings: real speech made by joining held-out utterances end to
// end (with a short pause between them) into 1, 10 and 60 minutes, then
// transcribed on "cpu:1" and "cpu:2" from PCM in memory and from a WAV file.
// Reports CPU and wall time as multiples of real time, the peak resident
// memory of the call (the PCM buffer included, once) and what stays resident
// after the call returns (engine MiB: resident before the call, the PCM
// buffer included; after MiB: resident after it, the PCM buffer freed).
// Every measurement runs in its own child process, so that peaks and the
// allocator's state do not carry over.
//
//     build/bench/long_bench [-m MODEL] [-d DATA_DIR] [-w WORK_DIR] [-W] [-s SECONDS] [-D] [-F] [minutes...]
//
// With -W every row is run twice: cut into the engine's stretches ("cut") and
// as one whole stretch ("whole"), for the word error rates of both; -s sets
// the engine's window for the "cut" rows. -D transcribes with diarization,
// -F only from the file (a 3 h PCM buffer alone is 330 MiB).
//
// The joined audio is cached in WORK_DIR (default long-bench/) as raw 16 kHz
// PCM plus a WAV copy; the transcripts go beside it (for word error rates).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "bench_process.h"
#include "engine/engine.h"
#include "nb_quill.h"
#include "platform/nb_alloc.h"

namespace {

double g_window_seconds = 0; // -s: the window of the "cut" rows
bool g_diarize = false;      // -D

struct Utterance {
    std::string path, transcript;
};

std::vector<Utterance> read_manifest(const std::string &dir, const std::string &name) {
    std::vector<Utterance> out;
    std::ifstream in(dir + "/manifests/" + name);
    std::string line;
    std::getline(in, line); // header: path seconds speaker transcript
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, '\t')) f.push_back(field);
        if (f.size() >= 4) out.push_back({dir + "/" + f[0], f[3]});
    }
    return out;
}

// Utterances taken alternately from the two sets until `seconds` are filled,
// each followed by 0.4 s of silence.
bool join(const std::vector<Utterance> &a, const std::vector<Utterance> &b, double seconds, std::vector<int16_t> *pcm,
          std::string *reference) {
    const size_t target = (size_t)(seconds * 16000);
    size_t ia = 0, ib = 0;
    while (pcm->size() < target) {
        const Utterance &u = (ia + ib) % 2 == 0 ? a[ia++ % a.size()] : b[ib++ % b.size()];
        int16_t *samples = nullptr;
        int32_t count = 0;
        if (nb_audio_decode_file(u.path.c_str(), &samples, &count) != NB_STATUS_SUCCESS) {
            fprintf(stderr, "cannot decode %s\n", u.path.c_str());
            return false;
        }
        size_t take = std::min((size_t)count, target - pcm->size());
        pcm->insert(pcm->end(), samples, samples + take);
        nb_mem_free(samples);
        pcm->resize(std::min(target, pcm->size() + 6400), 0);
        *reference += u.transcript + "\n";
    }
    return true;
}

void write_wav(const std::string &path, const std::vector<int16_t> &pcm) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put((char)(v >> (8 * i)));
    };
    const uint32_t data = (uint32_t)(pcm.size() * 2);
    out.write("RIFF", 4), put(36 + data, 4), out.write("WAVEfmt ", 8), put(16, 4), put(1, 2), put(1, 2);
    put(16000, 4), put(32000, 4), put(2, 2), put(16, 2), out.write("data", 4), put(data, 4);
    out.write((const char *)pcm.data(), (std::streamsize)data);
}

// Current and peak resident memory in MiB.
double status_mib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return atof(line.c_str() + strlen(field)) / 1024.0;
    return 0;
}

void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct Result {
    double cpu, wall, peak, after, base;
    int32_t words;
    int ok;
};

// One transcription in this process; the figures go to `out`.
Result run_one(const std::string &model, const char *device, const std::string &raw, const std::string &wav,
               bool from_file, bool whole, const std::string &transcript_out) {
    Result r = {};
    std::vector<int16_t> pcm;
    if (!from_file) {
        std::ifstream in(raw, std::ios::binary | std::ios::ate);
        pcm.resize((size_t)in.tellg() / 2);
        in.seekg(0);
        in.read((char *)pcm.data(), (std::streamsize)(pcm.size() * 2));
    }
    nb_quill_t *q = nullptr;
    if (nb_quill_init(model.c_str(), device, true, g_diarize, &q) != NB_STATUS_SUCCESS) return r;
    if (whole)
        q->window_samples = INT32_MAX;
    else if (g_window_seconds > 0)
        q->window_samples = (int32_t)(g_window_seconds * 16000);
    r.base = status_mib("VmRSS:");
    reset_peak();
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    double c0 = process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    nb_status_t status = from_file ? nb_quill_process_file(q, wav.c_str(), &text, &count, &words)
                                   : nb_quill_process(q, pcm.data(), (int32_t)pcm.size(), &text, &count, &words);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = process_cpu_seconds() - c0;
    r.peak = status_mib("VmHWM:");
    if (status != NB_STATUS_SUCCESS) return r;
    if (!transcript_out.empty()) std::ofstream(transcript_out) << text << "\n";
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    std::vector<int16_t>().swap(pcm);
    r.after = status_mib("VmRSS:");
    r.words = count;
    nb_quill_delete(q);
    r.ok = 1;
    return r;
}

} // namespace

int main(int argc, char **argv) {
    std::string model = "models/en-us.quill", data = "/work/shared/data", work = "long-bench";
    std::vector<double> minutes;
    bool compare = false, file_only = false;
    double window_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-m" && i + 1 < argc)
            model = argv[++i];
        else if (a == "-d" && i + 1 < argc)
            data = argv[++i];
        else if (a == "-w" && i + 1 < argc)
            work = argv[++i];
        else if (a == "-D")
            g_diarize = true;
        else if (a == "-F")
            file_only = true;
        else if (a == "-W")
            compare = true;
        else if (a == "-s" && i + 1 < argc)
            window_seconds = atof(argv[++i]);
        else
            minutes.push_back(atof(a.c_str()));
    }
    if (minutes.empty()) minutes = {1, 10, 60};
    g_window_seconds = window_seconds;
    std::filesystem::create_directories(work);
    auto lj = read_manifest(data, "ljspeech-lj001-lj002.tsv");
    auto so = read_manifest(data, "speechocean762-train.tsv");
    if (lj.empty() || so.empty()) {
        fprintf(stderr, "no manifests under %s\n", data.c_str());
        return 1;
    }
    printf("long recordings: %s, joined LJ Speech and speechocean762 utterances\n", model.c_str());
    printf("%7s %-6s %-5s %-6s %9s %9s %9s %10s %10s %10s %7s\n", "minutes", "device", "input", "window", "cpu s",
           "wall s", "x real", "engine MiB", "peak MiB", "after MiB", "words");
    for (double m : minutes) {
        char stem[64];
        snprintf(stem, sizeof stem, "%s/joined-%gmin", work.c_str(), m);
        std::string raw = std::string(stem) + ".raw", wav = std::string(stem) + ".wav";
        if (!std::filesystem::exists(raw) || !std::filesystem::exists(wav)) {
            std::vector<int16_t> pcm;
            std::string reference;
            if (!join(lj, so, m * 60, &pcm, &reference)) return 1;
            std::ofstream(raw, std::ios::binary).write((const char *)pcm.data(), (std::streamsize)(pcm.size() * 2));
            write_wav(wav, pcm);
            std::ofstream(std::string(stem) + ".ref.txt") << reference;
        }
        for (const char *device : {"cpu:1", "cpu:2"}) {
            for (bool from_file : {false, true}) {
                if (file_only && !from_file) continue;
                for (bool whole : {false, true}) {
                    if (whole && !compare) continue;
                    const char *window = whole ? "whole" : "cut";
                    std::string out = std::string(stem) + "." + (device + 4) + (from_file ? ".file" : ".pcm") +
                                      (compare ? std::string(".") + window : std::string()) +
                                      (g_diarize ? ".speakers" : "") + ".txt";
                    Result r =
                        run_in_child<Result>([&] { return run_one(model, device, raw, wav, from_file, whole, out); });
                    if (!r.ok) {
                        printf("%7g %-6s %-5s %-6s failed\n", m, device, from_file ? "file" : "pcm", window);
                        continue;
                    }
                    double seconds = m * 60;
                    printf("%7g %-6s %-5s %-6s %9.2f %9.2f %9.1f %10.1f %10.1f %10.1f %7d\n", m, device,
                           from_file ? "file" : "pcm", window, r.cpu, r.wall,
                           seconds / (device[4] == '1' ? r.cpu : r.wall), r.base, r.peak, r.after, r.words);
                    fflush(stdout);
                }
            }
        }
    }
    printf("x real: audio seconds per CPU second on cpu:1, per wall second on cpu:2; peak includes the PCM buffer "
           "(%.1f MiB per 10 minutes)\n",
           600 * 16000 * 2 / 1048576.0);
    return 0;
}
