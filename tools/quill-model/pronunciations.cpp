/*
 * Turns the two text inputs into lookup tables, one line at a time. The token list must be read
 * first, since the dictionary reader uses its index to turn token names into numbers. Either
 * reader throws at the first bad line, so a caller never receives a partial table.
 */
#include "pronunciations.h"

#include <algorithm>
#include <istream>
#include <sstream>
#include <stdexcept>

namespace quill_model {

TokenList read_tokens(std::istream &in) {
    TokenList t;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        // A blank line is refused, not skipped, because skipping it would shift the index of every
        // later token.
        if (!(fields >> name))
            throw std::runtime_error("token list line " + std::to_string(t.names.size() + 1) + " is empty");
        // The size before the push is this token's position, so names[index[name]] == name holds.
        if (!t.index.emplace(name, static_cast<int>(t.names.size())).second)
            throw std::runtime_error("token `" + name + "` appears twice");
        t.names.push_back(name);
    }
    if (t.names.size() < 2) throw std::runtime_error("the token list needs the blank and at least one token");
    return t;
}

Dictionary read_dictionary(std::istream &in, const TokenList &tokens) {
    Dictionary d;
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string word;
        if (!(fields >> word)) continue;
        // READ(2) is cut at offset 4 to READ, while (23) stays whole because its bracket opens at
        // 0.
        if (word.size() > 3 && word.back() == ')') {
            auto open = word.rfind('(');
            if (open != std::string::npos && open > 0 &&
                std::all_of(word.begin() + static_cast<long>(open) + 1, word.end() - 1, ::isdigit))
                word.resize(open);
        }
        std::vector<int> pron;
        std::string token;
        while (fields >> token) {
            auto it = tokens.index.find(token);
            if (it == tokens.index.end())
                throw std::runtime_error("dictionary line " + std::to_string(number) + ": unknown token `" + token +
                                         "`");
            if (it->second == 0)
                throw std::runtime_error("dictionary line " + std::to_string(number) + ": the blank cannot be spoken");
            pron.push_back(it->second);
        }
        if (pron.empty()) throw std::runtime_error("dictionary line " + std::to_string(number) + ": no tokens");
        // The entry is created only after the checks, so no word has an empty list; repeated
        // pronunciations are dropped, keeping first-seen order.
        auto &list = d[word];
        if (std::find(list.begin(), list.end(), pron) == list.end()) list.push_back(std::move(pron));
    }
    return d;
}

} // namespace quill_model
