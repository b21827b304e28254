#include "letter_to_sound.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

extern const char quill_lts_rules[];

namespace quill_model {

namespace {

constexpr int kPad = 8; // wider than any context

bool is_vowel_phone(const std::string &phone) {
    static const char *const vowels[] = {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER",
                                         "EY", "IH", "IY", "OW", "OY", "UH", "UW"};
    for (const char *vowel : vowels)
        if (phone == vowel) return true;
    return false;
}

// The letters a-z that stand for each code point of U+00C0..U+017F (accented
// Latin letters, "Zoë", "café", "Dvořák"); empty for the two signs among them.
const char *const latin_base[] = {
    "a", "a", "a",  "a",  "a", "a", "ae", "c", "e", "e", "e",  "e",  "i", "i", "i",  "i",  // U+00C0
    "d", "n", "o",  "o",  "o", "o", "o",  "",  "o", "u", "u",  "u",  "u", "y", "th", "ss", // U+00D0
    "a", "a", "a",  "a",  "a", "a", "ae", "c", "e", "e", "e",  "e",  "i", "i", "i",  "i",  // U+00E0
    "d", "n", "o",  "o",  "o", "o", "o",  "",  "o", "u", "u",  "u",  "u", "y", "th", "y",  // U+00F0
    "a", "a", "a",  "a",  "a", "a", "c",  "c", "c", "c", "c",  "c",  "c", "c", "d",  "d",  // U+0100
    "d", "d", "e",  "e",  "e", "e", "e",  "e", "e", "e", "e",  "e",  "g", "g", "g",  "g",  // U+0110
    "g", "g", "g",  "g",  "h", "h", "h",  "h", "i", "i", "i",  "i",  "i", "i", "i",  "i",  // U+0120
    "i", "i", "ij", "ij", "j", "j", "k",  "k", "k", "l", "l",  "l",  "l", "l", "l",  "l",  // U+0130
    "l", "l", "l",  "n",  "n", "n", "n",  "n", "n", "n", "ng", "ng", "o", "o", "o",  "o",  // U+0140
    "o", "o", "oe", "oe", "r", "r", "r",  "r", "r", "r", "s",  "s",  "s", "s", "s",  "s",  // U+0150
    "s", "s", "t",  "t",  "t", "t", "t",  "t", "u", "u", "u",  "u",  "u", "u", "u",  "u",  // U+0160
    "u", "u", "u",  "u",  "w", "w", "y",  "y", "y", "z", "z",  "z",  "z", "z", "z",  "s",  // U+0170
};

// `word` in lower-case a-z and apostrophes: accented Latin letters become
// their base letters, every other character is dropped.
std::string plain_letters(const std::string &word) {
    std::string letters;
    for (size_t i = 0; i < word.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (c < 0x80) {
            if (std::isalpha(c) || c == '\'') letters.push_back(static_cast<char>(std::tolower(c)));
            continue;
        }
        if ((c & 0xE0) == 0xC0 && i + 1 < word.size() && (static_cast<unsigned char>(word[i + 1]) & 0xC0) == 0x80) {
            const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(word[i + 1]) & 0x3Fu);
            if (code >= 0xC0 && code < 0x180) letters += latin_base[code - 0xC0];
            ++i;
        }
    }
    return letters;
}

} // namespace

LetterToSound::LetterToSound(const std::string &rules) {
    std::istringstream in(rules);
    std::string line;
    size_t number = 0;
    auto fail = [&](const std::string &why) {
        throw std::runtime_error("letter-to-sound rules, line " + std::to_string(number) + ": " + why);
    };
    std::unordered_map<std::string, int> phone_index;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        if (number == 1) {
            std::string tag, version;
            if (!(fields >> tag >> version) || tag != "quill-lts" || version != "1")
                fail("not a rule file of version 1");
            continue;
        }
        if (number == 2) {
            std::string tag, phone;
            if (!(fields >> tag) || tag != "phones") fail("the phone inventory is missing");
            while (fields >> phone) {
                phone_index.emplace(phone, static_cast<int>(inventory_.size()));
                inventory_.push_back(phone);
            }
            continue;
        }
        int left = -1, right = -1;
        std::string window, output;
        if (!(fields >> left >> right >> window >> output)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            fail("expected: LEFT RIGHT WINDOW PHONES");
        }
        if (left < 0 || right < 0 || left >= kPad || right >= kPad ||
            window.size() != static_cast<size_t>(left + right + 1))
            fail("the window does not match its context sizes");
        if (levels_.empty() || levels_.back().left != left || levels_.back().right != right) {
            for (const Level &l : levels_)
                if (l.left == left && l.right == right) fail("context sizes out of order");
            levels_.push_back({left, right, {}});
        }
        std::vector<int> phones;
        if (output != "-") {
            std::istringstream parts(output);
            for (std::string p; std::getline(parts, p, '+');) {
                auto it = phone_index.find(p);
                if (it == phone_index.end()) fail("unknown phone `" + p + "`");
                phones.push_back(it->second);
            }
        }
        levels_.back().rules[window] = std::move(phones);
    }
    if (inventory_.empty() || levels_.empty()) fail("no rules");
}

const LetterToSound &LetterToSound::builtin() {
    static const LetterToSound rules{std::string(quill_lts_rules)};
    return rules;
}

std::vector<const std::vector<int> *> LetterToSound::rules_for(const std::string &padded, size_t at) const {
    std::vector<const std::vector<int> *> found;
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
        auto it = level->rules.find(
            padded.substr(at - static_cast<size_t>(level->left), static_cast<size_t>(level->left + level->right + 1)));
        if (it != level->rules.end()) found.push_back(&it->second);
    }
    return found;
}

bool LetterToSound::has_vowel(const std::vector<int> &phones) const {
    for (int p : phones)
        if (is_vowel_phone(inventory_[static_cast<size_t>(p)])) return true;
    return false;
}

std::vector<std::string> LetterToSound::phones(const std::string &word) const {
    const std::string letters = plain_letters(word);
    const std::string padded = std::string(kPad, '#') + letters + std::string(kPad, '#');
    const size_t n = letters.size();
    // Each letter reads by the rule of its largest context that has one.
    std::vector<std::vector<const std::vector<int> *>> rules(n);
    std::vector<const std::vector<int> *> chosen(n, nullptr);
    std::vector<std::vector<int>> plain(n); // a letter's plainest vowel, when no rule gives one
    bool any_vowel = false;
    for (size_t k = 0; k < n; ++k) {
        rules[k] = rules_for(padded, k + kPad);
        if (!rules[k].empty()) chosen[k] = rules[k].front();
        if (chosen[k] && has_vowel(*chosen[k])) any_vowel = true;
    }
    // A large context can be one word's spelling read into another ("-bed" of
    // "described" into "bed", "ea" of "beaber" made silent): a word left
    // without any vowel, or a run of two or more vowel letters that sounds
    // none, takes the largest smaller context that gives a vowel, or the
    // letter's plainest vowel. Single silent vowels stay: most are right
    // ("every", "tuesday"), and voicing them costs more held-out words than
    // it mends.
    auto vowel_letter = [](char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; };
    for (size_t k = 0; k < n;) {
        if (!vowel_letter(letters[k])) {
            ++k;
            continue;
        }
        const size_t start = k;
        while (k < n && vowel_letter(letters[k])) ++k;
        bool sounded = (start > 0 && chosen[start - 1] && has_vowel(*chosen[start - 1])) ||
                       (k < n && chosen[k] && has_vowel(*chosen[k]));
        for (size_t j = start; j < k && !sounded; ++j) sounded = chosen[j] && has_vowel(*chosen[j]);
        if (sounded || (any_vowel && k - start < 2)) continue;
        bool mended = false;
        for (size_t j = start; j < k && !mended; ++j) {
            for (size_t r = 1; r < rules[j].size() && !mended; ++r) {
                if (has_vowel(*rules[j][r])) {
                    chosen[j] = rules[j][r];
                    mended = true;
                }
            }
        }
        if (!mended) {
            static const char *const plain_vowel[] = {"AE", "EH", "IH", "AA", "AH"}; // a e i o u
            const char letter = letters[start];
            const size_t which = letter == 'a' ? 0 : letter == 'e' ? 1 : letter == 'i' ? 2 : letter == 'o' ? 3 : 4;
            auto it = std::find(inventory_.begin(), inventory_.end(), plain_vowel[which]);
            if (it != inventory_.end()) {
                plain[start].assign(1, static_cast<int>(it - inventory_.begin()));
                chosen[start] = &plain[start];
                mended = true;
            }
        }
        any_vowel = any_vowel || mended;
    }
    std::vector<std::string> out;
    for (const std::vector<int> *rule : chosen)
        if (rule)
            for (int p : *rule) out.push_back(inventory_[static_cast<size_t>(p)]);
    return out;
}

} // namespace quill_model
