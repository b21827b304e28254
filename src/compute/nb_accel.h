// Slot 1 of the per-kind tables: the GPU library, loaded at run time. Each
// entry forwards to the library's entry of the same job; when no library is
// available nb_gpu_open fails with NB_STATUS_RUNTIME_ERROR and the device
// listing reports no GPU devices.
#pragma once

#include <cstdint>

#include "compute/nb_device.h"
#include "compute/ops_operators.h"
#include "nb_quill.h"

struct nb_tensor_t;

// True when the library is loaded (loading it on first use) and has every
// entry the runtime calls.
bool nb_gpu_available();

nb_status_t nb_gpu_open(uint32_t device_index, void **handle);
void nb_gpu_close(void *handle);
void *nb_gpu_alloc(void *handle, uint32_t size);
void nb_gpu_free(void *handle, void *p);
nb_tensor_t *nb_gpu_tensor_create(void *handle, uint32_t size, uint32_t flags);
void nb_gpu_tensor_destroy(void *handle, nb_tensor_t *t);
void *nb_gpu_map(void *handle, nb_tensor_t *t, int32_t mode);
void nb_gpu_unmap(void *handle, nb_tensor_t *t, int32_t mode);
nb_status_t nb_gpu_write(void *handle, nb_tensor_t *t, const void *src, int32_t offset, int32_t length);
int32_t nb_gpu_size(void *handle, nb_tensor_t *t);
// Without a library: success, no names.
nb_status_t nb_gpu_list_devices(char ***names, uint32_t *count);
void nb_gpu_free_device_list(char **names, int32_t count);

// Operator entries for slot 1 of the operator tables: (handle, op_state,
// argument record). An entry the library lacks answers 3 (not handled), so
// the generic implementation runs instead.
nb_status_t nb_gpu_op_copy(void *handle, void *op_state, const void *args);
nb_status_t nb_gpu_op_zero(void *handle, void *op_state, const void *args);
nb_status_t nb_gpu_op_add(void *handle, void *op_state, const void *args);
nb_status_t nb_gpu_op_linear(void *handle, void *op_state, const void *args);
nb_status_t nb_gpu_op_linear_acc(void *handle, void *op_state, const void *args);
nb_status_t nb_gpu_op_recurrent_cell(void *handle, void *op_state, const void *args);
nb_status_t nb_gpu_op_softmax(void *handle, void *op_state, const void *args);
nb_status_t nb_gpu_op_normalise(void *handle, void *op_state, const void *args);
// The same entries indexed by operator number, for slot 1 of the operator tables.
extern const nb_op_fast_fn nb_gpu_op_entries[NB_OPERATOR_COUNT];

namespace nb_accel_testing {
// Unloads the current library and makes the next use load `path` (null: the
// default name). No GPU context may be alive.
void use_library(const char *path);
// A symbol of the loaded library (null when none is loaded or it lacks it).
void *symbol(const char *name);
} // namespace nb_accel_testing
