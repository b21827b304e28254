// The token-passing search: hypotheses on graph states, deduplicated per
// (state, blank flag), advanced once per network frame.
#pragma once

#include <cstdint>

#include "nb_quill.h"
#include "recognition/history.h"

struct nb_quill_graph_t;
struct nb_quill_language_t;

// Fixed-size element pool. Elements are handed out from the first block with
// room and only given back to the system when the pool is destroyed.
struct nb_pool_block_t {
    uint64_t element_size;
    int32_t capacity;
    int32_t used;
    uint8_t *memory;
    int32_t *free_index; // free_index[0..used) are in use
    int32_t *position;   // position[element] = its place in free_index
};

struct nb_pool_t {
    uint64_t element_size;
    int32_t block_capacity;
    int32_t in_use;
    int32_t block_count;
    nb_pool_block_t **blocks;
    int32_t first_with_room; // no block before this one has a free element
};

nb_pool_t *nb_pool_create(uint64_t element_size, int32_t block_capacity);
void nb_pool_destroy(nb_pool_t *pool);
void *nb_pool_take(nb_pool_t *pool);
void nb_pool_give(nb_pool_t *pool, void *element);

struct nb_quill_hypothesis_t {
    nb_quill_hypothesis_t *back;
    int32_t arc;   // -1 for the initial hypothesis
    int32_t state;
    float total;
    float acoustic;
    float graph_cost;
    int32_t refcount;
    nb_quill_history_t *history;
    nb_pool_t *pool;
    int32_t frames;
    uint8_t blank_flag;
};
static_assert(sizeof(nb_quill_hypothesis_t) == 56, "hypotheses are 56-byte pool elements");

struct nb_quill_hyp_node_t {
    nb_quill_hyp_node_t *prev;
    nb_quill_hyp_node_t *next;
    nb_quill_hypothesis_t *hypothesis;
};

struct nb_quill_hyp_table_t {
    nb_pool_t *node_pool;
    int32_t bucket_count;
    nb_quill_hyp_node_t **buckets;
    int32_t entry_count;
};

struct nb_quill_decoder_t {
    nb_quill_graph_t *graph;
    nb_quill_language_t *language;
    float beam;
    int32_t table_size;
    float weight_scale;
    float blank_penalty;
    nb_pool_t *hyp_pool;
    nb_quill_hyp_table_t *table;
    struct {
        int32_t capacity;
        int32_t size;
        nb_quill_hypothesis_t **items;
    } stack;
    struct {
        int32_t capacity;
        int32_t size;
        float *items; // 1-based: items[1..size]
    } heap;
    nb_quill_history_t *history_root;
    uint8_t punctuation_enabled;
    uint8_t at_start;
    uint8_t capitalise_next;
};

// Builds the decoder in its initial state. NB_STATUS_OUT_OF_MEMORY on failure
// (nothing left allocated).
nb_status_t nb_quill_decoder_create(nb_quill_graph_t *graph, nb_quill_language_t *language, float weight_scale,
                                    float blank_penalty, bool punctuation_enabled, nb_quill_decoder_t **out);
void nb_quill_decoder_release(nb_quill_decoder_t *decoder);

// One network frame; scores[c] is log10 p(token c), c = 0 the blank.
// 0; 1 when memory runs out (the previous frame's hypotheses stay); 6 when no
// hypothesis survives.
nb_status_t nb_quill_decoder_step(nb_quill_decoder_t *decoder, const float *scores);

// Back to the single initial hypothesis. 0, or 1 when memory runs out (the
// decoder is then left as it was).
nb_status_t nb_quill_decoder_reset(nb_quill_decoder_t *decoder);

// The final-state hypothesis of smallest total (later one on ties, scanning
// buckets in order, each from its front), or null.
nb_quill_hypothesis_t *nb_quill_decoder_best_final(const nb_quill_decoder_t *decoder);

// Table internals shared by the step and the reset.
nb_quill_hyp_table_t *nb_quill_hyp_table_create(int32_t bucket_count);
void nb_quill_hyp_table_destroy(nb_quill_hyp_table_t *table);
nb_quill_hypothesis_t **nb_quill_hyp_table_find(nb_quill_hyp_table_t *table, int32_t state, uint8_t blank_flag);
// Adds a hypothesis under a new key (the table takes the caller's reference). 0 or 1.
int nb_quill_hyp_table_add(nb_quill_hyp_table_t *table, nb_quill_hypothesis_t *hypothesis);
// Unlinks the node of `hypothesis`, releasing the table's reference.
void nb_quill_hyp_table_remove(nb_quill_hyp_table_t *table, nb_quill_hyp_node_t *node);
// Drops one reference, freeing the back chain as far as it becomes unreferenced.
void nb_quill_hypothesis_release(nb_quill_hypothesis_t *hypothesis);
