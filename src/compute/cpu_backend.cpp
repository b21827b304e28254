// The CPU backend state: thread count, instruction-set level, worker pool.
#include <atomic>

#include "compute/nb_device.h"
#include "compute/nb_pool.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {
std::atomic<int64_t> forced_isa{-1};

bool bit(uint32_t value, int n) { return (value >> n) & 1u; }
} // namespace

uint32_t nb_cpu_isa_detect() {
    uint32_t regs[4];
    nb_cpuid(0, 0, regs);
    uint32_t max_leaf = regs[0];
    if (max_leaf == 0) return 0;
    uint32_t flags = 0;
    nb_cpuid(1, 0, regs);
    if (bit(regs[2], 19)) flags |= NB_ISA_SSE4_1;
    if (bit(regs[2], 28)) flags |= NB_ISA_AVX;
    if (max_leaf > 6) {
        nb_cpuid(7, 0, regs);
        if (bit(regs[1], 5)) flags |= NB_ISA_AVX2;
        if (bit(regs[1], 16)) flags |= NB_ISA_AVX512F;
    }
    return flags;
}

nb_status_t nb_cpu_backend_create(int32_t num_threads, nb_cpu_backend_t **out) {
    auto backend = static_cast<nb_cpu_backend_t *>(nb_aligned_calloc(32, sizeof(nb_cpu_backend_t)));
    if (!backend) return NB_STATUS_OUT_OF_MEMORY;
    backend->num_threads = num_threads;
    int64_t forced = forced_isa.load(std::memory_order_relaxed);
    backend->isa_flags = forced >= 0 ? static_cast<uint32_t>(forced) : nb_cpu_isa_detect();
    backend->pool = nullptr;
    if (num_threads > 1) {
        nb_status_t status = nb_pool_create(num_threads, &backend->pool);
        if (status != NB_STATUS_SUCCESS) {
            nb_aligned_free(backend);
            return status;
        }
    }
    *out = backend;
    return NB_STATUS_SUCCESS;
}

void nb_cpu_backend_destroy(nb_cpu_backend_t *backend) {
    if (!backend) return;
    nb_thread_pool_t *pool = backend->pool;
    nb_aligned_free(backend);
    nb_pool_destroy(pool);
}

void nb_device_testing::force_isa(int64_t flags) { forced_isa.store(flags < 0 ? -1 : flags); }

bool nb_device_testing::set_isa(nb_device_t *ctx, uint32_t flags) {
    if (!ctx || ctx->kind != NB_DEVICE_KIND_CPU) return false;
    static_cast<nb_cpu_backend_t *>(ctx->backend)->isa_flags = flags;
    return true;
}
