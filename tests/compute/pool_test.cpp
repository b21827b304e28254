// The worker pool: even split, each item exactly once, stealing, concurrent
// dispatchers, idle workers waking up, shutdown. Suite names contain "Pool"
// so that these run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "compute/nb_pool.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {
// Each test creates a pool, hands it rounds through nb_pool_run and checks what the participants
// did once that call has returned. A round carries a task function that participants run, an item
// function, a user pointer and an item count. Most rounds use nb_pool_steal_loop as the task,
// which claims items and calls the item function; Ranges::record takes its place to look at the
// untouched ranges. Results travel back through the user pointer, so that object must outlive the
// round. The last two tests skip rounds and compare allocation counts around creation and
// destruction.
struct PoolDeleter {
    void operator()(nb_thread_pool_t *pool) const { nb_pool_destroy(pool); }
};
using pool_ptr = std::unique_ptr<nb_thread_pool_t, PoolDeleter>;

pool_ptr make_pool(int n) {
    nb_thread_pool_t *pool = nullptr;
    EXPECT_EQ(nb_pool_create(n, &pool), NB_STATUS_SUCCESS);
    return pool_ptr(pool);
}

struct Counts {
    std::vector<std::atomic<int>> hits;
    // Atomics can be neither copied nor moved, so the vector gets its final size here and must not
    // grow later.
    explicit Counts(size_t n) : hits(n) {}
    // An atomic add makes an item that two threads run at once show up as 2 instead of losing one
    // of the increments.
    static void count(void *user, int64_t item) { static_cast<Counts *>(user)->hits[item].fetch_add(1); }
};

TEST(PoolTest, DivisorConstantsDivideExactly) {
    for (int n : {2, 3, 4, 5, 7, 8, 12}) {
        SCOPED_TRACE(n);
        pool_ptr pool = make_pool(n);
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->num_participants, static_cast<uint64_t>(n));
        EXPECT_EQ(pool->div_shift1, 1);
        // l is the smallest power with 2^l >= n: n = 5 steps through 1, 2, 4, 8 and gives l = 3,
        // so the second shift is 2; n = 8 also gives 3, and n = 2 gives 1 and a shift of 0.
        int l = 0;
        while ((1 << l) < n) ++l;
        EXPECT_EQ(pool->div_shift2, l - 1);
        // These values reach both ends of the 64-bit range, where the quotient must still be exact
        // and not merely close.
        for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{6}, uint64_t{7}, uint64_t{1000003}, uint64_t{0xFFFFFFFF},
                           ~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{1} << 63}) {
            EXPECT_EQ(nb_pool_divide(pool.get(), v), v / n) << v;
        }
        for (uint64_t v = 0; v < 5000; ++v) ASSERT_EQ(nb_pool_divide(pool.get(), v), v / n) << v;
    }
}

// Each participant's range as the dispatcher laid it out, read before any claim.
struct Ranges {
    int64_t next[8], end[8], remaining[8];
    // It has the signature of a round's task and claims no item, so the values stay as the
    // dispatcher set them. Each participant writes its own array slot, so no lock is needed; an
    // index above 7 would overrun the arrays.
    static void record(nb_thread_pool_t *, nb_pool_worker_t *w) {
        Ranges *self = static_cast<Ranges *>(w->pool->user);
        self->next[w->index] = w->next;
        self->end[w->index] = std::atomic_ref<int64_t>(w->end).load();
        self->remaining[w->index] = std::atomic_ref<int64_t>(w->remaining).load();
    }
};

TEST(PoolTest, ItemsAreSplitEvenlyInConsecutiveRanges) {
    struct Case {
        int participants;
        uint64_t items;
        std::vector<int64_t> sizes;
    };
    // The remainder goes to the first participants, one item each: 10 items for 4 give 2 each with
    // 2 left over, hence 3, 3, 2, 2 and the ranges [0,3), [3,6), [6,8), [8,10). With 2 items for
    // 4, the last two get empty ranges that start at 2.
    for (const Case &c : std::vector<Case>{
             {2, 7, {4, 3}}, {4, 10, {3, 3, 2, 2}}, {4, 2, {1, 1, 0, 0}}, {3, 0, {0, 0, 0}}, {3, 9, {3, 3, 3}}}) {
        pool_ptr pool = make_pool(c.participants);
        Ranges ranges{};
        // The item function may be null here because record calls no items.
        nb_pool_run(pool.get(), Ranges::record, nullptr, &ranges, c.items);
        int64_t first = 0;
        for (int i = 0; i < c.participants; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ranges.next[i], first);
            EXPECT_EQ(ranges.remaining[i], c.sizes[i]);
            EXPECT_EQ(ranges.end[i], first + c.sizes[i]);
            first += c.sizes[i];
        }
    }
}

TEST(PoolTest, EveryItemRunsExactlyOnce) {
    pool_ptr pool = make_pool(4);
    // The counts lie below, at and above the 4 participants, and 100003 leaves a remainder of 3.
    for (uint64_t n : {0, 1, 3, 4, 5, 1000, 100003}) {
        SCOPED_TRACE(n);
        Counts counts(n);
        nb_pool_run(pool.get(), nb_pool_steal_loop, Counts::count, &counts, n);
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(counts.hits[i].load(), 1) << i;
    }
    // Many short rounds in a row exercise the alternating phase events.
    for (int round = 0; round < 300; ++round) {
        // Sizes cycle through 0 to 6, so empty rounds and rounds with idle participants are mixed
        // in. The counters die at the end of each pass, so nb_pool_run must not return while a
        // worker can still touch them.
        Counts counts(round % 7);
        nb_pool_run(pool.get(), nb_pool_steal_loop, Counts::count, &counts, round % 7);
        for (auto &hit : counts.hits) ASSERT_EQ(hit.load(), 1) << round;
    }
}

// The dispatcher's first item holds it up until everything else is done, so
// the worker must take the rest of the dispatcher's range from the back.
TEST(PoolTest, IdleParticipantStealsFromTheBack) {
    pool_ptr pool = make_pool(2);
    // The plain arrays need no atomics: each item writes its own slot, and the test reads them
    // after the round has ended.
    struct Steal {
        std::thread::id dispatcher;
        std::atomic<int> done{0};
        std::atomic<bool> first_claimed{false};
        std::thread::id ran_on[8];
        int order[8];
        std::atomic<int> sequence{0};
        bool timed_out = false;
    } s;
    s.dispatcher = std::this_thread::get_id();
    auto item = [](void *user, int64_t i) {
        auto *st = static_cast<Steal *>(user);
        // Each item gets its own limit of 20 seconds, so a pool that does not steal fails the test
        // instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Until the dispatcher holds item 0, a fast worker could steal it too.
        while (i != 0 && !st->first_claimed.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                st->timed_out = true;
                break;
            }
            std::this_thread::yield();
        }
        if (i == 0) {
            st->first_claimed.store(true);
            // Seven is the number of items other than 0. The dispatcher is stuck here, so items 1
            // to 3 of its own range can finish only if the worker takes them.
            while (st->done.load() < 7) {
                if (std::chrono::steady_clock::now() > deadline) {
                    st->timed_out = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
        st->ran_on[i] = std::this_thread::get_id();
        st->order[i] = st->sequence.fetch_add(1);
        // This comes last so that item 0 is let go after the others have recorded their thread and
        // order.
        st->done.fetch_add(1);
    };
    nb_pool_run(pool.get(), nb_pool_steal_loop, item, &s, 8);
    ASSERT_FALSE(s.timed_out);
    EXPECT_EQ(s.ran_on[0], s.dispatcher);
    for (int i = 1; i < 8; ++i) EXPECT_NE(s.ran_on[i], s.dispatcher) << i;
    // Items 4..7 are the worker's own; it then steals 3, 2, 1 in that order.
    EXPECT_LT(s.order[3], s.order[2]);
    EXPECT_LT(s.order[2], s.order[1]);
}

TEST(PoolTest, TwoDispatchingThreadsTakeTurns) {
    pool_ptr pool = make_pool(3);
    std::atomic<int> in_round{0};
    std::atomic<bool> overlapped{false};
    struct Job {
        std::atomic<int> *in_round;
        std::atomic<bool> *overlapped;
        std::atomic<long> items{0};
    };
    auto task = [](nb_thread_pool_t *p, nb_pool_worker_t *w) {
        auto *job = static_cast<Job *>(p->user);
        // Participant 0 marks the round as open. A previous value other than 0 means that the
        // other dispatcher's round was still running.
        if (w->index == 0 && job->in_round->fetch_add(1) != 0) job->overlapped->store(true);
        nb_pool_steal_loop(p, w);
        if (w->index == 0) job->in_round->fetch_sub(1);
    };
    auto item = [](void *user, int64_t) { static_cast<Job *>(user)->items.fetch_add(1); };
    // Both jobs share the round counter and the overlap flag but count their own items, so an item
    // run with the wrong job's pointer upsets the totals.
    Job jobs[2] = {{&in_round, &overlapped}, {&in_round, &overlapped}};
    auto dispatch = [&](Job *job) {
        // The two threads call nb_pool_run on one pool without a lock of their own, so taking
        // turns is left entirely to the pool.
        for (int round = 0; round < 300; ++round) nb_pool_run(pool.get(), task, item, job, 17);
    };
    std::thread a(dispatch, &jobs[0]), b(dispatch, &jobs[1]);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(jobs[0].items.load(), 300 * 17);
    EXPECT_EQ(jobs[1].items.load(), 300 * 17);
}

// Rounds far apart let the workers fall asleep on the start event.
TEST(PoolTest, BlockedWorkersWakeForTheNextRound) {
    pool_ptr pool = make_pool(3);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Counts counts(50);
        nb_pool_run(pool.get(), nb_pool_steal_loop, Counts::count, &counts, 50);
        for (auto &hit : counts.hits) ASSERT_EQ(hit.load(), 1);
    }
}

TEST(PoolTest, CreateThenDestroyStopsEveryWorker) {
    long before = nb_alloc_testing::live_blocks();
    for (int n : {2, 3, 8}) {
        for (int repeat = 0; repeat < 5; ++repeat) {
            nb_thread_pool_t *pool = nullptr;
            ASSERT_EQ(nb_pool_create(n, &pool), NB_STATUS_SUCCESS);
            // No round has run, so destruction must also stop workers that were never given any
            // work.
            nb_pool_destroy(pool);
        }
    }
    nb_pool_destroy(nullptr);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
}

TEST(PoolTest, FailedThreadStartOrMemoryLeavesNothing) {
    long before = nb_alloc_testing::live_blocks();
    // The calling thread is one of the 5 participants, which leaves 4 threads to start. Allowing 3
    // fails the last one, and those already started must be stopped and their memory released.
    for (int allowed : {0, 1, 3}) {
        nb_platform_testing::fail_thread_start_after(allowed);
        nb_thread_pool_t *pool = nullptr;
        EXPECT_EQ(nb_pool_create(5, &pool), NB_STATUS_OUT_OF_MEMORY) << allowed;
        nb_platform_testing::fail_thread_start_after(-1);
        EXPECT_EQ(pool, nullptr);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
    }
    // Fails the first allocation, then the second, and so on, until creation needs fewer than n
    // and succeeds. Each failure must leave the block count unchanged.
    for (long n = 1;; ++n) {
        nb_thread_pool_t *pool = nullptr;
        nb_alloc_testing::fail_at(n);
        nb_status_t status = nb_pool_create(3, &pool);
        // Switched off before anything else runs, so that only creation meets the failure.
        nb_alloc_testing::fail_at(0);
        if (status == NB_STATUS_SUCCESS) {
            nb_pool_destroy(pool);
            break;
        }
        EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before) << n;
        // Ends the otherwise unbounded loop if creation never succeeds.
        ASSERT_LT(n, 50);
    }
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
}
} // namespace
