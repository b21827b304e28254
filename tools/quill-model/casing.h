// The casing table of a model: the usual spelling of the vocabulary words that
// are not written in lower case ("I", "Boston", "NASA", "McDonald"), counted
// in cased running text. The engine capitalises punctuated transcripts with
// it; it travels as word list A of the language record, after a tag, so that
// a model keeps its layout and older readers skip the table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quill_model {

// First string of word list A when the list is a casing table.
extern const char casing_tag[];

class CasingCounter {
public:
    explicit CasingCounter(std::unordered_set<std::string> vocabulary) : vocabulary_(std::move(vocabulary)) {}
    // Counts the spellings of one line of text. Words that start a sentence
    // are capitalised whatever they are, so they are not counted.
    void add_line(const std::string &line);
    // Spellings used for more than `min_share` of a word's `min_count` or
    // more uses and not all lower case (a tie keeps the lower case), sorted by their lower-case form; "I" and
    // its contractions always.
    std::vector<std::string> table(int64_t min_count, double min_share) const;
    uint64_t counted() const { return counted_; }

private:
    std::unordered_set<std::string> vocabulary_;
    std::unordered_map<std::string, std::map<std::string, int64_t>> forms_; // lower case -> spelling -> uses
    uint64_t counted_ = 0;
};

struct CasingOptions {
    std::string model, output;
    std::vector<std::string> texts; // plain, .xz or .gz
    int64_t min_count = 3;
    double min_share = 0.5;
};

struct CasingReport {
    size_t entries = 0;
    uint64_t counted = 0;
    size_t bytes = 0;
};

// Counts the texts and writes the model with its casing table in place of
// the language record's word list A.
CasingReport add_casing(const CasingOptions &options);

// A model file's bytes with `table` as the casing table (an empty table
// removes it).
std::vector<uint8_t> with_casing(const std::vector<uint8_t> &model, const std::vector<std::string> &table);

} // namespace quill_model
