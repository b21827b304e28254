/*
 * Packs the vocabulary, lexicon and language model into one little-endian buffer. A first pass
 * validates the source and counts trie nodes, which fixes field widths and block sizes; a second
 * pass then fills blocks A, B and C. Both passes derive nodes from the same order and the same
 * shared prefixes, so a change to one needs the matching change in the other. The buffer must
 * start zeroed, because tree bits and packed fields are only ORed in.
 */
#include "recognition/blob_encode.h"

#include <cstring>

#include "platform/nb_alloc.h"
#include "recognition/blob_format.h"

namespace {

// Tree bits: bit 0 unused, then 0 = a child follows, 1 = no more children.
struct tree_writer {
    uint8_t *bits;
    int64_t next = 1;
    // The 0 bit is already there in the zeroed buffer, so only the position moves.
    void child() { ++next; }
    // Bits fill each byte from the low end: position 10 is mask 4 of byte 1. A tree of n nodes
    // uses positions 1 to 2n-1.
    void close() {
        bits[next >> 3] = static_cast<uint8_t>(bits[next >> 3] | (1u << (next & 7)));
        ++next;
    }
};

// Frees both arrays on every return path, including the early validation failures.
struct scratch {
    int32_t *order = nullptr;
    int32_t *merge = nullptr;
    ~scratch() {
        nb_mem_free(order);
        nb_mem_free(merge);
    }
};

// Lexicon trie order: token sequence (a prefix first), then word.
bool pron_before(const nb_quill_blob_source_t *s, int32_t a, int32_t b) {
    int32_t i = s->pronunciation_offset[a], ie = s->pronunciation_offset[a + 1];
    int32_t j = s->pronunciation_offset[b], je = s->pronunciation_offset[b + 1];
    for (; i < ie && j < je; ++i, ++j)
        if (s->tokens[i] != s->tokens[j])
            return static_cast<uint32_t>(s->tokens[i]) < static_cast<uint32_t>(s->tokens[j]);
    // Reached when one sequence is a prefix of the other, so the shorter goes first; equal
    // sequences fall through to the word index.
    if ((ie - i) != (je - j)) return (ie - i) < (je - j);
    return s->pronunciation_word[a] < s->pronunciation_word[b];
}

// Bottom-up merge sort that swaps the two buffers after each pass. The width is 64-bit so that
// doubling cannot overflow near the top of the int32 range.
void sort_prons(const nb_quill_blob_source_t *s, scratch &t, int32_t n) {
    int32_t *from = t.order;
    int32_t *to = t.merge;
    for (int64_t width = 1; width < n; width *= 2) {
        for (int64_t lo = 0; lo < n; lo += 2 * width) {
            // Clamping handles a short tail: with n = 5 and width 2, the run at lo = 4 gets mid =
            // hi = 5 and is just copied.
            const int64_t mid = lo + width < n ? lo + width : n;
            const int64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            int64_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) to[k++] = pron_before(s, from[j], from[i]) ? from[j++] : from[i++];
            while (i < mid) to[k++] = from[i++];
            while (j < hi) to[k++] = from[j++];
        }
        int32_t *x = from;
        from = to;
        to = x;
    }
    // An odd number of passes leaves the result in the merge buffer: n = 5 takes widths 1, 2 and
    // 4, so it is copied back.
    if (from != t.order) std::memcpy(t.order, from, static_cast<size_t>(n) * sizeof(int32_t));
}

// Stops at the end of the shorter string, since a terminator differs from any character, so
// neither string is read past its end.
size_t common_prefix(const char *a, const char *b) {
    size_t i = 0;
    while (a[i] && a[i] == b[i]) ++i;
    return i;
}

} // namespace

nb_status_t nb_quill_blob_encode(const nb_quill_blob_source_t *s, uint8_t **blob, int64_t *size) {
    *blob = nullptr;
    *size = 0;
    if (s->word_count < 0 || s->pronunciation_count < 0 || s->lm_node_count < 1 || s->lm_order < 1 ||
        s->lm_depth[0] != 0)
        return NB_STATUS_INVALID_ARGUMENT;

    // Vocabulary trie: one node per distinct prefix plus one end node per word.
    int64_t vocab_nodes = 1;
    for (int32_t i = 0; i < s->word_count; ++i) {
        // Only the characters after the shared prefix add nodes. For "a" and "ab" the count goes 1
        // (root), 3, 5: root, a, its end, b, its end.
        const size_t shared = i == 0 ? 0 : common_prefix(s->words[i - 1], s->words[i]);
        // Equal neighbours fail too, so duplicate words are rejected.
        if (i > 0 && std::strcmp(s->words[i - 1], s->words[i]) >= 0) return NB_STATUS_INVALID_ARGUMENT;
        vocab_nodes += static_cast<int64_t>(std::strlen(s->words[i]) - shared) + 1;
    }

    // Lexicon trie from the sorted pronunciations.
    scratch t;
    const int32_t np = s->pronunciation_count;
    // The extra element keeps the request above zero bytes when there are no pronunciations.
    t.order = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(np) + 1, sizeof(int32_t)));
    t.merge = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(np) + 1, sizeof(int32_t)));
    if (!t.order || !t.merge) return NB_STATUS_OUT_OF_MEMORY;
    uint32_t max_token = 0;
    for (int32_t p = 0; p < np; ++p) {
        t.order[p] = p;
        if (s->pronunciation_word[p] < 0 || s->pronunciation_word[p] >= s->word_count)
            return NB_STATUS_INVALID_ARGUMENT;
        for (int32_t j = s->pronunciation_offset[p]; j < s->pronunciation_offset[p + 1]; ++j) {
            // Label 0 is kept for the root and end nodes, so a real token must be at least 1.
            if (s->tokens[j] < 1) return NB_STATUS_INVALID_ARGUMENT;
            if (static_cast<uint32_t>(s->tokens[j]) > max_token) max_token = static_cast<uint32_t>(s->tokens[j]);
        }
    }
    sort_prons(s, t, np);
    auto shared_tokens = [s](int32_t a, int32_t b) {
        int32_t i = s->pronunciation_offset[a], j = s->pronunciation_offset[b], n = 0;
        while (i < s->pronunciation_offset[a + 1] && j < s->pronunciation_offset[b + 1] && s->tokens[i] == s->tokens[j])
            ++i, ++j, ++n;
        return n;
    };
    int64_t lex_nodes = 1;
    for (int32_t i = 0; i < np; ++i) {
        const int32_t p = t.order[i];
        const int32_t len = s->pronunciation_offset[p + 1] - s->pronunciation_offset[p];
        // Pronunciations with identical tokens share the whole path, and each still adds its own
        // end node.
        lex_nodes += len - (i == 0 ? 0 : shared_tokens(t.order[i - 1], p)) + 1;
    }

    // Language model: depths must describe a preorder tree.
    int32_t max_label = 0;
    int64_t with_children = 0;
    for (int32_t k = 1; k < s->lm_node_count; ++k) {
        // Depth may rise by one at most but fall to any level from 1 up: 0, 1, 2, 1 passes, while
        // 0, 2 skips a parent.
        if (s->lm_depth[k] < 1 || s->lm_depth[k] > s->lm_depth[k - 1] + 1) return NB_STATUS_INVALID_ARGUMENT;
        if (s->lm_word[k] < 0 || s->lm_word[k] >= s->word_count) return NB_STATUS_INVALID_ARGUMENT;
        if (s->lm_word[k] + 1 > max_label) max_label = s->lm_word[k] + 1;
        // In preorder a node has children exactly when the next one is deeper; this counts the
        // backoff bytes.
        if (s->lm_depth[k] > s->lm_depth[k - 1]) ++with_children;
    }

    if (vocab_nodes > INT32_MAX || lex_nodes > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
    // Rounded up to 4 bytes so block B starts on a word boundary: 5 nodes need 8 + 4 + 5 = 17
    // bytes, stored as 20.
    const int64_t size_a = (8 + nb_packed_bytes(2 * vocab_nodes, 1) + vocab_nodes + 3) / 4 * 4;
    const int32_t token_width = nb_bit_width(max_token);
    // The width follows the word count, not the largest index: 4 words give 3 bits. Without words
    // there can be no pronunciations, and width 0 takes no space.
    const int32_t word_width = s->word_count == 0 ? 0 : nb_bit_width(static_cast<uint32_t>(s->word_count));
    const int64_t size_b = 20 + nb_packed_bytes(lex_nodes, token_width) + nb_packed_bytes(np, word_width) +
                           nb_packed_bytes(2 * lex_nodes, 1);
    const int32_t label_width = nb_bit_width(static_cast<uint32_t>(max_label));
    const int64_t m = s->lm_node_count;
    const int64_t size_c = 16 + nb_packed_bytes(m, label_width) + nb_packed_bytes(2 * m, 1) + m + with_children;
    const bool caps = s->state_capacity != 0 || s->arc_capacity != 0;
    const int64_t total = size_a + size_b + size_c + (caps ? 8 : 0);
    // Sizes are stored as 32-bit fields, so this must come before the narrowing casts below.
    if (size_b > INT32_MAX || size_c > INT32_MAX || total > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
    auto *out = static_cast<uint8_t *>(nb_calloc(static_cast<size_t>(total), 1));
    if (!out) return NB_STATUS_OUT_OF_MEMORY;

    // Block A.
    nb_blob_put_i32(out, static_cast<int32_t>(size_a));
    nb_blob_put_i32(out + 4, static_cast<int32_t>(vocab_nodes));
    {
        tree_writer tw{out + 8};
        uint8_t *labels = out + 8 + nb_packed_bytes(2 * vocab_nodes, 1);
        int64_t node = 1;
        size_t open = 0; // characters on the open path
        for (int32_t i = 0; i < s->word_count; ++i) {
            const char *w = s->words[i];
            const size_t shared = i == 0 ? 0 : common_prefix(s->words[i - 1], w);
            // Climbs back to the last node shared with the previous word before branching.
            for (; open > shared; --open) tw.close();
            for (; w[open]; ++open) {
                tw.child();
                labels[node++] = static_cast<uint8_t>(w[open]);
            }
            // The end node comes before any longer word's branch because a prefix sorts first. "a"
            // and "ab" write bits 0 0 1 0 0 1 1 1 1.
            tw.child();
            labels[node++] = 0;
            tw.close();
        }
        for (; open > 0; --open) tw.close();
        tw.close();
    }

    // Block B.
    uint8_t *b = out + size_a;
    nb_blob_put_i32(b, static_cast<int32_t>(size_b));
    nb_blob_put_i32(b + 4, s->token_inventory);
    nb_blob_put_i32(b + 8, static_cast<int32_t>(lex_nodes));
    nb_blob_put_i32(b + 12, token_width);
    nb_blob_put_i32(b + 16, np);
    {
        uint8_t *tokens = b + 20;
        uint8_t *words = tokens + nb_packed_bytes(lex_nodes, token_width);
        tree_writer tw{words + nb_packed_bytes(np, word_width)};
        int64_t node = 1;
        int32_t open = 0;
        for (int32_t i = 0; i < np; ++i) {
            const int32_t p = t.order[i];
            const int32_t shared = i == 0 ? 0 : shared_tokens(t.order[i - 1], p);
            for (; open > shared; --open) tw.close();
            // Here open equals shared, so writing resumes at the first token the previous
            // pronunciation lacks.
            for (int32_t j = s->pronunciation_offset[p] + open; j < s->pronunciation_offset[p + 1]; ++j, ++open) {
                tw.child();
                nb_packed_put(tokens, node++, token_width, static_cast<uint32_t>(s->tokens[j]));
            }
            tw.child();
            ++node; // end node: label 0
            // Indexed by sorted position, so the nth word field belongs to the nth end node in
            // preorder.
            nb_packed_put(words, i, word_width, static_cast<uint32_t>(s->pronunciation_word[p]));
            tw.close();
        }
        for (; open > 0; --open) tw.close();
        tw.close();
    }

    // Block C.
    uint8_t *c = out + size_a + size_b;
    nb_blob_put_i32(c, static_cast<int32_t>(size_c));
    nb_blob_put_i32(c + 4, static_cast<int32_t>(m));
    nb_blob_put_i32(c + 8, s->lm_order);
    nb_blob_put_i32(c + 12, label_width);
    {
        uint8_t *labels = c + 16;
        tree_writer tw{labels + nb_packed_bytes(m, label_width)};
        uint8_t *probs = tw.bits + nb_packed_bytes(2 * m, 1);
        uint8_t *backoffs = probs + m;
        int64_t backoff_index = 0;
        for (int64_t k = 0; k < m; ++k) {
            if (k > 0) {
                // Closes the previous node and its ancestors up to the new node's parent: going
                // from depth 3 to 2 closes two, and going deeper closes none.
                for (int32_t d = s->lm_depth[k - 1]; d >= s->lm_depth[k]; --d) tw.close();
                tw.child();
                nb_packed_put(labels, k, label_width, static_cast<uint32_t>(s->lm_word[k] + 1));
            }
            probs[k] = static_cast<uint8_t>(s->lm_prob[k]);
            // Must stay the same test as the count above, or the backoff bytes would not match the
            // block size.
            if (k + 1 < m && s->lm_depth[k + 1] > s->lm_depth[k])
                backoffs[backoff_index++] = static_cast<uint8_t>(s->lm_backoff[k]);
        }
        // Counts down to 0 so that the root is closed as well.
        for (int32_t d = s->lm_depth[m - 1]; d >= 0; --d) tw.close();
    }
    if (caps) {
        // Block C is not padded, so this may be unaligned; the integers are written byte by byte.
        nb_blob_put_i32(c + size_c, s->state_capacity);
        nb_blob_put_i32(c + size_c + 4, s->arc_capacity);
    }
    *blob = out;
    *size = total;
    return NB_STATUS_SUCCESS;
}
