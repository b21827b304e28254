// The CPU fast paths of the six hot operators (slot 0 of their tables). Each
// reads the tensors' data directly, splits the call into work items, picks a
// kernel from the backend's instruction-set bits and the shape, and runs the
// items on the worker pool or on the calling thread. The results are those
// of the generic implementations to the bit, except that the vector normalise
// kernels wrap in - offset to 16 bits.
#pragma once

#include <cstdint>

#include "compute/nb_device.h"
#include "compute/ops_operators.h"

// (nb_cpu_backend_t*, op_state, argument record); the state word is unused.
nb_status_t nb_cpu_op_add(void *backend, void *op_state, const void *args);
nb_status_t nb_cpu_op_linear(void *backend, void *op_state, const void *args);
nb_status_t nb_cpu_op_linear_acc(void *backend, void *op_state, const void *args);
nb_status_t nb_cpu_op_recurrent_cell(void *backend, void *op_state, const void *args);
nb_status_t nb_cpu_op_softmax(void *backend, void *op_state, const void *args);
nb_status_t nb_cpu_op_normalise(void *backend, void *op_state, const void *args);

// The work split and kernel choice of each fast path, exposed so that they can
// be checked without a processor or a pool of the size in question.
enum nb_cpu_kernel_t : int {
    NB_CPU_KERNEL_PORTABLE,
    NB_CPU_KERNEL_SSE41,       // 8 lanes with scalar tails
    NB_CPU_KERNEL_SSE41_EXACT, // 8 lanes, shape without tails
    NB_CPU_KERNEL_SSE41_PAIRS, // single-row linear by pairs of outputs, with tails
    NB_CPU_KERNEL_SSE41_PAIRS_EXACT,
    NB_CPU_KERNEL_AVX2,
    NB_CPU_KERNEL_AVX2_EXACT,
    NB_CPU_KERNEL_AVX2_PAIRS,
    NB_CPU_KERNEL_AVX2_PAIRS_EXACT,
    NB_CPU_KERNEL_VNNI,       // 512-bit VNNI register blocks over flattened outputs, any shape
    NB_CPU_KERNEL_VNNI_PAIRS, // 512-bit VNNI, single row by pairs, any shape
};

struct nb_cpu_plan_t {
    int64_t items;
    nb_cpu_kernel_t kernel;
};

// Items of an add of `count` elements; the kernel is chosen per item slice.
int64_t nb_cpu_add_items(const nb_cpu_backend_t *backend, int64_t count);
nb_cpu_kernel_t nb_cpu_add_kernel(uint32_t isa_flags, int64_t slice_length);
nb_cpu_plan_t nb_cpu_linear_plan(const nb_cpu_backend_t *backend, int32_t rows, int32_t out_features,
                                 int32_t in_features, bool accumulate);
// Items of a recurrent cell of `count` units (blocks of 128 with a pool); the
// kernel is chosen per block of `block_length` units.
int64_t nb_cpu_cell_items(const nb_cpu_backend_t *backend, int32_t count);
nb_cpu_kernel_t nb_cpu_cell_kernel(uint32_t isa_flags, int32_t count, int32_t block_length);
nb_cpu_plan_t nb_cpu_softmax_plan(const nb_cpu_backend_t *backend, int32_t rows, int32_t cols);
nb_cpu_plan_t nb_cpu_normalise_plan(const nb_cpu_backend_t *backend, int32_t rows, int32_t count);

namespace nb_cpu_testing {
// Calls with less work than this run their items on the calling thread even
// when there is a pool; 0 sends every call with several items to the pool, a
// negative value restores the default.
void set_min_pool_work(int64_t work);
} // namespace nb_cpu_testing
