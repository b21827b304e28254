// The generic implementation of each operator: maps the tensors, runs the
// reference arithmetic on the host pointers and unmaps them. Works on every
// backend; the CPU and GPU entries take over where they can.
#pragma once

#include "compute/ops_operators.h"

nb_status_t nb_op_copy_generic(nb_device_t *ctx, const void *args);
nb_status_t nb_op_zero_generic(nb_device_t *ctx, const void *args);
nb_status_t nb_op_add_generic(nb_device_t *ctx, const void *args);
nb_status_t nb_op_linear_generic(nb_device_t *ctx, const void *args);
nb_status_t nb_op_linear_acc_generic(nb_device_t *ctx, const void *args);
nb_status_t nb_op_recurrent_cell_generic(nb_device_t *ctx, const void *args);
nb_status_t nb_op_softmax_generic(nb_device_t *ctx, const void *args);
nb_status_t nb_op_normalise_generic(nb_device_t *ctx, const void *args);
