// The pronunciation lexicon decoded from the blob: for every vocabulary word
// its pronunciations as sequences of network outputs (each at least 1).
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_quill_lexicon_t {
    int32_t word_count;
    int32_t pronunciation_count;
    int32_t *tokens;     // every pronunciation, grouped by word
    int32_t *offset;     // pronunciation_count + 1 entries into tokens
    int32_t *word_start; // word_count + 1 entries: first pronunciation of each word
};

// Decodes the lexicon block of `size` bytes at `block` (bounds already known
// to lie inside the blob). Pronunciations of one word are sorted by token
// sequence. `limit` bounds the total token count.
nb_status_t nb_quill_lexicon_decode(const uint8_t *block, int64_t size, int32_t word_count, int64_t limit,
                                    nb_quill_lexicon_t **lexicon);

void nb_quill_lexicon_release(nb_quill_lexicon_t *lexicon);
