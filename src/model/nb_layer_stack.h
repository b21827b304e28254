// The part both stored networks share: arrays of recurrent layers and the
// width relations that make a stack runnable.
#pragma once

#include <cstdint>
#include <cstdio>

#include "model/nb_network_record.h"

// Allocates a zero-filled array of `count` layers and reads them in order.
// The array is stored through `layers` as soon as it exists, so that on a
// failure the caller's release frees the layers already read.
nb_status_t nb_layer_array_read(nb_device_t *ctx, FILE *file, int32_t count, nb_recurrent_record_t ***layers);
nb_status_t nb_layer_array_write(nb_device_t *ctx, FILE *file, nb_recurrent_record_t *const *layers, int32_t count);
// Releases the layers (tolerating missing ones) and the array.
void nb_layer_array_release(nb_device_t *ctx, nb_recurrent_record_t **layers, int32_t count);

// Layer 0 reads two feature hops, each later layer the previous hidden state;
// both directions of a layer share one width because their outputs are added;
// the output layer reads the last hidden state; the normaliser (if any) covers
// exactly one hop of features.
bool nb_layer_widths_agree(const nb_normaliser_record_t *normaliser, int32_t count,
                           nb_recurrent_record_t *const *forward, nb_recurrent_record_t *const *backward,
                           const nb_linear_record_t *output);
