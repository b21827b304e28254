// Transcription of 16 kHz PCM: features, the recognition network frame by
// frame, one search step per frame, then assembly. Whatever happens, the
// engine is left ready for an independent next call.
#include <chrono>
#include <cstring>

#include "engine/engine.h"
#include "compute/nb_device.h"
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

// Working buffers of one call, given back to the cache on every exit.
struct call_t {
    nb_quill_t *engine;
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
    give_back(c);
    if (q->diarizer && !c->labels_given) nb_diarizer_finish(q->diarizer);
    nb_quill_frontend_reset(q->frontend);
    nb_network_state_reset(q->device, q->acoustic_state);
    if (c->search_started && nb_quill_decoder_reset(q->decoder) != NB_STATUS_SUCCESS) q->search_stale = 1;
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
    nb_quill_t *q = c->engine;
    c->features = take(c, (int64_t)160 * c->blocks);
    if (!c->features) {
        nb_error_push(&nb_error_out_of_memory);
        return fail(c, NB_STATUS_OUT_OF_MEMORY);
    }
    auto *rows = (int16_t *)nb_tensor_map(c->ctx, c->features, NB_MAP_DISCARD);
    nb_status_t status = nb_quill_frontend_features(q->frontend, pcm, c->blocks * nb_frontend_frame_samples, rows);
    nb_tensor_unmap(c->ctx, c->features, NB_UNMAP_CHANGED);
    if (status != NB_STATUS_SUCCESS) return fail_at(c, NB_STATUS_OUT_OF_MEMORY, nb_tag_features);
    return NB_STATUS_SUCCESS;
}

nb_status_t run_layers(call_t *c) {
    nb_layer_fault_t fault = NB_LAYER_FAULT_NONE;
    nb_quill_t *q = c->engine;
    nb_status_t status = nb_network_forward(c->ctx, q->acoustic_model, q->acoustic_state, c->features,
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
    nb_status_t status = nb_network_state_reset(c->ctx, c->engine->acoustic_state);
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
        status = nb_quill_decoder_step(q->decoder, scores);
    }
    nb_tensor_unmap(c->ctx, c->posteriors, NB_UNMAP_UNCHANGED);
    if (scores != local) nb_mem_free(scores);
    if (status != NB_STATUS_SUCCESS) return fail_at(c, status, nb_tag_search);
    nb_buffer_cache_give(c->ctx, c->posteriors);
    c->posteriors = nullptr;
    return NB_STATUS_SUCCESS;
}

// Front end, network, search and assembly over pcm[0..num_samples). With
// `given` the speaker labels come from a diarization of the whole input;
// otherwise a diarizer labels this stretch itself.
nb_status_t transcribe_stretch(nb_quill_t *q, const int16_t *pcm, int32_t num_samples,
                               const nb_quill_speaker_labels_t *given, char **transcript, int32_t *num_words,
                               nb_quill_word_t **words) {
    call_t c = {};
    c.labels_given = given != nullptr;
    c.engine = q;
    c.ctx = q->device;
    c.blocks = num_samples / nb_frontend_frame_samples;

    nb_quill_stage_times_t &times = q->stage_times;
    clock_type::time_point since = clock_type::now();
    nb_status_t status = extract_features(&c, pcm);
    if (status != NB_STATUS_SUCCESS) return status;
    lap(&times.frontend, &since);

    // Without a diarizer assembly tags every word -1.
    nb_quill_speaker_labels_t speaker_labels = {};
    const nb_quill_speaker_labels_t *speakers = given;
    if (q->diarizer && !given) {
        status = nb_diarizer_label(q->diarizer, c.features, c.blocks, &c.labels);
        if (status != NB_STATUS_SUCCESS) return fail(&c, status);
        speaker_labels = {c.labels, c.blocks, q->diarizer, tag_word};
        speakers = &speaker_labels;
    }

    nb_network_t *net = q->acoustic_model;
    if (net->normaliser) {
        nb_normalise_args_t normalise = {c.features,
                                         c.features,
                                         net->normaliser->offset,
                                         net->normaliser->scale,
                                         2 * c.blocks,
                                         net->normaliser->count,
                                         0,
                                         0};
        status = nb_op_normalise(c.ctx, &normalise);
        if (status != NB_STATUS_SUCCESS) return fail_operator(&c, status, nb_tag_normalise);
    }

    c.posteriors = take(&c, (int64_t)4 * net->output->out_features * c.blocks);
    if (!c.posteriors) {
        nb_error_push(&nb_error_out_of_memory);
        return fail(&c, NB_STATUS_OUT_OF_MEMORY);
    }
    if ((status = run_layers(&c)) != NB_STATUS_SUCCESS) return status;
    if ((status = run_output(&c)) != NB_STATUS_SUCCESS) return status;
    lap(&times.network, &since);
    if ((status = search(&c)) != NB_STATUS_SUCCESS) return status;
    lap(&times.search, &since);

    status = nb_quill_assemble(q->decoder, q->confidence_coefficients, speakers, transcript, num_words, words);
    if (status != NB_STATUS_SUCCESS) return fail(&c, status);
    lap(&times.assembly, &since);
    give_back(&c);
    if (q->diarizer && !given) nb_diarizer_finish(q->diarizer);
    give_back_heap(&c);
    return NB_STATUS_SUCCESS;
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

// The cut after `start`: the block boundary in the search region whose 10 ms
// are the quietest, the latest of equals.
int32_t find_cut(const int16_t *pcm, int32_t num_samples, int32_t start, int32_t window) {
    constexpr int32_t B = nb_frontend_frame_samples;
    int32_t hi = start + window;
    if (hi > num_samples - kLastStretchSamples) hi = num_samples - kLastStretchSamples;
    int32_t lo = start + window - window / 3;
    int32_t first = (lo + B - 1) / B, last = hi / B;
    int32_t best = last;
    int64_t best_energy = INT64_MAX;
    for (int32_t b = first; b <= last; ++b) {
        const int16_t *x = pcm + (size_t)b * B - kPauseSamples / 2;
        int64_t energy = 0;
        for (int32_t k = 0; k < kPauseSamples; ++k) energy += (int64_t)x[k] * x[k];
        if (energy <= best_energy) {
            best_energy = energy;
            best = b;
        }
    }
    return best * B;
}

// The input as a whole labelled by the diarizer, so that a speaker keeps one
// tag across stretches.
nb_status_t label_whole(nb_quill_t *q, const int16_t *pcm, int32_t num_samples, int32_t **labels) {
    call_t c = {};
    c.engine = q;
    c.ctx = q->device;
    c.blocks = num_samples / nb_frontend_frame_samples;
    nb_status_t status = extract_features(&c, pcm);
    if (status != NB_STATUS_SUCCESS) return status;
    status = nb_diarizer_label(q->diarizer, c.features, c.blocks, &c.labels);
    if (status != NB_STATUS_SUCCESS) return fail(&c, status);
    *labels = c.labels;
    c.labels = nullptr;
    give_back(&c);
    return NB_STATUS_SUCCESS;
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

nb_status_t transcribe_long(nb_quill_t *q, const int16_t *pcm, int32_t num_samples, char **transcript,
                            int32_t *num_words, nb_quill_word_t **words) {
    const int32_t window = window_of(q);
    const int32_t blocks = num_samples / nb_frontend_frame_samples;
    int32_t *labels = nullptr;
    if (q->diarizer) {
        nb_status_t status = label_whole(q, pcm, num_samples, &labels);
        if (status != NB_STATUS_SUCCESS) {
            nb_heap_give_back();
            return status;
        }
    }
    nb_quill_decoder_t *d = q->decoder;
    joined_t r = {};
    nb_status_t status = NB_STATUS_SUCCESS;
    for (int32_t start = 0; start < num_samples && status == NB_STATUS_SUCCESS;) {
        const bool more = num_samples - start > window;
        const int32_t end = more ? find_cut(pcm, num_samples, start, window) : num_samples;
        const int32_t offset = start / nb_frontend_frame_samples;
        nb_quill_speaker_labels_t speakers = {labels + offset, blocks - offset, q->diarizer, tag_word};
        d->frame_offset = offset;
        d->continues = more ? 1 : 0;
        char *text = nullptr;
        int32_t count = 0;
        nb_quill_word_t *part = nullptr;
        status = transcribe_stretch(q, pcm + start, end - start, labels ? &speakers : nullptr, &text, &count, &part);
        if (status == NB_STATUS_SUCCESS && !join(&r, text, part, count)) {
            nb_error_push(&nb_error_out_of_memory);
            status = NB_STATUS_OUT_OF_MEMORY;
        }
        nb_mem_free(text);
        nb_mem_free(part);
        start = end;
    }
    // The next call starts a new input whatever happened to this one.
    d->frame_offset = 0;
    d->continues = 0;
    d->at_start = 1;
    d->capitalise_next = 1;
    if (q->diarizer) nb_diarizer_finish(q->diarizer);
    nb_mem_free(labels);
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(r.text);
        nb_mem_free(r.words);
    } else {
        *transcript = r.text;
        *num_words = r.count;
        *words = r.words;
    }
    nb_heap_give_back();
    return status;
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
    *transcript = nullptr;
    *num_words = 0;
    *words = nullptr;

    nb_quill_t *q = object;
    if (q->search_stale) {
        if (nb_quill_decoder_reset(q->decoder) != NB_STATUS_SUCCESS) {
            nb_error_push(&nb_error_at, nb_tag_search_reset);
            return NB_STATUS_OUT_OF_MEMORY;
        }
        q->search_stale = 0;
    }
    if (num_samples > window_of(q)) return transcribe_long(q, pcm, num_samples, transcript, num_words, words);
    return transcribe_stretch(q, pcm, num_samples, nullptr, transcript, num_words, words);
}
