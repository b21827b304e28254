// The GPU slot against a simulated accelerator library loaded at run time:
// contexts, memory, map and unmap modes, upload, operator forwarding, device
// listing with two backends. And the same entry points with no library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compute/nb_accel.h"
#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "compute/ops_operators.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"
#include "support/error_stack.h"

namespace {
// Whole entries as the error stack is expected to hold them, so tests that compare against these
// check the message text along with the code.
const std::string k300 = framed(300);
const std::string k200 = framed(200, "Failed to allocate, out of memory.");

// Control functions exported by the simulated library, resolved by name at run time. The casts in
// bind turn off type checking, so each signature here has to be kept equal to the library's by
// hand.
struct Sim {
    void (*configure)(int device_count, int list_status, int open_status);
    void (*reset_counters)();
    long (*open_handles)();
    long (*protocol_errors)();
    long (*op_calls)(int op);
    long (*live_tensors)(void *h);
    long (*live_allocs)(void *h);
    unsigned char *(*device_bytes)(void *t);
};

// The pointer comes back through the reference because ASSERT_NE can only be used in a function
// returning void. Fn is deduced from the Sim field, which makes the field's declared type the one
// the symbol is cast to.
template <typename Fn> void bind(Fn &fn, const char *name) {
    fn = reinterpret_cast<Fn>(nb_accel_testing::symbol(name));
    ASSERT_NE(fn, nullptr) << name;
}

// Copies the names into strings and frees the C array before returning, so callers own nothing
// from the library and can compare live block counts straight afterwards.
std::vector<std::string> list_devices(nb_status_t *status) {
    char **names = nullptr;
    // Starting at -1 shows whether a failing call really writes 0. If it left the value alone, the
    // copy loop would run zero times and the check for 0 would fail.
    int32_t count = -1;
    *status = nb_quill_list_hardware_devices(&names, &count);
    std::vector<std::string> lines;
    for (int32_t i = 0; i < count; ++i) lines.emplace_back(names[i]);
    if (*status != NB_STATUS_SUCCESS) {
        EXPECT_EQ(names, nullptr);
        EXPECT_EQ(count, 0);
    }
    // Also runs after a failed listing, where it receives a null array and a count of 0.
    nb_quill_free_hardware_devices(names, count);
    return lines;
}

// The upper end of the range is the thread count itself: 8 processors give "cpu:[0-8] - CPU (8
// threads)".
std::string cpu_line() {
    int n = nb_processor_count();
    return "cpu:[0-" + std::to_string(n) + "] - CPU (" + std::to_string(n) + " threads)";
}

class AccelTest : public ::testing::Test {
protected:
    // The library has to be loaded before the binds, since they look their symbols up in it, and
    // the binds have to come before the first call through sim_.
    void SetUp() override {
        nb_error_begin_call();
        take_error_stack();
        nb_accel_testing::use_library(QUILL_ACCEL_SIM_PATH);
        ASSERT_TRUE(nb_gpu_available());
        bind(sim_.configure, "nb_accel_sim_configure");
        bind(sim_.reset_counters, "nb_accel_sim_reset_counters");
        bind(sim_.open_handles, "nb_accel_sim_open_handles");
        bind(sim_.protocol_errors, "nb_accel_sim_protocol_errors");
        bind(sim_.op_calls, "nb_accel_sim_op_calls");
        bind(sim_.live_tensors, "nb_accel_sim_live_tensors");
        bind(sim_.live_allocs, "nb_accel_sim_live_allocs");
        bind(sim_.device_bytes, "nb_accel_sim_device_bytes");
        // Two devices, with listing and opening both succeeding. Tests compare absolute counts,
        // such as one call of operator 0, so the counters are reset for each of them.
        sim_.configure(2, 0, 0);
        sim_.reset_counters();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp stopped at a fatal assertion, in which case the
        // pointers are still null.
        if (sim_.protocol_errors) {
            EXPECT_EQ(sim_.protocol_errors(), 0);
            EXPECT_EQ(sim_.open_handles(), 0);
        }
        // Switches off any injected allocation failure, so that a test which ended early can't
        // pass it on to the next.
        nb_alloc_testing::fail_at(0);
        // Comes last because the checks above call into the simulated library.
        nb_accel_testing::use_library(nullptr);
    }
    // Index 1 is valid because SetUp configures two devices. A failed open is recorded as a test
    // failure and hands the caller whatever is in ctx, which starts as null.
    nb_device_t *open_gpu(const char *device = "gpu:1") {
        nb_device_t *ctx = nullptr;
        EXPECT_EQ(nb_device_open(device, "cpu:2", &ctx), NB_STATUS_SUCCESS);
        return ctx;
    }
    Sim sim_ = {};
};

TEST_F(AccelTest, GpuContextLivesInTheLibrary) {
    nb_device_t *ctx = open_gpu();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->kind, NB_DEVICE_KIND_GPU);
    EXPECT_EQ(ctx->refcount, 1);
    EXPECT_EQ(sim_.open_handles(), 1);
    EXPECT_EQ(sim_.live_allocs(ctx->backend), 1); // the context itself

    void *memory = nb_device_alloc(ctx, 100);
    ASSERT_NE(memory, nullptr);
    memset(memory, 1, 100); // host-writable
    EXPECT_EQ(sim_.live_allocs(ctx->backend), 2);
    nb_device_free(ctx, memory);

    // Cached buffers are destroyed with the context, before the handle closes.
    nb_buffer_cache_give(ctx, nb_buffer_cache_take(ctx, 64));
    // One tensor obtained through the cache and one created directly both stay live once given to
    // it, hence the count of 2.
    nb_buffer_cache_give(ctx, nb_tensor_create(ctx, 32, 0));
    EXPECT_EQ(sim_.live_tensors(ctx->backend), 2);
    // The count goes from 1 to 2 and back to 1, so the first release must leave the handle open
    // and only the second closes it.
    nb_device_retain(ctx);
    nb_device_release(ctx);
    EXPECT_EQ(sim_.open_handles(), 1);
    nb_device_release(ctx);
    EXPECT_EQ(sim_.open_handles(), 0);
    EXPECT_EQ(sim_.protocol_errors(), 0);
}

TEST_F(AccelTest, MapAndUnmapModesDecideWhatMoves) {
    nb_device_t *ctx = open_gpu();
    nb_tensor_t *t = nb_tensor_create(ctx, 16, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(nb_tensor_size(ctx, t), 16);
    const unsigned char pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(nb_tensor_write(ctx, t, pattern, 0, 16), NB_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(sim_.device_bytes(t), pattern, 16), 0);
    // Offset 8 plus 16 bytes ends at 24, past the 16-byte tensor.
    EXPECT_EQ(nb_tensor_write(ctx, t, pattern, 8, 16), NB_STATUS_INVALID_ARGUMENT);

    auto *view = static_cast<unsigned char *>(nb_tensor_map(ctx, t, NB_MAP_READ));
    EXPECT_EQ(memcmp(view, pattern, 16), 0);
    // Differs from the 1 stored on the device, so a copy back at unmap would show up in the check
    // below.
    view[0] = 99;
    nb_tensor_unmap(ctx, t, NB_UNMAP_UNCHANGED); // not copied back
    EXPECT_EQ(sim_.device_bytes(t)[0], 1);

    view = static_cast<unsigned char *>(nb_tensor_map(ctx, t, NB_MAP_DISCARD));
    // Every byte is filled before unmapping, so the test relies on nothing the discarded view held
    // before.
    memset(view, 42, 16);
    nb_tensor_unmap(ctx, t, NB_UNMAP_CHANGED);
    EXPECT_EQ(std::vector<unsigned char>(sim_.device_bytes(t), sim_.device_bytes(t) + 16),
              std::vector<unsigned char>(16, 42));
    nb_tensor_destroy(ctx, t);
    nb_device_release(ctx);
    EXPECT_EQ(sim_.protocol_errors(), 0);
}

TEST_F(AccelTest, UploadCopiesParametersToTheDevice) {
    nb_device_t *ctx = open_gpu();
    // The parameter tensor's data is written directly through its pointer below, without a map.
    // The 12 bytes are the 11 characters of the text and its terminating zero.
    nb_tensor_t *param = nb_param_tensor_create(ctx, 12);
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->flags, NB_TENSOR_EXTERNAL);
    memcpy(param->data, "parameters!", 12);
    nb_tensor_t *device = nb_tensor_upload(ctx, param);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(device, param);
    EXPECT_EQ(nb_tensor_size(ctx, device), 12);
    EXPECT_EQ(memcmp(sim_.device_bytes(device), "parameters!", 12), 0);
    nb_tensor_destroy(ctx, device);
    // The data block and the tensor header are separate allocations. The data goes first because
    // its pointer is read from the header.
    nb_device_free(ctx, param->data);
    nb_device_free(ctx, param);
    // Only the context's own allocation is left.
    EXPECT_EQ(sim_.live_allocs(ctx->backend), 1);
    nb_device_release(ctx);
    EXPECT_EQ(sim_.protocol_errors(), 0);
}

TEST_F(AccelTest, OperatorEntriesForwardOrDecline) {
    nb_device_t *ctx = open_gpu();
    nb_tensor_t *a = nb_tensor_create(ctx, 8, 0);
    nb_tensor_t *b = nb_tensor_create(ctx, 8, 0);
    ASSERT_EQ(nb_tensor_write(ctx, a, "abcdefgh", 0, 8), NB_STATUS_SUCCESS);
    ASSERT_EQ(nb_tensor_write(ctx, b, "........", 0, 8), NB_STATUS_SUCCESS);

    // Copies 3 bytes from offset 4 of a to offset 2 of b: "efg" lands in the dots as "..efg...".
    nb_unary_args_t copy = {b, a, 3, 2, 4};
    EXPECT_EQ(nb_gpu_op_entries[NB_OP_COPY], nb_gpu_op_copy);
    EXPECT_EQ(nb_gpu_op_entries[NB_OP_NORMALISE], nb_gpu_op_normalise);
    EXPECT_EQ(nb_gpu_op_copy(ctx->backend, ctx->op_state[0], &copy), NB_STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sim_.device_bytes(b)), 8), "..efg...");
    nb_fill_args_t zero = {b, 2, 0};
    EXPECT_EQ(nb_gpu_op_zero(ctx->backend, ctx->op_state[1], &zero), NB_STATUS_SUCCESS);
    // The OR is zero only if both bytes, which were dots until now, have been cleared.
    EXPECT_EQ(sim_.device_bytes(b)[0] | sim_.device_bytes(b)[1], 0);
    EXPECT_EQ(sim_.op_calls(0), 1);
    EXPECT_EQ(sim_.op_calls(1), 1);

    // A declining entry and missing entries both answer 3.
    EXPECT_EQ(nb_gpu_op_add(ctx->backend, nullptr, &copy), NB_STATUS_INVALID_ARGUMENT);
    // The add call was counted, so it did reach the library and the refusal came from there.
    EXPECT_EQ(sim_.op_calls(2), 1);
    for (nb_op_fast_fn missing :
         {nb_gpu_op_linear, nb_gpu_op_linear_acc, nb_gpu_op_recurrent_cell, nb_gpu_op_softmax, nb_gpu_op_normalise})
        EXPECT_EQ(missing(ctx->backend, nullptr, &copy), NB_STATUS_INVALID_ARGUMENT);
    nb_tensor_destroy(ctx, a);
    nb_tensor_destroy(ctx, b);
    nb_device_release(ctx);
}

TEST_F(AccelTest, OpenFailuresAreReturnedWithTwoMessages) {
    nb_device_t *ctx = nullptr;
    EXPECT_EQ(nb_device_open("gpu:5", "cpu:2", &ctx), NB_STATUS_INVALID_ARGUMENT); // no such device
    EXPECT_EQ(take_error_stack(), std::vector<std::string>({k300, k300}));
    // This open status stays in force for the rest of the test, so the "best" request below can't
    // get a GPU either.
    sim_.configure(2, 0, NB_STATUS_INVALID_STATE);
    EXPECT_EQ(nb_device_open("gpu", "cpu:2", &ctx), NB_STATUS_INVALID_STATE);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>({k300, k300}));
    EXPECT_EQ(ctx, nullptr);
    // "best" falls back from the GPU to the CPU.
    ASSERT_EQ(nb_device_open("best", "gpu", &ctx), NB_STATUS_SUCCESS);
    EXPECT_EQ(ctx->kind, NB_DEVICE_KIND_CPU);
    nb_device_release(ctx);
    EXPECT_EQ(sim_.open_handles(), 0);
}

TEST_F(AccelTest, ListingJoinsBothBackendsAndSkipsNullNames) {
    nb_status_t status;
    EXPECT_EQ(list_devices(&status),
              std::vector<std::string>({cpu_line(), "gpu:0 - Simulated accelerator", "gpu:1 - Simulated accelerator"}));
    EXPECT_EQ(status, NB_STATUS_SUCCESS);
    // Having no GPU devices is not an error: the listing succeeds with the CPU line alone.
    sim_.configure(0, 0, 0);
    EXPECT_EQ(list_devices(&status), std::vector<std::string>{cpu_line()});
    EXPECT_EQ(status, NB_STATUS_SUCCESS);
}

TEST_F(AccelTest, FailingBackendAbortsTheListing) {
    sim_.configure(2, NB_STATUS_RUNTIME_ERROR, 0);
    long before = nb_alloc_testing::live_blocks();
    nb_status_t status;
    // The result is all or nothing: the CPU line is not returned when the GPU backend fails.
    EXPECT_TRUE(list_devices(&status).empty());
    EXPECT_EQ(status, NB_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before); // the CPU list was released
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(800)});
}

TEST_F(AccelTest, CopyFailuresReleaseEverything) {
    long before = nb_alloc_testing::live_blocks();
    // Fails the first allocation, then the second, and so on, until n lies beyond the last one the
    // listing makes and the call succeeds. Every step must leave the live block count where it
    // started.
    for (long n = 1;; ++n) {
        nb_alloc_testing::fail_at(n);
        nb_status_t status;
        auto lines = list_devices(&status);
        nb_alloc_testing::fail_at(0);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), before) << n;
        if (status == NB_STATUS_SUCCESS) {
            // One CPU line and the two simulated GPUs.
            EXPECT_EQ(lines.size(), 3u);
            break;
        }
        EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY);
        // The CPU backend's own two allocations fail inside the backend (800 on
        // top); the others while copying.
        auto expected = n <= 2 ? std::vector<std::string>{k200, framed(800)} : std::vector<std::string>{k200};
        EXPECT_EQ(take_error_stack(), expected) << n;
        // Ends the loop if the listing never gets to succeed.
        ASSERT_LT(n, 20);
    }
}

class NoAccelTest : public ::testing::Test {
protected:
    void SetUp() override {
        nb_error_begin_call();
        take_error_stack();
        // No library can be loaded from this path, which puts the entry points in their
        // unavailable state.
        nb_accel_testing::use_library("/nonexistent/libnb_accel.so");
    }
    void TearDown() override { nb_accel_testing::use_library(nullptr); }
};

TEST_F(NoAccelTest, GpuIsUnavailableAndListingShowsTheCpuAlone) {
    EXPECT_FALSE(nb_gpu_available());
    void *handle = nullptr;
    // Opening a GPU directly is an error here, whereas the listing below treats the absent library
    // as having no devices and succeeds.
    EXPECT_EQ(nb_gpu_open(0, &handle), NB_STATUS_RUNTIME_ERROR);
    nb_status_t status;
    EXPECT_EQ(list_devices(&status), std::vector<std::string>{cpu_line()});
    EXPECT_EQ(status, NB_STATUS_SUCCESS);
    // With no library the entry declines without needing valid arguments.
    EXPECT_EQ(nb_gpu_op_copy(nullptr, nullptr, nullptr), NB_STATUS_INVALID_ARGUMENT);
}

TEST_F(NoAccelTest, ListingArgumentChecks) {
    char **names = nullptr;
    int32_t count = 0;
    // With both arguments null, the array is the one reported, so it is checked first.
    EXPECT_EQ(nb_quill_list_hardware_devices(nullptr, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(100, "Argument `hardware_devices` is NULL.")});
    EXPECT_EQ(nb_quill_list_hardware_devices(&names, nullptr), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(100, "Argument `num_hardware_devices` is NULL.")});

    long before = nb_alloc_testing::live_blocks();
    // A null array is accepted whatever the count says; the 3 must not lead to reading entries.
    nb_quill_free_hardware_devices(nullptr, 3);
    ASSERT_EQ(nb_quill_list_hardware_devices(&names, &count), NB_STATUS_SUCCESS);
    ASSERT_EQ(count, 1);
    // Saved now because the array holding this pointer is released next.
    char *line = names[0];
    nb_quill_free_hardware_devices(names, 0); // the array only
    // Each name is a block of its own, so with a count of 0 it outlives the array and has to be
    // freed separately for the balance to come out even.
    nb_mem_free(line);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before);
}
} // namespace
