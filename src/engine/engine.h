// The engine instance and its creation sequence.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_device_t;
struct nb_quill_frontend_t;
struct nb_acoustic_record_t;
struct nb_acoustic_model_t;
struct nb_network_state_t;
struct nb_quill_graph_t;
struct nb_quill_decoder_t;
struct nb_quill_diarizer_t;
struct nb_quill_language_t;

// Seconds spent in each stage of transcription since creation (benchmarks read them).
struct nb_quill_stage_times_t {
    double frontend;
    double network;
    double search;
    double assembly;
};

struct nb_quill {
    nb_quill_frontend_t *frontend;
    nb_acoustic_record_t *acoustic_record;
    nb_acoustic_model_t *acoustic_model;
    nb_network_state_t *acoustic_state; // the recognition network's recurrent states
    nb_quill_graph_t *graph;
    nb_quill_decoder_t *decoder;
    float *confidence_coefficients; // 4 values
    nb_quill_diarizer_t *diarizer;
    nb_quill_language_t *language;
    nb_device_t *device;
    // Set when a failed transcription could not put the search back to its
    // start; the next transcription resets it first.
    uint8_t search_stale;
    // Set while a transcription runs: an engine serves one call at a time,
    // and a second thread entering is refused instead of corrupting it.
    uint8_t busy;
    nb_quill_stage_times_t stage_times;
    // When set, sees every frame's posteriors (C int32 Q31 values) before the
    // search does: the training tools compare them with their own arithmetic.
    void (*posterior_hook)(void *user, const int32_t *row, int32_t count);
    void *posterior_user;
    // Longest input run as one stretch, in samples; 0 is the engine's own
    // window. The benchmarks set it to INT32_MAX to compare with whole-input
    // runs; a value below 3 s counts as 3 s.
    int32_t window_samples;
};

// Creation after the arguments have been checked: device selection, model
// file, run-time structures. Stores the instance through `object` on success.
nb_status_t nb_quill_create(const char *model_path, const char *device, bool enable_automatic_punctuation,
                            bool enable_diarization, nb_quill_t **object);

// Releases everything a (possibly partly built) instance owns, then the instance.
void nb_quill_free(nb_quill_t *object);

// Claims the engine for one transcription: false (nb_error_engine_busy pushed) when
// another call is inside it. nb_quill_leave gives it back.
bool nb_quill_enter(nb_quill_t *object);
void nb_quill_leave(nb_quill_t *object);
