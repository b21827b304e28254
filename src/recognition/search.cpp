// One frame of the token-passing search: frame-consuming candidates, the
// epsilon closure, then the cap on surviving hypotheses.
#include <cfloat>

#include "platform/nb_alloc.h"
#include "recognition/decoder.h"
#include "recognition/nb_graph.h"

namespace {

struct candidate_t {
    nb_quill_hypothesis_t *source;
    int32_t state;
    uint8_t blank_flag;
    int32_t arc;
    float total;
    float acoustic;
    float graph_cost;
    int32_t frames;
    uint32_t word; // id to add to the source's history, 0 for none
};

// Puts the candidate in `table` unless its key already holds a hypothesis at
// least as good. *created receives the new hypothesis (or null). 0, or 1 when
// memory runs out (the table is then unchanged).
int offer(nb_pool_t *pool, nb_quill_hyp_table_t *table, const candidate_t &c, nb_quill_hypothesis_t **created) {
    *created = nullptr;
    nb_quill_hypothesis_t **slot = nb_quill_hyp_table_find(table, c.state, c.blank_flag);
    if (slot && (*slot)->total <= c.total) return 0;
    auto *h = (nb_quill_hypothesis_t *)nb_pool_take(pool);
    if (!h) return 1;
    nb_quill_history_t *history = c.source->history;
    if (c.word) {
        history = nb_quill_history_extend(history, c.word);
        if (!history) {
            nb_pool_give(pool, h);
            return 1;
        }
    } else {
        history->refcount += 1;
    }
    *h = {};
    h->back = c.source;
    c.source->refcount += 1;
    h->arc = c.arc;
    h->state = c.state;
    h->total = c.total;
    h->acoustic = c.acoustic;
    h->graph_cost = c.graph_cost;
    h->refcount = 1;
    h->history = history;
    h->pool = pool;
    h->frames = c.frames;
    h->blank_flag = c.blank_flag;
    if (slot) {
        nb_quill_hypothesis_t *old = *slot;
        *slot = h;
        nb_quill_hypothesis_release(old);
    } else if (nb_quill_hyp_table_add(table, h) != 0) {
        nb_quill_hypothesis_release(h);
        return 1;
    }
    *created = h;
    return 0;
}

// Frame-consuming candidates of every current hypothesis into `next`.
int expand_frame(nb_quill_decoder_t *d, const float *scores, nb_quill_hyp_table_t *next) {
    const nb_quill_graph_t *g = d->graph;
    const nb_quill_hyp_table_t *current = d->table;
    float best = FLT_MAX;
    nb_quill_hypothesis_t *created;
    // A graph built by hand has no token chain; its full chain serves.
    const int32_t *first = g->first_token ? g->first_token : g->first_arc;
    const int32_t *next_arc = g->first_token ? g->token_next : g->arc_next;
    for (int32_t b = 0; b < current->bucket_count; ++b) {
        for (nb_quill_hyp_node_t *node = current->buckets[b]; node; node = node->next) {
            nb_quill_hypothesis_t *h = node->hypothesis;
            candidate_t c = {h, h->state, 0, h->arc, 0, 0, h->graph_cost, h->frames + 1, 0};
            if (!h->blank_flag) {
                float score = scores[g->arc_token[h->arc]];
                c.total = h->total - score;
                c.acoustic = h->acoustic - score;
                if (c.total < best + d->beam) {
                    if (offer(d->hyp_pool, next, c, &created)) return 1;
                    if (c.total < best) best = c.total;
                }
            }
            c.blank_flag = 1;
            c.total = h->total - scores[0] + d->blank_penalty;
            c.acoustic = h->acoustic - scores[0];
            if (c.total < best + d->beam) {
                if (offer(d->hyp_pool, next, c, &created)) return 1;
                if (c.total < best) best = c.total;
            }
            c.blank_flag = 0;
            for (int32_t a = first[h->state]; a != -1; a = next_arc[a]) {
                int32_t token = g->arc_token[a];
                if (token == 0) continue;
                float w = (float)g->arc_weight[a] * 0.125f;
                float score = scores[token];
                c.state = g->arc_target[a];
                c.arc = a;
                c.total = h->total + d->weight_scale * w - score;
                c.acoustic = h->acoustic - score;
                c.graph_cost = h->graph_cost + w;
                if (c.total < best + d->beam) {
                    if (offer(d->hyp_pool, next, c, &created)) return 1;
                    if (c.total < best) best = c.total;
                }
            }
        }
    }
    return 0;
}

int stack_push(nb_quill_decoder_t *d, nb_quill_hypothesis_t *h) {
    if (d->stack.size == d->stack.capacity) {
        auto **grown = (nb_quill_hypothesis_t **)nb_realloc(d->stack.items,
                                                            sizeof(nb_quill_hypothesis_t *) * d->stack.capacity * 2);
        if (!grown) return 1;
        d->stack.items = grown;
        d->stack.capacity *= 2;
    }
    h->refcount += 1;
    d->stack.items[d->stack.size++] = h;
    return 0;
}

void stack_drain(nb_quill_decoder_t *d) {
    while (d->stack.size > 0) nb_quill_hypothesis_release(d->stack.items[--d->stack.size]);
}

// True when the epsilon path that led to `h` within this frame already passed
// through (state, blank): going round again can only matter on a cycle of
// negative cost, which would never end.
bool revisits(const nb_quill_hypothesis_t *h, int32_t state) {
    for (const nb_quill_hypothesis_t *p = h; p && p->frames == h->frames; p = p->back)
        if (p->state == state && p->blank_flag == 1) return true;
    return false;
}

int epsilon_closure(nb_quill_decoder_t *d) {
    const nb_quill_graph_t *g = d->graph;
    nb_quill_hyp_table_t *table = d->table;
    float lowest = FLT_MAX;
    for (int32_t b = 0; b < table->bucket_count; ++b) {
        for (nb_quill_hyp_node_t *node = table->buckets[b]; node; node = node->next) {
            if (node->hypothesis->total < lowest) lowest = node->hypothesis->total;
            if (stack_push(d, node->hypothesis)) {
                stack_drain(d);
                return 1;
            }
        }
    }
    const float bound = lowest + d->beam;
    // A graph built by hand has no epsilon chain; its full chain serves.
    const bool all_arcs = g->first_epsilon == nullptr;
    const int32_t *first = all_arcs ? g->first_arc : g->first_epsilon;
    const int32_t *next_arc = all_arcs ? g->arc_next : g->epsilon_next;
    while (d->stack.size > 0) {
        nb_quill_hypothesis_t *j = d->stack.items[--d->stack.size];
        if (j->refcount == 1) { // replaced in the table meanwhile
            nb_quill_hypothesis_release(j);
            continue;
        }
        j->refcount -= 1;
        for (int32_t a = first[j->state]; a != -1; a = next_arc[a]) {
            if (all_arcs && g->arc_token[a] != 0) continue;
            float w = (float)g->arc_weight[a] * 0.125f;
            float total = d->weight_scale * w + j->total;
            if (!(total < bound)) continue;
            int32_t target = g->arc_target[a];
            if (revisits(j, target)) continue;
            int32_t word = g->arc_word[a];
            candidate_t c = {j,     target,     1, a, total, j->acoustic, j->graph_cost + w, j->frames,
                             word != -1 ? (uint32_t)word + 1 : 0};
            nb_quill_hypothesis_t *created;
            if (offer(d->hyp_pool, table, c, &created) || (created && stack_push(d, created))) {
                stack_drain(d);
                return 1;
            }
        }
    }
    return 0;
}

void heap_sift_down(float *heap, int32_t size) {
    int32_t i = 1;
    while (2 * i <= size) {
        int32_t child = 2 * i;
        if (child + 1 <= size && heap[child + 1] > heap[child]) child += 1;
        if (heap[i] >= heap[child]) break;
        float t = heap[i];
        heap[i] = heap[child];
        heap[child] = t;
        i = child;
    }
}

void heap_push(float *heap, int32_t *size, float value) {
    int32_t i = ++*size;
    heap[i] = value;
    while (i > 1 && heap[i / 2] < heap[i]) {
        float t = heap[i / 2];
        heap[i / 2] = heap[i];
        heap[i] = t;
        i /= 2;
    }
}

// Keeps the hypotheses whose totals are among the `cap` best; ties with the
// last one kept all stay.
void apply_cap(nb_quill_decoder_t *d) {
    nb_quill_hyp_table_t *table = d->table;
    if (table->entry_count <= d->heap.capacity) return;
    float *heap = d->heap.items;
    d->heap.size = 0;
    for (int32_t b = 0; b < table->bucket_count; ++b) {
        for (nb_quill_hyp_node_t *node = table->buckets[b]; node; node = node->next) {
            float total = node->hypothesis->total;
            if (d->heap.size < d->heap.capacity) {
                heap_push(heap, &d->heap.size, total);
            } else if (total < heap[1]) {
                heap[1] = total;
                heap_sift_down(heap, d->heap.size);
            }
        }
    }
    float threshold = heap[1];
    d->heap.size = 0;
    for (int32_t b = 0; b < table->bucket_count; ++b) {
        nb_quill_hyp_node_t *node = table->buckets[b];
        while (node) {
            nb_quill_hyp_node_t *next = node->next;
            if (node->hypothesis->total > threshold) nb_quill_hyp_table_remove(table, node);
            node = next;
        }
    }
}

} // namespace

nb_status_t nb_quill_decoder_step(nb_quill_decoder_t *decoder, const float *scores) {
    if (!decoder->table) return NB_STATUS_INVALID_STATE;
    nb_quill_hyp_table_t *next = nb_quill_hyp_table_create(decoder->table_size);
    if (!next) return NB_STATUS_OUT_OF_MEMORY;
    if (expand_frame(decoder, scores, next)) {
        nb_quill_hyp_table_destroy(next);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_quill_hyp_table_destroy(decoder->table);
    decoder->table = next;
    if (next->entry_count == 0) return NB_STATUS_INVALID_STATE;
    if (epsilon_closure(decoder)) return NB_STATUS_OUT_OF_MEMORY;
    apply_cap(decoder);
    return next->entry_count == 0 ? NB_STATUS_INVALID_STATE : NB_STATUS_SUCCESS;
}
