// Per-kind dispatch tables: slot 0 the CPU, slot 1 the GPU library, slots 2-4
// empty. Every entry takes the context's backend state first.
#pragma once

#include <cstdint>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"

struct nb_device_tables_t {
    void *(*alloc[NB_DEVICE_KIND_SLOTS])(void *backend, uint32_t size);
    void (*free[NB_DEVICE_KIND_SLOTS])(void *backend, void *p);
    nb_tensor_t *(*tensor_create[NB_DEVICE_KIND_SLOTS])(void *backend, uint32_t size, uint32_t flags);
    void (*tensor_destroy[NB_DEVICE_KIND_SLOTS])(void *backend, nb_tensor_t *t);
    void *(*map[NB_DEVICE_KIND_SLOTS])(void *backend, nb_tensor_t *t, int32_t mode);
    void (*unmap[NB_DEVICE_KIND_SLOTS])(void *backend, nb_tensor_t *t, int32_t mode);
    nb_status_t (*write[NB_DEVICE_KIND_SLOTS])(void *backend, nb_tensor_t *t, const void *src, int32_t offset,
                                               int32_t length);
    int32_t (*size[NB_DEVICE_KIND_SLOTS])(void *backend, nb_tensor_t *t);
    void (*release_backend[NB_DEVICE_KIND_SLOTS])(void *backend);
};

extern const nb_device_tables_t nb_device_tables;

// True when `kind` names a filled slot.
inline bool nb_device_kind_valid(uint32_t kind) {
    return kind < NB_DEVICE_KIND_SLOTS && nb_device_tables.alloc[kind] != nullptr;
}
