// Transcription of 16 kHz PCM: features, the recognition network frame by
// frame, one search step per frame, then assembly. Whatever happens, the
// engine is left ready for an independent next call.
#include <atomic>
#include <chrono>
#include <cstring>

#include "engine/engine.h"
#include "audio/nb_audio.h"
#include "compute/nb_device.h"
#include "compute/nb_pool.h"
#include "compute/nb_tensor.h"
#include "compute/ops_operators.h"
#include "diarization/nb_diarizer.h"
#include "error/nb_error.h"
#include "model/nb_layer_run.h"
#include "model/nb_network.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"
#include "recognition/assembly.h"
#include "recognition/decoder.h"
#include "recognition/frontend.h"
#include "engine/nb_transcribe.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Adds the time since `since` to `total` and restarts the measurement.
void lap(double *total, clock_type::time_point *since) {
    clock_type::time_point now = clock_type::now();
    *total += std::chrono::duration<double>(now - *since).count();
    *since = now;
}

const char *const network_tag = nb_tag_network;

// Working buffers up to this size stay cached for the next call (a live
// stream's stretches reuse them); larger ones, and the heap's free memory
// after a long call, go back to the system when the call returns.
constexpr int32_t kKeptBufferBytes = 2 << 20;
constexpr int32_t kLongCallFrames = 60 * 16000 / nb_frontend_frame_samples;

nb_status_t tag_word(void *tagger, const int32_t *labels, int32_t first, int32_t last, int32_t *tag) {
    return nb_diarizer_tag_word(static_cast<nb_quill_diarizer_t *>(tagger), labels, first, last, tag);
}

// What one stretch runs on: a compute context with its buffer cache, a front
// end, the network's recurrent states and a search. The engine's own lane is
// made of the engine's members; a long input on several threads runs further
// lanes, made for the call, side by side.
struct lane_t {
    nb_device_t *ctx;
    nb_quill_frontend_t *frontend;
    nb_network_state_t *state;
    nb_quill_decoder_t *decoder;
    nb_quill_stage_times_t *times;
    uint8_t *search_stale; // set when a failed stretch could not reset the search
    bool owned;            // made for the call, released at its end
    nb_quill_stage_times_t own_times;
    uint8_t own_stale;
    int16_t *samples; // a stretch of a file read piece by piece
    // On a pool thread the messages of a failing stretch are kept here for
    // the calling thread.
    nb_error_capture_t *capture;
};

lane_t engine_lane(nb_quill_t *q) {
    lane_t lane = {};
    lane.ctx = q->device;
    lane.frontend = q->frontend;
    lane.state = q->acoustic_state;
    lane.decoder = q->decoder;
    lane.times = &q->stage_times;
    lane.search_stale = &q->search_stale;
    return lane;
}

// Working buffers of one call, given back to the cache on every exit.
struct call_t {
    nb_quill_t *engine;
    lane_t *lane;
    nb_device_t *ctx;
    int32_t blocks;
    nb_tensor_t *features;
    nb_tensor_t *posteriors;
    nb_tensor_t *hidden; // the last recurrent layer's output
    nb_tensor_t *logits;
    int32_t *labels;
    bool search_started;
    bool labels_given; // the speaker labels of a longer input: its caller finishes the diarizer
};

void give_back(call_t *c) {
    nb_tensor_t **buffers[] = {&c->features, &c->posteriors, &c->hidden, &c->logits};
    for (nb_tensor_t **b : buffers) {
        nb_buffer_cache_give(c->ctx, *b);
        *b = nullptr;
    }
    nb_mem_free(c->labels);
    c->labels = nullptr;
    nb_buffer_cache_trim(c->ctx, kKeptBufferBytes);
}

// After the search state of a long call is gone.
void give_back_heap(const call_t *c) {
    if (c->blocks > kLongCallFrames) nb_heap_give_back();
}

// A failed call must not leak state into the next one: front end, recurrent
// states and search all go back to their start.
nb_status_t fail(call_t *c, nb_status_t status) {
    nb_quill_t *q = c->engine;
    lane_t *lane = c->lane;
    give_back(c);
    if (q->diarizer && !c->labels_given) nb_diarizer_finish(q->diarizer);
    nb_quill_frontend_reset(lane->frontend);
    nb_network_state_reset(lane->ctx, lane->state);
    if (c->search_started && nb_quill_decoder_reset(lane->decoder) != NB_STATUS_SUCCESS) *lane->search_stale = 1;
    give_back_heap(c);
    return status;
}

nb_status_t fail_at(call_t *c, nb_status_t status, const char *tag) {
    nb_error_push(&nb_error_at, tag);
    return fail(c, status);
}

nb_status_t fail_operator(call_t *c, nb_status_t status, const char *tag) {
    nb_error_push(&nb_error_operator, "execute");
    return fail_at(c, status, tag);
}

// A working buffer of `size` bytes; sizes beyond the 32-bit tensor range count
// as memory that cannot be had.
nb_tensor_t *take(call_t *c, int64_t size) {
    if (size <= 0 || size > INT32_MAX) return nullptr;
    return nb_buffer_cache_take(c->ctx, (int32_t)size);
}

nb_status_t extract_features(call_t *c, const int16_t *pcm) {
    c->features = take(c, (int64_t)160 * c->blocks);
    if (!c->features) {
        nb_error_push(&nb_error_out_of_memory);
        return fail(c, NB_STATUS_OUT_OF_MEMORY);
    }
    auto *rows = (int16_t *)nb_tensor_map(c->ctx, c->features, NB_MAP_DISCARD);
    nb_status_t status =
        nb_quill_frontend_features(c->lane->frontend, pcm, c->blocks * nb_frontend_frame_samples, rows);
    nb_tensor_unmap(c->ctx, c->features, NB_UNMAP_CHANGED);
    if (status != NB_STATUS_SUCCESS) return fail_at(c, NB_STATUS_OUT_OF_MEMORY, nb_tag_features);
    return NB_STATUS_SUCCESS;
}

nb_status_t run_layers(call_t *c) {
    nb_layer_fault_t fault = NB_LAYER_FAULT_NONE;
    nb_quill_t *q = c->engine;
    nb_status_t status = nb_network_forward(c->ctx, q->acoustic_model, c->lane->state, c->features,
                                            NB_MODEL_INPUT_WIDTH, 0, c->blocks, &c->hidden, &fault);
    if (status != NB_STATUS_SUCCESS) {
        if (fault == NB_LAYER_FAULT_MEMORY) nb_error_push(&nb_error_out_of_memory);
        if (fault == NB_LAYER_FAULT_ADD) return fail_operator(c, status, network_tag);
        return fail_at(c, status, network_tag);
    }
    return NB_STATUS_SUCCESS;
}

nb_status_t run_output(call_t *c) {
    nb_network_t *net = c->engine->acoustic_model;
    const int32_t C = net->output->out_features;
    const int32_t D = net->output->in_features;
    c->logits = take(c, 2 * (int64_t)C);
    if (!c->logits) {
        nb_error_push(&nb_error_out_of_memory);
        return fail_at(c, NB_STATUS_OUT_OF_MEMORY, network_tag);
    }
    for (int64_t t = 0; t < c->blocks; ++t) {
        nb_linear_args_t linear = {c->logits, c->hidden, net->output->weights, net->output->bias, 1, C,
                                   D,         0,         (int32_t)(2 * D * t)};
        nb_status_t status = nb_op_run(c->ctx, NB_OP_LINEAR + net->output->op_select, &linear);
        if (status != NB_STATUS_SUCCESS) return fail_at(c, status, network_tag);
        nb_softmax_args_t softmax = {c->posteriors, c->logits, 1, C, (int32_t)(4 * C * t), 0};
        status = nb_op_softmax(c->ctx, &softmax);
        if (status != NB_STATUS_SUCCESS) return fail_operator(c, status, network_tag);
    }
    nb_buffer_cache_give(c->ctx, c->logits);
    c->logits = nullptr;
    nb_buffer_cache_give(c->ctx, c->hidden);
    c->hidden = nullptr;
    nb_status_t status = nb_network_state_reset(c->ctx, c->lane->state);
    if (status != NB_STATUS_SUCCESS) return fail_at(c, status, network_tag);
    return NB_STATUS_SUCCESS;
}

nb_status_t search(call_t *c) {
    nb_quill_t *q = c->engine;
    const int32_t C = q->acoustic_model->output->out_features;
    nb_buffer_cache_give(c->ctx, c->features);
    c->features = nullptr;
    // Scores of one frame: small networks fit on the stack, larger ones need the heap.
    float local[256];
    float *scores = local;
    if (C > 256) {
        scores = (float *)nb_malloc(sizeof(float) * (size_t)C);
        if (!scores) return fail_at(c, NB_STATUS_OUT_OF_MEMORY, nb_tag_search);
    }
    c->search_started = true;
    auto *q31 = (const int32_t *)nb_tensor_map(c->ctx, c->posteriors, NB_MAP_READ);
    nb_status_t status = NB_STATUS_SUCCESS;
    for (int64_t t = 0; t < c->blocks && status == NB_STATUS_SUCCESS; ++t) {
        const int32_t *row = q31 + C * t;
        if (q->posterior_hook) q->posterior_hook(q->posterior_user, row, C);
        for (int32_t k = 0; k < C; ++k) {
            int32_t p = row[k];
            scores[k] = p <= 0 ? -32.0f : (float)nb_fixed_log10((uint64_t)p << 32) * (1.0f / 1024.0f);
        }
        status = nb_quill_decoder_step(c->lane->decoder, scores);
    }
    nb_tensor_unmap(c->ctx, c->posteriors, NB_UNMAP_UNCHANGED);
    if (scores != local) nb_mem_free(scores);
    if (status != NB_STATUS_SUCCESS) return fail_at(c, status, nb_tag_search);
    nb_buffer_cache_give(c->ctx, c->posteriors);
    c->posteriors = nullptr;
    return NB_STATUS_SUCCESS;
}

// Front end, network and search over pcm[0..num_samples) on `lane`; the
// search then holds the stretch's hypotheses for finish_stretch. With
// `labels_given` the speaker labels come from a diarization of the whole
// input; otherwise a diarizer labels this stretch itself. On failure everything is given back.
nb_status_t recognise_stretch(call_t *c, nb_quill_t *q, lane_t *lane, const int16_t *pcm, int32_t num_samples,
                              bool labels_given) {
    *c = {};
    c->labels_given = labels_given;
    c->engine = q;
    c->lane = lane;
    c->ctx = lane->ctx;
    c->blocks = num_samples / nb_frontend_frame_samples;

    nb_quill_stage_times_t &times = *lane->times;
    clock_type::time_point since = clock_type::now();
    nb_status_t status = extract_features(c, pcm);
    if (status != NB_STATUS_SUCCESS) return status;
    lap(&times.frontend, &since);

    if (q->diarizer && !labels_given) {
        status = nb_diarizer_label(q->diarizer, c->features, c->blocks, &c->labels);
        if (status != NB_STATUS_SUCCESS) return fail(c, status);
    }

    nb_network_t *net = q->acoustic_model;
    if (net->normaliser) {
        nb_normalise_args_t normalise = {c->features,
                                         c->features,
                                         net->normaliser->offset,
                                         net->normaliser->scale,
                                         2 * c->blocks,
                                         net->normaliser->count,
                                         0,
                                         0};
        status = nb_op_normalise(c->ctx, &normalise);
        if (status != NB_STATUS_SUCCESS) return fail_operator(c, status, nb_tag_normalise);
    }

    c->posteriors = take(c, (int64_t)4 * net->output->out_features * c->blocks);
    if (!c->posteriors) {
        nb_error_push(&nb_error_out_of_memory);
        return fail(c, NB_STATUS_OUT_OF_MEMORY);
    }
    if ((status = run_layers(c)) != NB_STATUS_SUCCESS) return status;
    if ((status = run_output(c)) != NB_STATUS_SUCCESS) return status;
    lap(&times.network, &since);
    if ((status = search(c)) != NB_STATUS_SUCCESS) return status;
    lap(&times.search, &since);
    return NB_STATUS_SUCCESS;
}

// Assembly of the stretch recognise_stretch left in the lane's search.
nb_status_t finish_stretch(call_t *c, const nb_quill_speaker_labels_t *given, char **transcript, int32_t *num_words,
                           nb_quill_word_t **words) {
    nb_quill_t *q = c->engine;
    clock_type::time_point since = clock_type::now();
    // Without a diarizer assembly tags every word -1.
    nb_quill_speaker_labels_t speaker_labels = {};
    const nb_quill_speaker_labels_t *speakers = given;
    if (c->labels) {
        speaker_labels = {c->labels, c->blocks, q->diarizer, tag_word};
        speakers = &speaker_labels;
    }
    nb_status_t status =
        nb_quill_assemble(c->lane->decoder, q->confidence_coefficients, speakers, transcript, num_words, words);
    if (status != NB_STATUS_SUCCESS) return fail(c, status);
    lap(&c->lane->times->assembly, &since);
    give_back(c);
    if (q->diarizer && !c->labels_given) nb_diarizer_finish(q->diarizer);
    give_back_heap(c);
    return NB_STATUS_SUCCESS;
}

// A whole input as one stretch on the engine's own lane.
nb_status_t transcribe_stretch(nb_quill_t *q, const int16_t *pcm, int32_t num_samples, char **transcript,
                               int32_t *num_words, nb_quill_word_t **words) {
    lane_t lane = engine_lane(q);
    call_t c;
    nb_status_t status = recognise_stretch(&c, q, &lane, pcm, num_samples, false);
    if (status != NB_STATUS_SUCCESS) return status;
    return finish_stretch(&c, nullptr, transcript, num_words, words);
}

// Long input runs as stretches of at most kWindowSamples, cut at a pause: the
// recurrent state and the search stay within what they were trained and tuned
// on, and only one stretch's features, posteriors and hypotheses are alive.
// 15 s: on joined real speech of 10 and 60 minutes it scored 2.4 and 1.4
// points of word error rate better than 30 s.
constexpr int32_t kWindowSamples = 15 * 16000;
// Each cut falls in the last third of a window (5 s of the 15), and leaves
// at least kLastStretchSamples after it.
constexpr int32_t kLastStretchSamples = 16000;
constexpr int32_t kShortestWindowSamples = 3 * kLastStretchSamples;
// The loudness around a candidate cut: the energy of the 10 ms centred on it.
constexpr int32_t kPauseSamples = 160;

// The length of the stretch that starts at x[0] (a block boundary), with
// `available` samples from there to the end of the input: the block boundary
// in the search region whose 10 ms are the quietest, the latest of equals.
int32_t find_cut(const int16_t *x, int32_t available, int32_t window) {
    constexpr int32_t B = nb_frontend_frame_samples;
    int32_t hi = window;
    if (hi > available - kLastStretchSamples) hi = available - kLastStretchSamples;
    int32_t lo = window - window / 3;
    int32_t first = (lo + B - 1) / B, last = hi / B;
    int32_t best = last;
    int64_t best_energy = INT64_MAX;
    for (int32_t b = first; b <= last; ++b) {
        const int16_t *at = x + (size_t)b * B - kPauseSamples / 2;
        int64_t energy = 0;
        for (int32_t k = 0; k < kPauseSamples; ++k) energy += (int64_t)at[k] * at[k];
        if (energy <= best_energy) {
            best_energy = energy;
            best = b;
        }
    }
    return best * B;
}

// Blocks of raw features handed to the diarizer at a time.
constexpr int32_t kSpeakerFeedBlocks = 32;

// The front end's features of `count` blocks of `pcm` fed to the diarizer
// `rows` (kSpeakerFeedBlocks blocks of room) at a time.
nb_status_t feed_speaker_blocks(nb_quill_t *q, const int16_t *pcm, int32_t count, int16_t *rows) {
    constexpr int32_t B = nb_frontend_frame_samples;
    nb_status_t status = NB_STATUS_SUCCESS;
    for (int32_t done = 0; done < count && status == NB_STATUS_SUCCESS;) {
        int32_t n = count - done < kSpeakerFeedBlocks ? count - done : kSpeakerFeedBlocks;
        for (int32_t b = 0; b < n && status == NB_STATUS_SUCCESS; ++b)
            for (int32_t h = 0; h < 2 && status == NB_STATUS_SUCCESS; ++h)
                status = nb_quill_frontend_hop(q->frontend, pcm + (size_t)(done + b) * B + h * nb_frontend_hop_samples,
                                               rows + ((size_t)b * 2 + h) * nb_frontend_bands);
        if (status != NB_STATUS_SUCCESS) {
            nb_error_push(&nb_error_at, nb_tag_features);
            return NB_STATUS_OUT_OF_MEMORY;
        }
        status = nb_diarizer_feed(q->diarizer, rows, n);
        done += n;
    }
    return status;
}

// The input as a whole labelled by the diarizer, so that a speaker keeps one
// tag across stretches; its features are computed and fed a few blocks at a
// time, never held whole.
nb_status_t label_whole(nb_quill_t *q, const int16_t *pcm, int32_t num_samples, int32_t **labels) {
    const int32_t blocks = num_samples / nb_frontend_frame_samples;
    int16_t rows[kSpeakerFeedBlocks * 2 * nb_frontend_bands];
    nb_status_t status = nb_diarizer_feed_begin(q->diarizer, blocks);
    if (status == NB_STATUS_SUCCESS) status = feed_speaker_blocks(q, pcm, blocks, rows);
    nb_quill_frontend_reset(q->frontend);
    int32_t labelled = 0;
    if (status == NB_STATUS_SUCCESS) status = nb_diarizer_feed_label(q->diarizer, labels, &labelled, nullptr);
    if (status != NB_STATUS_SUCCESS) {
        nb_diarizer_feed_drop(q->diarizer);
        nb_diarizer_finish(q->diarizer);
    }
    return status;
}

// The joined result so far.
struct joined_t {
    char *text;
    size_t length;
    nb_quill_word_t *words;
    int32_t count;
};

bool join(joined_t *r, const char *text, const nb_quill_word_t *words, int32_t count) {
    size_t n = strlen(text);
    auto *grown = (char *)nb_realloc(r->text, r->length + n + 1);
    if (!grown) return false;
    r->text = grown;
    memcpy(r->text + r->length, text, n + 1);
    r->length += n;
    if (count > 0) {
        auto *more = (nb_quill_word_t *)nb_realloc(r->words, sizeof(nb_quill_word_t) * ((size_t)r->count + count));
        if (!more) return false;
        r->words = more;
        memcpy(r->words + r->count, words, sizeof(nb_quill_word_t) * (size_t)count);
        r->count += count;
    }
    return true;
}

// The window of engine `q`.
int32_t window_of(const nb_quill_t *q) {
    if (q->window_samples <= 0) return kWindowSamples;
    return q->window_samples < kShortestWindowSamples ? kShortestWindowSamples : q->window_samples;
}

// Samples from a stretch's start that decide where it ends: a window, and the
// shortest last stretch after it.
int32_t lookahead_of(const nb_quill_t *q) {
    const int32_t window = window_of(q);
    return window > INT32_MAX - kLastStretchSamples ? INT32_MAX : window + kLastStretchSamples;
}

// One stretch of a long input: the index-th, samples [start, end) of it.
struct stretch_t {
    int32_t index;
    int32_t start;
    int32_t end;
    const int16_t *pcm; // its first sample
    bool more;          // the input goes on after it
};

// A long input on one or more lanes. Lanes claim the stretches in order, run
// them side by side, and join their results in order: the stretch whose turn
// it is assembles (its spacing and capital flags come from the one before)
// and hands the turn on. Only as many stretches as lanes are in flight.
struct run_t {
    nb_quill_t *q;
    int32_t window;
    // The input: samples in memory, or a file read piece by piece into
    // `carry`, which holds samples [carry_start, carry_start + carry_length).
    const int16_t *pcm;
    int32_t num_samples;
    nb_audio_stream_t *stream;
    int32_t announced; // the samples the file announces: no more follow
    int16_t *carry;
    int32_t carry_capacity;
    int32_t carry_start;
    int32_t carry_length;
    bool ended; // nothing follows what carry holds
    const int32_t *labels;
    int32_t blocks;

    nb_mutex_t *lock; // claims and the failure; null on one lane
    int32_t next_start;
    int32_t next_index;
    int32_t turn; // atomic: the stretch to join next
    int32_t stop; // atomic: set by a failure; nothing more is claimed
    uint8_t at_start;
    uint8_t capitalise_next;
    joined_t joined;

    // The failure of the earliest stretch that failed.
    nb_status_t status;
    int32_t failed_index;
    bool read_failed;
    nb_error_capture_t *failure; // its messages, on several lanes

    lane_t *lanes;
    int32_t lane_count;
};

void lock(run_t *run) {
    if (run->lock) nb_mutex_lock(run->lock);
}

void unlock(run_t *run) {
    if (run->lock) nb_mutex_unlock(run->lock);
}

bool stopped(run_t *run) { return std::atomic_ref<int32_t>(run->stop).load(std::memory_order_acquire) != 0; }

// Caller holds the lock.
void record_failure(run_t *run, int32_t index, nb_status_t status, const lane_t *lane) {
    std::atomic_ref<int32_t>(run->stop).store(1, std::memory_order_release);
    if (run->status != NB_STATUS_SUCCESS && run->failed_index <= index) return;
    run->status = status;
    run->failed_index = index;
    run->read_failed = lane == nullptr;
    if (run->failure) {
        if (lane && lane->capture)
            memcpy(run->failure, lane->capture, sizeof(nb_error_capture_t));
        else
            run->failure->count = 0;
    }
}

// Tops up the carry to a lookahead past its start, or to the end of the file.
nb_status_t top_up(run_t *run) {
    const int32_t consumed = run->next_start - run->carry_start;
    if (consumed > 0) {
        memmove(run->carry, run->carry + consumed, sizeof(int16_t) * (size_t)(run->carry_length - consumed));
        run->carry_length -= consumed;
        run->carry_start = run->next_start;
    }
    const int32_t need = run->carry_capacity;
    while (!run->ended && run->carry_length < need) {
        const int32_t want = need - run->carry_length;
        int32_t got = 0;
        nb_status_t status = nb_audio_stream_read(run->stream, want, run->carry + run->carry_length, &got);
        if (status != NB_STATUS_SUCCESS) return status;
        run->carry_length += got;
        if (got < want || (int64_t)run->carry_start + run->carry_length >= run->announced) run->ended = true;
    }
    return NB_STATUS_SUCCESS;
}

// The next stretch for `lane`, or false when there is none (the input is
// done, a stretch failed, or the file could not be read on).
bool claim(run_t *run, lane_t *lane, stretch_t *s) {
    lock(run);
    bool claimed = false;
    do {
        if (stopped(run)) break;
        const int32_t start = run->next_start;
        int32_t available = 0;
        const int16_t *x = nullptr;
        if (run->stream) {
            nb_status_t status = top_up(run);
            if (status != NB_STATUS_SUCCESS) {
                record_failure(run, run->next_index, status, nullptr);
                break;
            }
            available = run->carry_length;
            x = run->carry;
        } else {
            available = run->num_samples - start;
            x = run->pcm + start;
        }
        if (available <= 0) break;
        // Short of a window plus the shortest last stretch, a file is known
        // to end within what the carry holds.
        const bool more = available > run->window;
        const int32_t length = more ? find_cut(x, available, run->window) : available;
        if (run->stream) {
            memcpy(lane->samples, x, sizeof(int16_t) * (size_t)length);
            x = lane->samples;
        }
        *s = {run->next_index++, start, start + length, x, more};
        run->next_start = start + length;
        claimed = true;
    } while (false);
    unlock(run);
    return claimed;
}

// Until it is stretch `index`'s turn to join; false when a failure stopped
// the run first.
bool wait_turn(run_t *run, int32_t index) {
    std::atomic_ref<int32_t> turn(run->turn);
    for (int32_t spins = 0;; ++spins) {
        if (turn.load(std::memory_order_acquire) == index) return true;
        if (stopped(run)) return false;
        if (spins < 2000) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            nb_thread_yield();
        }
    }
}

// Assembles the stretch the lane's search holds with the flags the one before
// left, and adds it to the result.
nb_status_t join_stretch(run_t *run, call_t *c, const stretch_t &s) {
    nb_quill_t *q = run->q;
    nb_quill_decoder_t *d = c->lane->decoder;
    const int32_t offset = s.start / nb_frontend_frame_samples;
    nb_quill_speaker_labels_t speakers = {run->labels + offset, run->blocks - offset, q->diarizer, tag_word};
    d->frame_offset = offset;
    d->continues = s.more ? 1 : 0;
    d->at_start = run->at_start;
    d->capitalise_next = run->capitalise_next;
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *part = nullptr;
    nb_status_t status = finish_stretch(c, run->labels ? &speakers : nullptr, &text, &count, &part);
    if (status == NB_STATUS_SUCCESS) {
        run->at_start = d->at_start;
        run->capitalise_next = d->capitalise_next;
        if (!join(&run->joined, text, part, count)) {
            nb_error_push(&nb_error_out_of_memory);
            status = NB_STATUS_OUT_OF_MEMORY;
        }
    }
    nb_mem_free(text);
    nb_mem_free(part);
    // The lane's search is back to a new input whatever happened.
    d->frame_offset = 0;
    d->continues = 0;
    d->at_start = 1;
    d->capitalise_next = 1;
    return status;
}

// One lane's share of a run: stretch after stretch until none is left.
void run_lane(run_t *run, lane_t *lane) {
    stretch_t s = {};
    while (claim(run, lane, &s)) {
        if (lane->capture) lane->capture->count = 0;
        call_t c;
        nb_status_t status = recognise_stretch(&c, run->q, lane, s.pcm, s.end - s.start, run->labels != nullptr);
        if (status == NB_STATUS_SUCCESS && !wait_turn(run, s.index)) {
            // An earlier stretch failed: this one is not needed.
            if (nb_quill_decoder_reset(lane->decoder) != NB_STATUS_SUCCESS) *lane->search_stale = 1;
            give_back(&c);
            break;
        }
        if (status == NB_STATUS_SUCCESS) status = join_stretch(run, &c, s);
        if (status != NB_STATUS_SUCCESS) {
            lock(run);
            record_failure(run, s.index, status, lane);
            unlock(run);
            break;
        }
        std::atomic_ref<int32_t>(run->turn).store(s.index + 1, std::memory_order_release);
    }
}

void lane_task(void *user, int64_t index) {
    auto *run = static_cast<run_t *>(user);
    lane_t *lane = &run->lanes[index];
    nb_error_capture_set(lane->capture);
    run_lane(run, lane);
    nb_error_capture_set(nullptr);
}

void release_lane(nb_quill_t *q, lane_t *lane) {
    nb_mem_free(lane->samples);
    nb_mem_free(lane->capture);
    if (!lane->owned) return;
    nb_quill_decoder_release(lane->decoder);
    nb_network_state_release(lane->ctx, lane->state);
    nb_quill_frontend_release(lane->frontend);
    nb_device_release(lane->ctx);
    nb_quill_stage_times_t &t = q->stage_times;
    t.frontend += lane->own_times.frontend;
    t.network += lane->own_times.network;
    t.search += lane->own_times.search;
    t.assembly += lane->own_times.assembly;
}

// A lane of its own for the call: a serial context beside the engine's, a
// front end, recurrent states and a search set up as the engine's.
nb_status_t make_lane(nb_quill_t *q, lane_t *lane) {
    lane->owned = true;
    lane->times = &lane->own_times;
    lane->search_stale = &lane->own_stale;
    nb_status_t status = nb_device_open_serial(q->device, &lane->ctx);
    if (status != NB_STATUS_SUCCESS) return status;
    if (nb_quill_frontend_create(&lane->frontend) != NB_STATUS_SUCCESS) return NB_STATUS_OUT_OF_MEMORY;
    status = nb_network_state_create(lane->ctx, q->acoustic_model, &lane->state);
    if (status != NB_STATUS_SUCCESS) return status;
    const nb_quill_decoder_t *e = q->decoder;
    status = nb_quill_decoder_create(e->graph, e->language, e->weight_scale, e->blank_penalty,
                                     e->punctuation_enabled != 0, &lane->decoder);
    if (status != NB_STATUS_SUCCESS) return status;
    lane->decoder->beam = e->beam;
    lane->decoder->prune_early = e->prune_early;
    return NB_STATUS_SUCCESS;
}

// Lanes for an input of `num_samples`: one per thread of the engine's CPU
// context, no more than there can be stretches; one where the frames must
// reach the posterior hook in order, or off the CPU.
int32_t lanes_for(const nb_quill_t *q, int64_t num_samples) {
    if (q->posterior_hook || q->device->kind != NB_DEVICE_KIND_CPU) return 1;
    const auto *backend = static_cast<const nb_cpu_backend_t *>(q->device->backend);
    if (!backend->pool || backend->num_threads < 2) return 1;
    const int32_t window = window_of(q);
    const int64_t stretches = num_samples / (window - window / 3) + 1;
    return stretches < backend->num_threads ? (int32_t)stretches : backend->num_threads;
}

// Sets up the lanes, runs them (on the engine's threads when there are
// several) and hands out the joined result.
nb_status_t run_stretches(run_t *run, int64_t num_samples, char **transcript, int32_t *num_words,
                          nb_quill_word_t **words) {
    nb_quill_t *q = run->q;
    run->window = window_of(q);
    run->at_start = 1;
    run->capitalise_next = 1;
    run->lane_count = lanes_for(q, num_samples);
    nb_status_t status = NB_STATUS_SUCCESS;
    run->lanes = (lane_t *)nb_calloc((size_t)run->lane_count, sizeof(lane_t));
    if (!run->lanes) status = NB_STATUS_OUT_OF_MEMORY;
    const bool threaded = run->lane_count > 1;
    if (status == NB_STATUS_SUCCESS && threaded) {
        run->lock = nb_mutex_create();
        run->failure = (nb_error_capture_t *)nb_calloc(1, sizeof(nb_error_capture_t));
        if (!run->lock || !run->failure) status = NB_STATUS_OUT_OF_MEMORY;
    }
    for (int32_t i = 0; status == NB_STATUS_SUCCESS && i < run->lane_count; ++i) {
        lane_t *lane = &run->lanes[i];
        if (i == 0)
            *lane = engine_lane(q);
        else
            status = make_lane(q, lane);
        if (status == NB_STATUS_SUCCESS && run->stream) {
            lane->samples = (int16_t *)nb_malloc(sizeof(int16_t) * (size_t)run->carry_capacity);
            if (!lane->samples) status = NB_STATUS_OUT_OF_MEMORY;
        }
        if (status == NB_STATUS_SUCCESS && threaded) {
            lane->capture = (nb_error_capture_t *)nb_calloc(1, sizeof(nb_error_capture_t));
            if (!lane->capture) status = NB_STATUS_OUT_OF_MEMORY;
        }
    }
    if (status != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_out_of_memory);
    } else if (threaded) {
        nb_device_run_tasks(q->device, run->lane_count, lane_task, run);
    } else {
        run_lane(run, &run->lanes[0]);
    }
    if (status == NB_STATUS_SUCCESS && run->status != NB_STATUS_SUCCESS) {
        status = run->status;
        if (run->read_failed)
            nb_error_push(&nb_error_read_failed);
        else if (run->failure)
            nb_error_replay(run->failure);
    }
    for (int32_t i = 0; run->lanes && i < run->lane_count; ++i) release_lane(q, &run->lanes[i]);
    nb_mem_free(run->lanes);
    nb_mem_free(run->failure);
    if (run->lock) nb_mutex_destroy(run->lock);
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(run->joined.text);
        nb_mem_free(run->joined.words);
    } else {
        *transcript = run->joined.text;
        *num_words = run->joined.count;
        *words = run->joined.words;
    }
    nb_heap_give_back();
    return status;
}

nb_status_t transcribe_long(nb_quill_t *q, const int16_t *pcm, int32_t num_samples, char **transcript,
                            int32_t *num_words, nb_quill_word_t **words) {
    run_t run = {};
    run.q = q;
    run.pcm = pcm;
    run.num_samples = num_samples;
    run.blocks = num_samples / nb_frontend_frame_samples;
    int32_t *labels = nullptr;
    if (q->diarizer) {
        nb_status_t status = label_whole(q, pcm, num_samples, &labels);
        if (status != NB_STATUS_SUCCESS) {
            nb_heap_give_back();
            return status;
        }
    }
    run.labels = labels;
    nb_status_t status = run_stretches(&run, num_samples, transcript, num_words, words);
    if (q->diarizer) nb_diarizer_finish(q->diarizer);
    nb_mem_free(labels);
    return status;
}

// The speaker labels of a whole file, read piece by piece on a pass of its
// own and fed to the diarizer as it is read, so that a speaker keeps one tag
// across stretches without the file's samples or features held whole.
// *blocks is the number of blocks labelled.
nb_status_t label_file(nb_quill_t *q, const char *audio_path, int32_t **labels, int32_t *blocks) {
    constexpr int32_t B = nb_frontend_frame_samples;
    *labels = nullptr;
    *blocks = 0;
    nb_audio_stream_t *stream = nullptr;
    int32_t announced = 0;
    nb_status_t status = nb_audio_stream_open(audio_path, &stream, &announced);
    if (status != NB_STATUS_SUCCESS) return status;
    status = nb_diarizer_feed_begin(q->diarizer, announced / B);
    int16_t pcm[kSpeakerFeedBlocks * B];
    int16_t rows[kSpeakerFeedBlocks * 2 * nb_frontend_bands];
    nb_status_t read = NB_STATUS_SUCCESS;
    for (int32_t done = 0; status == NB_STATUS_SUCCESS && done < announced / B;) {
        int32_t want = announced / B - done < kSpeakerFeedBlocks ? announced / B - done : kSpeakerFeedBlocks;
        int32_t got = 0;
        read = nb_audio_stream_read(stream, want * B, pcm, &got);
        if (read != NB_STATUS_SUCCESS) break;
        if (got / B > 0) status = feed_speaker_blocks(q, pcm, got / B, rows);
        done += got / B;
        if (got < want * B) break;
    }
    nb_quill_frontend_reset(q->frontend);
    nb_audio_stream_close(stream);
    if (read == NB_STATUS_IO_ERROR) {
        nb_error_push(&nb_error_read_failed);
        status = read;
    } else if (read != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_at, nb_tag_features);
        status = NB_STATUS_OUT_OF_MEMORY;
    }
    if (status == NB_STATUS_SUCCESS) status = nb_diarizer_feed_label(q->diarizer, labels, blocks, nullptr);
    if (status != NB_STATUS_SUCCESS) {
        nb_diarizer_feed_drop(q->diarizer);
        nb_diarizer_finish(q->diarizer);
    }
    return status;
}

// Outputs cleared, the search made ready: what every transcription starts with.
nb_status_t begin(nb_quill_t *q, char **transcript, int32_t *num_words, nb_quill_word_t **words) {
    *transcript = nullptr;
    *num_words = 0;
    *words = nullptr;
    if (q->search_stale) {
        if (nb_quill_decoder_reset(q->decoder) != NB_STATUS_SUCCESS) {
            nb_error_push(&nb_error_at, nb_tag_search_reset);
            return NB_STATUS_OUT_OF_MEMORY;
        }
        q->search_stale = 0;
    }
    return NB_STATUS_SUCCESS;
}

} // namespace

nb_status_t nb_quill_transcribe(nb_quill_t *object, const int16_t *pcm, int32_t num_samples, char **transcript,
                                int32_t *num_words, nb_quill_word_t **words) {
    const char *names[] = {"object", "pcm"};
    const void *ptrs[] = {object, pcm};
    for (int i = 0; i < 2; ++i) {
        if (!ptrs[i]) {
            nb_error_push(&nb_error_null_argument, names[i]);
            return NB_STATUS_INVALID_ARGUMENT;
        }
    }
    if (num_samples < 512) {
        nb_error_push(&nb_error_below_minimum, "num_samples", num_samples, 512);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    const char *out_names[] = {"transcript", "num_words", "words"};
    const void *outs[] = {transcript, num_words, words};
    for (int i = 0; i < 3; ++i) {
        if (!outs[i]) {
            nb_error_push(&nb_error_null_argument, out_names[i]);
            return NB_STATUS_INVALID_ARGUMENT;
        }
    }
    nb_quill_t *q = object;
    nb_status_t status = begin(q, transcript, num_words, words);
    if (status != NB_STATUS_SUCCESS) return status;
    if (num_samples > window_of(q)) return transcribe_long(q, pcm, num_samples, transcript, num_words, words);
    return transcribe_stretch(q, pcm, num_samples, transcript, num_words, words);
}

nb_status_t nb_quill_transcribe_stream(nb_quill_t *object, const char *audio_path, char **transcript,
                                       int32_t *num_words, nb_quill_word_t **words) {
    nb_quill_t *q = object;
    run_t run = {};
    run.q = q;
    nb_status_t status = nb_audio_stream_open(audio_path, &run.stream, &run.announced);
    if (status != NB_STATUS_SUCCESS) return status;
    const int32_t count = run.announced;
    bool settled = false;
    const int32_t lookahead = lookahead_of(q);
    run.carry_capacity = count < lookahead ? (count > 0 ? count : 1) : lookahead;
    run.carry = (int16_t *)nb_malloc(sizeof(int16_t) * (size_t)run.carry_capacity);
    if (!run.carry) {
        nb_error_push(&nb_error_out_of_memory);
        status = NB_STATUS_OUT_OF_MEMORY;
    } else if ((status = top_up(&run)) != NB_STATUS_SUCCESS) {
        nb_error_push(&nb_error_read_failed);
    } else if (run.ended && run.carry_length <= window_of(q)) {
        // All of it fits one window: as if decoded whole, a warning that the
        // file was cut short before whatever the transcription says.
        nb_audio_stream_settle(run.stream);
        settled = true;
        status = nb_quill_transcribe(q, run.carry, run.carry_length, transcript, num_words, words);
    } else {
        status = begin(q, transcript, num_words, words);
        int32_t *labels = nullptr;
        if (status == NB_STATUS_SUCCESS && q->diarizer) {
            status = label_file(q, audio_path, &labels, &run.blocks);
            run.labels = labels;
        }
        if (status == NB_STATUS_SUCCESS) status = run_stretches(&run, count, transcript, num_words, words);
        if (q->diarizer) nb_diarizer_finish(q->diarizer);
        nb_mem_free(labels);
    }
    nb_mem_free(run.carry);
    if (status == NB_STATUS_SUCCESS && !settled) nb_audio_stream_settle(run.stream);
    nb_audio_stream_close(run.stream);
    return status;
}
