// Small recognition blobs described in plain containers, for the graph tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/nb_alloc.h"
#include "recognition/blob_encode.h"

// One n-gram in a preorder list: its parent is the nearest earlier node one level up, and the
// words on the path from the root spell it. Depths 0, 1, 2, 1 with words -1, 0, 1, 1 mean the
// root, word 0, the bigram 0 1, and word 1.
struct lm_node {
    int32_t depth;
    int32_t word; // -1 for the root
    int8_t cost;  // eighths of a decade
    int8_t backoff = 0;
};

// A word's position in words is the id that prons and lm refer to.
struct blob_spec {
    std::vector<std::string> words;
    std::vector<std::pair<int32_t, std::vector<int32_t>>> prons; // word, tokens
    std::vector<lm_node> lm;
    int32_t state_capacity = 0;
    int32_t arc_capacity = 0;

    // Every word a unigram with the given costs (0 when none given).
    static blob_spec unigrams(std::vector<std::string> words,
                              std::vector<std::pair<int32_t, std::vector<int32_t>>> prons,
                              std::vector<int8_t> costs = {}) {
        blob_spec s{std::move(words), std::move(prons), {{0, -1, 0}}};
        // When costs are given there must be one for each word, since they are read by word index.
        for (int32_t i = 0; i < static_cast<int32_t>(s.words.size()); ++i)
            s.lm.push_back({1, i, costs.empty() ? int8_t{0} : costs[i]});
        return s;
    }

    std::vector<uint8_t> encode() const {
        std::vector<const char *> w;
        for (auto &x : words) w.push_back(x.c_str());
        // Pronunciations are flattened: tokens 1 2 and 1 3 become tok 1 2 1 3 with off 0 2 4, one
        // offset more than there are pronunciations.
        std::vector<int32_t> pw, off{0}, tok;
        for (auto &[word, t] : prons) {
            pw.push_back(word);
            tok.insert(tok.end(), t.begin(), t.end());
            off.push_back(static_cast<int32_t>(tok.size()));
        }
        std::vector<int32_t> depth, word;
        std::vector<int8_t> prob, backoff;
        int32_t order = 1;
        for (auto &n : lm) {
            depth.push_back(n.depth);
            word.push_back(n.word);
            // The encoder takes log probabilities, so costs change sign. A cost of 127 is written
            // as -128, whose negation does not fit in 8 bits and reads back as 127.
            prob.push_back(n.cost == 127 ? int8_t{-128} : static_cast<int8_t>(-n.cost));
            backoff.push_back(n.backoff == 127 ? int8_t{-128} : static_cast<int8_t>(-n.backoff));
            if (n.depth > order) order = n.depth;
        }
        nb_quill_blob_source_t src{};
        src.word_count = static_cast<int32_t>(w.size());
        src.words = w.data();
        src.pronunciation_count = static_cast<int32_t>(pw.size());
        src.pronunciation_word = pw.data();
        src.pronunciation_offset = off.data();
        src.tokens = tok.data();
        src.token_inventory = 8;
        src.lm_node_count = static_cast<int32_t>(depth.size());
        src.lm_depth = depth.data();
        src.lm_word = word.data();
        src.lm_prob = prob.data();
        src.lm_backoff = backoff.data();
        src.lm_order = order;
        src.state_capacity = state_capacity;
        src.arc_capacity = arc_capacity;
        uint8_t *blob = nullptr;
        int64_t size = 0;
        // A refused source shows only as an empty vector, so callers test for that.
        if (nb_quill_blob_encode(&src, &blob, &size) != NB_STATUS_SUCCESS) return {};
        // Copied so that the encoder's buffer can be freed here and callers own a plain vector.
        std::vector<uint8_t> out(blob, blob + size);
        nb_mem_free(blob);
        return out;
    }
};
