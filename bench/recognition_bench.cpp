// End-to-end recognition speed: real-time factor and peak memory of
// nb_quill_process on 60 s of audio with a network of realistic size (3
// bidirectional layers of 384 units, 40 outputs, random weights) and a
// 20 000-word decoding graph, on "cpu:1" and "cpu:2", with the time split into
// front end, network, search and assembly.
//
//     build/bench/recognition_bench [seconds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "model/nb_model_writer.h"
#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "recognition/blob_encode.h"

namespace {

// Builds a synthetic model file and synthetic audio, then times nb_quill_process on them for each
// device in turn. write_model fills plain vectors with random weights, words, pronunciations and
// language-model nodes and passes pointers to them on to the encoder and the model writers, so the
// vectors must stay alive and unchanged until those calls are done. main creates, measures and
// deletes one engine per device, reads the stage times from the engine itself, and removes the
// file at the end.
constexpr int kLayers = 3, kHidden = 384, kOutputs = 40, kWords = 20000;

// Draws from -range to range inclusive, so range must stay within 127 for the cast. Each call
// advances the shared generator, so reordering calls changes the model.
std::vector<int8_t> random_bytes(std::mt19937 &rng, size_t n, int range) {
    std::uniform_int_distribution<int> d(-range, range);
    std::vector<int8_t> v(n);
    for (auto &x : v) x = (int8_t)d(rng);
    return v;
}

struct Layer {
    std::vector<int8_t> in_bias, in_w, rec_bias, rec_w;
};

// The argument in is the layer's input width: 80 gives 3 * 384 * 80 = 92160 input weights, and 384
// gives 442368, the size of the recurrent matrix.
Layer random_layer(std::mt19937 &rng, int in) {
    // Weights of a few hundredths keep pre-activations inside the gates' range.
    return {random_bytes(rng, 3 * kHidden, 16), random_bytes(rng, (size_t)3 * kHidden * in, 6),
            random_bytes(rng, 3 * kHidden, 16), random_bytes(rng, (size_t)3 * kHidden * kHidden, 6)};
}

bool write_model(const std::string &path) {
    std::mt19937 rng(12345);
    std::vector<int16_t> offset(40, -6144), scale(40, 512);
    nb_normaliser_view_t normaliser = {40, offset.data(), scale.data()};
    std::vector<Layer> fw, bw;
    std::vector<nb_recurrent_view_t> fv, bv;
    for (int i = 0; i < kLayers; ++i) {
        int in = i == 0 ? 80 : kHidden;
        fw.push_back(random_layer(rng, in));
        bw.push_back(random_layer(rng, in));
    }
    // The views hold raw pointers into fw and bw, so they are taken only after both have stopped
    // growing.
    for (int i = 0; i < kLayers; ++i) {
        int in = i == 0 ? 80 : kHidden;
        for (auto [layers, views] : {std::pair{&fw, &fv}, std::pair{&bw, &bv}}) {
            const Layer &l = (*layers)[i];
            nb_recurrent_view_t v = {};
            v.input = {in, 3 * kHidden, l.in_bias.data(), l.in_w.data()};
            v.recurrent = {kHidden, 3 * kHidden, l.rec_bias.data(), l.rec_w.data()};
            views->push_back(v);
        }
    }
    auto out_bias = random_bytes(rng, kOutputs, 32), out_w = random_bytes(rng, (size_t)kOutputs * kHidden, 24);
    out_bias[0] = 127; // blank most of the time, as in speech
    nb_acoustic_view_t network = {};
    network.num_layers = kLayers;
    network.normaliser = &normaliser;
    network.forward = fv.data();
    network.backward = bv.data();
    network.output = {kHidden, kOutputs, out_bias.data(), out_w.data()};
    memcpy(network.language, "en", 3);

    // Vocabulary of random lower-case words, 3 to 7 tokens each.
    std::set<std::string> unique;
    // Tokens start at 1, which keeps output 0, the blank, out of the pronunciations.
    std::uniform_int_distribution<int> letter('a', 'z'), length(3, 9), token(1, kOutputs - 1), plen(3, 7);
    // The set drops repeats, so the loop counts distinct words; it also sorts them, which makes a
    // word's index its alphabetical rank.
    while ((int)unique.size() < kWords) {
        std::string w;
        for (int i = length(rng); i > 0; --i) w += (char)letter(rng);
        unique.insert(w);
    }
    std::vector<std::string> words(unique.begin(), unique.end());
    std::vector<const char *> word_ptrs;
    for (auto &w : words) word_ptrs.push_back(w.c_str());
    std::vector<int32_t> pron_word, pron_offset = {0}, tokens;
    // Offsets are running ends after a leading 0: word w owns the tokens from pron_offset[w] up
    // to, but not including, pron_offset[w + 1]. Lengths 4 and 6 give 0, 4, 10, and the array ends
    // with kWords + 1 entries.
    for (int w = 0; w < kWords; ++w) {
        pron_word.push_back(w);
        for (int i = plen(rng); i > 0; --i) tokens.push_back(token(rng));
        pron_offset.push_back((int32_t)tokens.size());
    }
    // Unigrams, and ten bigrams after each of the first 100 words.
    std::vector<int32_t> depth = {0}, lm_word = {-1};
    // The four node arrays run in parallel and in depth-first order: the root at depth 0 with word
    // -1, then each unigram followed at once by its bigrams. That makes 1 + 20000 + 1000 = 21001
    // nodes, and a new node must be pushed to all four.
    std::vector<int8_t> prob = {0}, backoff = {0};
    std::uniform_int_distribution<int> cost(-40, -8), any_word(0, kWords - 1);
    for (int w = 0; w < kWords; ++w) {
        depth.push_back(1), lm_word.push_back(w), prob.push_back((int8_t)cost(rng)), backoff.push_back(-4);
        if (w < 100) {
            std::set<int> next;
            while (next.size() < 10) next.insert(any_word(rng));
            for (int v : next) depth.push_back(2), lm_word.push_back(v), prob.push_back(-6), backoff.push_back(0);
        } else {
            // A word with no bigrams after it gets no back-off cost; this replaces the -4 just
            // pushed.
            backoff.back() = 0;
        }
    }
    nb_quill_blob_source_t source = {};
    source.word_count = kWords;
    source.words = word_ptrs.data();
    source.pronunciation_count = kWords;
    source.pronunciation_word = pron_word.data();
    source.pronunciation_offset = pron_offset.data();
    source.tokens = tokens.data();
    source.token_inventory = kOutputs;
    source.lm_node_count = (int32_t)depth.size();
    source.lm_depth = depth.data();
    source.lm_word = lm_word.data();
    source.lm_prob = prob.data();
    source.lm_backoff = backoff.data();
    source.lm_order = 2;
    uint8_t *blob = nullptr;
    int64_t blob_size = 0;
    if (nb_quill_blob_encode(&source, &blob, &blob_size) != NB_STATUS_SUCCESS) return false;

    char text[] = "bench";
    char dot[] = ".";
    char *dots[] = {dot};
    nb_quill_punctuation_t punctuation = {};
    punctuation.sentence_end = {1, dots};
    punctuation.punctuation = {1, dots};
    punctuation.spaces_between_words = 1;
    nb_quill_language_t language = {};
    memcpy(language.code, "en", 3);
    language.text = text;
    language.punctuation = &punctuation;
    const int16_t confidence[4] = {0, -1024, -256, 2048};

    FILE *f = fopen(path.c_str(), "wb");
    // The chain stops at the first failed write, and a null f makes ok false before any writer is
    // called.
    bool ok = f && nb_model_write_identity(f, "quill", "3.0.0") == 0 && nb_model_write_acoustic(f, &network) == 0 &&
              nb_model_write_decoder_params(f, 1024, 0) == 0 && nb_model_write_confidence(f, confidence) == 0 &&
              nb_model_write_language(f, &language) == 0 && nb_model_write_blob(f, blob, (int32_t)blob_size) == 0;
    // fclose stands on the left so that the file is closed even after a failed write; its result
    // counts because buffered data may fail only then.
    if (f) ok = fclose(f) == 0 && ok;
    nb_mem_free(blob);
    return ok;
}

std::vector<int16_t> audio(double seconds) {
    // Tones that glide between bands over low noise, with pauses.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::vector<int16_t> pcm((size_t)(seconds * 16000));
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        double t = i / 16000.0;
        // Each 1.3 s period has 0.9 s of tone and 0.4 s of noise alone.
        bool voiced = std::fmod(t, 1.3) < 0.9;
        double hz = 300 + 2500 * (0.5 + 0.5 * std::sin(t * 3.1));
        // The phase is summed sample by sample because hz keeps moving between 300 and 2800;
        // taking the sine of 2 pi hz t directly would pull the pitch away from hz.
        phase += 2 * M_PI * hz / 16000.0;
        double v = noise(rng) + (voiced ? 6000 * std::sin(phase) : 0.0);
        pcm[i] = (int16_t)std::clamp(v, -32768.0, 32767.0);
    }
    return pcm;
}

// On Linux ru_maxrss is in kilobytes and is a high-water mark for the whole process. It does not
// fall when memory is freed, so the differences in main show only growth beyond earlier peaks, and
// the second device can report +0 MB for memory the first already used.
long peak_rss_kb() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 60.0;
    std::string path = "recognition_bench.quill";
    if (!write_model(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::vector<int16_t> pcm = audio(seconds);
    printf("recognition: %.0f s of audio, %d layers x %d units, %d outputs, %d words\n", seconds, kLayers, kHidden,
           kOutputs, kWords);
    for (const char *device : {"cpu:1", "cpu:2"}) {
        long rss_before = peak_rss_kb();
        nb_quill_t *q = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        if (nb_quill_init(path.c_str(), device, true, false, &q) != NB_STATUS_SUCCESS) {
            fprintf(stderr, "cannot create the engine on %s\n", device);
            return 1;
        }
        double create = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long rss_created = peak_rss_kb();
        // Clears whatever creation may have added, so that the stage times cover the process call
        // alone.
        q->stage_times = {};
        char *text = nullptr;
        int32_t count = 0;
        nb_quill_word_t *words = nullptr;
        t0 = std::chrono::steady_clock::now();
        nb_status_t status = nb_quill_process(q, pcm.data(), (int32_t)pcm.size(), &text, &count, &words);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long rss_after = peak_rss_kb();
        if (status != NB_STATUS_SUCCESS) {
            fprintf(stderr, "process failed on %s: %d\n", device, (int)status);
            return 1;
        }
        // A reference into the engine, so the lines below must print before nb_quill_delete.
        const nb_quill_stage_times_t &s = q->stage_times;
        // The real-time factor is processing time per second of audio, so lower is faster: 3 s for
        // 60 s of audio prints 0.050.
        printf("%s: creation %.2f s; process %.2f s, real-time factor %.3f; %d words\n", device, create, elapsed,
               elapsed / seconds, count);
        printf("  front end %.3f s (%.0f%%), network %.3f s (%.0f%%), search %.3f s (%.0f%%), assembly %.4f s\n",
               s.frontend, 100 * s.frontend / elapsed, s.network, 100 * s.network / elapsed, s.search,
               100 * s.search / elapsed, s.assembly);
        printf("  peak resident memory: %ld MB after creation (+%ld MB), %ld MB during process (+%ld MB)\n",
               rss_created / 1024, (rss_created - rss_before) / 1024, rss_after / 1024,
               (rss_after - rss_created) / 1024);
        nb_quill_transcript_delete(text);
        nb_quill_words_delete(words);
        nb_quill_delete(q);
    }
    remove(path.c_str());
    return 0;
}
