// The operators' arithmetic on plain arrays, written for clarity rather than
// speed: the generic operators run it on mapped tensors, and every fast
// kernel is checked against it.
#pragma once

#include <cstdint>

void nb_reference_add(int16_t *out, const int16_t *a, const int16_t *b, int64_t count);
void nb_reference_linear(int16_t *out, const int16_t *in, const int8_t *weights, const int8_t *bias, int32_t rows,
                         int32_t out_features, int32_t in_features, bool accumulate);
void nb_reference_cell(int16_t *hidden, int16_t *cell, int16_t *gates, int32_t count);
void nb_reference_softmax(int32_t *out, const int16_t *in, int32_t rows, int32_t cols);
void nb_reference_normalise(int16_t *out, const int16_t *in, const int16_t *offset, const int16_t *scale, int32_t rows,
                            int32_t count);
