#include "letter_to_sound.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

extern const char quill_lts_rules[];

namespace quill_model {

namespace {

constexpr int kPad = 8; // wider than any context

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
            if (!(fields >> tag >> version) || tag != "quill-lts" || version != "1") fail("not a rule file of version 1");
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
        if (left < 0 || right < 0 || left >= kPad || right >= kPad || window.size() != static_cast<size_t>(left + right + 1))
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

std::vector<std::string> LetterToSound::phones(const std::string &word) const {
    std::string letters;
    for (unsigned char c : word)
        if (std::isalpha(c) || c == '\'') letters.push_back(static_cast<char>(std::tolower(c)));
    const std::string padded = std::string(kPad, '#') + letters + std::string(kPad, '#');
    std::vector<std::string> out;
    for (size_t k = 0; k < letters.size(); ++k) {
        const size_t at = k + kPad;
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
            auto it = level->rules.find(padded.substr(at - static_cast<size_t>(level->left),
                                                      static_cast<size_t>(level->left + level->right + 1)));
            if (it == level->rules.end()) continue;
            for (int p : it->second) out.push_back(inventory_[static_cast<size_t>(p)]);
            break;
        }
    }
    return out;
}

} // namespace quill_model
