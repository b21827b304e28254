// One frame of the token-passing search: frame-consuming candidates, the
// epsilon closure, then the cap on surviving hypotheses.
#include <algorithm>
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
    int32_t touch; // when the frame first offered the key; -1 while unknown
};

// Moves the entry at `i` down the max-heap to its place.
void heap_sift_down(nb_quill_cap_entry_t *heap, int32_t size, int32_t i) {
    nb_quill_cap_entry_t moving = heap[i];
    while (2 * i <= size) {
        int32_t child = 2 * i;
        if (child + 1 <= size && heap[child + 1].total > heap[child].total) child += 1;
        if (moving.total >= heap[child].total) break;
        heap[i] = heap[child];
        heap[i].node->cap_place = i;
        i = child;
    }
    heap[i] = moving;
    moving.node->cap_place = i;
}

void heap_sift_up(nb_quill_cap_entry_t *heap, int32_t i) {
    nb_quill_cap_entry_t moving = heap[i];
    while (i > 1 && heap[i / 2].total < moving.total) {
        heap[i] = heap[i / 2];
        heap[i].node->cap_place = i;
        i /= 2;
    }
    heap[i] = moving;
    moving.node->cap_place = i;
}

// Records that `node` now holds `total` (new, or lower than before).
void cap_note(nb_quill_decoder_t *d, nb_quill_hyp_node_t *node, float total) {
    nb_quill_cap_entry_t *heap = d->heap.items;
    if (node->cap_place > 0) {
        heap[node->cap_place].total = total;
        heap_sift_down(heap, d->heap.size, node->cap_place);
    } else if (d->heap.size < d->heap.capacity) {
        heap[++d->heap.size] = {total, node};
        heap_sift_up(heap, d->heap.size);
    } else if (total < heap[1].total) {
        heap[1].node->cap_place = 0;
        heap[1] = {total, node};
        heap_sift_down(heap, d->heap.size, 1);
    }
}

nb_status_t keys_reserve(nb_quill_decoder_t *d);
uint32_t key_hash(int32_t state, uint8_t blank_flag);

// The slot of the key in the frame's key table, added (with the next touch)
// when missing. Null without memory.
nb_quill_key_slot_t *key_slot(nb_quill_decoder_t *d, int32_t state, uint8_t blank_flag) {
    auto &k = d->keys;
    if (keys_reserve(d) != NB_STATUS_SUCCESS) return nullptr;
    uint32_t mask = (uint32_t)(k.capacity - 1);
    uint32_t at = key_hash(state, blank_flag) & mask;
    while (k.slots[at].stamp == k.stamp && (k.slots[at].state != state || k.slots[at].blank_flag != blank_flag))
        at = (at + 1) & mask;
    if (k.slots[at].stamp != k.stamp) k.slots[at] = {k.stamp, state, blank_flag, k.size++};
    return &k.slots[at];
}

// True when the candidate is certain to fall to the cap: totals in the table
// only fall during a frame, so the full heap's top never drops below the
// threshold the cap ends it with, nor does the frame's bound.
bool over_bound(const nb_quill_decoder_t *d, float total) {
    return d->prune_early &&
           (total > d->frame_bound || (d->heap.size == d->heap.capacity && total > d->heap.items[1].total));
}

// Puts the candidate in `table` unless its key already holds a hypothesis at
// least as good. A candidate certain to fall to the cap is left out when its
// state has no epsilon arc (it would lead nowhere within the frame), and
// otherwise goes in without a word history: what it leads to falls to the
// cap too, so the table fills, and the closure runs, exactly as if it were
// whole. A new key's node takes the place in its bucket that the key's
// first offer in the frame gives it. *created receives the new hypothesis
// (or null). OUT_OF_MEMORY leaves the table unchanged.
nb_status_t offer(nb_quill_decoder_t *d, nb_quill_hyp_table_t *table, const candidate_t &c,
                  nb_quill_hypothesis_t **created) {
    *created = nullptr;
    const bool over = over_bound(d, c.total);
    const bool dead_end = over && nb_quill_graph_epsilon_end(d->graph, c.state) == d->graph->arc_start[c.state];
    if (c.touch >= 0 && dead_end) return NB_STATUS_SUCCESS;
    nb_quill_hyp_node_t *node = nb_quill_hyp_table_find(table, c.state, c.blank_flag);
    if (node && node->hypothesis->total <= c.total) return NB_STATUS_SUCCESS;
    int32_t touch = c.touch;
    if (!node && touch < 0 && d->prune_early) {
        nb_quill_key_slot_t *slot = key_slot(d, c.state, c.blank_flag);
        if (!slot) return NB_STATUS_OUT_OF_MEMORY;
        touch = slot->index;
    }
    if (dead_end) return NB_STATUS_SUCCESS;
    nb_element_pool_t *pool = d->hyp_pool;
    auto *h = (nb_quill_hypothesis_t *)nb_element_pool_take(pool);
    if (!h) return NB_STATUS_OUT_OF_MEMORY;
    nb_quill_history_t *history = over ? nullptr : c.source->history;
    if (!history) {
        // Doomed, and so is every source it could have.
    } else if (c.word) {
        history = nb_quill_history_extend(history, c.word);
        if (!history) {
            nb_element_pool_give(pool, h);
            return NB_STATUS_OUT_OF_MEMORY;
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
    if (node) {
        nb_quill_hypothesis_t *old = node->hypothesis;
        node->hypothesis = h;
        nb_quill_hypothesis_release(old);
    } else if (!(node = nb_quill_hyp_table_add(table, h, touch))) {
        nb_quill_hypothesis_release(h);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    cap_note(d, node, c.total);
    *created = h;
    return NB_STATUS_SUCCESS;
}

// Calls `sink` with every frame-consuming candidate of the current
// hypotheses that the beam lets through, in table order; stops at the first
// answer other than SUCCESS and returns it.
template <typename Sink> nb_status_t each_frame_candidate(nb_quill_decoder_t *d, const float *scores, Sink &&sink) {
    const nb_quill_graph_t *g = d->graph;
    const nb_quill_hyp_table_t *current = d->table;
    float best = FLT_MAX;
    for (int32_t b = 0; b < current->bucket_count; ++b) {
        for (nb_quill_hyp_node_t *node = current->buckets[b]; node; node = node->next) {
            nb_quill_hypothesis_t *h = node->hypothesis;
            candidate_t c = {h, h->state, 0, h->arc, 0, 0, h->graph_cost, h->frames + 1, 0, -1};
            if (!h->blank_flag) {
                float score = scores[g->arc_token[h->arc]];
                c.total = h->total - score;
                c.acoustic = h->acoustic - score;
                if (c.total < best + d->beam) {
                    if (nb_status_t stop = sink(c); stop != NB_STATUS_SUCCESS) return stop;
                    if (c.total < best) best = c.total;
                }
            }
            c.blank_flag = 1;
            c.total = h->total - scores[0] + d->blank_penalty;
            c.acoustic = h->acoustic - scores[0];
            if (c.total < best + d->beam) {
                if (nb_status_t stop = sink(c); stop != NB_STATUS_SUCCESS) return stop;
                if (c.total < best) best = c.total;
            }
            c.blank_flag = 0;
            auto follow = [&](int32_t a) {
                float w = (float)g->arc_weight[a] * 0.125f;
                float score = scores[g->arc_token[a]];
                c.state = g->arc_target[a];
                c.arc = a;
                c.total = h->total + d->weight_scale * w - score;
                c.acoustic = h->acoustic - score;
                c.graph_cost = h->graph_cost + w;
                if (c.total < best + d->beam) {
                    if (nb_status_t stop = sink(c); stop != NB_STATUS_SUCCESS) return stop;
                    if (c.total < best) best = c.total;
                }
                return NB_STATUS_SUCCESS;
            };
            if (g->arc_start) {
                // A built graph keeps the state's token arcs together after its epsilon arcs.
                const int32_t end = g->arc_start[h->state + 1];
                for (int32_t a = nb_quill_graph_epsilon_end(g, h->state); a < end; ++a)
                    if (nb_status_t stop = follow(a); stop != NB_STATUS_SUCCESS) return stop;
            } else {
                // A graph built by hand chains them among the rest.
                for (int32_t a = g->first_arc[h->state]; a != -1; a = g->arc_next[a])
                    if (g->arc_token[a] != 0)
                        if (nb_status_t stop = follow(a); stop != NB_STATUS_SUCCESS) return stop;
            }
        }
    }
    return NB_STATUS_SUCCESS;
}

uint32_t key_hash(int32_t state, uint8_t blank_flag) { return ((uint32_t)state * 2u + blank_flag) * 0x9E3779B1u; }

// Makes room for one more key and one more candidate: SUCCESS or OUT_OF_MEMORY.
nb_status_t keys_reserve(nb_quill_decoder_t *d) {
    auto &k = d->keys;
    if (k.candidate_count == k.candidate_capacity) {
        int32_t capacity = k.candidate_capacity ? k.candidate_capacity * 2 : 1024;
        auto *grown = (candidate_t *)nb_realloc(k.candidates, sizeof(candidate_t) * (size_t)capacity);
        if (!grown) return NB_STATUS_OUT_OF_MEMORY;
        k.candidates = grown;
        k.candidate_capacity = capacity;
    }
    if (2 * (k.size + 1) <= k.capacity) return NB_STATUS_SUCCESS;
    int32_t capacity = k.capacity ? k.capacity * 2 : 2048;
    auto *slots = (nb_quill_key_slot_t *)nb_calloc((size_t)capacity, sizeof(nb_quill_key_slot_t));
    auto *totals = (float *)nb_realloc(k.totals, sizeof(float) * (size_t)(capacity / 2));
    if (totals) k.totals = totals;
    if (!slots || !totals) {
        nb_mem_free(slots);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // Only this frame's keys move; slots of earlier frames are left behind.
    for (int32_t i = 0; i < k.capacity; ++i) {
        const nb_quill_key_slot_t &slot = k.slots[i];
        if (slot.stamp != k.stamp) continue;
        uint32_t at = key_hash(slot.state, slot.blank_flag) & (uint32_t)(capacity - 1);
        while (slots[at].stamp == k.stamp) at = (at + 1) & (uint32_t)(capacity - 1);
        slots[at] = slot;
    }
    nb_mem_free(k.slots);
    k.slots = slots;
    k.capacity = capacity;
    return NB_STATUS_SUCCESS;
}

// Lists the frame's candidates and works out the cap's threshold over the
// table the step would build before its epsilon closure: the best totals of
// a cap's worth of keys. The closure only lowers that threshold, so no
// candidate above it can survive the frame. FLT_MAX when there are too few
// keys. SUCCESS or OUT_OF_MEMORY.
nb_status_t list_candidates(nb_quill_decoder_t *d, const float *scores) {
    auto &k = d->keys;
    k.size = 0;
    k.candidate_count = 0;
    k.stamp += 1;
    if (k.stamp == 0) { // wrapped: no slot may look current
        for (int32_t i = 0; i < k.capacity; ++i) k.slots[i].stamp = 0;
        k.stamp = 1;
    }
    d->frame_bound = FLT_MAX;
    const nb_status_t failed = each_frame_candidate(d, scores, [d, &k](const candidate_t &c) {
        // Room is nearly always there: the call only when it is not.
        if ((k.candidate_count == k.candidate_capacity || 2 * (k.size + 1) > k.capacity) &&
            keys_reserve(d) != NB_STATUS_SUCCESS)
            return NB_STATUS_OUT_OF_MEMORY;
        candidate_t &listed = ((candidate_t *)k.candidates)[k.candidate_count++];
        listed = c;
        uint32_t mask = (uint32_t)(k.capacity - 1);
        uint32_t at = key_hash(c.state, c.blank_flag) & mask;
        nb_quill_key_slot_t *slots = k.slots;
        while (slots[at].stamp == k.stamp && (slots[at].state != c.state || slots[at].blank_flag != c.blank_flag))
            at = (at + 1) & mask;
        if (slots[at].stamp != k.stamp) {
            slots[at] = {k.stamp, c.state, c.blank_flag, k.size};
            k.totals[k.size++] = c.total;
        } else if (c.total < k.totals[slots[at].index]) {
            k.totals[slots[at].index] = c.total;
        }
        listed.touch = slots[at].index;
        return NB_STATUS_SUCCESS;
    });
    if (failed != NB_STATUS_SUCCESS) return failed;
    if (!d->prune_early || k.size < d->heap.capacity) return NB_STATUS_SUCCESS;
    // The largest of the cap's worth of smallest totals is the cap-th
    // smallest: a selection in place, as the totals are not read again.
    float *kth = k.totals + (d->heap.capacity - 1);
    std::nth_element(k.totals, kth, k.totals + k.size);
    d->frame_bound = *kth;
    return NB_STATUS_SUCCESS;
}

// The listed frame-consuming candidates into `next`, in order.
nb_status_t expand_frame(nb_quill_decoder_t *d, nb_quill_hyp_table_t *next) {
    nb_quill_hypothesis_t *created;
    const candidate_t *c = (const candidate_t *)d->keys.candidates;
    for (int32_t i = 0; i < d->keys.candidate_count; ++i)
        if (nb_status_t status = offer(d, next, c[i], &created); status != NB_STATUS_SUCCESS) return status;
    return NB_STATUS_SUCCESS;
}

nb_status_t stack_push(nb_quill_decoder_t *d, nb_quill_hypothesis_t *h) {
    if (d->stack.size == d->stack.capacity) {
        auto **grown = (nb_quill_hypothesis_t **)nb_realloc(d->stack.items,
                                                            sizeof(nb_quill_hypothesis_t *) * d->stack.capacity * 2);
        if (!grown) return NB_STATUS_OUT_OF_MEMORY;
        d->stack.items = grown;
        d->stack.capacity *= 2;
    }
    h->refcount += 1;
    d->stack.items[d->stack.size++] = h;
    return NB_STATUS_SUCCESS;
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

nb_status_t epsilon_closure(nb_quill_decoder_t *d) {
    const nb_quill_graph_t *g = d->graph;
    nb_quill_hyp_table_t *table = d->table;
    float lowest = FLT_MAX;
    for (int32_t b = 0; b < table->bucket_count; ++b) {
        for (nb_quill_hyp_node_t *node = table->buckets[b]; node; node = node->next) {
            if (node->hypothesis->total < lowest) lowest = node->hypothesis->total;
            if (stack_push(d, node->hypothesis) != NB_STATUS_SUCCESS) {
                stack_drain(d);
                return NB_STATUS_OUT_OF_MEMORY;
            }
        }
    }
    const float bound = lowest + d->beam;
    // A built graph keeps the state's epsilon arcs together at the front; a
    // graph built by hand chains them among the rest.
    const bool chained = g->arc_start == nullptr;
    while (d->stack.size > 0) {
        nb_quill_hypothesis_t *j = d->stack.items[--d->stack.size];
        if (j->refcount == 1) { // replaced in the table meanwhile
            nb_quill_hypothesis_release(j);
            continue;
        }
        j->refcount -= 1;
        auto follow = [&](int32_t a) {
            float w = (float)g->arc_weight[a] * 0.125f;
            float total = d->weight_scale * w + j->total;
            if (!(total < bound)) return NB_STATUS_SUCCESS;
            int32_t target = g->arc_target[a];
            if (revisits(j, target)) return NB_STATUS_SUCCESS;
            int32_t word = g->arc_word[a];
            candidate_t c = {
                j, target, 1, a, total, j->acoustic, j->graph_cost + w, j->frames, word != -1 ? (uint32_t)word + 1 : 0,
                -1};
            nb_quill_hypothesis_t *created;
            nb_status_t status = offer(d, table, c, &created);
            if (status == NB_STATUS_SUCCESS && created) status = stack_push(d, created);
            return status;
        };
        nb_status_t failed = NB_STATUS_SUCCESS;
        if (!chained) {
            const int32_t end = g->arc_start[j->state + 1];
            for (int32_t a = g->arc_start[j->state]; failed == NB_STATUS_SUCCESS && a < end && g->arc_token[a] == 0;
                 ++a)
                failed = follow(a);
        } else {
            for (int32_t a = g->first_arc[j->state]; failed == NB_STATUS_SUCCESS && a != -1; a = g->arc_next[a])
                if (g->arc_token[a] == 0) failed = follow(a);
        }
        if (failed != NB_STATUS_SUCCESS) {
            stack_drain(d);
            return failed;
        }
    }
    return NB_STATUS_SUCCESS;
}

// Keeps the hypotheses whose totals are among the `cap` best; ties with the
// last one kept all stay. Every entry of the table came through offer(), so
// the heap holds the cap's worth of smallest totals.
void apply_cap(nb_quill_decoder_t *d) {
    nb_quill_hyp_table_t *table = d->table;
    if (table->entry_count <= d->heap.capacity) return;
    float threshold = d->heap.items[1].total;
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
    if (!decoder->table || !decoder->spare) return NB_STATUS_INVALID_STATE;
    nb_quill_hyp_table_t *next = decoder->spare;
    decoder->heap.size = 0;
    if (list_candidates(decoder, scores) != NB_STATUS_SUCCESS || expand_frame(decoder, next) != NB_STATUS_SUCCESS) {
        nb_quill_hyp_table_clear(next);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    nb_quill_hyp_table_clear(decoder->table);
    decoder->spare = decoder->table;
    decoder->table = next;
    if (next->entry_count == 0) return NB_STATUS_INVALID_STATE;
    if (epsilon_closure(decoder) != NB_STATUS_SUCCESS) return NB_STATUS_OUT_OF_MEMORY;
    apply_cap(decoder);
    return next->entry_count == 0 ? NB_STATUS_INVALID_STATE : NB_STATUS_SUCCESS;
}
