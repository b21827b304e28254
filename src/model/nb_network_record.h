// Stored networks: linear layers, recurrent layers, the input normaliser,
// the recognition network (with the file identity in front) and the speaker
// embedding network. Records are allocated through the compute context and
// own their parameter tensors (host buffers flagged external).
#pragma once

#include <cstdint>

#include "model/nb_record.h"

struct nb_device_t;
struct nb_tensor_t;

// The front end produces 40 channels per 16 ms hop and the networks see two
// hops per frame; a network whose first layer or normaliser disagrees would
// read past the feature rows, so the readers refuse it.
constexpr int32_t NB_MODEL_FEATURE_CHANNELS = 40;
constexpr int32_t NB_MODEL_INPUT_WIDTH = 80;

struct nb_linear_record_t {
    int32_t in_features;
    int32_t out_features;
    nb_tensor_t *weights; // out_features x in_features int8, row-major, Q7
    nb_tensor_t *bias;    // out_features int8, Q7
};

struct nb_recurrent_record_t {
    nb_linear_record_t *input;     // layer input -> 3H gates
    nb_linear_record_t *recurrent; // previous hidden state (H wide) -> 3H gates
};

struct nb_normaliser_record_t {
    int32_t count;
    nb_tensor_t *offset; // count int16, Q10
    nb_tensor_t *scale;  // count int16, Q10
};

struct nb_acoustic_record_t {
    int32_t num_layers;
    nb_normaliser_record_t *normaliser; // null when the file has none
    nb_recurrent_record_t **forward;    // num_layers, layer 0 first
    nb_recurrent_record_t **backward;
    nb_linear_record_t *output;
    char language[3];
    char *version; // the file's version string, NUL-terminated
    uint32_t reserved;
};

struct nb_embedding_record_t {
    nb_linear_record_t *output;
    nb_normaliser_record_t *normaliser;
    nb_recurrent_record_t **backward;
    nb_recurrent_record_t **forward;
    int32_t num_layers;
    int32_t param_a; // window length, >= 1
    int32_t param_b; // context length, 1 .. param_a
};

// env of the recognition network's reader and writer.
struct nb_model_check_t {
    nb_device_t *device;
    const char *expected_name;    // "quill"
    const char *expected_version; // "3.0.0"
};

// Record types; env is the compute context except for the recognition
// network (nb_model_check_t).
extern const nb_record_ops_t nb_linear_record_ops;
extern const nb_record_ops_t nb_normaliser_record_ops;
extern const nb_record_ops_t nb_recurrent_record_ops;
extern const nb_record_ops_t nb_acoustic_record_ops;
extern const nb_record_ops_t nb_embedding_record_ops;

// Releases free whatever part exists (a partly read record is fine) and then
// the record itself. Null is ignored.
void nb_linear_record_release(nb_device_t *ctx, nb_linear_record_t *record);
void nb_normaliser_record_release(nb_device_t *ctx, nb_normaliser_record_t *record);
void nb_recurrent_record_release(nb_device_t *ctx, nb_recurrent_record_t *record);
void nb_acoustic_record_release(nb_device_t *ctx, nb_acoustic_record_t *record);
void nb_embedding_record_release(nb_device_t *ctx, nb_embedding_record_t *record);

// Hidden width of a layer: the recurrent part's input width.
inline int32_t nb_recurrent_hidden_width(const nb_recurrent_record_t *record) { return record->recurrent->in_features; }
