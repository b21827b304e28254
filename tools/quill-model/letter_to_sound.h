// Pronunciations for words the dictionary lacks: letter-context rules learnt
// from the dictionary (training/lts_train.py writes them; the tool carries a
// copy of tools/quill-model/lts_rules.txt).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace quill_model {

class LetterToSound {
public:
    // Parses the rule text; throws std::runtime_error when it is malformed.
    explicit LetterToSound(const std::string &rules);
    // The rules built into the tool.
    static const LetterToSound &builtin();

    // Phone names for `word` (letters are lower-cased, accented Latin letters
    // read as their base letters, "Zoë" as "zoe"; other characters than
    // letters and apostrophes are skipped). Empty when nothing is left to read.
    std::vector<std::string> phones(const std::string &word) const;
    // The phone names in their order, the order of the standard token list.
    const std::vector<std::string> &inventory() const { return inventory_; }

private:
    struct Level {
        int left = 0, right = 0;
        std::unordered_map<std::string, std::vector<int>> rules; // window -> phone indices
    };
    // Every rule that matches the letter at `at` of the padded word, largest context first.
    std::vector<const std::vector<int> *> rules_for(const std::string &padded, size_t at) const;
    bool has_vowel(const std::vector<int> &phones) const;

    std::vector<std::string> inventory_;
    std::vector<Level> levels_; // smallest context first
};

} // namespace quill_model
