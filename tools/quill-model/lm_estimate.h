// Estimating a backoff n-gram model (order 1 to 3) from plain text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ngram_model.h"

namespace quill_model {

enum class Smoothing { kneser_ney, witten_bell };

struct EstimateOptions {
    int order = 3;
    Smoothing smoothing = Smoothing::kneser_ney;
    size_t vocab_size = 0;                 // 0: every word seen (or listed)
    std::unordered_set<std::string> vocab; // empty: any word
    uint32_t cutoff = 1;                   // minimum count of n-grams of order 3 and above
    size_t max_ngrams = 0;                 // 0: no pruning
    bool keep_punctuation = false;         // "," "." "?" are words
};

struct EstimateReport {
    uint64_t sentences = 0, tokens = 0, distinct_words = 0, unknown_tokens = 0;
    std::vector<uint64_t> distinct_ngrams; // before cutoffs and pruning
};

// Splits one line of running text into lower-case words: punctuation goes,
// apostrophes inside words stay, hyphens split, numbers become words. With
// `keep_punctuation`, sentence marks become the words "," "." and "?".
std::vector<std::string> normalise_line(const std::string &line, bool keep_punctuation = false);

// Calls `f` with every line of the file at `path` (plain text; ".xz" and
// ".gz" files through their decompressors).
void read_lines(const std::string &path, const std::function<void(const std::string &)> &f);

// Reads every line of `inputs` (plain text; ".xz" and ".gz" files through
// their decompressors) as one sentence.
NgramModel estimate(const std::vector<std::string> &inputs, const EstimateOptions &options, EstimateReport &report);

} // namespace quill_model
