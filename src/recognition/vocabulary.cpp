/*
 * Turns a packed prefix tree into a sorted word array, then answers lookups by binary search.
 * Decoding walks the tree twice: the first walk checks the order of the labels and measures the
 * text, the second writes the words into one buffer of exactly that size. The order enforced while
 * decoding is what the search relies on, and the resolver uses that search to turn word lists into
 * indices.
 */
#include "recognition/vocabulary.h"

#include <cstring>

#include "platform/nb_alloc.h"
#include "recognition/blob_format.h"

namespace {

// depth is indexed by tree node, the other two by depth. The destructor frees them on each early
// return.
struct vocabulary_scratch {
    int32_t *depth = nullptr;
    int32_t *path_label = nullptr;
    int32_t *last_child = nullptr;
    ~vocabulary_scratch() {
        nb_mem_free(depth);
        nb_mem_free(path_label);
        nb_mem_free(last_child);
    }
};

} // namespace

void nb_quill_vocabulary_release(nb_quill_vocabulary_t *vocabulary) {
    if (!vocabulary) return;
    nb_mem_free(vocabulary->text);
    nb_mem_free(vocabulary->words);
    nb_mem_free(vocabulary->punctuation_ids);
    nb_mem_free(vocabulary->sentence_end_ids);
    nb_mem_free(vocabulary);
}

nb_status_t nb_quill_vocabulary_decode(const uint8_t *blob, int64_t blob_size, int64_t *block_size,
                                       nb_quill_vocabulary_t **vocabulary) {
    *vocabulary = nullptr;
    if (!blob || blob_size < 8) return NB_STATUS_INVALID_ARGUMENT;
    const int64_t size = nb_blob_i32(blob);
    const int32_t count = nb_blob_i32(blob + 4);
    if (size < 9 || size % 4 != 0 || size > blob_size || count < 1) return NB_STATUS_INVALID_ARGUMENT;
    const int64_t tree_bytes = nb_packed_bytes(2 * static_cast<int64_t>(count), 1);
    // The block is an 8-byte header, the tree bits, then one label byte per node; this check keeps
    // every labels[k] read inside it.
    if (8 + tree_bytes + count > size) return NB_STATUS_INVALID_ARGUMENT;
    const uint8_t *bits = blob + 8;
    const uint8_t *labels = bits + tree_bytes;

    vocabulary_scratch s;
    s.depth = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(count), sizeof(int32_t)));
    s.path_label = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(count) + 1, sizeof(int32_t)));
    // One entry more than there are nodes, because the walk also resets last_child[d + 1] for a
    // node at depth d.
    s.last_child = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(count) + 1, sizeof(int32_t)));
    if (!s.depth || !s.path_label || !s.last_child) return NB_STATUS_OUT_OF_MEMORY;
    nb_status_t status = nb_blob_read_tree(bits, count, s.depth);
    if (status != NB_STATUS_SUCCESS) return status;

    // Lookups are binary searches, so siblings must come in strictly rising
    // label order (the word end first); a word end cannot continue a word.
    const int64_t limit = nb_blob_expansion_limit(blob_size);
    int64_t word_count = 0;
    int64_t text_size = 0;
    s.last_child[1] = -1;
    for (int32_t k = 1; k < count; ++k) {
        const int32_t d = s.depth[k];
        const int32_t label = labels[k];
        // Resetting to -1 on entering a node lets its first child carry label 0. Siblings 0, 97,
        // 98 pass; 97, 97 or 97, 0 fail.
        if (label <= s.last_child[d]) return NB_STATUS_INVALID_ARGUMENT;
        if (d >= 2 && s.path_label[d - 1] == 0) return NB_STATUS_INVALID_ARGUMENT;
        s.last_child[d] = label;
        s.last_child[d + 1] = -1;
        s.path_label[d] = label;
        if (label == 0) {
            ++word_count;
            // A word end at depth d has d - 1 letters above it, plus the NUL: "ab" ends at depth 3
            // and takes 3 bytes. Shared prefixes are written out for each word, so the text can
            // outgrow the blob, hence the limit.
            text_size += d;
            if (text_size > limit) return NB_STATUS_INVALID_ARGUMENT;
        }
    }

    auto *v = static_cast<nb_quill_vocabulary_t *>(nb_calloc(1, sizeof(nb_quill_vocabulary_t)));
    if (!v) return NB_STATUS_OUT_OF_MEMORY;
    v->text = static_cast<char *>(nb_malloc(static_cast<size_t>(text_size) + 1));
    v->words = static_cast<char **>(nb_calloc(static_cast<size_t>(word_count) + 1, sizeof(char *)));
    if (!v->text || !v->words) {
        nb_quill_vocabulary_release(v);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    v->word_count = static_cast<int32_t>(word_count);
    char *out = v->text;
    int32_t w = 0;
    // Entries 1 to d - 1 of path_label hold the ancestors' labels when a word end is reached;
    // deeper ones may be stale but are not read.
    for (int32_t k = 1; k < count; ++k) {
        const int32_t d = s.depth[k];
        s.path_label[d] = labels[k];
        if (labels[k] != 0) continue;
        v->words[w++] = out;
        for (int32_t i = 1; i < d; ++i) *out++ = static_cast<char>(s.path_label[i]);
        *out++ = '\0';
    }
    *block_size = size;
    *vocabulary = v;
    return NB_STATUS_SUCCESS;
}

// The labels are unsigned bytes and strcmp compares as unsigned char, so both agree on the order.
// With no words hi starts at -1 and the result is -1.
int32_t nb_quill_vocabulary_find(const nb_quill_vocabulary_t *vocabulary, const char *word) {
    if (!vocabulary || !word) return -1;
    int32_t lo = 0;
    int32_t hi = vocabulary->word_count - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = std::strcmp(vocabulary->words[mid], word);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

namespace {

nb_status_t resolve_list(const nb_quill_vocabulary_t *v, int32_t count, char *const *list, int32_t *out_count,
                         int32_t **out_ids) {
    *out_count = 0;
    *out_ids = nullptr;
    if (count <= 0 || !list) return NB_STATUS_SUCCESS;
    auto *ids = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(count), sizeof(int32_t)));
    if (!ids) return NB_STATUS_OUT_OF_MEMORY;
    // An absent word keeps its place as -1, so ids[i] still matches list[i].
    for (int32_t i = 0; i < count; ++i) ids[i] = nb_quill_vocabulary_find(v, list[i]);
    *out_count = count;
    *out_ids = ids;
    return NB_STATUS_SUCCESS;
}

} // namespace

// Expects a vocabulary not resolved before, since the id pointers are overwritten without being
// freed. If the second list fails, the first list's ids stay with the vocabulary and go when it is
// released.
nb_status_t nb_quill_vocabulary_resolve(nb_quill_vocabulary_t *vocabulary, const nb_quill_word_lists_t *lists) {
    if (!lists) return NB_STATUS_SUCCESS;
    nb_status_t status = resolve_list(vocabulary, lists->punctuation_count, lists->punctuation,
                                      &vocabulary->punctuation_count, &vocabulary->punctuation_ids);
    if (status != NB_STATUS_SUCCESS) return status;
    return resolve_list(vocabulary, lists->sentence_end_count, lists->sentence_end, &vocabulary->sentence_end_count,
                        &vocabulary->sentence_end_ids);
}
