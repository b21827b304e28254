// The one allocation seam of the library. Every allocation goes through these
// functions so that tests can make the N-th one fail and check that each
// failure path reports OUT_OF_MEMORY and leaks nothing.
#pragma once

#include <cstddef>

void *nb_malloc(size_t size);
void *nb_calloc(size_t count, size_t size); // zero-filled; null on overflow
void *nb_realloc(void *ptr, size_t size);   // on failure the old block stays valid
void nb_mem_free(void *ptr);

// Blocks aligned to `alignment` (a power of two, 32 or 64 in practice),
// released only with nb_aligned_free.
void *nb_aligned_alloc(size_t alignment, size_t size);
void *nb_aligned_calloc(size_t alignment, size_t size);
void nb_aligned_free(void *ptr);

namespace nb_alloc_testing {
// Makes the n-th allocation from now (1-based) fail, and every one after it
// when `sticky` is set. 0 turns failure injection off.
void fail_at(long n, bool sticky = false);
// Allocations attempted since the last fail_at() or reset_count().
long count();
void reset_count();
// Live blocks allocated through the seam (allocations minus releases).
long live_blocks();
} // namespace nb_alloc_testing
