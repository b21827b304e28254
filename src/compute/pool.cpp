// The CPU worker pool. A round flips the phase bit of `state`; workers notice
// the change by spinning, then yielding, then blocking on the start event of
// the phase they saw last, so consecutive rounds alternate between two start
// and two done events and a late waker can never miss a round.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "compute/nb_pool.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

static_assert(offsetof(nb_thread_pool_t, workers) == 320, "the pool header fills five cache lines");
static_assert(sizeof(nb_pool_worker_t) == 64, "worker records are one cache line each");

namespace {
constexpr uint32_t kPhaseBit = 0x80000000u;
constexpr uint32_t kCommandMask = 0x7FFFFFFFu;
constexpr uint32_t kCommandRun = 1;
constexpr uint32_t kCommandExit = 2;
constexpr int kSpinRounds = 5000;
constexpr int kYieldRounds = 5000;

using atomic_i64 = std::atomic_ref<int64_t>;
using atomic_u32 = std::atomic_ref<uint32_t>;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline uint32_t phase_of(uint32_t state) { return state >> 31; }

// Set while this thread runs items of a round. An item that dispatches a round
// of its own would wait for the lock its dispatcher holds, so operators called
// from inside an item run on their own thread instead.
thread_local bool in_item = false;

template <typename Condition> void wait_until(Condition condition, nb_event_t *event) {
    for (int k = 0; k < kSpinRounds; ++k) {
        if (condition()) return;
        spin_pause();
    }
    for (int k = 0; k < kYieldRounds; ++k) {
        nb_thread_yield();
        if (condition()) return;
    }
    while (!condition()) nb_event_wait(event);
}

bool none_pending(nb_thread_pool_t *pool) { return atomic_i64(pool->pending).load(std::memory_order_acquire) == 0; }

void worker_main(void *arg) {
    auto worker = static_cast<nb_pool_worker_t *>(arg);
    nb_thread_pool_t *pool = worker->pool;
    if (atomic_i64(pool->pending).fetch_sub(1, std::memory_order_acq_rel) == 1) nb_event_set(pool->done[0]);
    uint32_t last = 0;
    for (;;) {
        atomic_u32 state(pool->state);
        wait_until([&] { return state.load(std::memory_order_acquire) != last; }, pool->start[phase_of(last)]);
        uint32_t s = state.load(std::memory_order_acquire);
        uint32_t command = s & kCommandMask;
        if (command == kCommandExit) return;
        if (command == kCommandRun) pool->task(pool, worker);
        if (atomic_i64(pool->pending).fetch_sub(1, std::memory_order_acq_rel) == 1)
            nb_event_set(pool->done[phase_of(s)]);
        last = s;
    }
}

// Tells the started workers to leave, joins them and frees everything.
void shut_down(nb_thread_pool_t *pool) {
    uint64_t n = pool->num_participants;
    atomic_i64(pool->pending).store(static_cast<int64_t>(n) - 1, std::memory_order_relaxed);
    uint32_t old_phase = phase_of(atomic_u32(pool->state).load(std::memory_order_relaxed));
    atomic_u32(pool->state).store(kCommandExit, std::memory_order_release);
    if (pool->start[old_phase]) nb_event_set(pool->start[old_phase]);
    for (uint64_t i = 1; i < n; ++i) {
        if (!pool->workers[i].thread) continue;
        nb_thread_join(pool->workers[i].thread);
        pool->workers[i].thread = nullptr;
    }
    nb_mutex_destroy(pool->lock);
    for (int p = 0; p < 2; ++p) {
        nb_event_destroy(pool->done[p]);
        nb_event_destroy(pool->start[p]);
    }
    memset(static_cast<void *>(pool), 0, offsetof(nb_thread_pool_t, workers) + n * sizeof(nb_pool_worker_t));
    nb_aligned_free(pool);
}

// Invariant-divisor constants (Granlund and Montgomery): with l = ceil(log2 N),
// n / N = (t + ((n - t) >> 1)) >> (l - 1) where t = high half of m * n.
void set_divisor(nb_thread_pool_t *pool, uint64_t n) {
    int l = 64 - __builtin_clzll(n - 1);
    unsigned __int128 numerator = (static_cast<unsigned __int128>((uint64_t{1} << l) - n)) << 64;
    pool->div_multiplier = static_cast<uint64_t>(numerator / n) + 1;
    pool->div_shift1 = 1;
    pool->div_shift2 = static_cast<uint8_t>(l - 1);
}
} // namespace

uint64_t nb_pool_divide(const nb_thread_pool_t *pool, uint64_t n) {
    uint64_t t = static_cast<uint64_t>((static_cast<unsigned __int128>(pool->div_multiplier) * n) >> 64);
    return (t + ((n - t) >> pool->div_shift1)) >> pool->div_shift2;
}

nb_status_t nb_pool_create(int32_t n, nb_thread_pool_t **out) {
    if (n < 2 || !out) return NB_STATUS_INVALID_ARGUMENT;
    size_t bytes = offsetof(nb_thread_pool_t, workers) + static_cast<size_t>(n) * sizeof(nb_pool_worker_t);
    auto pool = static_cast<nb_thread_pool_t *>(nb_aligned_calloc(64, bytes));
    if (!pool) return NB_STATUS_OUT_OF_MEMORY;
    auto participants = static_cast<uint64_t>(n);
    set_divisor(pool, participants);
    pool->num_participants = participants;
    for (uint64_t i = 0; i < participants; ++i) {
        pool->workers[i].index = static_cast<int64_t>(i);
        pool->workers[i].pool = pool;
    }
    pool->lock = nb_mutex_create();
    for (int p = 0; p < 2; ++p) {
        pool->done[p] = nb_event_create(false);
        pool->start[p] = nb_event_create(false);
    }
    pool->state = 0;
    if (!pool->lock || !pool->done[0] || !pool->done[1] || !pool->start[0] || !pool->start[1]) {
        shut_down(pool);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    atomic_i64 pending(pool->pending);
    pending.store(n - 1, std::memory_order_release);
    int64_t started = 0;
    for (uint64_t i = 1; i < participants; ++i) {
        pool->workers[i].thread = nb_thread_start(worker_main, &pool->workers[i]);
        if (!pool->workers[i].thread) break;
        ++started;
    }
    // A worker that never started will never check in: take its share off
    // the count so that the wait below ends when the others have.
    int64_t missing = (n - 1) - started;
    if (missing > 0 && pending.fetch_sub(missing, std::memory_order_acq_rel) == missing) nb_event_set(pool->done[0]);
    wait_until([&] { return none_pending(pool); }, pool->done[0]);
    if (missing > 0) {
        shut_down(pool);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    *out = pool;
    return NB_STATUS_SUCCESS;
}

void nb_pool_run(nb_thread_pool_t *pool, nb_pool_task_fn task, nb_pool_item_fn item_fn, void *user, uint64_t n_items) {
    nb_mutex_lock(pool->lock);
    uint64_t n = pool->num_participants;
    pool->task = task;
    pool->item_fn = item_fn;
    pool->user = user;
    atomic_i64(pool->pending).store(static_cast<int64_t>(n) - 1, std::memory_order_relaxed);

    uint64_t share = nb_pool_divide(pool, n_items);
    uint64_t extra = n_items - n * share;
    uint64_t first = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t size = share + (i < extra ? 1 : 0);
        nb_pool_worker_t &w = pool->workers[i];
        w.next = static_cast<int64_t>(first);
        atomic_i64(w.end).store(static_cast<int64_t>(first + size), std::memory_order_relaxed);
        atomic_i64(w.remaining).store(static_cast<int64_t>(size), std::memory_order_relaxed);
        first += size;
    }

    atomic_u32 state(pool->state);
    uint32_t f = phase_of(state.load(std::memory_order_relaxed));
    nb_event_reset(pool->start[1 - f]);
    state.store(((1 - f) << 31) | kCommandRun, std::memory_order_release);
    nb_event_set(pool->start[f]);

    task(pool, &pool->workers[0]);
    wait_until([&] { return none_pending(pool); }, pool->done[1 - f]);
    nb_event_reset(pool->done[f]);
    nb_mutex_unlock(pool->lock);
}

bool nb_pool_in_item() { return in_item; }

void nb_pool_steal_loop(nb_thread_pool_t *pool, nb_pool_worker_t *worker) {
    bool outer = in_item;
    in_item = true;
    nb_pool_item_fn item_fn = pool->item_fn;
    void *user = pool->user;
    for (int64_t k = 0;; ++k) {
        if (atomic_i64(worker->remaining).fetch_sub(1, std::memory_order_acq_rel) - 1 < 0) break;
        item_fn(user, worker->next + k);
    }
    auto n = static_cast<int64_t>(pool->num_participants);
    int64_t i = worker->index;
    // Nearest lower neighbours first, wrapping round to the top.
    for (int64_t step = 1; step < n; ++step) {
        nb_pool_worker_t &victim = pool->workers[(i - step + n) % n];
        while (atomic_i64(victim.remaining).fetch_sub(1, std::memory_order_acq_rel) - 1 >= 0) {
            int64_t item = atomic_i64(victim.end).fetch_sub(1, std::memory_order_acq_rel) - 1;
            item_fn(user, item);
        }
    }
    in_item = outer;
}

void nb_pool_destroy(nb_thread_pool_t *pool) {
    if (pool) shut_down(pool);
}
