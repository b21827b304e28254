// Writing a model file section by section (in the order and with the fields
// of model/nb_model_file.h), from plain arrays. Used by the model toolkit and
// by tests that assemble small or deliberately broken models: the writers emit
// exactly the fields they are given and check nothing, so any count may be
// written (arrays of a count <= 0 are skipped).
//
//     FILE *f = fopen(path, "wb");
//     nb_model_write_identity(f, nb_model_engine_name, nb_model_engine_version);
//     nb_model_write_acoustic(f, &network);
//     nb_model_write_decoder_params(f, 1024, 0);
//     nb_model_write_confidence(f, coefficients);
//     nb_model_write_language(f, &language);
//     nb_model_write_blob(f, blob, blob_size);
//     nb_model_write_diarization(f, &diarization);   // optional
//
// Every function returns NB_STATUS_SUCCESS, or NB_STATUS_IO_ERROR when the
// file refuses the bytes (NB_STATUS_INVALID_ARGUMENT for a record that cannot
// be serialised, NB_STATUS_OUT_OF_MEMORY from the language record's buffer).
#pragma once

#include <cstdint>
#include <cstdio>

#include "model/nb_language.h"
#include "model/nb_model_file.h"
#include "nb_quill.h"

struct nb_linear_view_t {
    int32_t in_features;
    int32_t out_features;
    const int8_t *bias;    // out_features values
    const int8_t *weights; // out_features x in_features, row o = output o
};

struct nb_recurrent_view_t {
    nb_linear_view_t input;     // out_features = 3H (z | g | o gate blocks)
    nb_linear_view_t recurrent; // in_features = H, out_features = 3H
};

struct nb_normaliser_view_t {
    int32_t count;
    const int16_t *offset; // Q10, subtracted
    const int16_t *scale;  // Q10, multiplied
};

struct nb_acoustic_view_t {
    uint32_t reserved;
    int32_t num_layers;
    const nb_normaliser_view_t *normaliser; // null: none
    const nb_recurrent_view_t *forward;     // num_layers entries
    const nb_recurrent_view_t *backward;    // num_layers entries
    nb_linear_view_t output;
    char language[3];
};

struct nb_embedding_view_t {
    nb_normaliser_view_t normaliser;
    int32_t num_layers;
    const nb_recurrent_view_t *forward;
    const nb_recurrent_view_t *backward;
    nb_linear_view_t output;
    int32_t param_a; // window length
    int32_t param_b; // context length
};

struct nb_diarization_view_t {
    const char *tag;     // null: "mirlow" (6 bytes are written)
    const char *version; // null: "2.0.X" (5 bytes are written)
    nb_embedding_view_t network;
    // merge, final reassign, new speaker, reassign, reference thresholds
    float thresholds[5];
    int32_t reference_count;
    const float *reference; // reference_count values
};

// Engine name and version, their bytes without terminators.
nb_status_t nb_model_write_identity(FILE *file, const char *name, const char *version);
// The recognition network that follows the identity (section 1).
nb_status_t nb_model_write_acoustic(FILE *file, const nb_acoustic_view_t *network);
// Section 2: two Q10 values (the first must be > 0, the second >= 0 for a valid model).
nb_status_t nb_model_write_decoder_params(FILE *file, int16_t first, int16_t second);
// Section 3: four Q10 values.
nb_status_t nb_model_write_confidence(FILE *file, const int16_t coefficients[nb_model_confidence_count]);
// Section 4: the framed language record.
nb_status_t nb_model_write_language(FILE *file, const nb_quill_language_t *language);
// Section 5: int32 length, then the bytes.
nb_status_t nb_model_write_blob(FILE *file, const void *blob, int32_t length);
// Section 6: tag, version, embedding network, thresholds, reference vector.
nb_status_t nb_model_write_diarization(FILE *file, const nb_diarization_view_t *diarization);

// Single records, for tests of one reader.
nb_status_t nb_model_write_linear(FILE *file, const nb_linear_view_t *layer);
nb_status_t nb_model_write_recurrent(FILE *file, const nb_recurrent_view_t *layer);
nb_status_t nb_model_write_normaliser(FILE *file, const nb_normaliser_view_t *normaliser);
nb_status_t nb_model_write_embedding(FILE *file, const nb_embedding_view_t *network);

// Serialised sizes, as the readers will consume them.
int64_t nb_linear_view_size(const nb_linear_view_t *layer);
int64_t nb_normaliser_view_size(const nb_normaliser_view_t *normaliser);
