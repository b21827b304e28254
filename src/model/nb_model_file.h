// The model file: its sections in their order and the fixed scalar fields
// between the records. This is the one place that states the layout; engine
// creation reads it in this order, the writer (nb_model_writer.h) emits it and
// the model toolkit inspects and edits it.
//
//   1. identity and recognition network   engine name and version (their bytes,
//                                          no terminators), then the acoustic
//                                          record (nb_acoustic_record_ops)
//   2. decoder parameters                 int16 weight scale (Q10, > 0) and
//                                          int16 blank penalty (Q10, >= 0)
//   3. confidence coefficients            four int16 (Q10)
//   4. language                           the framed language record
//   5. recognition blob                   int32 length (>= 1), then the bytes of
//                                          the vocabulary and decoding graph
//   6. diarization (optional)             the rest of the file
//
// Every field is little-endian.
#pragma once

#include <cstdint>
#include <cstdio>

#include "model/nb_file_bytes.h"

enum nb_model_section_t : int {
    NB_MODEL_SECTION_ACOUSTIC = 1,
    NB_MODEL_SECTION_DECODER_PARAMS,
    NB_MODEL_SECTION_CONFIDENCE,
    NB_MODEL_SECTION_LANGUAGE,
    NB_MODEL_SECTION_BLOB,
    NB_MODEL_SECTION_DIARIZATION,
};

// The identity the engine expects at the start of a file.
inline constexpr char nb_model_engine_name[] = "quill";
inline constexpr char nb_model_engine_version[] = "3.0.0";

// The tag and version that open section 6 (their bytes, no terminators).
inline constexpr char nb_model_diarization_tag[] = "mirlow";
inline constexpr char nb_model_diarization_version[] = "2.0.X";

// Sections 2 and 3 and the length of section 5.
inline constexpr int nb_model_decoder_params_bytes = 4;
inline constexpr int nb_model_confidence_count = 4;
inline constexpr int nb_model_confidence_bytes = 2 * nb_model_confidence_count;
inline constexpr int nb_model_blob_length_bytes = 4;

// Q10 fixed point of the scalar fields.
inline constexpr float nb_model_q10 = 1024.0f;

struct nb_model_decoder_params_t {
    int16_t weight_scale;
    int16_t blank_penalty;
};

// From the section's bytes, and whether a model may hold them.
inline nb_model_decoder_params_t nb_model_decoder_params_parse(const void *bytes) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    return {nb_load_i16(b), nb_load_i16(b + 2)};
}
inline bool nb_model_decoder_params_valid(const nb_model_decoder_params_t &params) {
    return params.weight_scale > 0 && params.blank_penalty >= 0;
}
inline void nb_model_confidence_parse(const void *bytes, int16_t coefficients[nb_model_confidence_count]) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    for (int i = 0; i < nb_model_confidence_count; ++i) coefficients[i] = nb_load_i16(b + 2 * i);
}

// Reads of the scalar sections at the file's position: false on a short read
// (nothing pushed; the caller reports it).
bool nb_model_read_decoder_params(FILE *file, nb_model_decoder_params_t *params);
bool nb_model_read_confidence(FILE *file, int16_t coefficients[nb_model_confidence_count]);
bool nb_model_read_blob_length(FILE *file, int32_t *length);
