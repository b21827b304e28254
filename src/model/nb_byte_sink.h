// Destination of the serialisers: a file, or a buffer the caller sized with
// the record's size callback. One code path produces both, so a record's
// file form and buffer form cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "model/nb_model_writer.h"

struct nb_byte_sink_t {
    FILE *file;            // or null, then:
    unsigned char *buffer; // bytes go here, at `at`
    size_t at;
    bool failed;
};

void nb_sink_put(nb_byte_sink_t *sink, const void *bytes, size_t length);
// length bytes from `bytes`, or zeros when bytes is null.
void nb_sink_put_or_zero(nb_byte_sink_t *sink, const void *bytes, size_t length);
void nb_sink_u8(nb_byte_sink_t *sink, uint8_t value);
void nb_sink_u32(nb_byte_sink_t *sink, uint32_t value);
void nb_sink_f32(nb_byte_sink_t *sink, float value);

void nb_emit_linear(nb_byte_sink_t *sink, const nb_linear_view_t *layer);
void nb_emit_recurrent(nb_byte_sink_t *sink, const nb_recurrent_view_t *layer);
void nb_emit_normaliser(nb_byte_sink_t *sink, const nb_normaliser_view_t *normaliser);
void nb_emit_acoustic(nb_byte_sink_t *sink, const nb_acoustic_view_t *network);
void nb_emit_embedding(nb_byte_sink_t *sink, const nb_embedding_view_t *network);
