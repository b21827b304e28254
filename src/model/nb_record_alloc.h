// Allocation of model records and their parameter tensors through the
// compute context, shared by the network readers.
#pragma once

#include <cstdint>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"

// A zero-filled block from the context; null on failure or when the size
// does not fit the context's 32-bit allocation size.
void *nb_record_calloc(nb_device_t *ctx, int64_t size);

// Parameter tensors belong to their record: data, then the tensor record.
void nb_param_tensor_free(nb_device_t *ctx, nb_tensor_t *tensor);
