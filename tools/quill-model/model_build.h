// Assembling a model file from its documented inputs (docs/model-inputs.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recognition/blob_encode.h"

namespace quill_model {

struct BuildOptions {
    std::string tokens, dictionary, arpa, network, diarization, output;
    size_t max_words = 0;  // 0: every dictionary word
    size_t max_ngrams = 0; // 0: no pruning
    std::string language = "en";
    std::string text;
    bool punctuation_info = false;
    std::vector<std::string> sentence_end, punctuation;
    bool spaces = true;
    bool sentence_marks = true; // keep "<s>" and "</s>" of the ARPA model
    double weight_scale = 1.0, blank_penalty = 0.0;
    std::array<double, 4> confidence{};
    // Added to the log10 probability of every n-gram ending in the word
    // (at most 0), after pruning: a decoding bias, the backoff weights stay.
    std::vector<std::pair<std::string, double>> boosts;
};

struct BuildReport {
    size_t words = 0, pronunciations = 0; // the sentence marks not counted
    size_t sentence_marks = 0;            // "<s>" and "</s>" kept in the vocabulary
    std::vector<size_t> ngrams_by_order;
    size_t blob_bytes = 0;
    int32_t states = 0, arcs = 0;
    std::vector<std::string> notes;
};

// What a recognition blob is made of: the words in byte order, their
// pronunciations as runs of tokens, and the language model's trie in preorder.
struct BlobLists {
    std::vector<std::string> words;
    std::vector<int32_t> pron_word, pron_offset{0}, pron_tokens;
    std::vector<int32_t> lm_depth, lm_word;
    std::vector<int8_t> lm_prob, lm_backoff;
    int32_t token_inventory = 1, lm_order = 1;

    // Appends every pronunciation of word `index`.
    void add_pronunciations(int32_t index, const std::vector<std::vector<int32_t>> &list);
    // Appends one trie node (depth 0: the root).
    void add_node(int32_t depth, int32_t word, int8_t prob, int8_t backoff);
};

// Encodes the lists, composes their decoding graph to learn its state and
// arc counts, and encodes them again with those counts stored as the initial
// capacities. Throws std::runtime_error when they cannot be encoded.
std::vector<uint8_t> encode_blob(const BlobLists &lists, int32_t &states, int32_t &arcs);

// The recognition blob alone, from the dictionary and ARPA inputs; `report`
// receives the counts. Throws std::runtime_error on bad input.
std::vector<uint8_t> build_blob(const BuildOptions &options, BuildReport &report);

// The whole model file. Throws std::runtime_error on bad input.
BuildReport build_model(const BuildOptions &options);

// What `with_recognition` changes in a model file; what is left unset stays.
struct RecognitionEdit {
    std::vector<uint8_t> network; // a recognition network record (empty: keep the model's)
    std::optional<double> weight_scale, blank_penalty;
    std::optional<std::array<double, 4>> confidence;
};

// A model file's bytes with another recognition network and/or decoder
// parameters and confidence coefficients; the language record, lexicon,
// language model and speaker section are kept byte for byte. The new network
// must be for the same language and have as many outputs as the one it
// replaces (the lexicon's tokens index them). Throws std::runtime_error.
std::vector<uint8_t> with_recognition(const std::vector<uint8_t> &model, const RecognitionEdit &edit);

// Q10 value of a real number, refusing what 16 bits cannot hold.
int16_t to_q10(double value, const char *what);

} // namespace quill_model
