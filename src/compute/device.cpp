// Device strings and the life cycle of compute contexts.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "compute/device_tables.h"
#include "compute/nb_accel.h"
#include "error/nb_error.h"
#include "platform/nb_platform.h"

namespace {
// Turns a device string such as "cpu:4" into a reference-counted compute context and tears that
// context down again. nb_device_open parses the string and hands over to open_cpu or open_gpu,
// which first create a backend and then wrap it with nb_device_create. The context's memory comes
// from that backend's allocator through nb_device_tables, so the context must be freed before the
// backend it owns. Retain and release count the owners, and the last release destroys the context.
int32_t thread_limit_override = 0;

// An override of zero or less means none, and the limit is then the processor count. It bounds
// only a number given in a device string, not the default that open_cpu picks.
int32_t thread_limit() { return thread_limit_override > 0 ? thread_limit_override : nb_processor_count(); }

// The kind is compared over the prefix's own length (at most 4), so any
// proper prefix of a kind name selects it, the empty one included.
bool kind_matches(const char *device, size_t prefix_length, const char *kind) {
    size_t n = prefix_length < 4 ? prefix_length : 4;
    return strncmp(device, kind, n) == 0;
}

nb_status_t open_cpu(int32_t num_threads, nb_device_t **out) {
    // Zero, which is also what a string without a number yields, selects half the processor count:
    // 16 processors give 8 threads.
    if (num_threads == 0) num_threads = nb_processor_count() / 2;
    nb_cpu_backend_t *backend = nullptr;
    nb_status_t status = nb_cpu_backend_create(num_threads, &backend);
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_nested);
        nb_error_push(&nb_error_nested);
        return status;
    }
    status = nb_device_create(NB_DEVICE_KIND_CPU, backend, out);
    if (status != NB_STATUS_SUCCESS) {
        // nb_device_create takes the backend over only on success, so after a failure it still
        // belongs to this function.
        nb_cpu_backend_destroy(backend);
        nb_error_push(&nb_error_nested);
    }
    return status;
}

nb_status_t open_gpu(int32_t index, nb_device_t **out) {
    void *handle = nullptr;
    nb_status_t status = nb_gpu_open(static_cast<uint32_t>(index), &handle);
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_nested);
        nb_error_push(&nb_error_nested);
        return status;
    }
    status = nb_device_create(NB_DEVICE_KIND_GPU, handle, out);
    if (status != NB_STATUS_SUCCESS) {
        nb_gpu_close(handle);
        nb_error_push(&nb_error_nested);
    }
    return status;
}
} // namespace

nb_status_t nb_device_open(const char *device, const char *best_choice, nb_device_t **out) {
    if (!device || !out) return NB_STATUS_INVALID_ARGUMENT;
    const char *colon = strchr(device, ':');
    // In "cpu:4" the prefix is 3 characters long and the number is 4. Without a colon the whole
    // string is the prefix and the number stays 0.
    size_t prefix_length = colon ? static_cast<size_t>(colon - device) : strlen(device);
    int32_t number = 0;
    if (colon) {
        // strtol sets errno on overflow but never clears it, so a stale value would make a good
        // number look out of range.
        errno = 0;
        char *end = nullptr;
        long value = strtol(colon + 1, &end, 10);
        // long is wider than 32 bits here, so the range is checked by hand.
        if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
            errno = 0;
            return NB_STATUS_INVALID_ARGUMENT;
        }
        number = static_cast<int32_t>(value);
    }

    // When best_choice fails for whatever reason the CPU is tried, and only the CPU's failure
    // reaches the caller. The inner calls pass "gpu" as their own choice, so even a best_choice of
    // "best" recurses just one level further.
    if (strcmp(device, "best") == 0) {
        if (best_choice && nb_device_open(best_choice, "gpu", out) == NB_STATUS_SUCCESS) return NB_STATUS_SUCCESS;
        nb_status_t status = nb_device_open("cpu", "gpu", out);
        if (status == NB_STATUS_SUCCESS) return NB_STATUS_SUCCESS;
        nb_error_push(&nb_error_nested);
        return status;
    }
    if (kind_matches(device, prefix_length, "cpu")) {
        // The device list offers "cpu:[0-N]"; a number above it would start
        // threads by the thousand, so it is refused like any other string that
        // names no device. A negative number runs on the calling thread alone.
        if (number > thread_limit()) {
            nb_error_push(&nb_error_bad_device, device);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        return open_cpu(number, out);
    }
    if (kind_matches(device, prefix_length, "gpu")) return open_gpu(number, out);
    nb_error_push(&nb_error_bad_device, device);
    return NB_STATUS_INVALID_ARGUMENT;
}

// On success the context owns the backend and starts with one reference, held by the caller. On
// failure *out is left untouched and the backend stays with the caller.
nb_status_t nb_device_create(nb_device_kind_t kind, void *backend, nb_device_t **out) {
    if (!nb_device_kind_valid(kind) || !backend || !out) return NB_STATUS_INVALID_ARGUMENT;
    auto ctx = static_cast<nb_device_t *>(nb_device_tables.alloc[kind](backend, sizeof(nb_device_t)));
    if (!ctx) {
        nb_error_push(&nb_error_device_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // Zeroing also empties buffer_cache: nb_device_destroy skips entries whose tensor is null.
    memset(ctx, 0, sizeof *ctx);
    ctx->kind = kind;
    ctx->backend = backend;
    ctx->refcount = 1;
    *out = ctx;
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_device_open_serial(const nb_device_t *ctx, nb_device_t **out) {
    if (!ctx || !out || ctx->kind != NB_DEVICE_KIND_CPU) return NB_STATUS_INVALID_ARGUMENT;
    nb_cpu_backend_t *backend = nullptr;
    nb_status_t status = nb_cpu_backend_create(1, &backend);
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_device_memory);
        return status;
    }
    // The one-thread backend copies the instruction-set bits of the parent, so both contexts
    // choose kernels from the same level.
    backend->isa_flags = static_cast<const nb_cpu_backend_t *>(ctx->backend)->isa_flags;
    status = nb_device_create(NB_DEVICE_KIND_CPU, backend, out);
    if (status != NB_STATUS_SUCCESS) nb_cpu_backend_destroy(backend);
    return status;
}

void nb_device_retain(nb_device_t *ctx) {
    if (ctx) ++ctx->refcount;
}

void nb_device_release(nb_device_t *ctx) {
    if (!ctx) return;
    if (--ctx->refcount <= 0) nb_device_destroy(ctx);
}

void nb_device_destroy(nb_device_t *ctx) {
    if (!ctx) return;
    // Both values are read up front because the context holding them is freed before the backend
    // is released.
    uint32_t kind = ctx->kind;
    void *backend = ctx->backend;
    for (auto &entry : ctx->buffer_cache) {
        if (!entry.tensor) continue;
        // Cached tensors go while the backend they are destroyed through still exists.
        nb_device_tables.tensor_destroy[kind](backend, entry.tensor);
        entry.tensor = nullptr;
    }
    // The context lives in its backend's memory, so the backend goes last.
    nb_device_tables.free[kind](backend, ctx);
    nb_device_tables.release_backend[kind](backend);
}

void *nb_device_alloc(nb_device_t *ctx, uint32_t size) { return nb_device_tables.alloc[ctx->kind](ctx->backend, size); }

void nb_device_free(nb_device_t *ctx, void *p) {
    if (p) nb_device_tables.free[ctx->kind](ctx->backend, p);
}

// Zero or a negative value brings back the processor count as the limit.
void nb_device_testing::set_thread_limit(int32_t threads) { thread_limit_override = threads; }
