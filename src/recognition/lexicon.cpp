#include "recognition/lexicon.h"

#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "recognition/blob_format.h"

namespace {

// Owns the temporary arrays of one decode. The null defaults let the destructor run on any early
// return, when later arrays have not been allocated yet.
struct lexicon_scratch {
    int32_t *depth = nullptr;
    int32_t *path_length = nullptr; // tokens on the path down to each depth
    int32_t *path = nullptr;
    int32_t *emitted_word = nullptr;
    int32_t *emitted_offset = nullptr;
    int32_t *emitted_tokens = nullptr;
    int32_t *order = nullptr;
    int32_t *merge = nullptr;
    ~lexicon_scratch() {
        nb_mem_free(depth);
        nb_mem_free(path_length);
        nb_mem_free(path);
        nb_mem_free(emitted_word);
        nb_mem_free(emitted_offset);
        nb_mem_free(emitted_tokens);
        nb_mem_free(order);
        nb_mem_free(merge);
    }
};

// Word first, then token sequence compared as unsigned values, a prefix first.
bool comes_before(const lexicon_scratch &s, int32_t a, int32_t b) {
    if (s.emitted_word[a] != s.emitted_word[b]) return s.emitted_word[a] < s.emitted_word[b];
    int32_t i = s.emitted_offset[a], ie = s.emitted_offset[a + 1];
    int32_t j = s.emitted_offset[b], je = s.emitted_offset[b + 1];
    for (; i < ie && j < je; ++i, ++j) {
        const uint32_t x = static_cast<uint32_t>(s.emitted_tokens[i]);
        const uint32_t y = static_cast<uint32_t>(s.emitted_tokens[j]);
        if (x != y) return x < y;
    }
    // At least one sequence is used up here, so the one with nothing left sorts first: {5} comes
    // before {5, 7} as 0 < 1. Two equal sequences give false, which the sort needs to stay stable.
    return (ie - i) < (je - j);
}

// Stable bottom-up merge sort of s.order[0..n).
void merge_sort(lexicon_scratch &s, int32_t n) {
    int32_t *from = s.order;
    int32_t *to = s.merge;
    // Each pass merges runs of `width` from one array into the other and then swaps the two. With
    // n = 5 the widths 1, 2 and 4 take three passes, so the result ends in s.merge and has to be
    // copied back. The 64-bit width keeps the doubling from overflowing.
    for (int64_t width = 1; width < n; width *= 2) {
        for (int64_t lo = 0; lo < n; lo += 2 * width) {
            const int64_t mid = lo + width < n ? lo + width : n;
            const int64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            int64_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) to[k++] = comes_before(s, from[j], from[i]) ? from[j++] : from[i++];
            while (i < mid) to[k++] = from[i++];
            while (j < hi) to[k++] = from[j++];
        }
        int32_t *t = from;
        from = to;
        to = t;
    }
    if (from != s.order)
        for (int32_t i = 0; i < n; ++i) s.order[i] = from[i];
}

} // namespace

void nb_quill_lexicon_release(nb_quill_lexicon_t *lexicon) {
    if (!lexicon) return;
    nb_mem_free(lexicon->tokens);
    nb_mem_free(lexicon->offset);
    nb_mem_free(lexicon->word_start);
    nb_mem_free(lexicon);
}

nb_status_t nb_quill_lexicon_decode(const uint8_t *block, int64_t size, int32_t word_count, int64_t limit,
                                    nb_quill_lexicon_t **lexicon) {
    *lexicon = nullptr;
    if (size < 21) return NB_STATUS_INVALID_ARGUMENT;
    const int32_t count = nb_blob_i32(block + 8);
    const int32_t token_width = nb_blob_i32(block + 12);
    const int32_t pronunciations = nb_blob_i32(block + 16);
    if (count < 1 || token_width < 1 || token_width > 31 || pronunciations < word_count || pronunciations > count)
        return NB_STATUS_INVALID_ARGUMENT;
    const int32_t word_width = nb_bit_width(static_cast<uint32_t>(word_count)) - (word_count == 0 ? 1 : 0);
    const uint8_t *token_labels = block + 20;
    const int64_t token_bytes = nb_packed_bytes(count, token_width);
    const uint8_t *word_labels = token_labels + token_bytes;
    const int64_t word_bytes = nb_packed_bytes(pronunciations, word_width);
    const uint8_t *bits = word_labels + word_bytes;
    if (20 + token_bytes + word_bytes + nb_packed_bytes(2 * static_cast<int64_t>(count), 1) > size)
        return NB_STATUS_INVALID_ARGUMENT;

    lexicon_scratch s;
    s.depth = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(count), sizeof(int32_t)));
    s.path_length = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(count) + 1, sizeof(int32_t)));
    s.path = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(count) + 1, sizeof(int32_t)));
    if (!s.depth || !s.path_length || !s.path) return NB_STATUS_OUT_OF_MEMORY;
    nb_status_t status = nb_blob_read_tree(bits, count, s.depth);
    if (status != NB_STATUS_SUCCESS) return status;

    // First pass: how many pronunciations and tokens the walk emits, and
    // whether every word index read lies inside the vocabulary.
    int64_t ends = 0;
    int64_t emitted = 0;
    int64_t token_total = 0;
    const int32_t root_label = static_cast<int32_t>(nb_packed_get(token_labels, 0, token_width));
    int32_t skip_below = -1; // depth of an end node whose subtree the walk skips
    s.path_length[0] = root_label > 0 ? 1 : 0;
    for (int32_t k = 1; k < count; ++k) {
        const int32_t d = s.depth[k];
        const int32_t label = static_cast<int32_t>(nb_packed_get(token_labels, k, token_width));
        if (skip_below >= 0 && d > skip_below) {
            if (label == 0 && ends++ >= pronunciations) return NB_STATUS_INVALID_ARGUMENT;
            if (label == 0 && nb_packed_get(word_labels, ends - 1, word_width) >= static_cast<uint32_t>(word_count))
                return NB_STATUS_INVALID_ARGUMENT;
            continue;
        }
        skip_below = -1;
        if (label == 0) {
            if (ends >= pronunciations) return NB_STATUS_INVALID_ARGUMENT;
            if (nb_packed_get(word_labels, ends, word_width) >= static_cast<uint32_t>(word_count))
                return NB_STATUS_INVALID_ARGUMENT;
            ++ends;
            ++emitted;
            token_total += s.path_length[d - 1];
            if (token_total > limit) return NB_STATUS_INVALID_ARGUMENT;
            skip_below = d;
        } else {
            s.path_length[d] = s.path_length[d - 1] + 1;
        }
    }

    s.emitted_word = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(emitted) + 1, sizeof(int32_t)));
    s.emitted_offset = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(emitted) + 1, sizeof(int32_t)));
    s.emitted_tokens = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(token_total) + 1, sizeof(int32_t)));
    s.order = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(emitted) + 1, sizeof(int32_t)));
    if (!s.emitted_word || !s.emitted_offset || !s.emitted_tokens || !s.order) return NB_STATUS_OUT_OF_MEMORY;

    // Second pass: emit the pronunciations in walk order.
    ends = 0;
    int32_t n = 0;
    int32_t t = 0;
    skip_below = -1;
    if (root_label > 0) s.path[0] = root_label;
    for (int32_t k = 1; k < count; ++k) {
        const int32_t d = s.depth[k];
        const int32_t label = static_cast<int32_t>(nb_packed_get(token_labels, k, token_width));
        if (skip_below >= 0 && d > skip_below) {
            if (label == 0) ++ends;
            continue;
        }
        skip_below = -1;
        if (label == 0) {
            s.emitted_word[n] = static_cast<int32_t>(nb_packed_get(word_labels, ends++, word_width));
            s.emitted_offset[n] = t;
            for (int32_t i = 0; i < s.path_length[d - 1]; ++i) s.emitted_tokens[t++] = s.path[i];
            s.order[n] = n;
            ++n;
            skip_below = d;
        } else {
            s.path[s.path_length[d - 1]] = label;
            s.path_length[d] = s.path_length[d - 1] + 1;
        }
    }
    s.emitted_offset[n] = t;

    s.merge = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    if (!s.merge) {
        nb_error_push(&nb_error_out_of_memory);
        nb_error_push(&nb_error_at, nb_tag_lexicon);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    merge_sort(s, n);

    auto *lex = static_cast<nb_quill_lexicon_t *>(nb_calloc(1, sizeof(nb_quill_lexicon_t)));
    if (!lex) return NB_STATUS_OUT_OF_MEMORY;
    lex->word_count = word_count;
    lex->pronunciation_count = n;
    lex->tokens = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(t) + 1, sizeof(int32_t)));
    lex->offset = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    lex->word_start = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(word_count) + 1, sizeof(int32_t)));
    if (!lex->tokens || !lex->offset || !lex->word_start) {
        nb_quill_lexicon_release(lex);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    int32_t out = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = s.order[i];
        lex->offset[i] = out;
        for (int32_t j = s.emitted_offset[p]; j < s.emitted_offset[p + 1]; ++j)
            lex->tokens[out++] = s.emitted_tokens[j];
        lex->word_start[s.emitted_word[p] + 1] += 1;
    }
    lex->offset[n] = out;
    for (int32_t w = 0; w < word_count; ++w) lex->word_start[w + 1] += lex->word_start[w];
    *lexicon = lex;
    return NB_STATUS_SUCCESS;
}
