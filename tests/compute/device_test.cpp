// Device strings, context life cycle and the failure table of device selection.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "compute/nb_accel.h"
#include "compute/nb_device.h"
#include "compute/nb_pool.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"
#include "support/error_stack.h"

namespace {
constexpr int kHalfOfProcessors = INT_MIN; // "the default thread count"

const std::string k300 = framed(300);

nb_cpu_backend_t *cpu_of(nb_device_t *ctx) { return static_cast<nb_cpu_backend_t *>(ctx->backend); }

class DeviceTest : public ::testing::Test {
protected:
    // No GPU library: "gpu" strings must fail the same way on every machine.
    void SetUp() override {
        nb_accel_testing::use_library("/nonexistent/libnb_accel.so");
        // Pools larger than the test machine, as on a machine of 8 processors.
        nb_device_testing::set_thread_limit(8);
        nb_error_begin_call(); // the message stack is ready from here on
        take_error_stack();
    }
    void TearDown() override {
        nb_alloc_testing::fail_at(0);
        nb_accel_testing::use_library(nullptr);
        nb_device_testing::set_thread_limit(64); // as for the rest of the test binary
    }
};

struct DeviceCase {
    const char *device;
    nb_status_t status;
    int threads; // when the status is success
    std::vector<std::string> messages;
};

TEST_F(DeviceTest, DeviceStringsSelectOrReject) {
    const std::vector<DeviceCase> cases = {
        {"cpu", NB_STATUS_SUCCESS, kHalfOfProcessors, {}},
        {"cpu:0", NB_STATUS_SUCCESS, kHalfOfProcessors, {}},
        {"cpu:", NB_STATUS_SUCCESS, kHalfOfProcessors, {}},
        {"cpu:1", NB_STATUS_SUCCESS, 1, {}},
        {"cpu:3", NB_STATUS_SUCCESS, 3, {}},
        {"cpu:8", NB_STATUS_SUCCESS, 8, {}},
        // Outside the "cpu:[0-8]" the device list offers.
        {"cpu:9", NB_STATUS_INVALID_ARGUMENT, 0, {framed(802, "cpu:9 is not a valid device string")}},
        {"cpu:64", NB_STATUS_INVALID_ARGUMENT, 0, {framed(802, "cpu:64 is not a valid device string")}},
        {"cpu:99999", NB_STATUS_INVALID_ARGUMENT, 0, {framed(802, "cpu:99999 is not a valid device string")}},
        // A negative count runs on the calling thread alone.
        {"cpu:-1", NB_STATUS_SUCCESS, -1, {}},
        {"cpu:-2", NB_STATUS_SUCCESS, -2, {}},
        {"cpu: 2", NB_STATUS_SUCCESS, 2, {}},
        {"cpu:+2", NB_STATUS_SUCCESS, 2, {}},
        {"", NB_STATUS_SUCCESS, kHalfOfProcessors, {}},
        {":4", NB_STATUS_SUCCESS, 4, {}},
        {"c", NB_STATUS_SUCCESS, kHalfOfProcessors, {}},
        {"cp:2", NB_STATUS_SUCCESS, 2, {}},
        {"cpu:2x", NB_STATUS_INVALID_ARGUMENT, 0, {}},
        {"cpu:x", NB_STATUS_INVALID_ARGUMENT, 0, {}},
        {"cpu:2147483648", NB_STATUS_INVALID_ARGUMENT, 0, {}},
        {"cpu:-2147483649", NB_STATUS_INVALID_ARGUMENT, 0, {}},
        {"cpu:99999999999999999999", NB_STATUS_INVALID_ARGUMENT, 0, {}},
        {"best:x", NB_STATUS_INVALID_ARGUMENT, 0, {}},
        {"cpux", NB_STATUS_INVALID_ARGUMENT, 0, {framed(802, "cpux is not a valid device string")}},
        {"CPU", NB_STATUS_INVALID_ARGUMENT, 0, {framed(802, "CPU is not a valid device string")}},
        {"best:1", NB_STATUS_INVALID_ARGUMENT, 0, {framed(802, "best:1 is not a valid device string")}},
        {"cpuxx:2", NB_STATUS_INVALID_ARGUMENT, 0, {framed(802, "cpuxx:2 is not a valid device string")}},
        {"gpux", NB_STATUS_INVALID_ARGUMENT, 0, {framed(802, "gpux is not a valid device string")}},
        {"gpu", NB_STATUS_RUNTIME_ERROR, 0, {k300, k300}},
        {"g:1", NB_STATUS_RUNTIME_ERROR, 0, {k300, k300}},
    };
    const int half = nb_processor_count() / 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("device \"") + c.device + "\"");
        nb_device_t *ctx = reinterpret_cast<nb_device_t *>(uintptr_t{1}); // untouched on failure
        errno = 0;
        ASSERT_EQ(nb_device_open(c.device, "cpu:2", &ctx), c.status);
        if (c.status == NB_STATUS_INVALID_ARGUMENT && c.messages.empty()) {
            EXPECT_EQ(errno, 0);
        }
        EXPECT_EQ(take_error_stack(), c.messages);
        if (c.status != NB_STATUS_SUCCESS) {
            EXPECT_EQ(ctx, reinterpret_cast<nb_device_t *>(uintptr_t{1}));
            continue;
        }
        int threads = c.threads == kHalfOfProcessors ? half : c.threads;
        ASSERT_EQ(ctx->kind, NB_DEVICE_KIND_CPU);
        EXPECT_EQ(cpu_of(ctx)->num_threads, threads);
        if (threads > 1) {
            ASSERT_NE(cpu_of(ctx)->pool, nullptr);
            EXPECT_EQ(cpu_of(ctx)->pool->num_participants, static_cast<uint64_t>(threads));
        } else {
            EXPECT_EQ(cpu_of(ctx)->pool, nullptr);
        }
        nb_device_release(ctx);
    }
}

// Without the test override the limit is the processor count the device
// list reports.
TEST_F(DeviceTest, ThreadCountIsCappedAtTheListedProcessors) {
    nb_device_testing::set_thread_limit(0);
    const int n = nb_processor_count();
    nb_device_t *ctx = nullptr;
    const std::string most = "cpu:" + std::to_string(n), beyond = "cpu:" + std::to_string(n + 1);
    ASSERT_EQ(nb_device_open(most.c_str(), nullptr, &ctx), NB_STATUS_SUCCESS);
    EXPECT_EQ(cpu_of(ctx)->num_threads, n);
    nb_device_release(ctx);
    ctx = nullptr;
    EXPECT_EQ(nb_device_open(beyond.c_str(), nullptr, &ctx), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(802, beyond + " is not a valid device string")});
}

TEST_F(DeviceTest, BestUsesTheBestChoiceThenTheDefaultCpu) {
    nb_device_t *ctx = nullptr;
    ASSERT_EQ(nb_device_open("best", "cpu:2", &ctx), NB_STATUS_SUCCESS);
    EXPECT_EQ(cpu_of(ctx)->num_threads, 2);
    nb_device_release(ctx);

    // The best choice fails (no GPU library): the default CPU context follows.
    ASSERT_EQ(nb_device_open("best", "gpu", &ctx), NB_STATUS_SUCCESS);
    EXPECT_EQ(cpu_of(ctx)->num_threads, nb_processor_count() / 2);
    nb_device_release(ctx);
    take_error_stack();

    // Both attempts fail: their messages, then one more 300; the second status.
    long before = nb_alloc_testing::live_blocks();
    nb_alloc_testing::fail_at(1, true);
    EXPECT_EQ(nb_device_open("best", "gpu", &ctx), NB_STATUS_OUT_OF_MEMORY);
    nb_alloc_testing::fail_at(0);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>(5, k300));
}

TEST_F(DeviceTest, FreshContextAndReferenceCounting) {
    long before = nb_alloc_testing::live_blocks();
    nb_device_t *ctx = nullptr;
    ASSERT_EQ(nb_device_open("cpu:1", "cpu:2", &ctx), NB_STATUS_SUCCESS);
    EXPECT_EQ(ctx->refcount, 1);
    EXPECT_NE(ctx->backend, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx) % 32, 0u);
    for (void *word : ctx->op_state) EXPECT_EQ(word, nullptr);
    for (const auto &entry : ctx->buffer_cache) EXPECT_EQ(entry.tensor, nullptr);

    nb_device_retain(ctx);
    EXPECT_EQ(ctx->refcount, 2);
    nb_device_release(ctx);
    EXPECT_EQ(ctx->refcount, 1);
    EXPECT_GT(nb_alloc_testing::live_blocks(), before);
    nb_device_release(ctx); // the last holder destroys it
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
    nb_device_release(nullptr);
}

// CPUID says what the processor has; XCR0 says which registers the operating
// system saves. A vector level needs both.
TEST_F(DeviceTest, IsaBitsNeedProcessorAndOperatingSystem) {
    constexpr uint32_t sse41 = 1u << 19, osxsave = 1u << 27, avx = 1u << 28;
    constexpr uint32_t avx2 = 1u << 5, avx512f = 1u << 16, avx512bw = 1u << 30, vnni = 1u << 11;
    constexpr uint32_t all_ebx = avx2 | avx512f | avx512bw;
    struct Case {
        nb_cpu_features_t f;
        uint32_t want;
    };
    const Case cases[] = {
        {{0, ~0u, ~0u, ~0u, ~0ull}, 0},                    // no leaf beyond 0
        {{1, sse41, 0, 0, 0}, NB_ISA_SSE4_1},              // SSE state needs no OS support
        {{13, sse41 | avx | osxsave, all_ebx, vnni, 0xE7}, // everything, OS saves it all
         NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2 | NB_ISA_AVX512F | NB_ISA_AVX512_VNNI},
        {{13, sse41 | avx, all_ebx, vnni, 0xE7}, NB_ISA_SSE4_1},          // OSXSAVE clear: no AVX at all
        {{13, sse41 | avx | osxsave, all_ebx, vnni, 0x3}, NB_ISA_SSE4_1}, // YMM state not saved
        {{13, sse41 | avx | osxsave, all_ebx, vnni, 0x7},                 // ZMM state not saved
         NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2},
        {{13, sse41 | avx | osxsave, all_ebx, vnni, 0x67}, // upper 16 ZMM not saved
         NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2},
        {{13, sse41 | avx | osxsave, avx2 | avx512f, vnni, 0xE7}, // no BW: no VNNI level
         NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2 | NB_ISA_AVX512F},
        {{13, sse41 | avx | osxsave, all_ebx, 0, 0xE7}, // no VNNI
         NB_ISA_SSE4_1 | NB_ISA_AVX | NB_ISA_AVX2 | NB_ISA_AVX512F},
        {{6, sse41 | avx | osxsave, all_ebx, vnni, 0xE7}, NB_ISA_SSE4_1 | NB_ISA_AVX}, // leaf 7 not there
    };
    for (const Case &c : cases)
        EXPECT_EQ(nb_cpu_isa_from(&c.f), c.want) << std::hex << c.f.leaf1_ecx << " " << c.f.xcr0;
}

TEST_F(DeviceTest, IsaBitsFollowCpuid) {
    uint32_t expected = nb_cpu_isa_detect();
    // The compiler's own probe also checks the saved register state.
    __builtin_cpu_init();
    EXPECT_EQ((expected & NB_ISA_SSE4_1) != 0, __builtin_cpu_supports("sse4.1") != 0);
    EXPECT_EQ((expected & NB_ISA_AVX2) != 0, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ((expected & NB_ISA_AVX512F) != 0, __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ((expected & NB_ISA_AVX512_VNNI) != 0, __builtin_cpu_supports("avx512vnni") &&
                                                        __builtin_cpu_supports("avx512bw") &&
                                                        __builtin_cpu_supports("avx2"));
    // Every x86-64 processor this library supports has SSE4.1 in practice;
    // a zero here would mean the probe read the wrong register.
    EXPECT_NE(expected & NB_ISA_SSE4_1, 0u);

    nb_device_t *ctx = nullptr;
    ASSERT_EQ(nb_device_open("cpu:1", nullptr, &ctx), NB_STATUS_SUCCESS);
    EXPECT_EQ(cpu_of(ctx)->isa_flags, expected);
    EXPECT_TRUE(nb_device_testing::set_isa(ctx, NB_ISA_SSE4_1));
    EXPECT_EQ(cpu_of(ctx)->isa_flags, NB_ISA_SSE4_1);
    nb_device_release(ctx);

    nb_device_testing::force_isa(0);
    ASSERT_EQ(nb_device_open("cpu:1", nullptr, &ctx), NB_STATUS_SUCCESS);
    EXPECT_EQ(cpu_of(ctx)->isa_flags, 0u);
    nb_device_release(ctx);
    nb_device_testing::force_isa(-1);
}

// Every allocation of a CPU context with a pool fails in turn: status 1,
// the messages of the failing step, and nothing left behind.
TEST_F(DeviceTest, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const std::vector<std::string> backend_failure = {k300, k300};
    const std::vector<std::string> context_failure = {framed(803, "Failed to allocate, out of memory."), k300};
    bool saw_backend = false, saw_context = false;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        long before = nb_alloc_testing::live_blocks();
        nb_device_t *ctx = nullptr;
        nb_alloc_testing::fail_at(n);
        nb_status_t status = nb_device_open("cpu:3", nullptr, &ctx);
        nb_alloc_testing::fail_at(0);
        if (status == NB_STATUS_SUCCESS) {
            nb_device_release(ctx);
            EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
            break;
        }
        ASSERT_EQ(status, NB_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
        auto messages = take_error_stack();
        if (messages == backend_failure)
            saw_backend = true;
        else if (messages == context_failure)
            saw_context = true;
        else
            ADD_FAILURE() << "unexpected messages, first: " << (messages.empty() ? "none" : messages[0]);
        ASSERT_LT(n, 100);
    }
    EXPECT_TRUE(saw_backend);
    EXPECT_TRUE(saw_context);
}

// A worker thread that cannot be started fails the creation instead of
// leaving it waiting for a check-in that never comes.
TEST_F(DeviceTest, PoolThreadStartFailureFailsSelection) {
    for (int allowed : {0, 1, 2}) {
        SCOPED_TRACE(allowed);
        long before = nb_alloc_testing::live_blocks();
        nb_platform_testing::fail_thread_start_after(allowed);
        nb_device_t *ctx = nullptr;
        nb_status_t status = nb_device_open("cpu:4", nullptr, &ctx);
        nb_platform_testing::fail_thread_start_after(-1);
        EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(take_error_stack(), std::vector<std::string>({k300, k300}));
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
    }
}
} // namespace
