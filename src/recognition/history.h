// Word histories shared between hypotheses as a prefix tree.
#pragma once

#include <cstdint>

struct nb_quill_history_t {
    nb_quill_history_t *parent;
    uint32_t word; // vocabulary index + 1; 0 for the root
    int32_t refcount;
    int32_t child_count;
    nb_quill_history_t **children; // ascending by word
};
static_assert(sizeof(nb_quill_history_t) == 32, "history nodes are 32 bytes");

// A new root (word 0, refcount 1), or null without memory.
nb_quill_history_t *nb_quill_history_root();

// The child of `history` for `word` with one more reference, created when
// missing. Null without memory (nothing changed).
nb_quill_history_t *nb_quill_history_extend(nb_quill_history_t *history, uint32_t word);

// Drops one reference; nodes left without references and children are
// removed, up the tree.
void nb_quill_history_release(nb_quill_history_t *history);
