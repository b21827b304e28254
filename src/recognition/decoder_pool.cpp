// Element pools for hypotheses and table nodes: allocation during a
// transcription only touches the system when every block is full.
#include "platform/nb_alloc.h"
#include "recognition/decoder.h"

// Hands out fixed-size elements cut from larger blocks. A take reuses the element given back last,
// then cuts from the current block, and asks the system for a new block only when the kept ones
// are used up. A zeroed pool owns no blocks, so its first take allocates one.
nb_element_pool_t *nb_element_pool_create(uint64_t element_size, int32_t block_capacity) {
    auto *pool = (nb_element_pool_t *)nb_calloc(1, sizeof(nb_element_pool_t));
    if (!pool) return nullptr;
    pool->element_size = element_size < sizeof(void *) ? sizeof(void *) : element_size;
    pool->block_capacity = block_capacity;
    return pool;
}

void nb_element_pool_destroy(nb_element_pool_t *pool) {
    if (!pool) return;
    for (int32_t i = 0; i < pool->block_count; ++i) nb_mem_free(pool->blocks[i]);
    nb_mem_free(pool->blocks);
    nb_mem_free(pool);
}

void *nb_element_pool_take(nb_element_pool_t *pool) {
    if (pool->free_list) {
        void *element = pool->free_list;
        pool->free_list = *(void **)element;
        pool->in_use += 1;
        return element;
    }
    // With two elements per block, the third take moves on to block 1; after a clear that block
    // may already exist and is simply cut again.
    if (pool->current < pool->block_count && pool->cut == pool->block_capacity) {
        pool->current += 1;
        pool->cut = 0;
    }
    if (pool->current == pool->block_count) {
        auto **grown = (uint8_t **)nb_realloc(pool->blocks, sizeof(uint8_t *) * (size_t)(pool->block_count + 1));
        if (!grown) return nullptr;
        // Stored at once because the old array may be gone; if the block allocation then fails,
        // the array merely has a spare slot.
        pool->blocks = grown;
        auto *block = (uint8_t *)nb_malloc(pool->element_size * (uint64_t)pool->block_capacity);
        if (!block) return nullptr;
        pool->blocks[pool->block_count++] = block;
        pool->cut = 0;
    }
    uint8_t *element = pool->blocks[pool->current] + pool->element_size * (uint64_t)pool->cut;
    pool->cut += 1;
    pool->in_use += 1;
    return element;
}

void nb_element_pool_give(nb_element_pool_t *pool, void *element) {
    *(void **)element = pool->free_list;
    pool->free_list = element;
    pool->in_use -= 1;
}

void nb_element_pool_clear(nb_element_pool_t *pool) {
    pool->current = 0;
    pool->cut = 0;
    // These elements will be cut from the blocks again, so a surviving link would hand them out
    // twice.
    pool->free_list = nullptr;
    pool->in_use = 0;
}

void nb_element_pool_trim(nb_element_pool_t *pool) {
    for (int32_t i = 0; i < pool->block_count; ++i) nb_mem_free(pool->blocks[i]);
    nb_mem_free(pool->blocks);
    pool->blocks = nullptr;
    pool->block_count = 0;
    nb_element_pool_clear(pool);
}
