#include "recognition/lm.h"

#include "platform/nb_alloc.h"
#include "recognition/blob_format.h"

void nb_quill_lm_release(nb_quill_lm_t *lm) {
    if (!lm) return;
    nb_mem_free(lm->word);
    nb_mem_free(lm->prob);
    nb_mem_free(lm->backoff);
    nb_mem_free(lm->depth);
    nb_mem_free(lm->child_start);
    nb_mem_free(lm->children);
    nb_mem_free(lm->unigram);
    nb_mem_free(lm->child_word);
    nb_mem_free(lm);
}

int32_t nb_quill_lm_child(const nb_quill_lm_t *lm, int32_t node, int32_t word) {
    if (node == 0) return word >= 0 && word < lm->word_count ? lm->unigram[word] : -1;
    int32_t lo = lm->child_start[node];
    int32_t hi = lm->child_start[node + 1] - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t w = lm->child_word[mid];
        if (w == word) return lm->children[mid];
        if (w < word)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

nb_status_t nb_quill_lm_decode(const uint8_t *block, int64_t size, int32_t word_count, nb_quill_lm_t **out) {
    *out = nullptr;
    if (size < 17) return NB_STATUS_INVALID_ARGUMENT;
    const int32_t count = nb_blob_i32(block + 4);
    const int32_t order = nb_blob_i32(block + 8);
    const int32_t width = nb_blob_i32(block + 12);
    if (count < 1 || order < 1 || width < 1 || width > 31) return NB_STATUS_INVALID_ARGUMENT;
    const uint8_t *labels = block + 16;
    const int64_t label_bytes = nb_packed_bytes(count, width);
    const uint8_t *bits = labels + label_bytes;
    const int64_t tree_bytes = nb_packed_bytes(2 * static_cast<int64_t>(count), 1);
    const uint8_t *probs = bits + tree_bytes;
    const uint8_t *backoffs = probs + count;
    if (16 + label_bytes + tree_bytes + count > size) return NB_STATUS_INVALID_ARGUMENT;

    auto *lm = static_cast<nb_quill_lm_t *>(nb_calloc(1, sizeof(nb_quill_lm_t)));
    if (!lm) return NB_STATUS_OUT_OF_MEMORY;
    const size_t n = static_cast<size_t>(count);
    lm->node_count = count;
    lm->word = static_cast<int32_t *>(nb_calloc(n, sizeof(int32_t)));
    lm->prob = static_cast<int8_t *>(nb_calloc(n, 1));
    lm->backoff = static_cast<int8_t *>(nb_calloc(n, 1));
    lm->depth = static_cast<int32_t *>(nb_calloc(n, sizeof(int32_t)));
    lm->child_start = static_cast<int32_t *>(nb_calloc(n + 1, sizeof(int32_t)));
    lm->children = static_cast<int32_t *>(nb_calloc(n, sizeof(int32_t)));
    lm->child_word = static_cast<int32_t *>(nb_calloc(n, sizeof(int32_t)));
    lm->word_count = word_count > 0 ? word_count : 0;
    // One entry more than words, so that an empty vocabulary still allocates.
    lm->unigram = static_cast<int32_t *>(nb_malloc((static_cast<size_t>(lm->word_count) + 1) * sizeof(int32_t)));
    if (!lm->word || !lm->prob || !lm->backoff || !lm->depth || !lm->child_start || !lm->children || !lm->child_word ||
        !lm->unigram) {
        nb_quill_lm_release(lm);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_status_t status = nb_blob_read_tree(bits, count, lm->depth);
    if (status != NB_STATUS_SUCCESS) {
        nb_quill_lm_release(lm);
        return status;
    }

    int64_t with_children = 0;
    for (int32_t k = 0; k + 1 < count; ++k)
        if (lm->depth[k + 1] > lm->depth[k]) ++with_children;
    if (16 + label_bytes + tree_bytes + count + with_children > size) {
        nb_quill_lm_release(lm);
        return NB_STATUS_INVALID_ARGUMENT;
    }

    // Parents through the open path; children are counted per parent, then
    // placed in preorder, which keeps each node's children in stored order.
    int32_t path[nb_blob_max_lm_depth + 1];
    int64_t backoff_index = 0;
    lm->word[0] = -1;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t d = lm->depth[k];
        if (d > nb_blob_max_lm_depth) {
            nb_quill_lm_release(lm);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        path[d] = k;
        lm->prob[k] = nb_blob_cost(probs[k]);
        if (k + 1 < count && lm->depth[k + 1] > d) lm->backoff[k] = nb_blob_cost(backoffs[backoff_index++]);
        if (k == 0) continue;
        const int64_t word = static_cast<int64_t>(nb_packed_get(labels, k, width)) - 1;
        if (word < 0 || word >= word_count) {
            nb_quill_lm_release(lm);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        lm->word[k] = static_cast<int32_t>(word);
        lm->child_start[path[d - 1] + 1] += 1;
    }
    for (int32_t k = 0; k < count; ++k) lm->child_start[k + 1] += lm->child_start[k];

    auto *cursor = static_cast<int32_t *>(nb_calloc(n, sizeof(int32_t)));
    if (!cursor) {
        nb_quill_lm_release(lm);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    for (int32_t k = 0; k < count; ++k) cursor[k] = lm->child_start[k];
    // Lookups are binary searches: siblings must rise strictly by word.
    for (int32_t k = 1; k < count; ++k) {
        const int32_t d = lm->depth[k];
        path[d] = k;
        const int32_t parent = path[d - 1];
        const int32_t slot = cursor[parent]++;
        if (slot > lm->child_start[parent] && lm->word[lm->children[slot - 1]] >= lm->word[k]) {
            nb_mem_free(cursor);
            nb_quill_lm_release(lm);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        lm->children[slot] = k;
        lm->child_word[slot] = lm->word[k];
    }
    nb_mem_free(cursor);
    // Most lookups land on the root, whose children are the whole vocabulary.
    for (int32_t w = 0; w < lm->word_count; ++w) lm->unigram[w] = -1;
    for (int32_t c = lm->child_start[0]; c < lm->child_start[1]; ++c) lm->unigram[lm->child_word[c]] = lm->children[c];
    *out = lm;
    return NB_STATUS_SUCCESS;
}
