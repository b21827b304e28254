// A backoff n-gram language model held in memory: read from and written to
// ARPA text, pruned to a vocabulary or a number of n-grams with the backoff
// weights renormalised afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill_model {

constexpr int kMaxOrder = 6;

struct Ngram {
    std::array<uint32_t, kMaxOrder> w{}; // word ids, only the first `order` used
    float logp = 0;                      // log10 p(w_k | w_1 .. w_k-1)
    float bow = 0;                       // log10 backoff weight of this context
};

class NgramModel {
public:
    int order = 0;
    std::vector<std::string> words; // id -> word
    std::unordered_map<std::string, uint32_t> ids;
    // grams[k - 1]: the k-grams, sorted by their word ids.
    std::vector<std::vector<Ngram>> grams;

    uint32_t id(const std::string &word); // adds the word when new
    const Ngram *find(const uint32_t *w, int k) const;
    Ngram *find(const uint32_t *w, int k);
    // log10 p(w[k-1] | w[0..k-1)) with backoff; -99 when even the unigram is missing.
    double logprob(const uint32_t *w, int k) const;
    size_t total() const;
    void sort();

    // Keeps only n-grams whose words all pass `keep`, then renormalises.
    void restrict_vocabulary(const std::function<bool(const std::string &)> &keep);
    // Removes the n-grams (order >= 2) that change the model least until at
    // most `max_total` n-grams of all orders remain; unigrams always stay.
    void prune(size_t max_total);
    // Drops n-grams whose prefix is missing (they cannot sit in a trie).
    void drop_orphans();
    // Backoff weights that make every context's distribution sum to one again.
    void renormalise();

    void write_arpa(std::ostream &out) const;
};

// Throws std::runtime_error with the line number on malformed input.
NgramModel read_arpa(std::istream &in);

} // namespace quill_model
