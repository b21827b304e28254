// Decoder lifecycle, the hypothesis table and reference counting.
#include <cstring>

#include "platform/nb_alloc.h"
#include "recognition/decoder.h"
#include "recognition/nb_graph.h"

namespace {
// Must be a power of two, because bucket_of masks with bucket_count - 1 instead of taking a
// remainder.
constexpr int32_t default_table_size = 256;
constexpr int32_t default_stack_capacity = 256;
constexpr int32_t hypothesis_cap = 256;

// Neighbouring keys can share a bucket: state 5 with flag 1 and state 6 with flag 0 both land in
// bucket 6. A lookup therefore has to compare both fields. The unsigned mask also wraps, so with
// 256 buckets state 255 with flag 1 goes to bucket 0.
int32_t bucket_of(const nb_quill_hyp_table_t *table, int32_t state, uint8_t blank_flag) {
    return (int32_t)((uint32_t)(state + blank_flag) & (uint32_t)(table->bucket_count - 1));
}

// The pieces of an initial state, built before the old one is dropped so that
// a failed reset leaves the decoder as it was.
struct initial_state {
    nb_quill_history_t *root;
    nb_element_pool_t *pool;
    nb_quill_hyp_table_t *table;
};

nb_status_t build_initial(int32_t table_size, int32_t start_state, initial_state *s) {
    *s = {};
    s->root = nb_quill_history_root();
    // Each step runs only if the one before it succeeded, and the struct was zeroed first, so a
    // failure at any point leaves the later members null and one cleanup path serves all cases.
    if (s->root) s->pool = nb_element_pool_create(sizeof(nb_quill_hypothesis_t), 32 * table_size);
    if (s->pool) s->table = nb_quill_hyp_table_create(table_size);
    auto *initial = s->table ? (nb_quill_hypothesis_t *)nb_element_pool_take(s->pool) : nullptr;
    if (initial) {
        *initial = {};
        initial->arc = -1;
        initial->state = start_state;
        initial->refcount = 1; // the table's; the root's first reference is this hypothesis's
        initial->history = s->root;
        initial->pool = s->pool;
        initial->blank_flag = 1;
        if (nb_quill_hyp_table_add(s->table, initial)) return NB_STATUS_SUCCESS;
        // The hypothesis goes straight back to the pool rather than through
        // nb_quill_hypothesis_release, which would also drop the root's only reference before the
        // cleanup below drops it again.
        nb_element_pool_give(s->pool, initial);
    }
    if (s->root) nb_quill_history_release(s->root);
    nb_quill_hyp_table_destroy(s->table);
    nb_element_pool_destroy(s->pool);
    *s = {};
    return NB_STATUS_OUT_OF_MEMORY;
}
bool has_negative_epsilon(const nb_quill_graph_t *graph) {
    int8_t lowest = 0;
    for (int32_t a = 0; a < graph->arc_count; ++a)
        lowest = graph->arc_weight[a] < lowest ? graph->arc_weight[a] : lowest;
    // The first pass looks at weights alone, so a graph without negative weights, or without arcs,
    // is settled here and its tokens are not read.
    if (lowest >= 0) return false;
    for (int32_t a = 0; a < graph->arc_count; ++a)
        if (graph->arc_token[a] == 0 && graph->arc_weight[a] < 0) return true;
    return false;
}
} // namespace

nb_quill_hyp_table_t *nb_quill_hyp_table_create(int32_t bucket_count) {
    auto *table = (nb_quill_hyp_table_t *)nb_calloc(1, sizeof(nb_quill_hyp_table_t));
    if (!table) return nullptr;
    table->bucket_count = bucket_count;
    table->buckets = (nb_quill_hyp_node_t **)nb_calloc((size_t)bucket_count, sizeof(nb_quill_hyp_node_t *));
    table->node_pool = nb_element_pool_create(sizeof(nb_quill_hyp_node_t), bucket_count);
    // Either allocation may have failed while the other succeeded, so both are given up along with
    // the table.
    if (!table->buckets || !table->node_pool) {
        nb_mem_free(table->buckets);
        nb_element_pool_destroy(table->node_pool);
        nb_mem_free(table);
        return nullptr;
    }
    return table;
}

void nb_quill_hyp_table_clear(nb_quill_hyp_table_t *table) {
    for (int32_t b = 0; b < table->bucket_count; ++b) {
        // Nodes stay readable during the walk because they are returned together by the pool clear
        // after the loop, not one by one.
        for (nb_quill_hyp_node_t *node = table->buckets[b]; node; node = node->next)
            nb_quill_hypothesis_release(node->hypothesis);
        table->buckets[b] = nullptr;
    }
    nb_element_pool_clear(table->node_pool);
    table->entry_count = 0;
}

// The pool that the hypotheses came from must still exist here, since a release that drops the
// last reference hands the hypothesis back to that pool.
void nb_quill_hyp_table_destroy(nb_quill_hyp_table_t *table) {
    if (!table) return;
    for (int32_t b = 0; b < table->bucket_count; ++b)
        for (nb_quill_hyp_node_t *node = table->buckets[b]; node; node = node->next)
            nb_quill_hypothesis_release(node->hypothesis);
    nb_mem_free(table->buckets);
    nb_element_pool_destroy(table->node_pool);
    nb_mem_free(table);
}

nb_quill_hyp_node_t *nb_quill_hyp_table_find(nb_quill_hyp_table_t *table, int32_t state, uint8_t blank_flag) {
    for (nb_quill_hyp_node_t *node = table->buckets[bucket_of(table, state, blank_flag)]; node; node = node->next)
        if (node->hypothesis->state == state && node->hypothesis->blank_flag == blank_flag) return node;
    return nullptr;
}

// Takes over one reference from the caller without raising the count; on a null return that
// reference is still the caller's. Nothing here looks for an existing entry with the same state
// and flag.
nb_quill_hyp_node_t *nb_quill_hyp_table_add(nb_quill_hyp_table_t *table, nb_quill_hypothesis_t *hypothesis,
                                            int32_t touch) {
    auto *node = (nb_quill_hyp_node_t *)nb_element_pool_take(table->node_pool);
    if (!node) return nullptr;
    nb_quill_hyp_node_t **link = &table->buckets[bucket_of(table, hypothesis->state, hypothesis->blank_flag)];
    nb_quill_hyp_node_t *prev = nullptr;
    // A negative touch puts the node at the head of the chain. Otherwise the node goes before the
    // first one whose touch is not greater: adding 7 to a chain of 9, 7, 4 gives 9, new 7, old 7,
    // 4.
    if (touch >= 0) {
        while (*link && (*link)->touch > touch) {
            prev = *link;
            link = &(*link)->next;
        }
    }
    node->prev = prev;
    node->next = *link;
    node->hypothesis = hypothesis;
    node->cap_place = 0;
    node->touch = touch;
    if (*link) (*link)->prev = node;
    *link = node;
    table->entry_count += 1;
    return node;
}

// The bucket of a head node is recomputed from its hypothesis, so state and blank_flag must not
// change while the hypothesis is in the table.
void nb_quill_hyp_table_remove(nb_quill_hyp_table_t *table, nb_quill_hyp_node_t *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        table->buckets[bucket_of(table, node->hypothesis->state, node->hypothesis->blank_flag)] = node->next;
    if (node->next) node->next->prev = node->prev;
    table->entry_count -= 1;
    // Saved first because the node must not be read once it is back in the pool.
    nb_quill_hypothesis_t *hypothesis = node->hypothesis;
    nb_element_pool_give(table->node_pool, node);
    nb_quill_hypothesis_release(hypothesis);
}

void nb_quill_hypothesis_release(nb_quill_hypothesis_t *hypothesis) {
    // Freeing a hypothesis also drops the reference it held on its predecessor, so the loop walks
    // back until one is still in use. If C points to B and B has two references, releasing the
    // last one on C frees C, lowers B to 1 and stops. A loop keeps stack use constant on long
    // paths.
    while (hypothesis) {
        hypothesis->refcount -= 1;
        if (hypothesis->refcount > 0) return;
        nb_quill_hypothesis_t *back = hypothesis->back;
        if (hypothesis->history) nb_quill_history_release(hypothesis->history);
        nb_element_pool_give(hypothesis->pool, hypothesis);
        hypothesis = back;
    }
}

nb_status_t nb_quill_decoder_create(nb_quill_graph_t *graph, nb_quill_language_t *language, float weight_scale,
                                    float blank_penalty, bool punctuation_enabled, nb_quill_decoder_t **out) {
    *out = nullptr;
    // Zeroed memory lets nb_quill_decoder_release run on a half-built decoder. The graph and
    // language are only borrowed; release does not free them.
    auto *decoder = (nb_quill_decoder_t *)nb_calloc(1, sizeof(nb_quill_decoder_t));
    if (!decoder) return NB_STATUS_OUT_OF_MEMORY;
    decoder->graph = graph;
    decoder->language = language;
    decoder->beam = 10.0f;
    decoder->table_size = default_table_size;
    decoder->weight_scale = weight_scale;
    decoder->blank_penalty = blank_penalty;
    decoder->punctuation_enabled = punctuation_enabled ? 1 : 0;
    decoder->stack.items =
        (nb_quill_hypothesis_t **)nb_malloc(sizeof(nb_quill_hypothesis_t *) * default_stack_capacity);
    decoder->stack.capacity = default_stack_capacity;
    decoder->heap.items = (nb_quill_cap_entry_t *)nb_malloc(sizeof(nb_quill_cap_entry_t) * (hypothesis_cap + 1));
    decoder->heap.capacity = hypothesis_cap;
    decoder->spare = nb_quill_hyp_table_create(decoder->table_size);
    // Both conditions matter: a negative scale would turn a positive weight into a reduction of
    // the total, even in a graph with no negative token-0 arcs. Without a graph or its arc index
    // the flag stays 0.
    decoder->prune_early = weight_scale >= 0.0f && graph && graph->arc_start && !has_negative_epsilon(graph) ? 1 : 0;
    // The order of the tests matters, since reset dereferences the spare table and may run only
    // once that is known to exist.
    if (!decoder->stack.items || !decoder->heap.items || !decoder->spare ||
        nb_quill_decoder_reset(decoder) != NB_STATUS_SUCCESS) {
        nb_quill_decoder_release(decoder);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    *out = decoder;
    return NB_STATUS_SUCCESS;
}

void nb_quill_decoder_release(nb_quill_decoder_t *decoder) {
    if (!decoder) return;
    // Tables go before the hypothesis pool that their releases return to. The history root needs
    // no release of its own, as the decoder holds no separate reference to it.
    nb_quill_hyp_table_destroy(decoder->table);
    nb_quill_hyp_table_destroy(decoder->spare);
    nb_element_pool_destroy(decoder->hyp_pool);
    nb_mem_free(decoder->stack.items);
    nb_mem_free(decoder->heap.items);
    nb_mem_free(decoder->keys.slots);
    nb_mem_free(decoder->keys.totals);
    nb_mem_free(decoder->keys.candidates);
    nb_mem_free(decoder);
}

nb_status_t nb_quill_decoder_reset(nb_quill_decoder_t *decoder) {
    initial_state fresh;
    const nb_quill_graph_t *g = decoder->graph;
    // A start state outside the graph, or a missing graph, falls back to state 0.
    const int32_t start = g && g->start_state > 0 && g->start_state < g->state_count ? g->start_state : 0;
    nb_status_t status = build_initial(decoder->table_size, start, &fresh);
    if (status != NB_STATUS_SUCCESS) return status;
    // Destroying the table frees every hypothesis and with them the whole
    // history tree of the previous utterance, root included.
    nb_quill_hyp_table_destroy(decoder->table);
    nb_element_pool_destroy(decoder->hyp_pool);
    decoder->table = fresh.table;
    decoder->hyp_pool = fresh.pool;
    nb_quill_hyp_table_clear(decoder->spare);
    nb_element_pool_trim(decoder->spare->node_pool);
    nb_mem_free(decoder->keys.slots);
    nb_mem_free(decoder->keys.totals);
    nb_mem_free(decoder->keys.candidates);
    // Cleared so that a later release or reset does not free the same arrays twice.
    decoder->keys.slots = nullptr;
    decoder->keys.totals = nullptr;
    decoder->keys.candidates = nullptr;
    decoder->keys.capacity = decoder->keys.size = 0;
    decoder->keys.candidate_capacity = decoder->keys.candidate_count = 0;
    decoder->history_root = fresh.root;
    // Only the sizes are reset; the stack and heap arrays are kept for the next utterance.
    decoder->stack.size = 0;
    decoder->heap.size = 0;
    decoder->at_start = 1;
    decoder->capitalise_next = 1;
    return NB_STATUS_SUCCESS;
}

float nb_quill_decoder_end_total(const nb_quill_decoder_t *decoder, const nb_quill_hypothesis_t *h) {
    const nb_quill_graph_t *g = decoder->graph;
    // States not covered by the end costs keep their plain total.
    if (!g->end_cost || h->state < 0 || h->state >= g->end_cost_count) return h->total;
    // End costs are stored in eighths: a stored 12 is 1.5, and with a weight scale of 0.5 it adds
    // 0.75.
    return h->total + decoder->weight_scale * ((float)g->end_cost[h->state] * 0.125f);
}

// The lowest total including the end cost wins, so 4.0 with an end cost of 1.5 loses to 5.0 with
// none. Returns null when no hypothesis is in a final state. The result is borrowed: its count is
// not raised, so it lasts only while something else holds it.
nb_quill_hypothesis_t *nb_quill_decoder_best_final(const nb_quill_decoder_t *decoder) {
    nb_quill_hypothesis_t *best = nullptr;
    float best_total = 0.0f;
    const nb_quill_hyp_table_t *table = decoder->table;
    if (!table) return nullptr;
    for (int32_t b = 0; b < table->bucket_count; ++b) {
        for (nb_quill_hyp_node_t *node = table->buckets[b]; node; node = node->next) {
            nb_quill_hypothesis_t *h = node->hypothesis;
            // The range check must come before the read of final[].
            if (h->state < 0 || h->state >= decoder->graph->state_count || !decoder->graph->final[h->state]) continue;
            const float total = nb_quill_decoder_end_total(decoder, h);
            // The first candidate is taken whatever its total, so the initial 0 is never compared.
            // On equal totals the one visited later wins, which makes bucket and chain order
            // decide ties.
            if (!best || total <= best_total) {
                best = h;
                best_total = total;
            }
        }
    }
    return best;
}
