#include <cstring>

#include "platform/nb_alloc.h"
#include "recognition/blob_format.h"
#include "recognition/lexicon.h"
#include "recognition/lm.h"
#include "recognition/nb_graph.h"
#include "recognition/vocabulary.h"

namespace {

int8_t clamp_weight(int32_t v) { return static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v)); }

// On failure the old array stays valid and owned. Callers raise the capacity only after all
// parallel arrays have grown, so a partial success does no harm.
template <typename T> bool grow(T *&array, int64_t capacity) {
    void *p = nb_realloc(array, static_cast<size_t>(capacity) * sizeof(T));
    if (!p) return false;
    array = static_cast<T *>(p);
    return true;
}

// Tokens are stored in 16 bits; no network has more outputs than that.
constexpr int32_t kTokenLimit = INT16_MAX;

// An arc of the prefix tree being built for one context. Node 0 is the
// context's own state, node k > 0 the tree's k-th new state.
struct tree_arc {
    int32_t node;
    int32_t token;
    int32_t word;
    int32_t target; // graph state, -1 until set
    int32_t next;   // next arc of the same node, -1 at the end
    int8_t weight;
};

// The prefix tree of one context at a time. Arcs are found by a hash of
// (node, token, word), which is unique per arc, so sharing an arc costs no
// scan of a long arc list; the table's slots are stamped per context so
// that nothing needs clearing between contexts.
struct tree_builder {
    tree_arc *arcs = nullptr;
    int32_t arc_count = 0, arc_capacity = 0;
    int32_t *first = nullptr, *last = nullptr, *in_arc = nullptr; // per node
    int32_t node_count = 0, node_capacity = 0;
    struct slot {
        uint32_t stamp;
        int32_t arc;
    };
    slot *slots = nullptr;
    uint32_t slot_mask = 0, stamp = 0;

    ~tree_builder() {
        nb_mem_free(arcs);
        nb_mem_free(first);
        nb_mem_free(last);
        nb_mem_free(in_arc);
        nb_mem_free(slots);
    }

    static uint64_t hash(int32_t node, int32_t token, int32_t word) {
        uint64_t h = static_cast<uint32_t>(node) * 0x9E3779B97F4A7C15ull;
        h ^= (static_cast<uint64_t>(static_cast<uint32_t>(token)) << 32 | static_cast<uint32_t>(word)) +
             0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return h ^ (h >> 32);
    }

    nb_status_t begin() {
        arc_count = 0;
        node_count = 0;
        if (++stamp == 0) { // wrapped: no slot may look current
            for (uint32_t i = 0; slots && i <= slot_mask; ++i) slots[i].stamp = 0;
            stamp = 1;
        }
        int32_t root = 0;
        return add_node(&root);
    }

    nb_status_t add_node(int32_t *out) {
        if (node_count == node_capacity) {
            const int64_t cap = node_capacity ? 2 * static_cast<int64_t>(node_capacity) : 1024;
            if (cap > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
            if (!grow(first, cap) || !grow(last, cap) || !grow(in_arc, cap)) return NB_STATUS_OUT_OF_MEMORY;
            node_capacity = static_cast<int32_t>(cap);
        }
        const int32_t n = node_count++;
        first[n] = last[n] = in_arc[n] = -1;
        *out = n;
        return NB_STATUS_SUCCESS;
    }

    nb_status_t rehash(uint64_t size) {
        auto *fresh = static_cast<slot *>(nb_calloc(static_cast<size_t>(size), sizeof(slot)));
        if (!fresh) return NB_STATUS_OUT_OF_MEMORY;
        nb_mem_free(slots);
        slots = fresh;
        slot_mask = static_cast<uint32_t>(size - 1);
        for (int32_t e = 0; e < arc_count; ++e) {
            uint64_t i = hash(arcs[e].node, arcs[e].token, arcs[e].word) & slot_mask;
            while (slots[i].stamp == stamp) i = (i + 1) & slot_mask;
            slots[i] = {stamp, e};
        }
        return NB_STATUS_SUCCESS;
    }

    // The arc of `node` with this token and word, appended when missing.
    nb_status_t arc(int32_t node, int32_t token, int32_t word, int32_t *out) {
        if (2 * (static_cast<uint64_t>(arc_count) + 1) > static_cast<uint64_t>(slot_mask)) {
            nb_status_t status = rehash(slots ? 2 * (static_cast<uint64_t>(slot_mask) + 1) : 4096);
            if (status != NB_STATUS_SUCCESS) return status;
        }
        uint64_t i = hash(node, token, word) & slot_mask;
        for (; slots[i].stamp == stamp; i = (i + 1) & slot_mask) {
            const tree_arc &a = arcs[slots[i].arc];
            if (a.node == node && a.token == token && a.word == word) {
                *out = slots[i].arc;
                return NB_STATUS_SUCCESS;
            }
        }
        if (arc_count == arc_capacity) {
            const int64_t cap = arc_capacity ? 2 * static_cast<int64_t>(arc_capacity) : 1024;
            if (cap > INT32_MAX) return NB_STATUS_INVALID_ARGUMENT;
            if (!grow(arcs, cap)) return NB_STATUS_OUT_OF_MEMORY;
            arc_capacity = static_cast<int32_t>(cap);
        }
        const int32_t e = arc_count++;
        arcs[e] = {node, token, word, -1, -1, 0};
        if (last[node] < 0)
            first[node] = e;
        else
            arcs[last[node]].next = e;
        last[node] = e;
        slots[i] = {stamp, e};
        *out = e;
        return NB_STATUS_SUCCESS;
    }
};

// The graph's arrays while they fill. The language-model states' arcs come
// first, in places counted before the composition; every context's tree
// follows in state order once the tree is complete.
struct graph_writer {
    nb_quill_graph_t *g = nullptr;
    int64_t limit = 0;
    int64_t state_capacity = 0, arc_capacity = 0;
    int32_t tree_arcs_at = 0; // where the next tree state's arcs go

    nb_status_t reserve_states(int64_t count) {
        if (count > limit) return NB_STATUS_INVALID_ARGUMENT;
        if (count <= state_capacity) return NB_STATUS_SUCCESS;
        int64_t cap = 2 * state_capacity > count ? 2 * state_capacity : count;
        if (cap > limit) cap = limit;
        if (!grow(g->final, cap) || !grow(g->arc_start, cap + 1)) return NB_STATUS_OUT_OF_MEMORY;
        state_capacity = cap;
        return NB_STATUS_SUCCESS;
    }

    nb_status_t reserve_arcs(int64_t count) {
        if (count > limit) return NB_STATUS_INVALID_ARGUMENT;
        if (count <= arc_capacity) return NB_STATUS_SUCCESS;
        int64_t cap = 2 * arc_capacity > count ? 2 * arc_capacity : count;
        if (cap > limit) cap = limit;
        if (!grow(g->arc_token, cap) || !grow(g->arc_word, cap) || !grow(g->arc_weight, cap) ||
            !grow(g->arc_target, cap))
            return NB_STATUS_OUT_OF_MEMORY;
        arc_capacity = cap;
        return NB_STATUS_SUCCESS;
    }

    void put(int32_t at, int32_t token, int32_t word, int8_t weight, int32_t target) {
        g->arc_token[at] = static_cast<int16_t>(token);
        g->arc_word[at] = word;
        g->arc_weight[at] = weight;
        g->arc_target[at] = target;
    }

    // The tree's arcs out of `node` from `at` on: epsilon arcs, then token arcs.
    int32_t put_node(const tree_builder &t, int32_t node, int32_t at) {
        for (int pass = 0; pass < 2; ++pass)
            for (int32_t e = t.first[node]; e >= 0; e = t.arcs[e].next)
                if ((t.arcs[e].token == 0) == (pass == 0))
                    put(at++, t.arcs[e].token, t.arcs[e].word, t.arcs[e].weight, t.arcs[e].target);
        return at;
    }
};

struct build_parts {
    nb_quill_vocabulary_t *vocabulary = nullptr;
    nb_quill_lexicon_t *lexicon = nullptr;
    nb_quill_lm_t *lm = nullptr;
    nb_quill_graph_t *graph = nullptr;
    int32_t *backoff_target = nullptr;
    uint8_t *pushed = nullptr;
    uint32_t *token_seen = nullptr;
    ~build_parts() {
        nb_quill_vocabulary_release(vocabulary);
        nb_quill_lexicon_release(lexicon);
        nb_quill_lm_release(lm);
        nb_quill_graph_release(graph);
        nb_mem_free(backoff_target);
        nb_mem_free(pushed);
        nb_mem_free(token_seen);
    }
};

bool has_pronunciation(const nb_quill_lexicon_t *lex, int32_t w) { return lex->word_start[w + 1] > lex->word_start[w]; }

// Vocabulary indices of "<s>" and "</s>" (-1 when absent), and the state of
// the "<s>" unigram, where a search starts (-1 when there is none).
struct sentence_marks {
    int32_t start = -1;
    int32_t end = -1;
    int32_t start_state = -1;
    bool holds(int32_t word) const { return word >= 0 && (word == start || word == end); }
};

// Whether language-model state `a` has a backoff arc of its own: a word's
// context has one when the word can be spoken; of the sentence marks, only
// the start context (which a search enters without speaking it).
bool has_backoff_arc(const nb_quill_lm_t *lm, const nb_quill_lexicon_t *lex, const sentence_marks &marks, int32_t a) {
    if (a == 0) return false;
    if (marks.holds(lm->word[a])) return a == marks.start_state;
    return has_pronunciation(lex, lm->word[a]);
}

// How many arcs leave every language-model state, into arc_start (as the
// places where they go). A context's own state has its backoff arc (when
// some word got it there), an arc per distinct first token of the
// pronunciations of the words that follow it, and a word arc per following
// word with an empty pronunciation. The sentence marks are never spoken.
nb_status_t count_context_arcs(graph_writer &w, const nb_quill_lm_t *lm, const nb_quill_lexicon_t *lex,
                               const sentence_marks &marks, uint32_t *token_seen) {
    nb_quill_graph_t *g = w.g;
    int64_t total = 0;
    for (int32_t a = 0; a < lm->node_count; ++a) {
        const uint32_t stamp = static_cast<uint32_t>(a) + 1;
        int64_t count = has_backoff_arc(lm, lex, marks, a) ? 1 : 0;
        for (int32_t c = lm->child_start[a]; c < lm->child_start[a + 1]; ++c) {
            const int32_t word = lm->word[lm->children[c]];
            if (marks.holds(word)) continue;
            bool empty = false;
            for (int32_t p = lex->word_start[word]; p < lex->word_start[word + 1]; ++p) {
                if (lex->offset[p + 1] == lex->offset[p]) {
                    empty = true;
                    continue;
                }
                const int32_t token = lex->tokens[lex->offset[p]];
                if (token_seen[token] != stamp) {
                    token_seen[token] = stamp;
                    ++count;
                }
            }
            count += empty ? 1 : 0;
        }
        g->arc_start[a] = static_cast<int32_t>(total);
        total += count;
        if (total > w.limit) return NB_STATUS_INVALID_ARGUMENT;
    }
    g->arc_start[lm->node_count] = static_cast<int32_t>(total);
    w.tree_arcs_at = static_cast<int32_t>(total);
    return NB_STATUS_SUCCESS;
}

// Moves the cheapest continuation cost of every tree state onto the arc
// entering it, from the leaves up, so that the beam sees a word's cost as
// soon as its first token. Pushing stops at word ends: the context's own
// state keeps its arcs' costs.
void push_weights(tree_builder &t) {
    for (int32_t n = t.node_count - 1; n >= 1; --n) {
        if (t.first[n] < 0) continue;
        int32_t m = 127;
        for (int32_t f = t.first[n]; f >= 0; f = t.arcs[f].next)
            if (t.arcs[f].weight < m) m = t.arcs[f].weight;
        for (int32_t f = t.first[n]; f >= 0; f = t.arcs[f].next) t.arcs[f].weight = clamp_weight(t.arcs[f].weight - m);
        tree_arc &in = t.arcs[t.in_arc[n]];
        in.weight = clamp_weight(in.weight + m);
    }
}

// Every context gets its own prefix tree of the pronunciations of the words
// that may follow it; the word arc carries the n-gram cost into the extended
// context, whose backoff arc leads to its longest existing suffix. Costs are
// pushed towards the root of a tree only when its context is reached through
// a word arc that enters it from a tree state (or is the start).
// The sentence marks are contexts and n-gram ends like any word, but no arc
// ever outputs them: "<s>" is where a search starts (its state still backs
// off to the empty context) and "</s>" is only read for the end costs.
nb_status_t compose(graph_writer &w, tree_builder &t, const nb_quill_lm_t *lm, const nb_quill_lexicon_t *lex,
                    const sentence_marks &marks, int32_t *backoff_target, uint8_t *pushed) {
    nb_quill_graph_t *g = w.g;
    pushed[0] = 1;
    for (int32_t a = 0; a < lm->node_count; ++a) {
        nb_status_t status = t.begin();
        if (status != NB_STATUS_SUCCESS) return status;
        // Tree states are numbered after every state made before them.
        const int32_t base = g->state_count - 1;
        for (int32_t c = lm->child_start[a]; c < lm->child_start[a + 1]; ++c) {
            const int32_t q = lm->children[c];
            const int32_t word = lm->word[q];
            // The longest proper suffix of a context ending in `word` is
            // `word` appended to some suffix of a's context; those are a's
            // backoff chain.
            int32_t target = 0;
            if (lm->depth[a] > 0) {
                int32_t f = backoff_target[a];
                for (;;) {
                    target = nb_quill_lm_child(lm, f, word);
                    if (target >= 0 || f == 0) break;
                    f = backoff_target[f];
                }
                // A context without any shorter context to back off to
                // leaves the search nowhere to go.
                if (target < 0) return NB_STATUS_INVALID_ARGUMENT;
            }
            backoff_target[q] = target;
            if (marks.holds(word)) {
                uint8_t spoken = 0;
                for (int32_t p = lex->word_start[word]; p < lex->word_start[word + 1]; ++p)
                    spoken = spoken || a == 0 || lex->offset[p + 1] > lex->offset[p];
                pushed[q] = q == marks.start_state ? 1 : pushed[a] && spoken;
                continue;
            }
            uint8_t reached = 0;
            for (int32_t p = lex->word_start[word]; p < lex->word_start[word + 1]; ++p) {
                reached = reached || a == 0 || lex->offset[p + 1] > lex->offset[p];
                int32_t node = 0;
                int32_t e = 0;
                for (int32_t j = lex->offset[p]; j < lex->offset[p + 1]; ++j) {
                    if ((status = t.arc(node, lex->tokens[j], -1, &e)) != NB_STATUS_SUCCESS) return status;
                    if (t.arcs[e].target < 0) {
                        int32_t n = 0;
                        if ((status = t.add_node(&n)) != NB_STATUS_SUCCESS) return status;
                        if ((status = w.reserve_states(static_cast<int64_t>(base) + n + 1)) != NB_STATUS_SUCCESS)
                            return status;
                        t.arcs[e].target = base + n;
                        t.in_arc[n] = e;
                    }
                    node = t.arcs[e].target - base;
                }
                if ((status = t.arc(node, 0, word, &e)) != NB_STATUS_SUCCESS) return status;
                t.arcs[e].weight = lm->prob[q];
                t.arcs[e].target = q;
            }
            pushed[q] = pushed[a] && reached;
        }
        if (pushed[a]) push_weights(t);

        // The context's own state: its backoff arc first, then what the tree hangs from it.
        int32_t at = g->arc_start[a];
        if (has_backoff_arc(lm, lex, marks, a)) w.put(at++, 0, -1, lm->backoff[a], backoff_target[a]);
        if (w.put_node(t, 0, at) != g->arc_start[a + 1]) return NB_STATUS_INVALID_ARGUMENT;
        // The tree's states, in order, after everything before them.
        if ((status = w.reserve_arcs(static_cast<int64_t>(w.tree_arcs_at) + t.arc_count)) != NB_STATUS_SUCCESS)
            return status;
        for (int32_t n = 1; n < t.node_count; ++n) {
            const int32_t s = base + n;
            g->final[s] = 0;
            g->arc_start[s] = w.tree_arcs_at;
            w.tree_arcs_at = w.put_node(t, n, w.tree_arcs_at);
        }
        g->state_count = base + t.node_count;
    }
    g->arc_start[g->state_count] = w.tree_arcs_at;
    g->arc_count = w.tree_arcs_at;
    return NB_STATUS_SUCCESS;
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

// A transcript that does not end with a sentence-end word gets one appended,
// so a sentence may also end through one it does not spell (an isolated
// "four" is written "Four."): the end cost of a context is the cheaper of
// "</s>" there and "<mark> </s>" for each sentence-end mark, and the mark
// appended is the likeliest of them there ("?" after "did you", "." after
// "four"), the earlier in the list on equal costs.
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
    g->end_mark = static_cast<int32_t *>(nb_malloc(static_cast<size_t>(lm->node_count) * sizeof(int32_t)));
    if (!g->end_mark) {
        nb_mem_free(plain);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    for (int32_t q = 0; q < lm->node_count; ++q) plain[q] = g->end_cost[q];
    for (int32_t q = 0; q < lm->node_count; ++q) {
        g->end_mark[q] = -1;
        int32_t mark_cost = 0;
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
            cost = cost < -end_cost_limit ? -end_cost_limit : cost;
            if (cost < g->end_cost[q]) g->end_cost[q] = cost;
            if (g->end_mark[q] < 0 || cost < mark_cost) {
                g->end_mark[q] = w;
                mark_cost = cost;
            }
        }
    }
    nb_mem_free(plain);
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
    nb_mem_free(graph->arc_start);
    nb_mem_free(graph->end_cost);
    nb_mem_free(graph->end_mark);
    nb_quill_vocabulary_release(graph->vocabulary);
    nb_mem_free(graph);
}

// Confirms that each arc token can index output_count outputs: with 500, token 499 passes and 500
// is refused.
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

    // Tokens index a frame's scores and are stored in 16 bits.
    const nb_quill_lexicon_t *lex = parts.lexicon;
    for (int32_t j = 0; j < lex->offset[lex->pronunciation_count]; ++j)
        if (lex->tokens[j] > kTokenLimit) return NB_STATUS_INVALID_ARGUMENT;

    parts.graph = static_cast<nb_quill_graph_t *>(nb_calloc(1, sizeof(nb_quill_graph_t)));
    if (!parts.graph) return NB_STATUS_OUT_OF_MEMORY;
    nb_quill_graph_t *g = parts.graph;
    graph_writer w;
    w.g = g;
    w.limit = limit;
    parts.backoff_target = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(lm_nodes), sizeof(int32_t)));
    parts.pushed = static_cast<uint8_t *>(nb_calloc(static_cast<size_t>(lm_nodes), 1));
    parts.token_seen = static_cast<uint32_t *>(nb_calloc(kTokenLimit + 1, sizeof(uint32_t)));
    if (!parts.backoff_target || !parts.pushed || !parts.token_seen) return NB_STATUS_OUT_OF_MEMORY;
    if (state_capacity < lm_nodes) state_capacity = lm_nodes;
    if ((status = w.reserve_states(state_capacity)) != NB_STATUS_SUCCESS) return status;
    for (int32_t k = 0; k < lm_nodes; ++k) g->final[k] = 1;
    g->state_count = lm_nodes;
    sentence_marks marks;
    marks.start = nb_quill_vocabulary_find(parts.vocabulary, nb_quill_sentence_start);
    marks.end = nb_quill_vocabulary_find(parts.vocabulary, nb_quill_sentence_end);
    // The start context only when it is a unigram: deeper "<s>" n-grams are
    // not where a sentence starts.
    marks.start_state = marks.start >= 0 ? nb_quill_lm_child(parts.lm, 0, marks.start) : -1;
    g->start_state = marks.start_state >= 0 ? marks.start_state : 0;
    if ((status = count_context_arcs(w, parts.lm, lex, marks, parts.token_seen)) != NB_STATUS_SUCCESS) return status;
    nb_mem_free(parts.token_seen);
    parts.token_seen = nullptr;
    if (arc_capacity < w.tree_arcs_at) arc_capacity = w.tree_arcs_at;
    if ((status = w.reserve_arcs(arc_capacity > 0 ? arc_capacity : 1)) != NB_STATUS_SUCCESS) return status;
    {
        tree_builder t;
        status = compose(w, t, parts.lm, lex, marks, parts.backoff_target, parts.pushed);
        if (status != NB_STATUS_SUCCESS) return status;
    }
    if (marks.end >= 0) {
        if ((status = end_costs(g, parts.lm, parts.backoff_target, marks.end)) != NB_STATUS_SUCCESS) return status;
        status = implied_sentence_ends(g, parts.lm, parts.backoff_target, parts.vocabulary);
        if (status != NB_STATUS_SUCCESS) return status;
    }
    nb_quill_lm_release(parts.lm);
    parts.lm = nullptr;

    // Give back the unused tail of every array; a failed shrink keeps the block.
    if (g->arc_count > 0 && g->arc_count < w.arc_capacity) {
        const size_t n = static_cast<size_t>(g->arc_count);
        if (void *p = nb_realloc(g->arc_weight, n)) g->arc_weight = static_cast<int8_t *>(p);
        if (void *p = nb_realloc(g->arc_token, n * sizeof(int16_t))) g->arc_token = static_cast<int16_t *>(p);
        if (void *p = nb_realloc(g->arc_word, n * sizeof(int32_t))) g->arc_word = static_cast<int32_t *>(p);
        if (void *p = nb_realloc(g->arc_target, n * sizeof(int32_t))) g->arc_target = static_cast<int32_t *>(p);
    }
    if (g->state_count < w.state_capacity) {
        const size_t n = static_cast<size_t>(g->state_count);
        if (void *p = nb_realloc(g->final, n)) g->final = static_cast<uint8_t *>(p);
        if (void *p = nb_realloc(g->arc_start, (n + 1) * sizeof(int32_t))) g->arc_start = static_cast<int32_t *>(p);
    }
    g->vocabulary = parts.vocabulary;
    parts.vocabulary = nullptr;
    *graph = g;
    parts.graph = nullptr;
    return NB_STATUS_SUCCESS;
}
