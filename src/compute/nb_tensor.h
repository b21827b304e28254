// Device buffers, parameter upload and the per-context buffer cache. Every
// call dispatches on the context's kind, so the same code runs on the CPU and
// on the GPU library.
#pragma once

#include <cstdint>

#include "compute/nb_device.h"

// Record and data belong to someone else (a model record): destroy leaves them.
constexpr uint32_t NB_TENSOR_EXTERNAL = 1;

// CPU layout. A GPU context's tensors are the library's own opaque records and
// are only ever handed back to the library.
struct nb_tensor_t {
    uint32_t size; // bytes
    uint32_t flags;
    void *data; // 32-byte aligned
};

// Map modes: 1 = the caller reads the current contents, 0 = it overwrites
// what it uses. Unmap modes: 1 = the caller modified the contents, 0 = it did
// not. Every map is paired with one unmap of the same tensor.
constexpr int32_t NB_MAP_DISCARD = 0;
constexpr int32_t NB_MAP_READ = 1;
constexpr int32_t NB_UNMAP_UNCHANGED = 0;
constexpr int32_t NB_UNMAP_CHANGED = 1;

// A buffer of `size` bytes, contents undefined; null on failure.
nb_tensor_t *nb_tensor_create(nb_device_t *ctx, uint32_t size, uint32_t flags);
// Null and external tensors are left alone.
void nb_tensor_destroy(nb_device_t *ctx, nb_tensor_t *t);
void *nb_tensor_map(nb_device_t *ctx, nb_tensor_t *t, int32_t mode);
void nb_tensor_unmap(nb_device_t *ctx, nb_tensor_t *t, int32_t mode);
// Copies `length` bytes from src into the tensor at byte `offset`. A range
// outside the tensor is refused with NB_STATUS_INVALID_ARGUMENT.
nb_status_t nb_tensor_write(nb_device_t *ctx, nb_tensor_t *t, const void *src, int32_t offset, int32_t length);
int32_t nb_tensor_size(nb_device_t *ctx, nb_tensor_t *t);

// Zero-filled host buffer for model parameters, flagged external: the owning
// record releases it with nb_device_free on data, then on the record.
nb_tensor_t *nb_param_tensor_create(nb_device_t *ctx, int32_t length);

// A device tensor with the contents of a host parameter tensor. On the CPU an
// external tensor with data is returned as is (used in place). Pushes 804 or
// 310 and returns null on failure. Release with nb_tensor_destroy.
nb_tensor_t *nb_tensor_upload(nb_device_t *ctx, const nb_tensor_t *src);

// Working buffers: an exact-size cached buffer, else the smallest larger one,
// else a new one of exactly `size` bytes (null when that fails; nothing is
// pushed). A taken buffer may be larger than asked and holds stale bytes.
nb_tensor_t *nb_buffer_cache_take(nb_device_t *ctx, int32_t size);
// Hands a buffer back to the cache, which then owns it. Null is ignored.
void nb_buffer_cache_give(nb_device_t *ctx, nb_tensor_t *t);
// Destroys the cached buffers larger than `keep_up_to` bytes: a long call's
// buffers are not worth keeping for the next one.
void nb_buffer_cache_trim(nb_device_t *ctx, int32_t keep_up_to);
