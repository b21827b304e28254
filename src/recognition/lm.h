// The backoff n-gram model decoded from the blob, as a trie in preorder.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_quill_lm_t {
    int32_t node_count;   // node 0 is the empty context
    int32_t *word;        // vocabulary index, -1 for the root
    int8_t *prob;         // cost of the n-gram ending at the node, eighths of a decade
    int8_t *backoff;      // cost of backing off from the node's context, 0 without children
    int32_t *depth;       // n-gram length (root 0)
    int32_t *child_start; // node_count + 1 entries into children
    int32_t *children;    // node_count - 1 entries, sorted by rising word within each node
    int32_t *child_word;  // node_count - 1 entries: the word of each entry of children
    int32_t word_count;   // vocabulary size the words lie within
    int32_t *unigram;     // word_count entries: the root's child with that word, or -1
};

// Decodes the language-model block of `size` bytes (known to lie inside the
// blob). INVALID_ARGUMENT for a malformed block or a word outside 0..word_count-1.
nb_status_t nb_quill_lm_decode(const uint8_t *block, int64_t size, int32_t word_count, nb_quill_lm_t **lm);

// Child of `node` with `word`, or -1 (a table lookup at the root, a binary
// search elsewhere).
int32_t nb_quill_lm_child(const nb_quill_lm_t *lm, int32_t node, int32_t word);

void nb_quill_lm_release(nb_quill_lm_t *lm);
