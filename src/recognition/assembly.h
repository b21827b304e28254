// Transcript and word array from the best path of the search.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_quill_decoder_t;

// Per-frame speaker labels left by the diarization stage and the routine that
// turns the labels of frames first..last into one word's tag.
struct nb_quill_speaker_labels_t {
    const int32_t *labels;
    int32_t frame_count;
    void *tagger;
    nb_status_t (*tag_word)(void *tagger, const int32_t *labels, int32_t first, int32_t last, int32_t *tag);
};

// Reads the best final hypothesis, builds the transcript (spacing,
// capitalisation, automatic punctuation) and the words (times, confidences
// from coefficients c0..c3, speaker tags from `speakers` or -1 when null), and
// resets the decoder. Outputs are written on success only. Pushes its own
// messages on failure.
nb_status_t nb_quill_assemble(nb_quill_decoder_t *decoder, const float *confidence_coefficients,
                              const nb_quill_speaker_labels_t *speakers, char **transcript, int32_t *num_words,
                              nb_quill_word_t **words);
