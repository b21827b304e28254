// Element pools for hypotheses and table nodes: allocation during a
// transcription only touches the system when every block is full.
#include "platform/nb_alloc.h"
#include "recognition/decoder.h"

namespace {
nb_pool_block_t *block_create(uint64_t element_size, int32_t capacity) {
    auto *block = (nb_pool_block_t *)nb_calloc(1, sizeof(nb_pool_block_t));
    if (!block) return nullptr;
    block->element_size = element_size;
    block->capacity = capacity;
    block->memory = (uint8_t *)nb_malloc(element_size * (uint64_t)capacity);
    block->free_index = (int32_t *)nb_malloc(sizeof(int32_t) * (size_t)capacity);
    block->position = (int32_t *)nb_malloc(sizeof(int32_t) * (size_t)capacity);
    if (!block->memory || !block->free_index || !block->position) {
        nb_mem_free(block->memory);
        nb_mem_free(block->free_index);
        nb_mem_free(block->position);
        nb_mem_free(block);
        return nullptr;
    }
    for (int32_t i = 0; i < capacity; ++i) block->free_index[i] = block->position[i] = i;
    return block;
}

void *block_take(nb_pool_block_t *block) {
    int32_t index = block->free_index[block->used];
    block->used += 1;
    return block->memory + block->element_size * (uint64_t)index;
}
} // namespace

nb_pool_t *nb_pool_create(uint64_t element_size, int32_t block_capacity) {
    auto *pool = (nb_pool_t *)nb_calloc(1, sizeof(nb_pool_t));
    if (!pool) return nullptr;
    pool->element_size = element_size;
    pool->block_capacity = block_capacity;
    return pool;
}

void nb_pool_destroy(nb_pool_t *pool) {
    if (!pool) return;
    for (int32_t i = 0; i < pool->block_count; ++i) {
        nb_mem_free(pool->blocks[i]->memory);
        nb_mem_free(pool->blocks[i]->free_index);
        nb_mem_free(pool->blocks[i]->position);
        nb_mem_free(pool->blocks[i]);
    }
    nb_mem_free(pool->blocks);
    nb_mem_free(pool);
}

void *nb_pool_take(nb_pool_t *pool) {
    for (int32_t i = pool->first_with_room; i < pool->block_count; ++i) {
        nb_pool_block_t *block = pool->blocks[i];
        if (block->used < block->capacity) {
            pool->first_with_room = i;
            pool->in_use += 1;
            return block_take(block);
        }
    }
    pool->first_with_room = pool->block_count;
    auto **grown = (nb_pool_block_t **)nb_realloc(pool->blocks, sizeof(nb_pool_block_t *) * (pool->block_count + 1));
    if (!grown) return nullptr;
    pool->blocks = grown;
    nb_pool_block_t *block = block_create(pool->element_size, pool->block_capacity);
    if (!block) return nullptr;
    pool->blocks[pool->block_count++] = block;
    pool->in_use += 1;
    return block_take(block);
}

void nb_pool_give(nb_pool_t *pool, void *element) {
    auto *address = (uint8_t *)element;
    // Recently filled blocks are the likeliest owners: search from the end.
    for (int32_t i = pool->block_count - 1; i >= 0; --i) {
        nb_pool_block_t *block = pool->blocks[i];
        uint64_t span = block->element_size * (uint64_t)block->capacity;
        if (address < block->memory || address >= block->memory + span) continue;
        auto index = (int32_t)((uint64_t)(address - block->memory) / block->element_size);
        int32_t at = block->position[index];
        int32_t last = block->used - 1;
        int32_t moved = block->free_index[last];
        block->free_index[at] = moved;
        block->position[moved] = at;
        block->free_index[last] = index;
        block->position[index] = last;
        block->used -= 1;
        pool->in_use -= 1;
        if (i < pool->first_with_room) pool->first_with_room = i;
        return;
    }
}
