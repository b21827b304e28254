// Writing the recognition blob: the exact inverse of its decoder. Used by the
// model toolkit and by tests that build small or deliberately broken blobs.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_quill_blob_source_t {
    // Vocabulary, strictly rising in byte order, no empty word after the first.
    int32_t word_count;
    const char *const *words;
    // Lexicon: pronunciation p is tokens[offset[p] .. offset[p+1]) of word
    // pronunciation_word[p]; every token at least 1.
    int32_t pronunciation_count;
    const int32_t *pronunciation_word;
    const int32_t *pronunciation_offset;
    const int32_t *tokens;
    int32_t token_inventory; // stored beside the lexicon for information (blank included)
    // Language model in preorder: depth (root 0, first), word (-1 for the
    // root), stored probability and backoff bytes (-cost; -128 reads as 127).
    int32_t lm_node_count;
    const int32_t *lm_depth;
    const int32_t *lm_word;
    const int8_t *lm_prob;
    const int8_t *lm_backoff; // read only for nodes with children
    int32_t lm_order;         // stored for information, at least 1
    // Initial graph capacities; both 0 leaves them out.
    int32_t state_capacity;
    int32_t arc_capacity;
};

// A new blob (nb_malloc'd; free with nb_mem_free) and its size.
// INVALID_ARGUMENT when the source cannot be represented (words out of order,
// a zero token, a language-model tree that is not in preorder, sizes beyond
// 32 bits).
nb_status_t nb_quill_blob_encode(const nb_quill_blob_source_t *source, uint8_t **blob, int64_t *size);
