/*
 * Implements the CPU entries on host memory and pairs them with the GPU forwarders. A CPU tensor
 * is two aligned blocks, header and data; mapping hands out the data pointer itself, so unmapping
 * has nothing to copy back. The initialiser is positional: its rows must follow the field order of
 * nb_device_tables_t, CPU before GPU.
 */
#include "compute/device_tables.h"

#include <cstring>

#include "compute/nb_accel.h"
#include "platform/nb_alloc.h"

namespace {
// CPU memory is plain host memory, 32-byte aligned for the vector kernels.
constexpr size_t kCpuAlignment = 32;

void *cpu_alloc(void *, uint32_t size) { return nb_aligned_alloc(kCpuAlignment, size); }

void cpu_free(void *, void *p) { nb_aligned_free(p); }

nb_tensor_t *cpu_tensor_create(void *, uint32_t size, uint32_t flags) {
    auto t = static_cast<nb_tensor_t *>(nb_aligned_alloc(kCpuAlignment, sizeof(nb_tensor_t)));
    if (!t) return nullptr;
    t->data = nb_aligned_alloc(kCpuAlignment, size);
    if (!t->data) {
        // The header is released here because the caller sees only null and could not free it.
        nb_aligned_free(t);
        return nullptr;
    }
    t->size = size;
    t->flags = flags;
    return t;
}

void cpu_tensor_destroy(void *, nb_tensor_t *t) {
    // For an external tensor neither the data nor the header is freed; both stay with their owner.
    if (!t || (t->flags & NB_TENSOR_EXTERNAL)) return;
    nb_aligned_free(t->data);
    nb_aligned_free(t);
}

void *cpu_map(void *, nb_tensor_t *t, int32_t) { return t->data; }

void cpu_unmap(void *, nb_tensor_t *, int32_t) {}

nb_status_t cpu_write(void *, nb_tensor_t *t, const void *src, int32_t offset, int32_t length) {
    // Lengths come from model files: a range outside the buffer is refused
    // rather than written past its end.
    if (offset < 0 || length < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > t->size)
        return NB_STATUS_INVALID_ARGUMENT;
    // With size 16 and offset 8, a length of 8 passes the check above and 9 does not. Skipping
    // length 0 keeps memcpy away from a null src.
    if (length > 0) memcpy(static_cast<unsigned char *>(t->data) + offset, src, static_cast<size_t>(length));
    return NB_STATUS_SUCCESS;
}

int32_t cpu_size(void *, nb_tensor_t *t) { return static_cast<int32_t>(t->size); }

void cpu_release_backend(void *backend) { nb_cpu_backend_destroy(static_cast<nb_cpu_backend_t *>(backend)); }

void gpu_close(void *backend) { nb_gpu_close(backend); }
} // namespace

const nb_device_tables_t nb_device_tables = {
    {cpu_alloc, nb_gpu_alloc},
    {cpu_free, nb_gpu_free},
    {cpu_tensor_create, nb_gpu_tensor_create},
    {cpu_tensor_destroy, nb_gpu_tensor_destroy},
    {cpu_map, nb_gpu_map},
    {cpu_unmap, nb_gpu_unmap},
    {cpu_write, nb_gpu_write},
    {cpu_size, nb_gpu_size},
    {cpu_release_backend, gpu_close},
};
