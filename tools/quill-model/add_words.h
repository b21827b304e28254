// Adding words with their pronunciations to a finished model file: the
// vocabulary, the lexicon and the language model (as unigrams) grow, the
// graph capacities follow, every other section is copied unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quill_model {

struct NewWord {
    std::string word;
    std::vector<std::string> pronunciation; // token names or indices; empty: letter-to-sound
};

struct AddWordsOptions {
    std::string model, output;
    std::string tokens; // token list naming the outputs; empty: the standard English list
    std::vector<NewWord> words;
    std::optional<double> log10_prob; // unigram probability of new words; none: the median unigram's
};

struct AddedWord {
    std::string word;
    std::vector<std::string> pronunciation;
    bool guessed = false;  // from the letter-to-sound rules
    bool new_word = false; // false: a pronunciation for a word already there
    bool changed = false;  // false: the model had it already
};

struct AddWordsReport {
    std::vector<AddedWord> words;
    int32_t words_before = 0, words_after = 0;
    int8_t unigram_cost = 0; // eighths of a decade
    size_t blob_bytes = 0;
    int32_t states = 0, arcs = 0;
};

// `WORD` or `WORD=TOKEN TOKEN ...`.
NewWord parse_word_argument(const std::string &argument);
// One word a line, optionally followed by its tokens; '#' starts a comment.
std::vector<NewWord> read_word_list(const std::string &path);

// Throws std::runtime_error on bad input or an unreadable model.
AddWordsReport add_words(const AddWordsOptions &options);

} // namespace quill_model
