#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "diarization/nb_clustering.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"

namespace {

constexpr int32_t initial_member_capacity = 100;
constexpr float first_absorption_weight = 15.0f;
// Consolidation compares two clusters by their centroid distance scaled by
// the square root of their harmonic weight over this many blocks (about 11 s
// of speech): a pair whose halves each hold this weight merges at exactly
// the merge threshold, larger clusters must lie closer, smaller ones may lie
// further apart. Centroids of short clusters scatter more, so distance alone
// splits one voice into several and joins distinct voices heard at length.
constexpr float consolidation_weight = 350.0f;
// With more clusters than this to merge (more than 15 s of 32 ms blocks,
// so only a long input has them), pairs further apart than the merge
// threshold are not kept as candidates: they never merge, and keeping every
// pair would grow with the square of the input's length.
constexpr int64_t prune_candidates_above = 512;
constexpr const char *clustering_tag = nb_tag_speaker_clustering;

// Speech activity: a block's level is the sum of its 80 log-mel values (Q10
// log10 of band power). A block is loud when its level lies above the
// input's floor (the level at its 20th percentile) by 15% of the way to the
// 90th percentile, and by at least 0.15 (1.5 dB) per value (when the 90th
// percentile is not that far above the floor, every block is loud); the blocks
// within a sixth of a second of a loud block count as speech with it, so
// that soft consonants and word edges stay with their words.
constexpr int32_t activity_values = 80;
constexpr int64_t activity_floor_percent = 20;
constexpr int64_t activity_top_percent = 90;
constexpr int64_t activity_relative_percent = 15;
constexpr int64_t activity_margin = activity_values * 1024 * 15 / 100;
constexpr int32_t activity_hangover = 5;

// Owns its centroid and member arrays. A speaker cluster's weight equals its member count; the
// reference's is one higher, because it starts at weight 1 with no members.
struct nb_speaker_cluster_t {
    float *centroid;
    float weight;
    // Creation order, with 0 for the reference. Merging keeps the lower id, and labelling later
    // reuses the field for another purpose.
    int32_t id;
    // Block indices, which are no longer in ascending order once another cluster has been
    // absorbed.
    int32_t *members;
    int32_t member_count;
    int32_t member_capacity;
    nb_speaker_cluster_t *next;
    nb_speaker_cluster_t *prev;
};

// New clusters go in at the head, so the reference cluster, created first,
// stays at the tail.
struct cluster_list {
    nb_speaker_cluster_t *head = nullptr;
    nb_speaker_cluster_t *tail = nullptr;
    int32_t count = 0;
};

// A snapshot of a pair at the time it was pushed. Entries are not taken out of the heap when a
// cluster changes, so the copied ids and weights are what reveals a stale one.
struct nb_merge_candidate_t {
    float distance;
    int32_t a_id;
    float a_weight;
    int32_t b_id;
    float b_weight;
    // These pointers may refer to freed clusters; compare the ids with the removed list before
    // following them.
    nb_speaker_cluster_t *a;
    nb_speaker_cluster_t *b;
};

void cluster_free(nb_speaker_cluster_t *cluster) {
    if (!cluster) return;
    nb_mem_free(cluster->centroid);
    nb_mem_free(cluster->members);
    nb_mem_free(cluster);
}

// Copies the centroid, so the caller keeps its own array. The given weight is not matched by a
// member: the caller appends the block itself.
nb_speaker_cluster_t *cluster_create(const float *centroid, int32_t dim, float weight, int32_t id) {
    auto cluster = static_cast<nb_speaker_cluster_t *>(nb_calloc(1, sizeof(nb_speaker_cluster_t)));
    if (!cluster) return nullptr;
    cluster->centroid = static_cast<float *>(nb_malloc(sizeof(float) * dim));
    cluster->members = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * initial_member_capacity));
    if (!cluster->centroid || !cluster->members) {
        cluster_free(cluster);
        return nullptr;
    }
    memcpy(cluster->centroid, centroid, sizeof(float) * dim);
    cluster->weight = weight;
    cluster->id = id;
    cluster->member_capacity = initial_member_capacity;
    return cluster;
}

// Doubles the capacity until the extra entries fit: 100 slots with 250 needed become 200, then
// 400. The sum is taken in 64 bits so that it cannot overflow.
bool members_reserve(nb_speaker_cluster_t *cluster, int32_t extra) {
    int64_t needed = static_cast<int64_t>(cluster->member_count) + extra;
    if (needed <= cluster->member_capacity) return true;
    int64_t capacity = cluster->member_capacity;
    while (capacity < needed) capacity *= 2;
    auto grown = static_cast<int32_t *>(nb_realloc(cluster->members, sizeof(int32_t) * capacity));
    // On failure the old array still belongs to the cluster and is released with it.
    if (!grown) return false;
    cluster->members = grown;
    cluster->member_capacity = static_cast<int32_t>(capacity);
    return true;
}

// Leaves the weight alone; callers raise it themselves, as they do around members_absorb.
bool members_append(nb_speaker_cluster_t *cluster, int32_t block) {
    if (!members_reserve(cluster, 1)) return false;
    cluster->members[cluster->member_count++] = block;
    return true;
}

// Copies the indices and leaves `from` intact, so the caller still has to remove it from the list,
// or its blocks would belong to two clusters.
bool members_absorb(nb_speaker_cluster_t *into, const nb_speaker_cluster_t *from) {
    if (!members_reserve(into, from->member_count)) return false;
    memcpy(into->members + into->member_count, from->members, sizeof(int32_t) * from->member_count);
    into->member_count += from->member_count;
    return true;
}

// The list takes ownership. The first cluster pushed also becomes the tail, which is why the
// reference must go in before the others.
void list_push_head(cluster_list *list, nb_speaker_cluster_t *cluster) {
    cluster->prev = nullptr;
    cluster->next = list->head;
    if (list->head) list->head->prev = cluster;
    list->head = cluster;
    if (!list->tail) list->tail = cluster;
    list->count++;
}

void list_remove(cluster_list *list, nb_speaker_cluster_t *cluster) {
    if (cluster->prev)
        cluster->prev->next = cluster->next;
    else
        list->head = cluster->next;
    if (cluster->next)
        cluster->next->prev = cluster->prev;
    else
        list->tail = cluster->prev;
    list->count--;
    cluster_free(cluster);
}

void list_clear(cluster_list *list) {
    while (list->head) list_remove(list, list->head);
}

// Weighted mean of two centroids into `into`, back to unit length.
void merge_centroid(nb_speaker_cluster_t *into, const nb_speaker_cluster_t *from, int32_t dim) {
    // Uses both weights as they were before the merge: callers must add from's weight to into's
    // only afterwards, or it would count twice. Weights 3 and 1 give three quarters and one
    // quarter.
    float total = from->weight + into->weight;
    for (int32_t k = 0; k < dim; ++k)
        into->centroid[k] = (from->centroid[k] * from->weight + into->centroid[k] * into->weight) / total;
    nb_speaker_normalise(into->centroid, dim);
}

// The cluster nearest to x other than x and the reference; its distance is
// the largest float when there is none.
nb_speaker_cluster_t *nearest_other(const cluster_list *list, const nb_speaker_cluster_t *x, int32_t dim,
                                    float *distance) {
    // Stays null when x is the only speaker cluster. Callers test the distance first, and the
    // largest float reaches any finite threshold, so they turn to the reference instead of using
    // the null.
    nb_speaker_cluster_t *best = nullptr;
    *distance = FLT_MAX;
    for (nb_speaker_cluster_t *y = list->head; y; y = y->next) {
        if (y == x || y == list->tail) continue;
        float dy = nb_speaker_distance(x->centroid, y->centroid, dim);
        // The strict comparison lets the cluster closer to the head, the newer one in creation
        // order, win a tie.
        if (dy < *distance) {
            *distance = dy;
            best = y;
        }
    }
    return best;
}

// Binary min-heap on distance, stored from index 1.
struct merge_heap {
    nb_merge_candidate_t *items = nullptr; // items[0] unused
    int64_t size = 0;
    int64_t capacity = 0;
};

// Appends at the end, then swaps the entry upwards while it is nearer than its parent at i / 2.
bool heap_push(merge_heap *heap, const nb_merge_candidate_t &candidate) {
    // Capacity includes the unused slot 0, and size + 1 is the index about to be written, so it
    // has to stay below capacity. An empty heap grows to 2 slots, room for one candidate.
    if (heap->size + 1 >= heap->capacity) {
        int64_t capacity = heap->capacity < 2 ? 2 : heap->capacity * 2;
        auto grown = static_cast<nb_merge_candidate_t *>(
            nb_realloc(heap->items, sizeof(nb_merge_candidate_t) * static_cast<size_t>(capacity)));
        if (!grown) return false;
        heap->items = grown;
        heap->capacity = capacity;
    }
    int64_t i = ++heap->size;
    heap->items[i] = candidate;
    while (i > 1 && heap->items[i].distance < heap->items[i / 2].distance) {
        nb_merge_candidate_t parent = heap->items[i / 2];
        heap->items[i / 2] = heap->items[i];
        heap->items[i] = parent;
        i /= 2;
    }
    return true;
}

// Returns the smallest distance, or false on an empty heap. The last entry fills the root and
// sinks below any smaller child.
bool heap_pop(merge_heap *heap, nb_merge_candidate_t *out) {
    if (heap->size < 1) return false;
    *out = heap->items[1];
    heap->items[1] = heap->items[heap->size--];
    int64_t i = 1;
    for (;;) {
        int64_t child = 2 * i;
        if (child > heap->size) break;
        // Swapping with the smaller of the two children keeps the order between the siblings; a
        // last parent may have just one child.
        if (child + 1 <= heap->size && heap->items[child + 1].distance < heap->items[child].distance) child++;
        if (!(heap->items[child].distance < heap->items[i].distance)) break;
        nb_merge_candidate_t moved = heap->items[i];
        heap->items[i] = heap->items[child];
        heap->items[child] = moved;
        i = child;
    }
    return true;
}

// Plain merging ranks pairs by centroid distance; consolidation by the
// distance weighted with the evidence behind both centroids.
float merge_cost(const nb_speaker_cluster_t *a, const nb_speaker_cluster_t *b, int32_t dim, bool weighted) {
    float distance = nb_speaker_distance(a->centroid, b->centroid, dim);
    if (!weighted) return distance;
    // Two clusters of weight 700 give 350 and a factor of 1. Two of 1400 give 700, which raises
    // the cost by about 1.41, while two of 175 give 87.5 and halve it.
    float harmonic = a->weight * b->weight / (a->weight + b->weight);
    return distance * std::sqrt(harmonic / consolidation_weight);
}

nb_merge_candidate_t candidate_of(nb_speaker_cluster_t *a, nb_speaker_cluster_t *b, int32_t dim, bool weighted) {
    return {merge_cost(a, b, dim, weighted), a->id, a->weight, b->id, b->weight, a, b};
}

bool online_assignment(cluster_list *list, const nb_diarization_params_t *params, const float *embeddings,
                       const uint8_t *speech, int32_t block_count, int32_t dim) {
    nb_speaker_cluster_t *reference = cluster_create(params->reference_embedding, dim, 1.0f, 0);
    if (!reference) return false;
    list_push_head(list, reference);
    nb_speaker_cluster_t *current = reference;
    for (int32_t t = 0; t < block_count; ++t) {
        const float *e = embeddings + static_cast<int64_t>(t) * dim;
        if (params->reference_threshold > nb_speaker_distance(reference->centroid, e, dim)) {
            reference->weight += 1.0f;
            if (!members_append(reference, t)) return false;
            continue;
        }
        // A pause joins no speaker here: in noise or on a telephone line
        // its blocks would build a speaker of their own.
        if (speech && !speech[t]) continue;
        if (nb_speaker_distance(current->centroid, e, dim) >= params->new_speaker_threshold) {
            nb_speaker_cluster_t *fresh = cluster_create(e, dim, 1.0f, list->count);
            if (!fresh) return false;
            list_push_head(list, fresh);
            current = fresh;
            if (!members_append(current, t)) return false;
            continue;
        }
        float w = current->weight;
        for (int32_t k = 0; k < dim; ++k) current->centroid[k] = (w * current->centroid[k] + e[k]) / (w + 1.0f);
        nb_speaker_normalise(current->centroid, dim);
        current->weight = w + 1.0f;
        if (!members_append(current, t)) return false;
    }
    return true;
}

// Folds light clusters into their nearest neighbour, newest first. Weight moves at once, so a
// cluster of 10 absorbed into an older one of 8 makes 18, which then survives its own check.
// Centroids stay as they were.
bool first_absorption(cluster_list *list, const nb_diarization_params_t *params, int32_t dim) {
    nb_speaker_cluster_t *x = list->head;
    while (x && x != list->tail) {
        nb_speaker_cluster_t *next = x->next;
        if (x->weight < first_absorption_weight) {
            float distance;
            nb_speaker_cluster_t *y = nearest_other(list, x, dim, &distance);
            // Covers both a neighbour that is too far away and no neighbour at all: the reference
            // takes the blocks.
            if (distance >= params->reassign_threshold) y = list->tail;
            y->weight += x->weight;
            if (!members_absorb(y, x)) return false;
            list_remove(list, x);
        }
        x = next;
    }
    return true;
}

// A linear scan is enough, as the list holds fewer ids than there were clusters at the start of
// the merge.
bool id_removed(const int32_t *removed, int32_t count, int32_t id) {
    for (int32_t i = 0; i < count; ++i)
        if (removed[i] == id) return true;
    return false;
}

// Merges the closest pairs while their cost stays within the merge
// threshold. Consolidation (`weighted`) leaves the reference cluster out.
bool agglomerative_merge(cluster_list *list, const nb_diarization_params_t *params, int32_t dim, bool weighted) {
    merge_heap heap;
    nb_speaker_cluster_t *excluded = weighted ? list->tail : nullptr;
    int64_t n = list->count - (excluded ? 1 : 0);
    const bool prune = n > prune_candidates_above;
    if (n >= 2) {
        heap.capacity = prune ? 16 * n : n * (n - 1) + 1;
        heap.items = static_cast<nb_merge_candidate_t *>(
            nb_malloc(sizeof(nb_merge_candidate_t) * static_cast<size_t>(heap.capacity)));
        if (!heap.items) return false;
    }
    auto offer = [&](const nb_merge_candidate_t &candidate) {
        return (prune && candidate.distance > params->merge_threshold) || heap_push(&heap, candidate);
    };
    // Every merge removes one cluster, so fewer than n ids are ever removed.
    auto removed = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * static_cast<size_t>(n > 0 ? n : 1)));
    bool ok = removed != nullptr;
    int32_t removed_count = 0;
    for (nb_speaker_cluster_t *a = list->head; ok && a; a = a->next)
        for (nb_speaker_cluster_t *b = a->next; ok && b; b = b->next)
            if (a != excluded && b != excluded) ok = offer(candidate_of(a, b, dim, weighted));

    nb_merge_candidate_t top;
    while (ok && list->count - (excluded ? 1 : 0) >= 2 && heap_pop(&heap, &top)) {
        if (id_removed(removed, removed_count, top.a_id) || id_removed(removed, removed_count, top.b_id)) continue;
        if (top.a->weight != top.a_weight || top.b->weight != top.b_weight) continue;
        if (top.distance > params->merge_threshold) break;
        nb_speaker_cluster_t *keep = top.a->id < top.b->id ? top.a : top.b;
        nb_speaker_cluster_t *gone = keep == top.a ? top.b : top.a;
        merge_centroid(keep, gone, dim);
        keep->weight += gone->weight;
        if (!members_absorb(keep, gone)) {
            ok = false;
            break;
        }
        removed[removed_count++] = gone->id;
        list_remove(list, gone);
        for (nb_speaker_cluster_t *x = list->head; ok && x; x = x->next)
            if (x != keep && x != excluded) ok = offer(candidate_of(keep, x, dim, weighted));
    }
    nb_mem_free(removed);
    nb_mem_free(heap.items);
    return ok;
}

// Like first_absorption, but the weight limit grows with the recording and a close neighbour's
// centroid moves with the merge.
bool final_absorption(cluster_list *list, const nb_diarization_params_t *params, int32_t dim, int32_t block_count) {
    float min_weight = static_cast<float>(nb_speaker_min_weight(block_count));
    nb_speaker_cluster_t *reference = list->tail;
    nb_speaker_cluster_t *x = list->head;
    while (x && x != reference) {
        nb_speaker_cluster_t *next = x->next;
        if (x->weight < min_weight) {
            float distance;
            nb_speaker_cluster_t *y = nearest_other(list, x, dim, &distance);
            // Too far from the others, or the only speaker cluster: the reference takes the
            // blocks, and its centroid does not change.
            if (distance >= params->final_reassign_threshold) {
                reference->weight += x->weight;
                if (!members_absorb(reference, x)) return false;
            } else {
                // Runs before the weight is added, since the mean needs both old weights.
                merge_centroid(y, x, dim);
                y->weight += x->weight;
                if (!members_absorb(y, x)) return false;
            }
            list_remove(list, x);
        }
        x = next;
    }
    return true;
}

// Every speaker cluster's centroid again from its members' embeddings: the
// online centroids drift with the order of the blocks, and absorbed clusters
// never moved them.
void recompute_centroids(cluster_list *list, const float *embeddings, int32_t dim) {
    // Stops before the tail: the reference keeps the centroid it was given or moved to, not a mean
    // of its blocks.
    for (nb_speaker_cluster_t *c = list->head; c && c != list->tail; c = c->next) {
        // An empty cluster would otherwise have its centroid replaced by zeros.
        if (c->member_count == 0) continue;
        memset(c->centroid, 0, sizeof(float) * dim);
        for (int32_t m = 0; m < c->member_count; ++m) {
            const float *e = embeddings + static_cast<int64_t>(c->members[m]) * dim;
            for (int32_t k = 0; k < dim; ++k) c->centroid[k] += e[k];
        }
        // The sum is not divided by the count, as scaling to unit length gives the same direction.
        nb_speaker_normalise(c->centroid, dim);
        c->weight = static_cast<float>(c->member_count);
    }
}

// The second pass gives each speech block to the speaker most of the speech
// blocks within this many blocks of it on either side (a quarter of a
// second) lie nearest to: one block's embedding wavers, and a speaker
// rarely talks for less than that.
constexpr int32_t reassign_half_window = 8;

// Every block outside the reference cluster to the speaker cluster nearest
// to the blocks around it: the online pass decides block by block against
// whichever cluster is current, so the blocks after a change of speaker
// often stay with the previous voice. Each speech block first picks its
// nearest centroid; then it takes the pick most frequent within the window
// (its own pick among equals). The reference cluster keeps its blocks; a
// speaker cluster left without blocks goes.
bool reassign_blocks(cluster_list *list, const float *embeddings, int32_t block_count, int32_t dim) {
    int32_t speakers = list->count - 1;
    if (speakers < 2 || block_count <= 0) return true;
    auto nearest = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * static_cast<size_t>(block_count)));
    auto owner = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * static_cast<size_t>(block_count)));
    auto votes = static_cast<int32_t *>(nb_calloc(static_cast<size_t>(speakers), sizeof(int32_t)));
    auto clusters =
        static_cast<nb_speaker_cluster_t **>(nb_malloc(sizeof(nb_speaker_cluster_t *) * static_cast<size_t>(speakers)));
    bool ok = nearest && owner && votes && clusters;
    if (ok) {
        int32_t k = 0;
        for (int32_t t = 0; t < block_count; ++t) nearest[t] = -1;
        for (nb_speaker_cluster_t *c = list->head; c != list->tail; c = c->next, ++k) {
            clusters[k] = c;
            for (int32_t m = 0; m < c->member_count; ++m) nearest[c->members[m]] = k;
        }
        for (int32_t t = 0; t < block_count; ++t) {
            if (nearest[t] < 0) continue;
            const float *e = embeddings + static_cast<int64_t>(t) * dim;
            float best = FLT_MAX;
            for (int32_t c = 0; c < speakers; ++c) {
                float d = nb_speaker_distance(e, clusters[c]->centroid, dim);
                if (d < best) {
                    best = d;
                    nearest[t] = c;
                }
            }
        }
        // Votes over the window [t - h, t + h], kept as the window slides.
        for (int32_t t = 0; t < reassign_half_window && t < block_count; ++t)
            if (nearest[t] >= 0) votes[nearest[t]]++;
        for (int32_t t = 0; t < block_count; ++t) {
            int32_t enter = t + reassign_half_window, leave = t - reassign_half_window - 1;
            if (enter < block_count && nearest[enter] >= 0) votes[nearest[enter]]++;
            if (leave >= 0 && nearest[leave] >= 0) votes[nearest[leave]]--;
            owner[t] = nearest[t];
            if (nearest[t] < 0) continue;
            for (int32_t c = 0; c < speakers; ++c)
                if (votes[c] > votes[owner[t]]) owner[t] = c;
        }
        for (int32_t c = 0; c < speakers; ++c) clusters[c]->member_count = 0;
        for (int32_t t = 0; ok && t < block_count; ++t)
            if (owner[t] >= 0) ok = members_append(clusters[owner[t]], t);
        for (int32_t c = 0; ok && c < speakers; ++c) {
            clusters[c]->weight = static_cast<float>(clusters[c]->member_count);
            if (clusters[c]->member_count == 0) list_remove(list, clusters[c]);
        }
    }
    nb_mem_free(clusters);
    nb_mem_free(votes);
    nb_mem_free(owner);
    nb_mem_free(nearest);
    return ok;
}

// Blocks without a label (the pauses left out of the clusters, and loud
// blocks the reference cluster took in) take the label of the nearest block
// in time that a speaker holds, the earlier one on a tie; 0 when no speaker
// holds a block.
void label_pauses(int32_t *labels, int32_t block_count) {
    int32_t last = -1;
    for (int32_t t = 0; t < block_count; ++t) {
        if (labels[t] <= 0) continue;
        for (int32_t u = last + 1; u < t; ++u)
            if (labels[u] < 0) labels[u] = last >= 0 && u - last <= t - u ? labels[last] : labels[t];
        last = t;
    }
    for (int32_t u = last + 1; u < block_count; ++u)
        if (labels[u] < 0) labels[u] = last >= 0 ? labels[last] : 0;
}

// Scans all members because absorbed blocks are appended out of order. Without members it returns
// INT32_MAX, which labelling treats as already done.
int32_t first_member(const nb_speaker_cluster_t *c) {
    int32_t first = INT32_MAX;
    for (int32_t m = 0; m < c->member_count; ++m)
        if (c->members[m] < first) first = c->members[m];
    return first;
}

} // namespace

// Approximates 1 / sqrt(s) for positive s. Halving and subtracting the float's bits gives a first
// guess, and one correction step refines it: s = 4 starts near 0.4375 and ends near 0.50004. Zero
// gives a large finite value, not infinity. memcpy reads the bits without breaking the aliasing
// rules.
float nb_approx_rsqrt(float s) {
    uint32_t i;
    memcpy(&i, &s, sizeof i);
    uint32_t bits = 0x5F1FFFF9u - (i >> 1);
    float y;
    memcpy(&y, &bits, sizeof y);
    return ((2.38924456f - (s * y) * y) * 0.703952253f) * y;
}

// Half of one minus the cosine, provided that both vectors have unit length: 0 for the same
// direction, 0.5 for perpendicular, 1 for opposite ones.
float nb_speaker_distance(const float *x, const float *y, int32_t dim) {
    float dot = 0.0f;
    for (int32_t k = 0; k < dim; ++k) dot += x[k] * y[k];
    return (1.0f - dot) / 2.0f;
}

// Works in place. The length comes out close to 1 rather than exact, and a zero vector stays zero.
void nb_speaker_normalise(float *v, int32_t dim) {
    float sum = 0.0f;
    for (int32_t k = 0; k < dim; ++k) sum += v[k] * v[k];
    float r = nb_approx_rsqrt(sum);
    for (int32_t k = 0; k < dim; ++k) v[k] *= r;
}

// Rises by one for every 48 blocks between the two limits: 80 blocks give 20, 1040 give 40 and
// 2000 give 60, so there is no jump at either end.
int32_t nb_speaker_min_weight(int32_t block_count) {
    if (block_count <= 79) return 20;
    if (block_count > 2000) return 60;
    return 20 + (block_count - 80) / 48;
}

nb_status_t nb_speaker_activity(const int16_t *features, int32_t block_count, uint8_t *speech, bool *pauses) {
    *pauses = false;
    if (block_count <= 0) return NB_STATUS_SUCCESS;
    auto level = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * static_cast<size_t>(block_count)));
    if (!level) return NB_STATUS_OUT_OF_MEMORY;
    for (int32_t t = 0; t < block_count; ++t)
        level[t] = nb_speaker_block_level(features + static_cast<int64_t>(t) * activity_values);
    nb_status_t status = nb_speaker_activity_of_levels(level, block_count, speech, pauses);
    nb_mem_free(level);
    return status;
}

int32_t nb_speaker_block_level(const int16_t *block) {
    int32_t sum = 0;
    for (int32_t k = 0; k < activity_values; ++k) sum += block[k];
    return sum;
}

nb_status_t nb_speaker_activity_of_levels(const int32_t *level, int32_t block_count, uint8_t *speech, bool *pauses) {
    *pauses = false;
    if (block_count <= 0) return NB_STATUS_SUCCESS;
    auto sorted = static_cast<int32_t *>(nb_malloc(sizeof(int32_t) * static_cast<size_t>(block_count)));
    if (!sorted) return NB_STATUS_OUT_OF_MEMORY;
    memcpy(sorted, level, sizeof(int32_t) * static_cast<size_t>(block_count));
    int64_t low = static_cast<int64_t>(block_count) * activity_floor_percent / 100;
    int64_t high = static_cast<int64_t>(block_count) * activity_top_percent / 100;
    std::nth_element(sorted, sorted + low, sorted + block_count);
    int64_t floor = sorted[low];
    std::nth_element(sorted, sorted + high, sorted + block_count);
    int64_t top = sorted[high];
    int64_t relative = (top - floor) * activity_relative_percent / 100;
    int64_t threshold = floor + (relative > activity_margin ? relative : activity_margin);
    // Without that much contrast between the loud and the quiet blocks there
    // are no pauses to tell apart (speech throughout, or a level that never
    // moves): every block counts as speech.
    *pauses = top - floor >= activity_margin;
    if (!*pauses) threshold = INT64_MIN;
    memset(speech, 0, static_cast<size_t>(block_count));
    for (int32_t t = 0; t < block_count; ++t) {
        if (level[t] < threshold) continue;
        int32_t from = t - activity_hangover < 0 ? 0 : t - activity_hangover;
        int32_t to = t + activity_hangover >= block_count ? block_count - 1 : t + activity_hangover;
        memset(speech + from, 1, static_cast<size_t>(to - from + 1));
    }
    nb_mem_free(sorted);
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_speaker_cluster(const nb_diarization_params_t *params, const float *embeddings, const uint8_t *speech,
                               int32_t block_count, int32_t dim, int32_t *labels, int32_t *cluster_count) {
    cluster_list list;
    for (int32_t t = 0; t < block_count; ++t) labels[t] = -1;
    bool ok = online_assignment(&list, params, embeddings, speech, block_count, dim) &&
              first_absorption(&list, params, dim) && agglomerative_merge(&list, params, dim, false) &&
              final_absorption(&list, params, dim, block_count);
    if (ok) {
        recompute_centroids(&list, embeddings, dim);
        ok = agglomerative_merge(&list, params, dim, true);
    }
    if (ok) {
        recompute_centroids(&list, embeddings, dim);
        ok = reassign_blocks(&list, embeddings, block_count, dim);
    }
    if (!ok) {
        list_clear(&list);
        nb_error_push(&nb_error_at, clustering_tag);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // The reference cluster is label 0; speakers follow in the order in which
    // they first speak (absorptions can reorder creation). Ids are no longer
    // needed: a speaker cluster's id holds its first block until it is labelled.
    for (nb_speaker_cluster_t *c = list.head; c != list.tail; c = c->next) c->id = first_member(c);
    for (int32_t label = 0; label < list.count; ++label) {
        nb_speaker_cluster_t *next = list.tail;
        if (label > 0) {
            next = nullptr;
            for (nb_speaker_cluster_t *c = list.head; c != list.tail; c = c->next)
                if (c->id != INT32_MAX && (!next || c->id < next->id)) next = c;
        }
        if (!next) break;
        for (int32_t m = 0; m < next->member_count; ++m) labels[next->members[m]] = label;
        next->id = INT32_MAX;
    }
    *cluster_count = list.count;
    list_clear(&list);
    if (speech) {
        // The reference cluster stands for silence: loud blocks near its
        // direction are speech too faint or too noisy to place by voice.
        for (int32_t t = 0; t < block_count; ++t)
            if (labels[t] == 0 && speech[t]) labels[t] = -1;
        label_pauses(labels, block_count);
    }
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_speaker_tag_word(const int32_t *labels, int32_t cluster_count, int32_t *votes, int32_t first,
                                int32_t last, int32_t *tag) {
    *tag = -1;
    if (cluster_count > 0) memset(votes, 0, sizeof(int32_t) * cluster_count);
    int32_t best = 0;
    bool silent = false;
    for (int32_t b = first; b <= last; ++b) {
        int32_t j = labels[b];
        if (j < 0 || j >= cluster_count) {
            nb_error_push(&nb_error_at, nb_tag_speaker_word);
            return NB_STATUS_INVALID_STATE;
        }
        // The reference cluster is silence: a word the recogniser heard
        // belongs to a speaker whenever one holds any of its blocks, or
        // readers see it as one more speaker's.
        if (j == 0) {
            silent = true;
            continue;
        }
        if (++votes[j] > best) {
            best = votes[j];
            *tag = j;
        }
    }
    if (*tag < 0 && silent) *tag = 0;
    return NB_STATUS_SUCCESS;
}
