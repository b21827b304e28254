// The vocabulary and the decoding graph built from the model's recognition
// blob: the pronunciation lexicon composed with the backoff n-gram model.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_quill_language_t;

// Words in byte order (every lookup is a binary search), plus the vocabulary
// indices of the language's punctuation and sentence-end words.
struct nb_quill_vocabulary_t {
    char *text; // every word, NUL-terminated, one after another
    int32_t word_count;
    char **words; // word_count pointers into text
    int32_t punctuation_count;
    int32_t *punctuation_ids; // vocabulary index or -1 when absent
    int32_t sentence_end_count;
    int32_t *sentence_end_ids; // vocabulary index or -1 when absent
};

// A built graph keeps every state's arcs side by side: state s owns arcs
// arc_start[s] .. arc_start[s + 1] - 1, its epsilon arcs first, then its
// token arcs, each kind in the order the composition made them (the search's
// scan order depends on it). A graph built by hand instead chains each
// state's arcs through first_arc / arc_next in creation order, with
// arc_start null; the search then walks the chain and skips the other kind.
// Costs are in eighths of a decade (-log10 p * 8).
struct nb_quill_graph_t {
    int32_t state_count; // state 0 is the start state
    uint8_t *final;      // 1 for language-model states, 0 inside a word
    int32_t *first_arc;  // chained graphs: -1 when the state has no arc
    int32_t arc_count;
    int16_t *arc_token; // network output consumed; 0 = epsilon (no frame)
    int32_t *arc_word;  // vocabulary index emitted, -1 for none (epsilon arcs only)
    int8_t *arc_weight;
    int32_t *arc_target;
    int32_t *arc_next;                 // chained graphs: next arc of the same source state, -1 at the end
    int32_t *arc_start;                // built graphs: state_count + 1 entries
    nb_quill_vocabulary_t *vocabulary; // owned by the graph
    nb_quill_language_t *language;     // borrowed: the engine owns and releases it
    // Sentence marks: when the language model has the sentence-start word
    // "<s>", a search starts in its context (else in state 0); when it has the
    // sentence-end word "</s>", end_cost[s] is the cost of ending the sentence
    // in language-model state s (0..end_cost_count-1, eighths of a decade,
    // backoff costs included), added when a search ends there. Neither mark
    // is ever a word of the graph. end_cost is null without "</s>".
    int32_t start_state;
    int32_t end_cost_count;
    int32_t *end_cost;
    // With end costs and the language's sentence-end words: end_mark[s]
    // (end_cost_count entries) is the vocabulary index of the sentence-end
    // word most likely to close a sentence in state s, "<mark> </s>" with
    // backoff costs (-1 when none of them is in the language model), which is
    // the mark a transcript that ends without one is given. Null otherwise.
    int32_t *end_mark;
};

// The vocabulary strings of the sentence marks.
constexpr const char *nb_quill_sentence_start = "<s>";
constexpr const char *nb_quill_sentence_end = "</s>";

// The epsilon arcs of state s of a built graph are arc_start[s] .. end - 1,
// its token arcs end .. arc_start[s + 1] - 1.
inline int32_t nb_quill_graph_epsilon_end(const nb_quill_graph_t *g, int32_t s) {
    int32_t a = g->arc_start[s];
    const int32_t end = g->arc_start[s + 1];
    while (a < end && g->arc_token[a] == 0) ++a;
    return a;
}

// Word lists of the language record that the vocabulary resolves to indices.
struct nb_quill_word_lists_t {
    int32_t punctuation_count;
    char **punctuation;
    int32_t sentence_end_count;
    char **sentence_end;
};

// Decodes the vocabulary, lexicon and language model of `blob` and composes
// them into a new graph stored through `graph` (null on failure). The blob is
// untrusted: any bound violated, any block or packed array running past the
// end, a word index out of range or a language-model context without a
// backoff target, or a token above 32767, gives NB_STATUS_INVALID_ARGUMENT; NB_STATUS_OUT_OF_MEMORY when
// an allocation fails. Pushes messages only where the pronunciation sort runs
// out of memory (nb_error_out_of_memory, then nb_error_at with nb_tag_lexicon);
// the caller adds its own location. Everything built is freed on failure. `language` may be null (no word
// lists); the graph keeps it by reference.
nb_status_t nb_quill_graph_build(const uint8_t *blob, int64_t blob_size, nb_quill_language_t *language,
                                 nb_quill_graph_t **graph);

// The same build with the word lists given directly (the graph's language stays null).
nb_status_t nb_quill_graph_build_lists(const uint8_t *blob, int64_t blob_size, const nb_quill_word_lists_t *lists,
                                       nb_quill_graph_t **graph);

// Frees the arrays and the vocabulary; null does nothing. The language record is not touched.
void nb_quill_graph_release(nb_quill_graph_t *graph);

// NB_STATUS_INVALID_ARGUMENT unless every arc token lies in 0..output_count-1,
// so that the search never reads past a frame's scores.
nb_status_t nb_quill_graph_check_tokens(const nb_quill_graph_t *graph, int32_t output_count);

// Vocabulary index of `word` (byte-wise binary search), or -1.
int32_t nb_quill_vocabulary_find(const nb_quill_vocabulary_t *vocabulary, const char *word);

void nb_quill_vocabulary_release(nb_quill_vocabulary_t *vocabulary);
