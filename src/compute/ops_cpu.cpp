/*
 * Runs the operators by one shared route: an entry point casts its argument record, asks a plan
 * function for an item count, packs pointers and shape into a work record on its own stack, and
 * gives that to run_items. The item function then derives its slice from the item number alone, so
 * items share nothing but the read-only record. Add and the recurrent cell choose a kernel for
 * each slice, the others once for the call. Shapes and offsets are used unchecked here, so they
 * must have been validated before the call, as nb_op_run does.
 */
#include "compute/ops_cpu.h"

#include <atomic>

#include "compute/kernels_api.h"
#include "compute/nb_pool.h"
#include "compute/nb_tensor.h"

namespace {

// Below this many elements per item an add is not worth a pool round.
constexpr int64_t kAddElementsPerItem = 131072;
// Hidden units per recurrent-cell item: multiples of 16 keep every block aligned.
constexpr int32_t kCellBlock = 128;
// Rows per normalise item.
constexpr int64_t kNormaliseRowsPerItem = 1024;
// Below this much work (multiply-accumulates, or element steps) a pool round
// costs more than it saves: waking a worker takes microseconds, and on a busy
// machine the dispatcher may wait a whole scheduler slice for it. Such calls
// (one recurrent step of a layer of a few hundred units) run their items on
// the calling thread; the split into items stays the same.
constexpr int64_t kDefaultMinPoolWork = int64_t{1} << 20;
// Relaxed access is enough because the value guards no other data: it only decides on which
// threads the items run.
std::atomic<int64_t> min_pool_work{kDefaultMinPoolWork};

// Clamped to 1 so that the item limits derived from it, squared or not, cannot drop to zero or
// below.
int64_t threads(const nb_cpu_backend_t *b) { return b->num_threads > 1 ? b->num_threads : 1; }

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// Item `item` of `items` covers [begin, end) of `units`.
struct Range {
    int64_t begin, end;
};
// A call with nothing to do plans no items but still runs item 0.
Range split(int64_t units, int64_t item, int64_t items) {
    if (items <= 0) return {0, units};
    // An item ends exactly where the next begins, so the slices cover everything once and differ
    // by at most one unit: 10 units in 4 items give 0-2, 2-5, 5-7 and 7-10.
    return {item * units / items, (item + 1) * units / items};
}

template <typename T> T *at(nb_tensor_t *t, int32_t offset) {
    // The offset counts bytes, so it is added before the cast to T; the result is aligned for T
    // only if the offset is a multiple of its size.
    return reinterpret_cast<T *>(static_cast<uint8_t *>(t->data) + offset);
}

// Whether n items of `work` in total are worth a pool round.
bool pooled(const nb_cpu_backend_t *b, int64_t n, int64_t work) {
    // The pool pointer is tested before it is read. An operator called from inside an item must
    // stay on its thread, since a running item may not start another round.
    return n > 1 && b->pool && b->pool->num_participants > 1 && !nb_pool_in_item() &&
           work >= min_pool_work.load(std::memory_order_relaxed);
}

// Runs items 0..n-1: one on the calling thread, or a pool round, or serially
// when there is no pool to share them with (or the work is too small for one).
void run_items(const nb_cpu_backend_t *b, int64_t n, int64_t work, nb_pool_item_fn fn, void *user) {
    if (n <= 1) {
        // Also reached with n = 0, so item functions must cope with an empty range.
        fn(user, 0);
    } else if (pooled(b, n, work)) {
        // The round has finished when this returns, which is why user may point into the caller's
        // stack frame.
        nb_pool_run(b->pool, nb_pool_steal_loop, fn, user, static_cast<uint64_t>(n));
    } else {
        for (int64_t i = 0; i < n; i++) fn(user, i);
    }
}

// ---- add

struct AddWork {
    int16_t *out;
    const int16_t *a;
    const int16_t *b;
    int64_t count;
    int64_t items;
    // Carried along because add_item picks its kernel from the slice length, known only once the
    // item is split.
    uint32_t isa_flags;
};

void add_item(void *user, int64_t item) {
    auto *w = static_cast<const AddWork *>(user);
    Range r = split(w->count, item, w->items);
    int64_t n = r.end - r.begin;
    // Slices of one call can take different kernels: with AVX2, 262,145 elements in two items give
    // 131,072 to the AVX2 kernel and 131,073 to the portable one.
    switch (nb_cpu_add_kernel(w->isa_flags, n)) {
    case NB_CPU_KERNEL_AVX2_EXACT: nb_kernel_add_avx2(w->out + r.begin, w->a + r.begin, w->b + r.begin, n); break;
    case NB_CPU_KERNEL_SSE41_EXACT: nb_kernel_add_sse41(w->out + r.begin, w->a + r.begin, w->b + r.begin, n); break;
    default: nb_kernel_add_portable(w->out + r.begin, w->a + r.begin, w->b + r.begin, n); break;
    }
}

// ---- linear

using LinearRangeKernel = void (*)(const nb_linear_view_t *, int64_t, int64_t);

struct LinearWork {
    nb_linear_view_t view;
    LinearRangeKernel kernel; // flattened ranges, or (item, items) for the pair kernels
    int64_t items;
    // Must agree with kernel: both kinds share one function type, so the compiler cannot catch a
    // mismatch.
    bool pairs;
};

void linear_item(void *user, int64_t item) {
    auto *w = static_cast<const LinearWork *>(user);
    if (w->pairs) {
        // Pair kernels divide the outputs themselves and need the item number and the item total
        // instead of bounds.
        w->kernel(&w->view, item, w->items);
    } else {
        // Units are outputs counted across all rows, so an item need not hold whole rows: 3 rows
        // of 10 outputs in 4 items give item 1 the outputs 7 to 14.
        Range r = split(int64_t{w->view.rows} * w->view.out_features, item, w->items);
        w->kernel(&w->view, r.begin, r.end);
    }
}

LinearRangeKernel linear_kernel(nb_cpu_kernel_t k) {
    switch (k) {
    case NB_CPU_KERNEL_AVX2: return nb_kernel_linear_outputs_avx2;
    case NB_CPU_KERNEL_AVX2_EXACT: return nb_kernel_linear_outputs_exact_avx2;
    case NB_CPU_KERNEL_AVX2_PAIRS: return nb_kernel_linear_pairs_avx2;
    case NB_CPU_KERNEL_AVX2_PAIRS_EXACT: return nb_kernel_linear_pairs_exact_avx2;
    case NB_CPU_KERNEL_SSE41: return nb_kernel_linear_outputs_sse41;
    case NB_CPU_KERNEL_SSE41_EXACT: return nb_kernel_linear_outputs_exact_sse41;
    case NB_CPU_KERNEL_SSE41_PAIRS: return nb_kernel_linear_pairs_sse41;
    case NB_CPU_KERNEL_SSE41_PAIRS_EXACT: return nb_kernel_linear_pairs_exact_sse41;
    case NB_CPU_KERNEL_VNNI: return nb_kernel_linear_blocked_avx512;
    case NB_CPU_KERNEL_VNNI_PAIRS: return nb_kernel_linear_pairs_bytes_avx512;
    default: return nb_kernel_linear_outputs_portable;
    }
}

// Has to name exactly the kernels that linear_kernel maps to pair functions. One left out would
// receive begin and end where it expects item and items, and so work on the wrong outputs.
bool is_pairs(nb_cpu_kernel_t k) {
    return k == NB_CPU_KERNEL_AVX2_PAIRS || k == NB_CPU_KERNEL_AVX2_PAIRS_EXACT || k == NB_CPU_KERNEL_SSE41_PAIRS ||
           k == NB_CPU_KERNEL_SSE41_PAIRS_EXACT || k == NB_CPU_KERNEL_VNNI_PAIRS;
}

nb_status_t linear(void *backend, const void *args, bool accumulate) {
    auto *b = static_cast<const nb_cpu_backend_t *>(backend);
    auto *a = static_cast<const nb_linear_args_t *>(args);
    nb_cpu_plan_t plan = nb_cpu_linear_plan(b, a->rows, a->out_features, a->in_features, accumulate);
    LinearWork w;
    w.view = {at<int16_t>(a->out, a->out_offset),
              at<const int16_t>(a->in, a->in_offset),
              at<const int8_t>(a->weights, 0),
              at<const int8_t>(a->bias, 0),
              a->rows,
              a->out_features,
              a->in_features,
              accumulate};
    w.kernel = linear_kernel(plan.kernel);
    w.pairs = is_pairs(plan.kernel);
    int64_t work = int64_t{a->rows} * a->out_features * a->in_features;
    // Items run one after the other give the results of one item covering
    // them all, which lets the kernel block across the whole call.
    w.items = pooled(b, plan.items, work) ? plan.items : 1;
    // run_items asks pooled again. If the threshold changes in between, only the threads used
    // differ, because the split is already fixed in w.items.
    run_items(b, w.items, work, linear_item, &w);
    return NB_STATUS_SUCCESS;
}

// ---- recurrent cell

struct CellWork {
    nb_cell_view_t view;
    int64_t items;
    int32_t block;
    uint32_t isa_flags;
};

void cell_item(void *user, int64_t item) {
    auto *w = static_cast<const CellWork *>(user);
    int32_t begin = static_cast<int32_t>(item * w->block);
    // Compares what is left with the block size, so begin + block is formed only when it fits.
    // With 300 units and blocks of 128 the items cover 0-128, 128-256 and 256-300.
    int32_t end = w->view.count - begin < w->block ? w->view.count : begin + w->block;
    switch (nb_cpu_cell_kernel(w->isa_flags, w->view.count, end - begin)) {
    case NB_CPU_KERNEL_AVX2_EXACT: nb_kernel_cell_exact_avx2(&w->view, begin, end); break;
    case NB_CPU_KERNEL_AVX2: nb_kernel_cell_avx2(&w->view, begin, end); break;
    case NB_CPU_KERNEL_SSE41_EXACT: nb_kernel_cell_exact_sse41(&w->view, begin, end); break;
    case NB_CPU_KERNEL_SSE41: nb_kernel_cell_sse41(&w->view, begin, end); break;
    default: nb_kernel_cell_portable(&w->view, begin, end); break;
    }
}

// ---- softmax and normalise: whole rows per item

struct SoftmaxWork {
    nb_softmax_view_t view;
    void (*kernel)(const nb_softmax_view_t *, int64_t, int64_t);
    int64_t items;
};

void softmax_item(void *user, int64_t item) {
    auto *w = static_cast<const SoftmaxWork *>(user);
    // Only rows are divided, so a row's maximum is found within a single item.
    Range r = split(w->view.rows, item, w->items);
    w->kernel(&w->view, r.begin, r.end);
}

struct NormaliseWork {
    nb_normalise_view_t view;
    void (*kernel)(const nb_normalise_view_t *, int64_t, int64_t);
    int64_t items;
};

void normalise_item(void *user, int64_t item) {
    auto *w = static_cast<const NormaliseWork *>(user);
    Range r = split(w->view.rows, item, w->items);
    w->kernel(&w->view, r.begin, r.end);
}

} // namespace

int64_t nb_cpu_add_items(const nb_cpu_backend_t *b, int64_t count) {
    if (!b->pool) return 1;
    // The division rounds down so that a split never makes items smaller than the minimum: 300,000
    // elements give two items of 150,000 on two or more threads, and anything under 262,144 stays
    // whole.
    return min64(threads(b), max64(1, count / kAddElementsPerItem));
}

nb_cpu_kernel_t nb_cpu_add_kernel(uint32_t isa, int64_t n) {
    // The vector add kernels are used only for whole vectors. A length of 24 fails the test for 16
    // but passes the one for 8, and 25 goes to the portable kernel.
    if ((isa & NB_ISA_AVX2) && n % 16 == 0) return NB_CPU_KERNEL_AVX2_EXACT;
    if ((isa & NB_ISA_SSE4_1) && n % 8 == 0) return NB_CPU_KERNEL_SSE41_EXACT;
    return NB_CPU_KERNEL_PORTABLE;
}

nb_cpu_plan_t nb_cpu_linear_plan(const nb_cpu_backend_t *b, int32_t rows, int32_t out_features, int32_t in_features,
                                 bool accumulate) {
    // Threads squared gives each participant several items, which leaves something to steal when
    // one falls behind: 4 threads may get 16 items, 4 in each own share.
    int64_t t2 = threads(b) * threads(b);
    int64_t outputs = int64_t{rows} * out_features;
    nb_cpu_plan_t plan{b->pool ? min64(t2, outputs) : 1, NB_CPU_KERNEL_PORTABLE};
    bool avx2 = (b->isa_flags & NB_ISA_AVX2) != 0;
    bool sse41 = (b->isa_flags & NB_ISA_SSE4_1) != 0;
    // Leaves before the single-row case, so the portable kernel keeps the split by flattened
    // outputs.
    if (!avx2 && !sse41) return plan;
    bool vnni = avx2 && (b->isa_flags & NB_ISA_AVX512_VNNI) != 0;
    // The item count in this branch does not depend on a pool being present; linear reduces it to
    // 1 when pooled refuses. With 4 threads and 20 outputs it is min(16, 10) = 10, one pair per
    // item.
    if (rows == 1) {
        // One input row (the recurrent step): split by pairs of output rows,
        // each pair sharing its input loads.
        plan.items = max64(1, min64(t2, out_features / 2));
        if (vnni) {
            plan.kernel = NB_CPU_KERNEL_VNNI_PAIRS;
            return plan;
        }
        // Inputs must be a multiple of 16 even for the 8-lane kernel, unlike the case of several
        // rows below. With SSE4.1 alone, 24 inputs take the pair kernel with tails for one row but
        // the exact kernel for two.
        bool exact = out_features % 2 == 0 && in_features % 16 == 0;
        // A single output has no partner: when accumulating it goes to the portable kernel,
        // otherwise to the pair kernel with tails, unless the shape is exact.
        if (exact)
            plan.kernel = avx2 ? NB_CPU_KERNEL_AVX2_PAIRS_EXACT : NB_CPU_KERNEL_SSE41_PAIRS_EXACT;
        else if (accumulate && out_features < 2)
            plan.kernel = NB_CPU_KERNEL_PORTABLE;
        else
            plan.kernel = avx2 ? NB_CPU_KERNEL_AVX2_PAIRS : NB_CPU_KERNEL_SSE41_PAIRS;
        return plan;
    }
    // Zero rows also arrive here, with zero planned items; linear turns that into one item over an
    // empty range.
    if (vnni)
        plan.kernel = NB_CPU_KERNEL_VNNI;
    else if (avx2)
        plan.kernel = in_features % 16 == 0 ? NB_CPU_KERNEL_AVX2_EXACT : NB_CPU_KERNEL_AVX2;
    else
        plan.kernel = in_features % 8 == 0 ? NB_CPU_KERNEL_SSE41_EXACT : NB_CPU_KERNEL_SSE41;
    return plan;
}

int64_t nb_cpu_cell_items(const nb_cpu_backend_t *b, int32_t count) {
    if (!b->pool) return 1;
    // Rounds up so that a short last block gets its own item, and is not capped by the thread
    // count. The sum is formed in 64 bits, as count + 127 could overflow 32.
    return (int64_t{count} + kCellBlock - 1) / kCellBlock;
}

nb_cpu_kernel_t nb_cpu_cell_kernel(uint32_t isa, int32_t count, int32_t length) {
    // Both the whole count and the block must divide evenly. With 300 units even the full blocks
    // of 128 take the kernel with tails.
    if (isa & NB_ISA_AVX2) return count % 16 == 0 && length % 16 == 0 ? NB_CPU_KERNEL_AVX2_EXACT : NB_CPU_KERNEL_AVX2;
    if (isa & NB_ISA_SSE4_1) return count % 8 == 0 && length % 8 == 0 ? NB_CPU_KERNEL_SSE41_EXACT : NB_CPU_KERNEL_SSE41;
    return NB_CPU_KERNEL_PORTABLE;
}

nb_cpu_plan_t nb_cpu_softmax_plan(const nb_cpu_backend_t *b, int32_t rows, int32_t cols) {
    nb_cpu_plan_t plan{b->pool ? min64(rows, threads(b) * threads(b)) : 1, NB_CPU_KERNEL_PORTABLE};
    // There is no softmax kernel with tails in this choice, so 24 columns fall to the 8-lane
    // kernel and 20 to the portable one.
    if ((b->isa_flags & NB_ISA_AVX2) && cols % 16 == 0)
        plan.kernel = NB_CPU_KERNEL_AVX2_EXACT;
    else if ((b->isa_flags & NB_ISA_SSE4_1) && cols % 8 == 0)
        plan.kernel = NB_CPU_KERNEL_SSE41_EXACT;
    return plan;
}

nb_cpu_plan_t nb_cpu_normalise_plan(const nb_cpu_backend_t *b, int32_t rows, int32_t count) {
    int64_t t2 = threads(b) * threads(b);
    // With 4 threads, 5000 rows give 5000 / 1024 = 4 items of 1250 rows; fewer than 2048 rows
    // remain one item.
    nb_cpu_plan_t plan{b->pool ? min64(t2, max64(1, rows / kNormaliseRowsPerItem)) : 1, NB_CPU_KERNEL_PORTABLE};
    if ((b->isa_flags & NB_ISA_AVX2) && count % 16 == 0)
        plan.kernel = NB_CPU_KERNEL_AVX2_EXACT;
    else if ((b->isa_flags & NB_ISA_SSE4_1) && count % 8 == 0)
        plan.kernel = NB_CPU_KERNEL_SSE41_EXACT;
    return plan;
}

nb_status_t nb_cpu_op_add(void *backend, void *, const void *args) {
    auto *b = static_cast<const nb_cpu_backend_t *>(backend);
    auto *a = static_cast<const nb_binary_args_t *>(args);
    AddWork w{at<int16_t>(a->out, a->out_offset),   at<const int16_t>(a->a, a->a_offset),
              at<const int16_t>(a->b, a->b_offset), a->count,
              nb_cpu_add_items(b, a->count),        b->isa_flags};
    // Work is one step per element, so with the default threshold an add of fewer than 1,048,576
    // elements runs its items on the calling thread, however many were planned.
    run_items(b, w.items, a->count, add_item, &w);
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_cpu_op_linear(void *backend, void *, const void *args) { return linear(backend, args, false); }

nb_status_t nb_cpu_op_linear_acc(void *backend, void *, const void *args) { return linear(backend, args, true); }

nb_status_t nb_cpu_op_recurrent_cell(void *backend, void *, const void *args) {
    auto *b = static_cast<const nb_cpu_backend_t *>(backend);
    auto *a = static_cast<const nb_cell_args_t *>(args);
    // A cell costs a few dozen steps per unit (three table lookups with interpolation).
    int64_t work = int64_t{a->count} * 32;
    int64_t items = nb_cpu_cell_items(b, a->count);
    // Settled before the record is built, so that a cell kept on this thread becomes one block of
    // all its units. At 32 steps per unit the default threshold is met from 32,768 units.
    bool blocks = pooled(b, items, work);
    CellWork w{{at<int16_t>(a->hidden, a->hidden_offset), at<int16_t>(a->cell, a->cell_offset),
                at<int16_t>(a->gates, a->gates_offset), a->count},
               blocks ? items : 1,
               blocks ? kCellBlock : a->count,
               b->isa_flags};
    run_items(b, w.items, work, cell_item, &w);
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_cpu_op_softmax(void *backend, void *, const void *args) {
    auto *b = static_cast<const nb_cpu_backend_t *>(backend);
    auto *a = static_cast<const nb_softmax_args_t *>(args);
    nb_cpu_plan_t plan = nb_cpu_softmax_plan(b, a->rows, a->cols);
    SoftmaxWork w{{at<int32_t>(a->out, a->out_offset), at<const int16_t>(a->in, a->in_offset), a->rows, a->cols},
                  plan.kernel == NB_CPU_KERNEL_AVX2_EXACT    ? nb_kernel_softmax_avx2
                  : plan.kernel == NB_CPU_KERNEL_SSE41_EXACT ? nb_kernel_softmax_sse41
                                                             : nb_kernel_softmax_portable,
                  plan.items};
    // Counting 8 steps per element puts the default threshold at 131,072 elements. Below it the
    // planned items still run one by one, as they are not merged the way linear does.
    run_items(b, plan.items, int64_t{a->rows} * a->cols * 8, softmax_item, &w);
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_cpu_op_normalise(void *backend, void *, const void *args) {
    auto *b = static_cast<const nb_cpu_backend_t *>(backend);
    auto *a = static_cast<const nb_normalise_args_t *>(args);
    nb_cpu_plan_t plan = nb_cpu_normalise_plan(b, a->rows, a->count);
    // Offset and scale are read from the start of their tensors and hold one value per column,
    // shared by every row.
    NormaliseWork w{{at<int16_t>(a->out, a->out_offset), at<const int16_t>(a->in, a->in_offset),
                     at<const int16_t>(a->offset, 0), at<const int16_t>(a->scale, 0), a->rows, a->count},
                    plan.kernel == NB_CPU_KERNEL_AVX2_EXACT    ? nb_kernel_normalise_avx2
                    : plan.kernel == NB_CPU_KERNEL_SSE41_EXACT ? nb_kernel_normalise_sse41
                                                               : nb_kernel_normalise_portable,
                    plan.items};
    run_items(b, plan.items, int64_t{a->rows} * a->count, normalise_item, &w);
    return NB_STATUS_SUCCESS;
}

void nb_cpu_testing::set_min_pool_work(int64_t work) {
    // Calls that have already read the old threshold keep their decision.
    min_pool_work.store(work < 0 ? kDefaultMinPoolWork : work, std::memory_order_relaxed);
}
