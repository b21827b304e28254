// Speaker diarization: one speaker embedding per 512-sample block from the
// model's speaker network, clustered into speakers, then one tag per word.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nb_quill.h"

struct nb_device_t;
struct nb_tensor_t;
struct nb_quill_diarizer_t;

// Reads the diarization section at the file's current position and builds the
// diarizer on `device`, which it retains. Failures push their messages and
// nb_error_at with nb_tag_diarizer_create (or nb_error_nested once the
// section has been read).
nb_status_t nb_diarizer_create(nb_device_t *device, FILE *file, nb_quill_diarizer_t **out);

// Releases the diarizer and its reference to the device. Null is ignored.
void nb_diarizer_release(nb_quill_diarizer_t *diarizer);

// Labels every block of a transcription: finds the pauses from the raw
// features' level (2*blocks rows of 40 int16 values in `features`), copies
// the features, normalises the copy with the speaker network's normaliser,
// embeds and clusters. On success *labels holds
// `blocks` labels (owned by the caller, freed with nb_mem_free) and the
// diarizer is ready to tag words.
nb_status_t nb_diarizer_label(nb_quill_diarizer_t *diarizer, nb_tensor_t *features, int32_t blocks, int32_t **labels);

// The same labelling for input too long to hold its features whole, fed
// block by block: only a window of raw features and each block's embedding
// and level are kept. The labels equal nb_diarizer_label's over the same
// features. nb_diarizer_feed_begin prepares for at most `max_blocks` blocks;
// nb_diarizer_feed takes the raw features of the next `blocks` blocks (80
// int16 values each); nb_diarizer_feed_label ends the feed with *labels (owned
// by the caller, null when no block was fed) for the *blocks blocks fed, and
// the diarizer ready to tag words; `embeddings`, when not null, receives the
// unit embeddings they came from (as nb_diarizer_embed, one row of
// nb_diarizer_dim floats per block fed). A failure drops the feed.
nb_status_t nb_diarizer_feed_begin(nb_quill_diarizer_t *diarizer, int32_t max_blocks);
nb_status_t nb_diarizer_feed(nb_quill_diarizer_t *diarizer, const int16_t *rows, int32_t blocks);
nb_status_t nb_diarizer_feed_label(nb_quill_diarizer_t *diarizer, int32_t **labels, int32_t *blocks, float *embeddings);
// Drops a feed that will not be labelled. Nothing held is ignored.
void nb_diarizer_feed_drop(nb_quill_diarizer_t *diarizer);

// The embedding dimension of the speaker network.
int32_t nb_diarizer_dim(const nb_quill_diarizer_t *diarizer);

// The unit-length embeddings alone, exactly as labelling computes them, for
// tools that tune the clustering: `blocks` rows of nb_diarizer_dim floats
// written to `embeddings` (caller-owned). The features are as for labelling.
nb_status_t nb_diarizer_embed(nb_quill_diarizer_t *diarizer, nb_tensor_t *features, int32_t blocks, float *embeddings);

// The speaker tag of a word spanning blocks first..last of the last labelling.
nb_status_t nb_diarizer_tag_word(nb_quill_diarizer_t *diarizer, const int32_t *labels, int32_t first, int32_t last,
                                 int32_t *tag);

// Drops the result of the last labelling, after its last word was tagged.
void nb_diarizer_finish(nb_quill_diarizer_t *diarizer);
