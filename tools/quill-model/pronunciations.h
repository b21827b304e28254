// Token lists and pronunciation dictionaries, the inputs of the lexicon.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill_model {

// One token per line; line i (from 0) is network output i, line 0 the blank.
struct TokenList {
    std::vector<std::string> names;
    std::unordered_map<std::string, int> index;
};
TokenList read_tokens(std::istream &in);

// WORD TOKEN TOKEN ...; WORD(2) etc. add alternatives; '#' starts a comment.
// Every pronunciation is a list of token indices (>= 1). Throws on unknown
// tokens or a blank token inside a pronunciation.
using Dictionary = std::map<std::string, std::vector<std::vector<int>>>;
Dictionary read_dictionary(std::istream &in, const TokenList &tokens);

} // namespace quill_model
