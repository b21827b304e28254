// Speaker clustering: groups per-block speaker embeddings into speakers
// without knowing their number, and turns block labels into word tags.
#pragma once

#include <cstdint>

#include "nb_quill.h"

// The thresholds and reference centroid of a model's diarization section.
// Every threshold is a distance: 0 = same direction, 1 = opposite.
struct nb_diarization_params_t {
    float merge_threshold;
    float final_reassign_threshold;
    float new_speaker_threshold;
    float reassign_threshold;
    float reference_threshold;
    int32_t reference_length;
    float *reference_embedding;
};

// Fast approximation of 1/sqrt(s); every normalisation of embeddings and
// centroids uses it so that results do not depend on the libm in use.
float nb_approx_rsqrt(float s);

// (1 - x.y) / 2: the cosine distance of unit vectors scaled to [0, 1].
float nb_speaker_distance(const float *x, const float *y, int32_t dim);

// Scales v to unit length.
void nb_speaker_normalise(float *v, int32_t dim);

// The smallest weight a speaker cluster must reach to survive a run of
// `block_count` blocks.
int32_t nb_speaker_min_weight(int32_t block_count);

// Clusters `block_count` unit embeddings of `dim` floats each (row-major) and
// stores each block's label: 0 for the reference cluster, 1, 2, ... for the
// speakers in order of first appearance. `params->reference_length` must be at
// least `dim`. On success *cluster_count holds the number of labels in use.
//
// `speech` (one byte per block, from nb_speaker_activity) may be null, when
// every block counts as speech. Quiet blocks form no cluster: those near the
// reference direction stay with the reference cluster, the others take the
// label of the nearest block in time that a speaker holds; so do loud blocks
// that the reference cluster took in, so that words go to a speaker.
nb_status_t nb_speaker_cluster(const nb_diarization_params_t *params, const float *embeddings, const uint8_t *speech,
                               int32_t block_count, int32_t dim, int32_t *labels, int32_t *cluster_count);

// Which blocks may carry speech, from raw front-end features (per block two
// rows of 40 Q10 log-mel values, 80 int16 in all): 1 where the block's
// summed log-mel level stands clear of the input's own floor (its 20th
// percentile), within 5 blocks of such a block; 0 for pauses and the noise
// between words. `speech` receives `block_count` bytes; *pauses tells
// whether the levels varied enough to find pauses at all (when they did not,
// every block is 1 and the clustering is better off without the bytes).
// Fails only with NB_STATUS_OUT_OF_MEMORY (nothing pushed).
nb_status_t nb_speaker_activity(const int16_t *features, int32_t block_count, uint8_t *speech, bool *pauses);

// The same from each block's level alone (nb_speaker_block_level of its 80
// raw feature values), for input whose features are not held whole.
int32_t nb_speaker_block_level(const int16_t *block);
nb_status_t nb_speaker_activity_of_levels(const int32_t *level, int32_t block_count, uint8_t *speech, bool *pauses);

// The tag of a word spanning blocks first..last: the speaker label most blocks
// carry, the one that reached the winning count first on ties; 0 (the
// reference cluster) only when every block carries it; -1 when first > last.
// `votes` holds `cluster_count` counters of scratch space.
nb_status_t nb_speaker_tag_word(const int32_t *labels, int32_t cluster_count, int32_t *votes, int32_t first,
                                int32_t last, int32_t *tag);
