/*
 * Lends a language's punctuation and sentence-end lists to the graph build, or empty lists when
 * the language or its punctuation is missing, and records the language in the result.
 */
#include "model/nb_language.h"
#include "recognition/nb_graph.h"

nb_status_t nb_quill_graph_build(const uint8_t *blob, int64_t blob_size, nb_quill_language_t *language,
                                 nb_quill_graph_t **graph) {
    nb_quill_word_lists_t lists{};
    if (language && language->punctuation) {
        lists.punctuation_count = language->punctuation->punctuation.count;
        lists.punctuation = language->punctuation->punctuation.strings;
        lists.sentence_end_count = language->punctuation->sentence_end.count;
        lists.sentence_end = language->punctuation->sentence_end.strings;
    }
    nb_status_t status = nb_quill_graph_build_lists(blob, blob_size, &lists, graph);
    // Only a successful build leaves a graph to write to.
    if (status == NB_STATUS_SUCCESS) (*graph)->language = language;
    return status;
}
