// Decoding of the vocabulary block and the resolution of word lists.
#pragma once

#include <cstdint>

#include "recognition/nb_graph.h"

// Decodes the vocabulary block at the start of `blob` and stores its size
// through `block_size`. INVALID_ARGUMENT for a malformed block.
nb_status_t nb_quill_vocabulary_decode(const uint8_t *blob, int64_t blob_size, int64_t *block_size,
                                       nb_quill_vocabulary_t **vocabulary);

// Fills punctuation_ids and sentence_end_ids from the given lists (null: empty).
nb_status_t nb_quill_vocabulary_resolve(nb_quill_vocabulary_t *vocabulary, const nb_quill_word_lists_t *lists);
