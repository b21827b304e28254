// Compute contexts: one backend (the CPU with its worker pool, or the GPU
// library) plus the state the runtime keeps per context: a reference count,
// one state word per operator and a cache of reusable device buffers.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_tensor_t;
struct nb_thread_pool_t;

// Index into every per-kind dispatch table.
enum nb_device_kind_t : uint32_t {
    NB_DEVICE_KIND_CPU = 0,
    NB_DEVICE_KIND_GPU = 1,
};

// Per-kind tables have five slots; only CPU and GPU are filled.
constexpr int NB_DEVICE_KIND_SLOTS = 5;
// One state word per neural operator, in operator order.
constexpr int NB_OPERATOR_COUNT = 8;
constexpr int NB_BUFFER_CACHE_ENTRIES = 64;

// Instruction-set bits of nb_cpu_backend_t::isa_flags. Kernels consult
// SSE4.1, AVX2 and, for the linear operators, AVX512_VNNI; AVX and AVX512F are
// recorded for diagnostics. A bit that needs wider registers is set only when
// the operating system saves them across context switches.
constexpr uint32_t NB_ISA_SSE4_1 = 1;
constexpr uint32_t NB_ISA_AVX = 2;
constexpr uint32_t NB_ISA_AVX2 = 4;
constexpr uint32_t NB_ISA_AVX512F = 8;
// AVX-512 F + BW + VNNI: 512-bit int16 dot products.
constexpr uint32_t NB_ISA_AVX512_VNNI = 16;

// What the processor and the operating system report; the input of the ISA
// decision, separate so that every combination can be checked.
struct nb_cpu_features_t {
    uint32_t max_leaf;  // CPUID leaf 0, EAX
    uint32_t leaf1_ecx; // CPUID leaf 1
    uint32_t leaf7_ebx; // CPUID leaf 7 sub-leaf 0 (0 when max_leaf < 7)
    uint32_t leaf7_ecx;
    uint64_t xcr0; // XGETBV(0), 0 when the OS has not enabled XSAVE (OSXSAVE clear)
};

struct nb_cpu_backend_t {
    int32_t num_threads; // threads running CPU operators, caller included; <= 1 means serial
    uint32_t isa_flags;
    nb_thread_pool_t *pool; // null when num_threads <= 1
};

struct nb_buffer_cache_entry_t {
    nb_tensor_t *tensor; // null: free entry
    int32_t age;
};

struct nb_device_t {
    uint32_t kind; // nb_device_kind_t
    void *backend; // nb_cpu_backend_t* or the GPU library's handle; never null
    int32_t refcount;
    void *op_state[NB_OPERATOR_COUNT]; // handed unchanged to the GPU operator entries
    nb_buffer_cache_entry_t buffer_cache[NB_BUFFER_CACHE_ENTRIES];
};

// Parses a device string ("best", or "cpu"/"gpu" optionally followed by ':'
// and a number) and creates a context with refcount 1. "best" resolves to
// `best_choice`, then to "cpu". "cpu:N" takes N threads, from 0 (half the
// logical processors, as plain "cpu") up to the processor count that the
// device list reports ("cpu:[0-N]"); a larger number is refused with record
// 802, a negative one gives a context without a pool (the calling thread
// alone). On failure *out is untouched.
nb_status_t nb_device_open(const char *device, const char *best_choice, nb_device_t **out);

// Wraps an existing backend state into a new context (the context takes it over
// only on success).
nb_status_t nb_device_create(nb_device_kind_t kind, void *backend, nb_device_t **out);

// A context on the same processor as the CPU context `ctx` (its
// instruction-set level) that runs every operator on the calling thread and
// keeps a buffer cache of its own: the working context of one task of
// nb_device_run_tasks, which may then take buffers freely. Tensors of either
// context serve the other. NB_STATUS_INVALID_ARGUMENT for another kind,
// NB_STATUS_OUT_OF_MEMORY (nb_error_device_memory pushed) without memory.
nb_status_t nb_device_open_serial(const nb_device_t *ctx, nb_device_t **out);

void nb_device_retain(nb_device_t *ctx);
// Drops one reference; the last one destroys the context. Null is ignored.
void nb_device_release(nb_device_t *ctx);
// Empties the buffer cache, frees the context, then releases the backend.
void nb_device_destroy(nb_device_t *ctx);

// Host-readable and host-writable memory belonging to the context's backend
// (32-byte aligned on the CPU). Null on failure.
void *nb_device_alloc(nb_device_t *ctx, uint32_t size);
void nb_device_free(nb_device_t *ctx, void *p);

// Runs fn(user, i) for i < n and returns when all have finished. On a CPU
// context with a worker pool the tasks run on different threads at once, and
// the operators they call run on their own thread (no nested pool rounds);
// anywhere else (one thread, GPU, or already inside a pool item) they run one
// after the other on the calling thread with the operators as usual. Tasks
// must not touch the buffer cache, which is not synchronised: take what they
// need before.
using nb_device_task_fn = void (*)(void *user, int64_t task);
void nb_device_run_tasks(nb_device_t *ctx, int64_t n, nb_device_task_fn fn, void *user);

nb_status_t nb_cpu_backend_create(int32_t num_threads, nb_cpu_backend_t **out);
void nb_cpu_backend_destroy(nb_cpu_backend_t *backend);
uint32_t nb_cpu_isa_detect();
uint32_t nb_cpu_isa_from(const nb_cpu_features_t *features);

namespace nb_device_testing {
// Makes every CPU backend created from now on report `flags` instead of the
// probed bits; a negative value restores probing.
void force_isa(int64_t flags);
// Overrides the bits of an existing CPU context. Returns false for other kinds.
bool set_isa(nb_device_t *ctx, uint32_t flags);
// Makes "cpu:N" accept N up to `threads` instead of the processor count, so
// that pools larger than the test machine can be built; 0 restores the count.
void set_thread_limit(int32_t threads);
} // namespace nb_device_testing
