// quill-features: the engine's own front end and network for training code.
//
//   quill-features features LIST OUT   features of every audio file named in
//                                      LIST (one path per line) into OUT
//   quill-features posteriors MODEL AUDIO OUT
//                                      the network's Q31 posteriors of one file
//
// OUT of `features`: for each input in order, int32 blocks (-1 when the file
// could not be read) then blocks x 80 int16 Q10 values (two hops of 40
// log-mel energies per 32 ms block). OUT of `posteriors`: int32 blocks, int32
// outputs, then blocks x outputs int32. All little-endian.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "audio/nb_audio.h"
#include "error/nb_error.h"
#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "recognition/frontend.h"

namespace {

// Copies the decoded samples into the vector and frees the library's buffer, so the caller has
// nothing to release. On failure the vector keeps its earlier contents, which must then not be
// used.
bool decode(const std::string &path, std::vector<int16_t> *pcm) {
    nb_error_begin_call();
    int16_t *samples = nullptr;
    int32_t count = 0;
    if (nb_audio_decode_file(path.c_str(), &samples, &count) != NB_STATUS_SUCCESS) return false;
    pcm->assign(samples, samples + count);
    nb_mem_free(samples);
    return true;
}

// One front end and two reused buffers serve the whole list. A file that fails is recorded and
// counted, and the run goes on with the next.
int features(const std::string &list, const std::string &out_path) {
    std::ifstream in(list);
    std::ofstream out(out_path, std::ios::binary);
    if (!in || !out) {
        std::cerr << "quill-features: cannot open " << list << " or " << out_path << "\n";
        return 2;
    }
    nb_quill_frontend_t *fe = nullptr;
    if (nb_quill_frontend_create(&fe) != NB_STATUS_SUCCESS) return 1;
    std::string path;
    std::vector<int16_t> pcm;
    std::vector<int16_t> rows;
    int failures = 0;
    while (std::getline(in, path)) {
        // Blank lines get no record, so the records of OUT match the non-empty lines of LIST.
        if (path.empty()) continue;
        // Stays -1 when decoding fails, which is the mark for an unreadable file.
        int32_t blocks = -1;
        if (decode(path, &pcm)) {
            // Whole blocks only: audio 3.5 blocks long counts as 3, giving 3 x 80 = 240 values.
            // Audio shorter than one block gives 0, which is no failure and skips the front end.
            blocks = (int32_t)(pcm.size() / nb_frontend_frame_samples);
            rows.assign((size_t)blocks * 2 * nb_frontend_bands, 0);
            if (blocks > 0 &&
                nb_quill_frontend_features(fe, pcm.data(), (int32_t)pcm.size(), rows.data()) != NB_STATUS_SUCCESS) {
                // A front end failure is turned into the same mark as a decoding failure, so the
                // partly filled rows are not written.
                blocks = -1;
            }
        }
        if (blocks < 0) {
            std::cerr << "quill-features: cannot read " << path << "\n";
            ++failures;
        }
        // The count is written for every input, with rows after it only when it is positive. Three
        // blocks take 4 + 480 = 484 bytes, a failed file 4.
        out.write(reinterpret_cast<const char *>(&blocks), 4);
        if (blocks > 0) out.write(reinterpret_cast<const char *>(rows.data()), (std::streamsize)(rows.size() * 2));
    }
    nb_quill_frontend_release(fe);
    // A stream error gives 2 even if files failed too; failed files alone give 3.
    return out ? (failures ? 3 : 0) : 2;
}

// Called by the engine with the posteriors as they are produced. The user pointer must be a vector
// of int32; the values are copied onto its end, so the row need not outlive the call.
void collect(void *user, const int32_t *row, int32_t count) {
    auto *rows = static_cast<std::vector<int32_t> *>(user);
    rows->insert(rows->end(), row, row + count);
}

// Runs a full transcription and gathers the network's outputs on the way through a hook. The audio
// is decoded first, so an unreadable file is reported before a model is loaded.
int posteriors(const std::string &model, const std::string &audio, const std::string &out_path) {
    std::vector<int16_t> pcm;
    if (!decode(audio, &pcm)) {
        std::cerr << "quill-features: cannot read " << audio << "\n";
        return 2;
    }
    nb_quill_t *engine = nullptr;
    if (nb_quill_init(model.c_str(), "cpu:1", false, false, &engine) != NB_STATUS_SUCCESS) {
        std::cerr << "quill-features: cannot load " << model << "\n";
        return 2;
    }
    std::vector<int32_t> rows;
    // The hook has to be in place before processing starts. It writes into the local vector, which
    // outlives the engine because the engine is deleted further down in this function.
    engine->posterior_hook = collect;
    engine->posterior_user = &rows;
    char *text = nullptr;
    int32_t num_words = 0;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process(engine, pcm.data(), (int32_t)pcm.size(), &text, &num_words, &words);
    int32_t outputs = 0;
    if (status == NB_STATUS_SUCCESS) {
        // The row width is worked out from what the hook gathered: 300 values over 3 blocks mean
        // 100 outputs. Without an acoustic model it is 0.
        outputs = engine->acoustic_model ? (int32_t)(rows.size() / (pcm.size() / nb_frontend_frame_samples)) : 0;
        // The transcript goes to standard error for the user to read; OUT holds just the
        // posteriors.
        std::cerr << text << "\n";
    }
    // Released before the status is examined, so a failed transcription frees the engine as well.
    // The collected rows are a separate copy and remain usable.
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    nb_quill_delete(engine);
    if (status != NB_STATUS_SUCCESS) {
        std::cerr << "quill-features: transcription failed with status " << status << "\n";
        return 1;
    }
    // Opening truncates the file, so it waits until the transcription has succeeded; a failed run
    // leaves an earlier OUT as it was.
    std::ofstream out(out_path, std::ios::binary);
    // The same whole-block count that the row width was divided by, so that blocks times outputs
    // describes the values that follow.
    int32_t blocks = (int32_t)(pcm.size() / nb_frontend_frame_samples);
    out.write(reinterpret_cast<const char *>(&blocks), 4);
    out.write(reinterpret_cast<const char *>(&outputs), 4);
    out.write(reinterpret_cast<const char *>(rows.data()), (std::streamsize)(rows.size() * 4));
    return out ? 0 : 2;
}

const char help_text[] = "quill-features: the engine's own front end and network, for training code.\n"
                         "\n"
                         "usage:\n"
                         "  quill-features features LIST OUT\n"
                         "      features of every audio file named in LIST (one path per line) into OUT\n"
                         "  quill-features posteriors MODEL AUDIO OUT\n"
                         "      the network's Q31 posteriors of one file\n"
                         "\n"
                         "OUT of `features`: for each input in order, int32 blocks (-1 when the file could\n"
                         "not be read), then blocks x 80 int16 Q10 values (two hops of 40 log-mel energies\n"
                         "per 32 ms block). OUT of `posteriors`: int32 blocks, int32 outputs, then\n"
                         "blocks x outputs int32. All little-endian.\n"
                         "Exit status: 0 on success, 2 for a usage error or a file that cannot be used.\n";

} // namespace

// The argument counts include the mode but not the program name. Any other combination prints the
// usage to standard error and returns 2, while help goes to standard output and returns 0.
int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << help_text;
        return 0;
    }
    if (args.size() == 3 && args[0] == "features") return features(args[1], args[2]);
    if (args.size() == 4 && args[0] == "posteriors") return posteriors(args[1], args[2], args[3]);
    std::cerr << "usage: quill-features features LIST OUT\n"
                 "       quill-features posteriors MODEL AUDIO OUT\n"
                 "(quill-features --help explains them)\n";
    return 2;
}
