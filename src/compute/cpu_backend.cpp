// The CPU backend state: thread count, instruction-set level, worker pool.
#include <atomic>

#include "compute/nb_device.h"
#include "compute/nb_pool.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {
std::atomic<int64_t> forced_isa{-1};

bool bit(uint32_t value, int n) { return (value >> n) & 1u; }

// XCR0 bits: SSE and AVX state (1, 2); opmask, upper ZMM0-15 and ZMM16-31 (5, 6, 7).
constexpr uint64_t kXcr0Avx = 0x6;
constexpr uint64_t kXcr0Avx512 = 0xE6;

uint64_t read_xcr0() {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
#else
    return 0;
#endif
}
} // namespace

uint32_t nb_cpu_isa_from(const nb_cpu_features_t *f) {
    if (f->max_leaf == 0) return 0;
    uint32_t flags = 0;
    if (bit(f->leaf1_ecx, 19)) flags |= NB_ISA_SSE4_1;
    // Without OSXSAVE the register XCR0 cannot be read and the OS is not known
    // to save the YMM registers: a thread switch would corrupt them.
    bool os_avx = bit(f->leaf1_ecx, 27) && (f->xcr0 & kXcr0Avx) == kXcr0Avx;
    bool os_avx512 = os_avx && (f->xcr0 & kXcr0Avx512) == kXcr0Avx512;
    if (os_avx && bit(f->leaf1_ecx, 28)) flags |= NB_ISA_AVX;
    if (f->max_leaf > 6) {
        if (os_avx && bit(f->leaf7_ebx, 5)) flags |= NB_ISA_AVX2;
        if (os_avx512 && bit(f->leaf7_ebx, 16)) {
            flags |= NB_ISA_AVX512F;
            // BW (EBX 30) and VNNI (ECX 11) on top of F.
            if (bit(f->leaf7_ebx, 30) && bit(f->leaf7_ecx, 11) && (flags & NB_ISA_AVX2)) flags |= NB_ISA_AVX512_VNNI;
        }
    }
    return flags;
}

uint32_t nb_cpu_isa_detect() {
    uint32_t regs[4];
    nb_cpu_features_t f = {};
    nb_cpuid(0, 0, regs);
    f.max_leaf = regs[0];
    if (f.max_leaf == 0) return 0;
    nb_cpuid(1, 0, regs);
    f.leaf1_ecx = regs[2];
    if (f.max_leaf > 6) {
        nb_cpuid(7, 0, regs);
        f.leaf7_ebx = regs[1];
        f.leaf7_ecx = regs[2];
    }
    // XGETBV faults unless the OS has set OSXSAVE.
    if (bit(f.leaf1_ecx, 27)) f.xcr0 = read_xcr0();
    return nb_cpu_isa_from(&f);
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
