/*
 * Serialises networks and the other model sections as little-endian bytes. The emit functions
 * describe each record's layout and push every byte through nb_sink_put, which picks file or
 * buffer and remembers a failure. The write functions wrap an emitter in a file sink and turn that
 * remembered failure into a status at the end, so emitters need no error checks of their own. The
 * language record takes a separate route through the framed record writer.
 */
#include <cstring>

#include "model/nb_byte_sink.h"
#include "model/nb_file_bytes.h"
#include "model/nb_model_writer.h"

void nb_sink_put(nb_byte_sink_t *sink, const void *bytes, size_t length) {
    // Failure is sticky: after one failed write, later puts do nothing, so no bytes land after a
    // gap. Zero length returns early, even when bytes is null.
    if (sink->failed || length == 0) return;
    if (sink->file) {
        if (!nb_file_write(sink->file, bytes, length)) sink->failed = true;
    } else if (sink->buffer) {
        memcpy(sink->buffer + sink->at, bytes, length);
    } else {
        sink->failed = true;
    }
    // The position advances for files as well as buffers, though only the buffer branch uses it
    // for addressing.
    sink->at += length;
}

void nb_sink_put_or_zero(nb_byte_sink_t *sink, const void *bytes, size_t length) {
    if (bytes) {
        nb_sink_put(sink, bytes, length);
        return;
    }
    static const unsigned char zeros[256] = {};
    // Zeros go out in pieces of at most 256 bytes, so 600 becomes 256, 256 and 88. Testing failed
    // ends a long run early once a write fails.
    while (length > 0 && !sink->failed) {
        size_t chunk = length < sizeof zeros ? length : sizeof zeros;
        nb_sink_put(sink, zeros, chunk);
        length -= chunk;
    }
}

void nb_sink_u8(nb_byte_sink_t *sink, uint8_t value) { nb_sink_put(sink, &value, 1); }

// The bytes are stored explicitly, low byte first, so the output does not depend on the host's
// byte order.
void nb_sink_u32(nb_byte_sink_t *sink, uint32_t value) {
    unsigned char bytes[4];
    nb_store_u32(bytes, value);
    nb_sink_put(sink, bytes, 4);
}

void nb_sink_f32(nb_byte_sink_t *sink, float value) {
    uint32_t bits;
    // Copies the bit pattern instead of converting the number: 1.0f becomes 0x3F800000 and is
    // written as 00 00 80 3F.
    memcpy(&bits, &value, 4);
    nb_sink_u32(sink, bits);
}

namespace {
void put_i16_array(nb_byte_sink_t *sink, const int16_t *values, int32_t count) {
    // A negative count must stop here, because converting it to size_t below would give an
    // enormous length.
    if (count <= 0) return;
    if (!values) {
        nb_sink_put_or_zero(sink, nullptr, 2 * size_t(count));
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        // Going through uint16_t makes the shift well defined for negative values: -2 is 0xFFFE
        // and is written as FE FF.
        unsigned char bytes[2] = {uint8_t(uint16_t(values[i])), uint8_t(uint16_t(values[i]) >> 8)};
        nb_sink_put(sink, bytes, 2);
    }
}

nb_status_t finish(const nb_byte_sink_t &sink) { return sink.failed ? NB_STATUS_IO_ERROR : NB_STATUS_SUCCESS; }
} // namespace

// Writes both widths, then one bias byte per output, then one weight byte per output and input
// pair. The widths are written even when they are not positive; the early returns keep such values
// out of the size_t lengths. A change here must be matched in nb_linear_view_size.
void nb_emit_linear(nb_byte_sink_t *sink, const nb_linear_view_t *layer) {
    nb_sink_u32(sink, uint32_t(layer->in_features));
    nb_sink_u32(sink, uint32_t(layer->out_features));
    if (layer->out_features <= 0) return;
    nb_sink_put_or_zero(sink, layer->bias, size_t(layer->out_features));
    if (layer->in_features <= 0) return;
    nb_sink_put_or_zero(sink, layer->weights, size_t(layer->out_features) * size_t(layer->in_features));
}

void nb_emit_recurrent(nb_byte_sink_t *sink, const nb_recurrent_view_t *layer) {
    nb_emit_linear(sink, &layer->input);
    nb_emit_linear(sink, &layer->recurrent);
}

void nb_emit_normaliser(nb_byte_sink_t *sink, const nb_normaliser_view_t *normaliser) {
    nb_sink_u32(sink, uint32_t(normaliser->count));
    // All offsets precede all scales; the two arrays are not interleaved.
    put_i16_array(sink, normaliser->offset, normaliser->count);
    put_i16_array(sink, normaliser->scale, normaliser->count);
}

namespace {
void emit_layers(nb_byte_sink_t *sink, const nb_recurrent_view_t *layers, int32_t count) {
    if (!layers) return;
    for (int32_t i = 0; i < count; ++i) nb_emit_recurrent(sink, &layers[i]);
}
} // namespace

void nb_emit_acoustic(nb_byte_sink_t *sink, const nb_acoustic_view_t *network) {
    nb_sink_u32(sink, network->reserved);
    nb_sink_u32(sink, uint32_t(network->num_layers));
    // This byte records whether a normaliser follows, since the record is left out entirely when
    // the pointer is null.
    nb_sink_u8(sink, network->normaliser ? 1 : 0);
    if (network->normaliser) nb_emit_normaliser(sink, network->normaliser);
    // Every forward layer comes before the first backward one, rather than in pairs per layer.
    emit_layers(sink, network->forward, network->num_layers);
    emit_layers(sink, network->backward, network->num_layers);
    nb_emit_linear(sink, &network->output);
    nb_sink_put(sink, network->language, 3);
}

// Unlike the acoustic form, the normaliser comes first and has no presence byte, so it is
// required. The layer count follows it.
void nb_emit_embedding(nb_byte_sink_t *sink, const nb_embedding_view_t *network) {
    nb_emit_normaliser(sink, &network->normaliser);
    nb_sink_u32(sink, uint32_t(network->num_layers));
    emit_layers(sink, network->forward, network->num_layers);
    emit_layers(sink, network->backward, network->num_layers);
    nb_emit_linear(sink, &network->output);
    nb_sink_u32(sink, uint32_t(network->param_a));
    nb_sink_u32(sink, uint32_t(network->param_b));
}

// Mirrors the lengths nb_emit_linear produces: 4 inputs and 3 outputs give 8 + 3 + 12 = 23 bytes.
// Widths that are not positive count as zero, and the 64-bit operands keep the product from
// overflowing int32_t.
int64_t nb_linear_view_size(const nb_linear_view_t *layer) {
    int64_t out = layer->out_features > 0 ? layer->out_features : 0;
    int64_t in = layer->in_features > 0 ? layer->in_features : 0;
    return 8 + out + out * in;
}

int64_t nb_normaliser_view_size(const nb_normaliser_view_t *normaliser) {
    // Four bytes of count plus two int16 arrays, so 40 channels take 4 + 160 = 164 bytes.
    return 4 + 4 * int64_t(normaliser->count > 0 ? normaliser->count : 0);
}

nb_status_t nb_model_write_identity(FILE *file, const char *name, const char *version) {
    // Naming just the file leaves the other members zero: no buffer, position 0 and not failed.
    nb_byte_sink_t sink = {file};
    nb_sink_put(&sink, name, strlen(name));
    nb_sink_put(&sink, version, strlen(version));
    return finish(sink);
}

nb_status_t nb_model_write_acoustic(FILE *file, const nb_acoustic_view_t *network) {
    nb_byte_sink_t sink = {file};
    nb_emit_acoustic(&sink, network);
    return finish(sink);
}

nb_status_t nb_model_write_decoder_params(FILE *file, int16_t first, int16_t second) {
    nb_byte_sink_t sink = {file};
    int16_t values[2] = {first, second};
    put_i16_array(&sink, values, 2);
    return finish(sink);
}

nb_status_t nb_model_write_confidence(FILE *file, const int16_t coefficients[nb_model_confidence_count]) {
    nb_byte_sink_t sink = {file};
    put_i16_array(&sink, coefficients, nb_model_confidence_count);
    return finish(sink);
}

nb_status_t nb_model_write_language(FILE *file, const nb_quill_language_t *language) {
    return nb_record_write_framed(&nb_language_record_ops, nullptr, file, language);
}

nb_status_t nb_model_write_blob(FILE *file, const void *blob, int32_t length) {
    nb_byte_sink_t sink = {file};
    nb_sink_u32(&sink, uint32_t(length));
    // The length field is written as given, but a zero or negative length has no bytes after it. A
    // null blob with a positive length becomes that many zeros.
    if (length > 0) nb_sink_put_or_zero(&sink, blob, size_t(length));
    return finish(sink);
}

nb_status_t nb_model_write_diarization(FILE *file, const nb_diarization_view_t *diarization) {
    nb_byte_sink_t sink = {file};
    // The length comes from the default tag, not from the caller's string, so a supplied tag must
    // have at least 6 readable bytes and exactly 6 are written. The version below works the same
    // way with 5.
    nb_sink_put(&sink, diarization->tag ? diarization->tag : nb_model_diarization_tag,
                sizeof nb_model_diarization_tag - 1);
    nb_sink_put(&sink, diarization->version ? diarization->version : nb_model_diarization_version,
                sizeof nb_model_diarization_version - 1);
    nb_emit_embedding(&sink, &diarization->network);
    for (float threshold : diarization->thresholds) nb_sink_f32(&sink, threshold);
    nb_sink_u32(&sink, uint32_t(diarization->reference_count));
    for (int32_t i = 0; diarization->reference && i < diarization->reference_count; ++i)
        nb_sink_f32(&sink, diarization->reference[i]);
    return finish(sink);
}

// Writes the bare record with no tag or frame, using the same emitter as the full networks, so the
// bytes match those embedded there.
nb_status_t nb_model_write_linear(FILE *file, const nb_linear_view_t *layer) {
    nb_byte_sink_t sink = {file};
    nb_emit_linear(&sink, layer);
    return finish(sink);
}

nb_status_t nb_model_write_recurrent(FILE *file, const nb_recurrent_view_t *layer) {
    nb_byte_sink_t sink = {file};
    nb_emit_recurrent(&sink, layer);
    return finish(sink);
}

nb_status_t nb_model_write_normaliser(FILE *file, const nb_normaliser_view_t *normaliser) {
    nb_byte_sink_t sink = {file};
    nb_emit_normaliser(&sink, normaliser);
    return finish(sink);
}

nb_status_t nb_model_write_embedding(FILE *file, const nb_embedding_view_t *network) {
    nb_byte_sink_t sink = {file};
    nb_emit_embedding(&sink, network);
    return finish(sink);
}
