/* A simulated accelerator library for the tests. "Device" buffers live in
 * host memory apart from the host views handed out by map, so a caller that
 * forgets to map for reading, or to unmap after writing, sees stale bytes.
 * Each map allocates a fresh host view and unmap frees it, so a use after
 * unmap is caught by the address sanitizer. Written in C so that it stays out
 * of the test binary, which only collects C++ sources. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <malloc.h>
#define SIM_API __declspec(dllexport)
static void *sim_aligned_alloc(size_t size) { return _aligned_malloc(size, 32); }
static void sim_aligned_free(void *p) { _aligned_free(p); }
#else
#define SIM_API __attribute__((visibility("default")))
static void *sim_aligned_alloc(size_t size) {
    void *p = NULL;
    return posix_memalign(&p, 32, size) == 0 ? p : NULL;
}
static void sim_aligned_free(void *p) { free(p); }
#endif

typedef struct sim_tensor {
    uint32_t size;
    uint32_t flags;
    unsigned char *device;
    unsigned char *view; /* host view while mapped, else null */
    int32_t map_mode;
    void *owner;
} sim_tensor;

typedef struct sim_handle {
    uint32_t index;
    long live_allocs;
    long live_tensors;
} sim_handle;

/* Behaviour the tests set, and what they read back. */
static int sim_device_count = 1;
static int sim_list_status = 0;
static int sim_open_status = 0;
static long sim_open_handles = 0;
static long sim_protocol_errors = 0; /* map of a mapped tensor, unmap of an unmapped one, foreign tensor */
static long sim_op_calls[8];

SIM_API void nb_accel_sim_configure(int device_count, int list_status, int open_status) {
    sim_device_count = device_count;
    sim_list_status = list_status;
    sim_open_status = open_status;
}

SIM_API void nb_accel_sim_reset_counters(void) {
    sim_protocol_errors = 0;
    memset(sim_op_calls, 0, sizeof sim_op_calls);
}

SIM_API long nb_accel_sim_open_handles(void) { return sim_open_handles; }
SIM_API long nb_accel_sim_protocol_errors(void) { return sim_protocol_errors; }
SIM_API long nb_accel_sim_op_calls(int op) { return op >= 0 && op < 8 ? sim_op_calls[op] : -1; }
SIM_API long nb_accel_sim_live_tensors(void *h) { return ((sim_handle *)h)->live_tensors; }
SIM_API long nb_accel_sim_live_allocs(void *h) { return ((sim_handle *)h)->live_allocs; }
/* The device-side bytes, bypassing map, for checking what reached the device. */
SIM_API unsigned char *nb_accel_sim_device_bytes(void *t) { return ((sim_tensor *)t)->device; }

SIM_API int32_t nb_accel_open(uint32_t device_index, void **h) {
    if (sim_open_status != 0) return sim_open_status;
    if ((int64_t)device_index >= sim_device_count) return 3;
    sim_handle *handle = calloc(1, sizeof *handle);
    if (!handle) return 1;
    handle->index = device_index;
    ++sim_open_handles;
    *h = handle;
    return 0;
}

SIM_API void nb_accel_close(void *h) {
    sim_handle *handle = h;
    if (handle->live_allocs != 0 || handle->live_tensors != 0) ++sim_protocol_errors;
    --sim_open_handles;
    free(handle);
}

SIM_API void *nb_accel_alloc(void *h, uint32_t size) {
    void *p = sim_aligned_alloc(size ? size : 1);
    if (!p) return NULL;
    ++((sim_handle *)h)->live_allocs;
    return p;
}

SIM_API void nb_accel_free(void *h, void *p) {
    if (!p) return;
    --((sim_handle *)h)->live_allocs;
    sim_aligned_free(p);
}

SIM_API void *nb_accel_tensor_create(void *h, uint32_t size, uint32_t flags) {
    sim_tensor *t = calloc(1, sizeof *t);
    if (!t) return NULL;
    t->device = malloc(size ? size : 1);
    if (!t->device) {
        free(t);
        return NULL;
    }
    memset(t->device, 0xA5, size); /* contents are undefined: make that visible */
    t->size = size;
    t->flags = flags;
    t->owner = h;
    ++((sim_handle *)h)->live_tensors;
    return t;
}

SIM_API void nb_accel_tensor_destroy(void *h, void *tensor) {
    sim_tensor *t = tensor;
    if (!t) return;
    if (t->owner != h || t->view) ++sim_protocol_errors;
    free(t->view);
    free(t->device);
    free(t);
    --((sim_handle *)h)->live_tensors;
}

SIM_API void *nb_accel_map(void *h, void *tensor, int32_t mode) {
    sim_tensor *t = tensor;
    if (t->owner != h || t->view) ++sim_protocol_errors;
    free(t->view);
    t->view = malloc(t->size ? t->size : 1);
    if (!t->view) return NULL;
    if (mode == 1)
        memcpy(t->view, t->device, t->size);
    else
        memset(t->view, 0xCD, t->size);
    t->map_mode = mode;
    return t->view;
}

SIM_API void nb_accel_unmap(void *h, void *tensor, int32_t mode) {
    sim_tensor *t = tensor;
    if (t->owner != h || !t->view) {
        ++sim_protocol_errors;
        return;
    }
    if (mode == 1) memcpy(t->device, t->view, t->size);
    free(t->view);
    t->view = NULL;
}

SIM_API int32_t nb_accel_write(void *h, void *tensor, const void *src, int32_t offset, int32_t length) {
    sim_tensor *t = tensor;
    if (t->owner != h) ++sim_protocol_errors;
    if (offset < 0 || length < 0 || (uint64_t)offset + (uint64_t)length > t->size) return 3;
    memcpy(t->device + offset, src, (size_t)length);
    return 0;
}

SIM_API int32_t nb_accel_size(void *h, void *tensor) {
    sim_tensor *t = tensor;
    if (t->owner != h) ++sim_protocol_errors;
    return (int32_t)t->size;
}

SIM_API int32_t nb_accel_list_devices(char ***names, uint32_t *count) {
    if (sim_list_status != 0) return sim_list_status;
    if (sim_device_count <= 0) {
        *names = NULL;
        *count = 0;
        return 0;
    }
    /* One null entry at the end, which the caller skips. */
    char **array = calloc((size_t)sim_device_count + 1, sizeof *array);
    if (!array) return 1;
    for (int i = 0; i < sim_device_count; ++i) {
        array[i] = malloc(48);
        if (!array[i]) {
            for (int k = 0; k < i; ++k) free(array[k]);
            free(array);
            return 1;
        }
        snprintf(array[i], 48, "gpu:%d - Simulated accelerator", i);
    }
    *names = array;
    *count = (uint32_t)sim_device_count + 1;
    return 0;
}

SIM_API void nb_accel_free_device_list(char **names, int32_t count) {
    for (int32_t i = 0; i < count; ++i) free(names[i]);
    free(names);
}

/* Operator records as the runtime lays them out: copy and zero are handled
 * here, on the device bytes; add declines so that the generic path runs;
 * the other operators are not exported at all. */
typedef struct sim_unary_args {
    sim_tensor *out;
    sim_tensor *in;
    int32_t count;
    int32_t out_offset;
    int32_t in_offset;
} sim_unary_args;

typedef struct sim_fill_args {
    sim_tensor *tensor;
    int32_t length;
    int32_t offset;
} sim_fill_args;

SIM_API int32_t nb_accel_op_copy(void *h, void *op_state, const void *args) {
    const sim_unary_args *a = args;
    (void)h;
    if (op_state) ++sim_protocol_errors;
    ++sim_op_calls[0];
    memmove(a->out->device + a->out_offset, a->in->device + a->in_offset, (size_t)a->count);
    return 0;
}

SIM_API int32_t nb_accel_op_zero(void *h, void *op_state, const void *args) {
    const sim_fill_args *a = args;
    (void)h;
    if (op_state) ++sim_protocol_errors;
    ++sim_op_calls[1];
    memset(a->tensor->device + a->offset, 0, (size_t)a->length);
    return 0;
}

SIM_API int32_t nb_accel_op_add(void *h, void *op_state, const void *args) {
    (void)h;
    (void)op_state;
    (void)args;
    ++sim_op_calls[2];
    return 3;
}
