/*
 * Wraps the system's allocators to count attempts, inject failures and track live blocks. An
 * allocation asks should_fail, a new block passes through counted, and the free functions take it
 * off the total again. The counters are shared atomics, so calls from several threads lose no
 * updates.
 */
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {
std::atomic<long> attempts{0};
std::atomic<long> fail_target{0}; // 0: never fail
std::atomic<bool> fail_sticky{false};
std::atomic<long> live{0};

bool should_fail() {
    // fetch_add returns the old value, hence the + 1. After fail_at(3) the third attempt fails;
    // with sticky set, so do the fourth and later ones.
    long n = attempts.fetch_add(1, std::memory_order_relaxed) + 1;
    long target = fail_target.load(std::memory_order_relaxed);
    if (target <= 0) return false;
    return n == target || (fail_sticky.load(std::memory_order_relaxed) && n > target);
}

void *counted(void *ptr) {
    if (ptr) live.fetch_add(1, std::memory_order_relaxed);
    return ptr;
}
} // namespace

void *nb_malloc(size_t size) {
    if (should_fail()) return nullptr;
    return counted(malloc(size ? size : 1));
}

void *nb_calloc(size_t count, size_t size) {
    // Checked before should_fail, so an overflowing request is not counted as an attempt.
    if (size && count > SIZE_MAX / size) return nullptr;
    if (should_fail()) return nullptr;
    return counted(calloc(count ? count : 1, size ? size : 1));
}

void *nb_realloc(void *ptr, size_t size) {
    if (!ptr) return nb_malloc(size);
    if (should_fail()) return nullptr;
    // One live block replaces another, so the live count stays as it is.
    return realloc(ptr, size ? size : 1);
}

void nb_mem_free(void *ptr) {
    if (!ptr) return;
    live.fetch_sub(1, std::memory_order_relaxed);
    free(ptr);
}

void *nb_aligned_alloc(size_t alignment, size_t size) {
    if (should_fail()) return nullptr;
    return counted(nb_system_aligned_alloc(alignment, size ? size : 1));
}

void *nb_aligned_calloc(size_t alignment, size_t size) {
    void *ptr = nb_aligned_alloc(alignment, size);
    if (ptr) memset(ptr, 0, size);
    return ptr;
}

void nb_aligned_free(void *ptr) {
    if (!ptr) return;
    live.fetch_sub(1, std::memory_order_relaxed);
    nb_system_aligned_free(ptr);
}

void nb_alloc_testing::fail_at(long n, bool sticky) {
    attempts.store(0);
    fail_sticky.store(sticky);
    fail_target.store(n);
}
long nb_alloc_testing::count() { return attempts.load(); }
void nb_alloc_testing::reset_count() { attempts.store(0); }
long nb_alloc_testing::live_blocks() { return live.load(); }
