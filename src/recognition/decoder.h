// The token-passing search: hypotheses on graph states, deduplicated per
// (state, blank flag), advanced once per network frame.
#pragma once

#include <cstdint>

#include "nb_quill.h"
#include "recognition/history.h"

struct nb_quill_graph_t;
struct nb_quill_language_t;

// Fixed-size element pool. Given-back elements are chained through their own
// first bytes, so taking and giving back are constant time; blocks are only
// given back to the system when the pool is destroyed. Elements hold at least
// a pointer.
struct nb_element_pool_t {
    uint64_t element_size;
    int32_t block_capacity;
    int32_t in_use;
    int32_t block_count;
    uint8_t **blocks;
    int32_t current; // block that fresh elements are cut from
    int32_t cut;     // elements already cut from it
    void *free_list; // given-back elements, last given first
};

nb_element_pool_t *nb_element_pool_create(uint64_t element_size, int32_t block_capacity);
void nb_element_pool_destroy(nb_element_pool_t *pool);
void *nb_element_pool_take(nb_element_pool_t *pool);
void nb_element_pool_give(nb_element_pool_t *pool, void *element);
// Every element free again at once; the blocks are kept for reuse.
void nb_element_pool_clear(nb_element_pool_t *pool);
// The same, giving the blocks back to the system.
void nb_element_pool_trim(nb_element_pool_t *pool);

struct nb_quill_hypothesis_t {
    nb_quill_hypothesis_t *back;
    int32_t arc; // -1 for the initial hypothesis
    int32_t state;
    float total;
    float acoustic;
    float graph_cost;
    int32_t refcount;
    nb_quill_history_t *history; // null on a hypothesis bound to fall to the cap
    nb_element_pool_t *pool;
    int32_t frames;
    uint8_t blank_flag;
};
static_assert(sizeof(nb_quill_hypothesis_t) == 56, "hypotheses are 56-byte pool elements");

struct nb_quill_hyp_node_t {
    nb_quill_hyp_node_t *prev;
    nb_quill_hyp_node_t *next;
    nb_quill_hypothesis_t *hypothesis;
    int32_t cap_place; // place in the decoder's cap heap, 0 when not in it
    int32_t touch;     // when the frame first offered the key (-1: not kept)
};

// One of the smallest totals of the frame's table, with the node holding it.
struct nb_quill_cap_entry_t {
    float total;
    nb_quill_hyp_node_t *node;
};

struct nb_quill_hyp_table_t {
    nb_element_pool_t *node_pool;
    int32_t bucket_count;
    nb_quill_hyp_node_t **buckets;
    int32_t entry_count;
};

// A key of the frame's candidates; the slot is empty unless its stamp is the
// frame's.
struct nb_quill_key_slot_t {
    uint32_t stamp;
    int32_t state;
    uint8_t blank_flag;
    int32_t index; // into the best totals
};

struct nb_quill_decoder_t {
    nb_quill_graph_t *graph;
    nb_quill_language_t *language;
    float beam;
    int32_t table_size;
    float weight_scale;
    float blank_penalty;
    nb_element_pool_t *hyp_pool;
    nb_quill_hyp_table_t *table;
    nb_quill_hyp_table_t *spare; // the next frame's table, kept empty between frames
    struct {
        int32_t capacity;
        int32_t size;
        nb_quill_hypothesis_t **items;
    } stack;
    // The cap's worth of smallest totals in the frame's table so far, largest
    // on top (1-based: items[1..size]), kept up to date as hypotheses enter
    // and improve. Once full, its top is what the cap would keep at most.
    struct {
        int32_t capacity;
        int32_t size;
        nb_quill_cap_entry_t *items;
    } heap;
    // The frame's candidates before the closure, in the order they are
    // offered; the best total offered to each key (open addressing, at most
    // half full), which the cap's threshold is selected from.
    struct {
        int32_t capacity;
        int32_t size;
        uint32_t stamp;
        nb_quill_key_slot_t *slots;
        float *totals; // capacity / 2
        int32_t candidate_count;
        int32_t candidate_capacity;
        void *candidates; // the search's own candidate records
    } keys;
    float frame_bound; // candidates above it are never inserted (FLT_MAX: no bound)
    // True when the graph is laid out (built) and no epsilon arc has a
    // negative cost: the closure can then only add to a total, so a candidate
    // above the full heap's top would fall to the cap.
    uint8_t prune_early;
    nb_quill_history_t *history_root;
    uint8_t punctuation_enabled;
    uint8_t at_start;
    uint8_t capitalise_next;
    // Set by the engine while it runs a long input as consecutive stretches:
    // word times start `frame_offset` frames into the input, and with
    // `continues` set the input goes on after this stretch, so assembly owes
    // no sentence end yet and the spacing and capital flags outlive the reset.
    int32_t frame_offset;
    uint8_t continues;
};

// Builds the decoder in its initial state. NB_STATUS_OUT_OF_MEMORY on failure
// (nothing left allocated).
nb_status_t nb_quill_decoder_create(nb_quill_graph_t *graph, nb_quill_language_t *language, float weight_scale,
                                    float blank_penalty, bool punctuation_enabled, nb_quill_decoder_t **out);
void nb_quill_decoder_release(nb_quill_decoder_t *decoder);

// One network frame; scores[c] is log10 p(token c), c = 0 the blank.
// NB_STATUS_SUCCESS; NB_STATUS_OUT_OF_MEMORY when memory runs out (the previous
// frame's hypotheses stay); NB_STATUS_INVALID_STATE when no hypothesis survives.
nb_status_t nb_quill_decoder_step(nb_quill_decoder_t *decoder, const float *scores);

// Back to the single initial hypothesis, giving back the memory the frames
// used. NB_STATUS_SUCCESS, or NB_STATUS_OUT_OF_MEMORY when memory runs out (the
// decoder is then left as it was).
nb_status_t nb_quill_decoder_reset(nb_quill_decoder_t *decoder);

// The final-state hypothesis of smallest total once the sentence ends there
// (the graph's end cost of its state added; later one on ties, scanning
// buckets in order, each from its front), or null.
nb_quill_hypothesis_t *nb_quill_decoder_best_final(const nb_quill_decoder_t *decoder);
// The total of `h` with the cost of ending the sentence in its state.
float nb_quill_decoder_end_total(const nb_quill_decoder_t *decoder, const nb_quill_hypothesis_t *h);

// Table internals shared by the step and the reset.
nb_quill_hyp_table_t *nb_quill_hyp_table_create(int32_t bucket_count);
void nb_quill_hyp_table_destroy(nb_quill_hyp_table_t *table);
// Releases every hypothesis and empties the table, keeping its memory.
void nb_quill_hyp_table_clear(nb_quill_hyp_table_t *table);
nb_quill_hyp_node_t *nb_quill_hyp_table_find(nb_quill_hyp_table_t *table, int32_t state, uint8_t blank_flag);
// Adds a hypothesis under a new key (the table takes the caller's reference).
// Its node goes to the front of the bucket, or with `touch` >= 0 behind the
// nodes of later touches, so that a bucket stays ordered by first offer.
// The node, or null when memory runs out.
nb_quill_hyp_node_t *nb_quill_hyp_table_add(nb_quill_hyp_table_t *table, nb_quill_hypothesis_t *hypothesis,
                                            int32_t touch = -1);
// Unlinks the node of `hypothesis`, releasing the table's reference.
void nb_quill_hyp_table_remove(nb_quill_hyp_table_t *table, nb_quill_hyp_node_t *node);
// Drops one reference, freeing the back chain as far as it becomes unreferenced.
void nb_quill_hypothesis_release(nb_quill_hypothesis_t *hypothesis);
