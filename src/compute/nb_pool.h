// The CPU worker pool: N participants (N - 1 worker threads plus the thread
// that dispatches) share the items of one round, each taking its own even
// share first and then stealing from the back of the others' shares.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_thread_pool_t;
struct nb_pool_worker_t;
struct nb_thread_t;
struct nb_mutex_t;
struct nb_event_t;

// Called once per item of a round, possibly on several threads at once.
using nb_pool_item_fn = void (*)(void *user, int64_t item);
// Per-participant body of a round; operators pass nb_pool_steal_loop.
using nb_pool_task_fn = void (*)(nb_thread_pool_t *pool, nb_pool_worker_t *worker);

// One per participant, 64 bytes apart so that claims do not share cache lines.
struct alignas(64) nb_pool_worker_t {
    int64_t next;      // first item of the own range (the owner counts up privately)
    int64_t end;       // atomic: one past the last unclaimed item; thieves take from here down
    int64_t remaining; // atomic: unclaimed items of the range; dips below 0 when exhausted
    int64_t index;
    nb_thread_pool_t *pool;
    nb_thread_t *thread; // null for participant 0 (the dispatcher)
};

struct alignas(64) nb_thread_pool_t {
    int64_t pending; // atomic: participants that have not finished the round
    uint32_t state;  // atomic: bit 31 phase, bits 0-30 command
    nb_pool_task_fn task;
    nb_pool_item_fn item_fn;
    void *user;
    nb_mutex_t *lock; // one dispatch at a time
    nb_event_t *done[2];
    nb_event_t *start[2];
    uint64_t num_participants;
    uint64_t div_multiplier; // n / N without a division instruction
    uint8_t div_shift1;
    uint8_t div_shift2;
    uint8_t reserved[222];      // the header fills five cache lines
    nb_pool_worker_t workers[]; // num_participants records
};

// Starts n - 1 workers (n >= 2) and waits until each has checked in.
// NB_STATUS_OUT_OF_MEMORY when memory, a synchronisation object or a thread
// cannot be had; nothing is left behind then. Pushes no message.
nb_status_t nb_pool_create(int32_t n, nb_thread_pool_t **out);

// Runs one round of n_items items and returns when all are processed.
// Dispatches from different threads run one after the other.
void nb_pool_run(nb_thread_pool_t *pool, nb_pool_task_fn task, nb_pool_item_fn item_fn, void *user, uint64_t n_items);

// Own items first, then items stolen from the others.
void nb_pool_steal_loop(nb_thread_pool_t *pool, nb_pool_worker_t *worker);

// True while the calling thread is running an item of a round (on any pool).
// Work started from inside an item must not dispatch a round of its own.
bool nb_pool_in_item();

// Stops and joins the workers and frees the pool. Null is ignored. Must not
// overlap a dispatch.
void nb_pool_destroy(nb_thread_pool_t *pool);

// n / pool->num_participants through the invariant-divisor constants.
uint64_t nb_pool_divide(const nb_thread_pool_t *pool, uint64_t n);
