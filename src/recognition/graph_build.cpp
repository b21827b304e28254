#include <cstring>

#include "platform/nb_alloc.h"
#include "recognition/blob_format.h"
#include "recognition/lexicon.h"
#include "recognition/lm.h"
#include "recognition/nb_graph.h"
#include "recognition/vocabulary.h"

namespace {

int8_t clamp_weight(int32_t v) {
    return static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
}

template <typename T> bool grow(T *&array, int64_t capacity) {
    void *p = nb_realloc(array, static_cast<size_t>(capacity) * sizeof(T));
    if (!p) return false;
    array = static_cast<T *>(p);
    return true;
}

// The graph under construction with the bookkeeping the composition needs:
// per state the last arc (arcs are appended), the language-model context whose
// prefix tree it belongs to and the arc entering it; per arc its source; and
// a hash of (source, token, word), which is unique per arc, so that sharing an
// arc costs no scan of a long arc list.
struct builder {
    nb_quill_graph_t *g = nullptr;
    int64_t limit = 0;
    int32_t *last_arc = nullptr;
    int32_t *owner = nullptr;
    int32_t *in_arc = nullptr;
    int32_t *arc_source = nullptr;
    int32_t *slots = nullptr;
    int64_t slot_mask = 0;

    ~builder() {
        nb_mem_free(last_arc);
        nb_mem_free(owner);
        nb_mem_free(in_arc);
        nb_mem_free(arc_source);
        nb_mem_free(slots);
    }

    static uint64_t hash(int32_t source, int32_t token, int32_t word) {
        uint64_t h = static_cast<uint32_t>(source) * 0x9E3779B97F4A7C15ull;
        h ^= (static_cast<uint64_t>(static_cast<uint32_t>(token)) << 32 | static_cast<uint32_t>(word)) +
             0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return h ^ (h >> 32);
    }

    nb_status_t rehash(int64_t size) {
        auto *fresh = static_cast<int32_t *>(nb_malloc(static_cast<size_t>(size) * sizeof(int32_t)));
        if (!fresh) return NB_STATUS_OUT_OF_MEMORY;
        std::memset(fresh, 0xff, static_cast<size_t>(size) * sizeof(int32_t));
        nb_mem_free(slots);
        slots = fresh;
        slot_mask = size - 1;
        for (int32_t e = 0; e < g->arc_count; ++e) {
            uint64_t i = hash(arc_source[e], g->arc_token[e], g->arc_word[e]) & slot_mask;
            while (slots[i] >= 0) i = (i + 1) & slot_mask;
            slots[i] = e;
        }
        return NB_STATUS_SUCCESS;
    }

    nb_status_t add_state(uint8_t is_final, int32_t from, int32_t *out) {
        if (g->state_count == g->state_capacity) {
            if (g->state_capacity >= limit) return NB_STATUS_INVALID_ARGUMENT;
            int64_t cap = 2 * static_cast<int64_t>(g->state_capacity);
            if (cap > limit) cap = limit;
            if (!grow(g->final, cap) || !grow(g->first_arc, cap) || !grow(last_arc, cap) || !grow(owner, cap) ||
                !grow(in_arc, cap))
                return NB_STATUS_OUT_OF_MEMORY;
            g->state_capacity = static_cast<int32_t>(cap);
        }
        const int32_t s = g->state_count++;
        g->final[s] = is_final;
        g->first_arc[s] = -1;
        last_arc[s] = -1;
        owner[s] = from < 0 ? s : owner[from];
        in_arc[s] = -1;
        *out = s;
        return NB_STATUS_SUCCESS;
    }

    // The arc of `source` with this token and word, appended when missing.
    nb_status_t arc(int32_t source, int32_t token, int32_t word, int32_t *out) {
        uint64_t i = hash(source, token, word) & slot_mask;
        for (; slots[i] >= 0; i = (i + 1) & slot_mask) {
            const int32_t e = slots[i];
            if (arc_source[e] == source && g->arc_token[e] == token && g->arc_word[e] == word) {
                *out = e;
                return NB_STATUS_SUCCESS;
            }
        }
        if (g->arc_count == g->arc_capacity) {
            if (g->arc_capacity >= limit) return NB_STATUS_INVALID_ARGUMENT;
            int64_t cap = 2 * static_cast<int64_t>(g->arc_capacity);
            if (cap > limit) cap = limit;
            if (!grow(g->arc_token, cap) || !grow(g->arc_word, cap) || !grow(g->arc_weight, cap) ||
                !grow(g->arc_target, cap) || !grow(g->arc_next, cap) || !grow(arc_source, cap))
                return NB_STATUS_OUT_OF_MEMORY;
            g->arc_capacity = static_cast<int32_t>(cap);
        }
        const int32_t e = g->arc_count++;
        g->arc_token[e] = token;
        g->arc_word[e] = word;
        g->arc_weight[e] = 0;
        g->arc_target[e] = -1;
        g->arc_next[e] = -1;
        arc_source[e] = source;
        if (last_arc[source] < 0)
            g->first_arc[source] = e;
        else
            g->arc_next[last_arc[source]] = e;
        last_arc[source] = e;
        if (2 * static_cast<int64_t>(g->arc_count) > slot_mask) {
            nb_status_t status = rehash(2 * (slot_mask + 1));
            if (status != NB_STATUS_SUCCESS) return status;
        } else {
            slots[i] = e;
        }
        *out = e;
        return NB_STATUS_SUCCESS;
    }
};

// Vocabulary indices of "<s>" and "</s>", -1 when absent.
struct sentence_marks {
    int32_t start = -1;
    int32_t end = -1;
};

struct build_parts {
    nb_quill_vocabulary_t *vocabulary = nullptr;
    nb_quill_lexicon_t *lexicon = nullptr;
    nb_quill_lm_t *lm = nullptr;
    nb_quill_graph_t *graph = nullptr;
    int32_t *backoff_target = nullptr;
    uint8_t *pushed = nullptr;
    ~build_parts() {
        nb_quill_vocabulary_release(vocabulary);
        nb_quill_lexicon_release(lexicon);
        nb_quill_lm_release(lm);
        nb_quill_graph_release(graph);
        nb_mem_free(backoff_target);
        nb_mem_free(pushed);
    }
};

// Every context gets its own prefix tree of the pronunciations of the words
// that may follow it; the word arc carries the n-gram cost into the extended
// context, whose backoff arc leads to its longest existing suffix.
// The sentence marks are contexts and n-gram ends like any word, but no arc
// ever outputs them: "<s>" is where a search starts (its state still backs
// off to the empty context) and "</s>" is only read for the end costs.
nb_status_t compose(builder &b, const nb_quill_lm_t *lm, const nb_quill_lexicon_t *lex, int32_t *backoff_target,
                    const sentence_marks &marks) {
    nb_quill_graph_t *g = b.g;
    for (int32_t a = 0; a < lm->node_count; ++a) {
        for (int32_t c = lm->child_start[a]; c < lm->child_start[a + 1]; ++c) {
            const int32_t q = lm->children[c];
            const int32_t w = lm->word[q];
            // The longest proper suffix of a context ending in w is w appended
            // to some suffix of a's context; those are a's backoff chain.
            int32_t target = 0;
            if (lm->depth[a] > 0) {
                int32_t f = backoff_target[a];
                for (;;) {
                    target = nb_quill_lm_child(lm, f, w);
                    if (target >= 0 || f == 0) break;
                    f = backoff_target[f];
                }
                // A context without any shorter context to back off to
                // leaves the search nowhere to go.
                if (target < 0) return NB_STATUS_INVALID_ARGUMENT;
            }
            backoff_target[q] = target;
            if (w == marks.start || w == marks.end) {
                if (w == marks.start && a == 0) {
                    int32_t e = 0;
                    nb_status_t status = b.arc(q, 0, -1, &e);
                    if (status != NB_STATUS_SUCCESS) return status;
                    g->arc_weight[e] = lm->backoff[q];
                    g->arc_target[e] = target;
                }
                continue;
            }
            for (int32_t p = lex->word_start[w]; p < lex->word_start[w + 1]; ++p) {
                int32_t s = a;
                int32_t e = 0;
                nb_status_t status;
                for (int32_t j = lex->offset[p]; j < lex->offset[p + 1]; ++j) {
                    if ((status = b.arc(s, lex->tokens[j], -1, &e)) != NB_STATUS_SUCCESS) return status;
                    g->arc_weight[e] = 0;
                    if (g->arc_target[e] < 0) {
                        int32_t t = 0;
                        if ((status = b.add_state(0, s, &t)) != NB_STATUS_SUCCESS) return status;
                        g->arc_target[e] = t;
                        b.in_arc[t] = e;
                    }
                    s = g->arc_target[e];
                }
                if ((status = b.arc(s, 0, w, &e)) != NB_STATUS_SUCCESS) return status;
                g->arc_weight[e] = lm->prob[q];
                g->arc_target[e] = q;
                if ((status = b.arc(q, 0, -1, &e)) != NB_STATUS_SUCCESS) return status;
                g->arc_weight[e] = lm->backoff[q];
                g->arc_target[e] = target;
            }
        }
    }
    return NB_STATUS_SUCCESS;
}

// Moves the cheapest continuation cost of every prefix-tree state onto the
// arc entering it, from the leaves up, so that the beam sees a word's cost as
// soon as its first token. Pushing stops at word ends; a context's tree is
// only reached through a word arc that enters it from a non-final state (or
// any arc out of the start state), which the `pushed` flags reproduce.
void push_weights(builder &b, const nb_quill_lm_t *lm, const nb_quill_lexicon_t *lex, uint8_t *pushed,
                  int32_t start_state) {
    nb_quill_graph_t *g = b.g;
    pushed[0] = 1;
    for (int32_t a = 0; a < lm->node_count; ++a) {
        for (int32_t c = lm->child_start[a]; c < lm->child_start[a + 1]; ++c) {
            const int32_t q = lm->children[c];
            const int32_t w = lm->word[q];
            if (q == start_state) {
                pushed[q] = 1;
                continue;
            }
            uint8_t reached = 0;
            for (int32_t p = lex->word_start[w]; p < lex->word_start[w + 1] && !reached; ++p)
                reached = a == 0 || lex->offset[p + 1] > lex->offset[p];
            pushed[q] = pushed[a] && reached;
        }
    }
    // Tree states are numbered after the state they grow from.
    for (int32_t s = g->state_count - 1; s >= lm->node_count; --s) {
        if (!pushed[b.owner[s]] || g->first_arc[s] < 0) continue;
        int32_t m = 127;
        for (int32_t f = g->first_arc[s]; f >= 0; f = g->arc_next[f])
            if (g->arc_weight[f] < m) m = g->arc_weight[f];
        for (int32_t f = g->first_arc[s]; f >= 0; f = g->arc_next[f])
            g->arc_weight[f] = clamp_weight(g->arc_weight[f] - m);
        const int32_t e = b.in_arc[s];
        g->arc_weight[e] = clamp_weight(g->arc_weight[e] + m);
    }
}

// The cost of "</s>" after every context: its n-gram there, or the backoff
// cost plus the cost after the next shorter context, which is why the
// contexts go by rising length (in preorder "<s> a" comes before "a").
constexpr int32_t end_cost_limit = 1 << 20;

nb_status_t end_costs(nb_quill_graph_t *g, const nb_quill_lm_t *lm, const int32_t *backoff_target, int32_t end) {
    g->end_cost = static_cast<int32_t *>(nb_malloc(static_cast<size_t>(lm->node_count) * sizeof(int32_t)));
    if (!g->end_cost) return NB_STATUS_OUT_OF_MEMORY;
    g->end_cost_count = lm->node_count;
    // Without a "</s>" unigram, ending is as unlikely as a cost can say.
    const int32_t unigram = nb_quill_lm_child(lm, 0, end);
    g->end_cost[0] = unigram >= 0 ? lm->prob[unigram] : 127;
    int32_t deepest = 0;
    for (int32_t q = 1; q < lm->node_count; ++q) deepest = lm->depth[q] > deepest ? lm->depth[q] : deepest;
    for (int32_t depth = 1; depth <= deepest; ++depth) {
        for (int32_t q = 1; q < lm->node_count; ++q) {
            if (lm->depth[q] != depth) continue;
            const int32_t n = nb_quill_lm_child(lm, q, end);
            int32_t cost = n >= 0 ? lm->prob[n] : lm->backoff[q] + g->end_cost[backoff_target[q]];
            // A long chain of backoff costs in a hostile blob must not overflow.
            cost = cost > end_cost_limit ? end_cost_limit : (cost < -end_cost_limit ? -end_cost_limit : cost);
            g->end_cost[q] = cost;
        }
    }
    return NB_STATUS_SUCCESS;
}

// A transcript that does not end with a sentence-end word gets the first of
// them appended, so a sentence may also end through one it does not spell
// (an isolated "four" is written "Four."): the end cost of a context is the
// cheaper of "</s>" there and "<mark> </s>" for each sentence-end mark.
nb_status_t implied_sentence_ends(nb_quill_graph_t *g, const nb_quill_lm_t *lm, const int32_t *backoff_target,
                                  const nb_quill_vocabulary_t *v) {
    // A few distinct marks at most: the list comes from the model file, and
    // each mark costs a pass over every context.
    constexpr int32_t most = 4;
    int32_t ends[most];
    int32_t count = 0;
    for (int32_t i = 0; i < v->sentence_end_count && count < most; ++i) {
        const int32_t w = v->sentence_end_ids[i];
        bool seen = w < 0;
        for (int32_t j = 0; j < count && !seen; ++j) seen = ends[j] == w;
        if (!seen) ends[count++] = w;
    }
    if (count == 0) return NB_STATUS_SUCCESS;
    auto *plain = static_cast<int32_t *>(nb_malloc(static_cast<size_t>(lm->node_count) * sizeof(int32_t)));
    if (!plain) return NB_STATUS_OUT_OF_MEMORY;
    for (int32_t q = 0; q < lm->node_count; ++q) plain[q] = g->end_cost[q];
    for (int32_t q = 0; q < lm->node_count; ++q) {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t w = ends[i];
            int32_t cost = 0;
            int32_t n = -1;
            for (int32_t f = q;; f = backoff_target[f]) {
                if ((n = nb_quill_lm_child(lm, f, w)) >= 0) {
                    cost += lm->prob[n];
                    break;
                }
                if (f == 0) break;
                cost += lm->backoff[f];
            }
            if (n < 0) continue;
            cost += plain[n];
            if (cost < g->end_cost[q]) g->end_cost[q] = cost < -end_cost_limit ? -end_cost_limit : cost;
        }
    }
    nb_mem_free(plain);
    return NB_STATUS_SUCCESS;
}

int32_t *new_links(int32_t count) {
    return static_cast<int32_t *>(nb_malloc(static_cast<size_t>(count > 0 ? count : 1) * sizeof(int32_t)));
}

// Chains every state's epsilon arcs on their own, and its token arcs on
// their own, keeping their order.
nb_status_t index_arcs(nb_quill_graph_t *g) {
    g->first_epsilon = new_links(g->state_count);
    g->epsilon_next = new_links(g->arc_count);
    g->first_token = new_links(g->state_count);
    g->token_next = new_links(g->arc_count);
    if (!g->first_epsilon || !g->epsilon_next || !g->first_token || !g->token_next) return NB_STATUS_OUT_OF_MEMORY;
    for (int32_t s = 0; s < g->state_count; ++s) {
        int32_t *epsilon = &g->first_epsilon[s];
        int32_t *token = &g->first_token[s];
        for (int32_t a = g->first_arc[s]; a != -1; a = g->arc_next[a]) {
            if (g->arc_token[a] == 0) {
                *epsilon = a;
                epsilon = &g->epsilon_next[a];
            } else {
                *token = a;
                token = &g->token_next[a];
            }
        }
        *epsilon = -1;
        *token = -1;
    }
    return NB_STATUS_SUCCESS;
}

} // namespace

void nb_quill_graph_release(nb_quill_graph_t *graph) {
    if (!graph) return;
    nb_mem_free(graph->final);
    nb_mem_free(graph->first_arc);
    nb_mem_free(graph->arc_token);
    nb_mem_free(graph->arc_word);
    nb_mem_free(graph->arc_weight);
    nb_mem_free(graph->arc_target);
    nb_mem_free(graph->arc_next);
    nb_mem_free(graph->first_epsilon);
    nb_mem_free(graph->epsilon_next);
    nb_mem_free(graph->first_token);
    nb_mem_free(graph->token_next);
    nb_mem_free(graph->end_cost);
    nb_quill_vocabulary_release(graph->vocabulary);
    nb_mem_free(graph);
}

nb_status_t nb_quill_graph_check_tokens(const nb_quill_graph_t *graph, int32_t output_count) {
    if (!graph) return NB_STATUS_INVALID_ARGUMENT;
    for (int32_t e = 0; e < graph->arc_count; ++e)
        if (graph->arc_token[e] < 0 || graph->arc_token[e] >= output_count) return NB_STATUS_INVALID_ARGUMENT;
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_quill_graph_build_lists(const uint8_t *blob, int64_t blob_size, const nb_quill_word_lists_t *lists,
                                       nb_quill_graph_t **graph) {
    if (!graph) return NB_STATUS_INVALID_ARGUMENT;
    *graph = nullptr;
    if (!blob || blob_size < 1) return NB_STATUS_INVALID_ARGUMENT;
    build_parts parts;
    int64_t size_a = 0;
    nb_status_t status = nb_quill_vocabulary_decode(blob, blob_size, &size_a, &parts.vocabulary);
    if (status != NB_STATUS_SUCCESS) return status;
    if ((status = nb_quill_vocabulary_resolve(parts.vocabulary, lists)) != NB_STATUS_SUCCESS) return status;
    const int32_t word_count = parts.vocabulary->word_count;
    const int64_t limit = nb_blob_expansion_limit(blob_size);

    if (blob_size - size_a < 4) return NB_STATUS_INVALID_ARGUMENT;
    const int64_t size_b = nb_blob_i32(blob + size_a);
    if (size_b < 21 || size_b > blob_size - size_a) return NB_STATUS_INVALID_ARGUMENT;
    status = nb_quill_lexicon_decode(blob + size_a, size_b, word_count, limit, &parts.lexicon);
    if (status != NB_STATUS_SUCCESS) return status;

    const int64_t offset_c = size_a + size_b;
    if (blob_size - offset_c < 4) return NB_STATUS_INVALID_ARGUMENT;
    const int64_t size_c = nb_blob_i32(blob + offset_c);
    if (size_c < 17 || size_c > blob_size - offset_c) return NB_STATUS_INVALID_ARGUMENT;
    status = nb_quill_lm_decode(blob + offset_c, size_c, word_count, &parts.lm);
    if (status != NB_STATUS_SUCCESS) return status;
    const int32_t lm_nodes = parts.lm->node_count;

    const int64_t offset_caps = offset_c + size_c;
    int64_t state_capacity = lm_nodes;
    int64_t arc_capacity = lm_nodes;
    if (offset_caps < blob_size) {
        if (blob_size - offset_caps < 8) return NB_STATUS_INVALID_ARGUMENT;
        state_capacity = nb_blob_i32(blob + offset_caps);
        arc_capacity = nb_blob_i32(blob + offset_caps + 4);
        if (state_capacity < 1 || arc_capacity < 1) return NB_STATUS_INVALID_ARGUMENT;
    }
    // The stored capacities are only a starting size; an absurd one must not
    // reserve memory the blob could never fill.
    if (lm_nodes > limit) return NB_STATUS_INVALID_ARGUMENT;
    int64_t hint_limit = 16 * blob_size;
    if (hint_limit > limit) hint_limit = limit;
    if (state_capacity > hint_limit) state_capacity = hint_limit;
    if (arc_capacity > hint_limit) arc_capacity = hint_limit;

    parts.graph = static_cast<nb_quill_graph_t *>(nb_calloc(1, sizeof(nb_quill_graph_t)));
    if (!parts.graph) return NB_STATUS_OUT_OF_MEMORY;
    nb_quill_graph_t *g = parts.graph;
    builder b;
    b.g = g;
    b.limit = limit;
    const size_t sc = static_cast<size_t>(state_capacity);
    const size_t ac = static_cast<size_t>(arc_capacity);
    g->final = static_cast<uint8_t *>(nb_malloc(sc));
    g->first_arc = static_cast<int32_t *>(nb_malloc(sc * sizeof(int32_t)));
    b.last_arc = static_cast<int32_t *>(nb_malloc(sc * sizeof(int32_t)));
    b.owner = static_cast<int32_t *>(nb_malloc(sc * sizeof(int32_t)));
    b.in_arc = static_cast<int32_t *>(nb_malloc(sc * sizeof(int32_t)));
    g->arc_token = static_cast<int32_t *>(nb_malloc(ac * sizeof(int32_t)));
    g->arc_word = static_cast<int32_t *>(nb_malloc(ac * sizeof(int32_t)));
    g->arc_weight = static_cast<int8_t *>(nb_malloc(ac));
    g->arc_target = static_cast<int32_t *>(nb_malloc(ac * sizeof(int32_t)));
    g->arc_next = static_cast<int32_t *>(nb_malloc(ac * sizeof(int32_t)));
    b.arc_source = static_cast<int32_t *>(nb_malloc(ac * sizeof(int32_t)));
    parts.backoff_target = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(lm_nodes), sizeof(int32_t)));
    parts.pushed = static_cast<uint8_t *>(nb_calloc(static_cast<size_t>(lm_nodes), 1));
    if (!g->final || !g->first_arc || !b.last_arc || !b.owner || !b.in_arc || !g->arc_token || !g->arc_word ||
        !g->arc_weight || !g->arc_target || !g->arc_next || !b.arc_source || !parts.backoff_target || !parts.pushed)
        return NB_STATUS_OUT_OF_MEMORY;
    g->state_capacity = static_cast<int32_t>(state_capacity);
    g->arc_capacity = static_cast<int32_t>(arc_capacity);
    int64_t slots = 16;
    while (slots < 2 * arc_capacity + 2) slots *= 2;
    if ((status = b.rehash(slots)) != NB_STATUS_SUCCESS) return status;

    for (int32_t k = 0; k < lm_nodes; ++k) {
        int32_t s = 0;
        if ((status = b.add_state(1, -1, &s)) != NB_STATUS_SUCCESS) return status;
    }
    sentence_marks marks;
    marks.start = nb_quill_vocabulary_find(parts.vocabulary, nb_quill_sentence_start);
    marks.end = nb_quill_vocabulary_find(parts.vocabulary, nb_quill_sentence_end);
    if ((status = compose(b, parts.lm, parts.lexicon, parts.backoff_target, marks)) != NB_STATUS_SUCCESS)
        return status;
    nb_mem_free(b.slots);
    b.slots = nullptr;
    // The start context only when it is a unigram: deeper "<s>" n-grams are
    // not where a sentence starts.
    const int32_t start = marks.start >= 0 ? nb_quill_lm_child(parts.lm, 0, marks.start) : -1;
    g->start_state = start >= 0 ? start : 0;
    push_weights(b, parts.lm, parts.lexicon, parts.pushed, start >= 0 ? start : -1);
    if (marks.end >= 0) {
        if ((status = end_costs(g, parts.lm, parts.backoff_target, marks.end)) != NB_STATUS_SUCCESS) return status;
        status = implied_sentence_ends(g, parts.lm, parts.backoff_target, parts.vocabulary);
        if (status != NB_STATUS_SUCCESS) return status;
    }

    // Give back the unused tail of every array; a failed shrink keeps the block.
    if (g->arc_count > 0 && g->arc_count < g->arc_capacity) {
        const size_t n = static_cast<size_t>(g->arc_count);
        if (void *p = nb_realloc(g->arc_weight, n)) g->arc_weight = static_cast<int8_t *>(p);
        if (void *p = nb_realloc(g->arc_token, n * sizeof(int32_t))) g->arc_token = static_cast<int32_t *>(p);
        if (void *p = nb_realloc(g->arc_word, n * sizeof(int32_t))) g->arc_word = static_cast<int32_t *>(p);
        if (void *p = nb_realloc(g->arc_target, n * sizeof(int32_t))) g->arc_target = static_cast<int32_t *>(p);
        if (void *p = nb_realloc(g->arc_next, n * sizeof(int32_t))) g->arc_next = static_cast<int32_t *>(p);
        g->arc_capacity = g->arc_count;
    }
    if ((status = index_arcs(g)) != NB_STATUS_SUCCESS) return status;
    g->vocabulary = parts.vocabulary;
    parts.vocabulary = nullptr;
    *graph = g;
    parts.graph = nullptr;
    return NB_STATUS_SUCCESS;
}
