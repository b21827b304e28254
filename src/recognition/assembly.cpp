// Walks the best path three times: word ids, the transcript string, then the
// per-word frames and costs that become times and confidences.
#include <cmath>
#include <cstring>

#include "error/nb_error.h"
#include "model/nb_language.h"
#include "platform/nb_alloc.h"
#include "recognition/assembly.h"
#include "recognition/decoder.h"
#include "recognition/nb_graph.h"

namespace {

const char *const assembly_tag = nb_tag_assembly;
const char *const reset_tag = nb_tag_search_reset;

bool in_list(const int32_t *ids, int32_t count, int32_t word) {
    for (int32_t i = 0; i < count; ++i)
        if (ids[i] == word) return true;
    return false;
}

// Borrowed views for one assembly; nothing here is owned. Words passed to its methods are
// vocabulary indexes, not the index + 1 kept in the ids array.
struct path_t {
    const nb_quill_decoder_t *decoder;
    const nb_quill_graph_t *graph;
    const nb_quill_vocabulary_t *vocabulary;

    bool is_punctuation(int32_t word) const {
        return in_list(vocabulary->punctuation_ids, vocabulary->punctuation_count, word);
    }
    bool is_sentence_end(int32_t word) const {
        return in_list(vocabulary->sentence_end_ids, vocabulary->sentence_end_count, word);
    }
    // A word boundary: the hypothesis that entered a state through a
    // word-output arc (blank frames after it keep arc and state).
    bool is_boundary(const nb_quill_hypothesis_t *h, const nb_quill_hypothesis_t *later) const {
        // -1 marks a hypothesis that came through no arc, and below it marks an arc that outputs
        // no word.
        if (h->arc == -1) return false;
        int32_t word = graph->arc_word[h->arc];
        if (word == -1) return false;
        // `later` is the neighbour nearer the end of the path. In a run of hypotheses on one state
        // only the last counts, so a word held over three frames is found once.
        if (later && later->state == h->state) return false;
        // With punctuation off its words are no boundaries in any walk, so they never reach the
        // ids and their frames and costs fall to neighbouring words.
        return decoder->punctuation_enabled || !is_punctuation(word);
    }
    int32_t token_of(const nb_quill_hypothesis_t *h) const { return h->arc == -1 ? 0 : graph->arc_token[h->arc]; }
};

// Vocabulary index of `word` by byte-wise binary search, or -1.
int32_t find_word(const nb_quill_vocabulary_t *vocabulary, const char *word) {
    // The match, if there is one, lies in [lo, hi); the words must be sorted in strcmp order. With
    // 5 words mid is 2; if that word is smaller, lo becomes 3 and mid 4.
    int32_t lo = 0, hi = vocabulary->word_count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = strcmp(vocabulary->words[mid], word);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// The graph's likeliest sentence-end mark after the state `best` ends in, or
// -1 when the graph has none there.
int32_t implied_mark(const path_t &p, const nb_quill_hypothesis_t *best) {
    const nb_quill_graph_t *g = p.graph;
    if (!g->end_mark || best->state < 0 || best->state >= g->end_cost_count) return -1;
    const int32_t word = g->end_mark[best->state];
    return word >= 0 && word < p.vocabulary->word_count && p.is_sentence_end(word) ? word : -1;
}

// Matches the exact code only: "ja-JP" is not accepted. The checks stop at the first mismatch, so
// a shorter code is not read past its end.
bool is_ja(const nb_quill_language_t *language) {
    return language && language->code[0] == 'j' && language->code[1] == 'a' && language->code[2] == '\0';
}

// Length in bytes of the part that is shown. For Japanese it ends before the first '#', so "abc#x"
// gives 3 and a word starting with '#' gives 0.
size_t visible_length(const char *word, bool ja) {
    if (!ja) return strlen(word);
    const char *hash = strchr(word, '#');
    return hash ? (size_t)(hash - word) : strlen(word);
}

// The first sentence-end string of the language, with the status its absence
// or a corrupt list gives.
nb_status_t first_sentence_end(const nb_quill_language_t *language, const char **out) {
    // `out` is written on success only and then points into the language's own list, not to a
    // copy.
    if (!language || !language->punctuation) return NB_STATUS_INVALID_STATE;
    const nb_string_list_t &list = language->punctuation->sentence_end;
    if (list.count < 0) return NB_STATUS_INVALID_ARGUMENT;
    if (list.count == 0) return NB_STATUS_INVALID_STATE;
    *out = list.strings[0];
    return NB_STATUS_SUCCESS;
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c; }

// Orders `entry`, folded to lower case, against the `size` bytes of `word`.
int compare_folded(const char *entry, const char *word, size_t size) {
    size_t i = 0;
    for (; entry[i] != '\0' && i < size; ++i) {
        unsigned char a = fold((unsigned char)entry[i]), b = (unsigned char)word[i];
        if (a != b) return a < b ? -1 : 1;
    }
    if (entry[i] != '\0') return 1;
    return i < size ? -1 : 0;
}

// The usual spelling of a word that is not written in lower case ("I",
// "Boston", "McDonald"), from the casing table of the language: word list A
// when its first string is the tag below, followed by the spellings sorted by
// their lower-case form. Null when the word has none; a spelling that is not
// the word itself in other capitals is never used.
const char casing_tag[] = "quill-casing-1";

const char *cased_form(const nb_quill_language_t *language, const char *word, size_t size) {
    if (!language || !language->has_word_list_a) return nullptr;
    const nb_string_list_t &list = language->word_list_a;
    if (list.count < 2 || !list.strings || !list.strings[0] || strcmp(list.strings[0], casing_tag) != 0) return nullptr;
    int32_t lo = 1, hi = list.count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        const char *entry = list.strings[mid];
        if (!entry) return nullptr;
        int c = compare_folded(entry, word, size);
        if (c == 0) return entry;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Builds the transcript of word ids ids[0..n) (vocabulary index + 1); the
// spacing and capitalisation flags of the decoder carry across words.
char *build_transcript(nb_quill_decoder_t *d, const path_t &p, const int32_t *ids, int32_t n) {
    const nb_quill_language_t *language = d->language;
    bool ja = is_ja(language);
    bool spaces = language && language->punctuation && language->punctuation->spaces_between_words;
    size_t length = 0;
    uint8_t at_start = d->at_start;
    for (int32_t i = 0; i < n; ++i) {
        int32_t word = ids[i] - 1;
        if (!p.is_punctuation(word)) {
            if (at_start)
                at_start = 0;
            else if (spaces)
                length += 1;
        }
        length += visible_length(p.vocabulary->words[word], ja);
    }
    char *text = (char *)nb_malloc(length + 1);
    if (!text) return nullptr;
    char *out = text;
    for (int32_t i = 0; i < n; ++i) {
        int32_t word = ids[i] - 1;
        const char *visible = p.vocabulary->words[word];
        size_t size = visible_length(visible, ja);
        if (p.is_punctuation(word)) {
            memcpy(out, visible, size);
            out += size;
            d->capitalise_next = p.is_sentence_end(word) ? 1 : 0;
            continue;
        }
        if (d->at_start)
            d->at_start = 0;
        else if (spaces)
            *out++ = ' ';
        const char *cased = d->punctuation_enabled ? cased_form(language, visible, size) : nullptr;
        memcpy(out, cased ? cased : visible, size);
        if (size > 0 && d->capitalise_next && out[0] >= 'a' && out[0] <= 'z') out[0] = (char)(out[0] - 'a' + 'A');
        out += size;
        d->capitalise_next = 0;
    }
    *out = '\0';
    return text;
}

// Parallel arrays indexed by position in the ids array. Frame numbers start at 1 here; 0 means
// that no token frame was seen.
struct word_data_t {
    int32_t *start_frame;
    int32_t *end_frame;
    int32_t *token_count;
    float *acoustic;
    float *graph;
};

// Also runs after a failed alloc_word_data, when some of the arrays may be null.
void free_word_data(word_data_t *w) {
    nb_mem_free(w->start_frame);
    nb_mem_free(w->end_frame);
    nb_mem_free(w->token_count);
    nb_mem_free(w->acoustic);
    nb_mem_free(w->graph);
}

// At least one element is requested, so a null array means lack of memory and not an empty
// request. collect_word_data relies on the zeroed contents. On false the caller still has to free
// what was obtained.
bool alloc_word_data(word_data_t *w, int32_t m) {
    size_t count = m > 0 ? (size_t)m : 1;
    w->start_frame = (int32_t *)nb_calloc(count, sizeof(int32_t));
    w->end_frame = (int32_t *)nb_calloc(count, sizeof(int32_t));
    w->token_count = (int32_t *)nb_calloc(count, sizeof(int32_t));
    w->acoustic = (float *)nb_calloc(count, sizeof(float));
    w->graph = (float *)nb_calloc(count, sizeof(float));
    return w->start_frame && w->end_frame && w->token_count && w->acoustic && w->graph;
}

// Frames and costs of words 0..m-1, walking back from the end of the path.
void collect_word_data(const path_t &p, const nb_quill_hypothesis_t *best, int32_t m, int32_t k, word_data_t *w) {
    float saved_acoustic = best->acoustic, saved_graph = best->graph_cost;
    const nb_quill_hypothesis_t *later = nullptr;
    for (const nb_quill_hypothesis_t *h = best; h; later = h, h = h->back) {
        bool boundary = p.is_boundary(h, later);
        if (boundary) {
            if (k < m - 1) {
                w->acoustic[k + 1] = saved_acoustic - h->acoustic;
                w->graph[k + 1] = saved_graph - h->graph_cost;
                saved_acoustic = h->acoustic;
                saved_graph = h->graph_cost;
            }
            k -= 1;
        }
        int32_t token = p.token_of(h);
        if (token > 0 && k < m - 1 && k + 1 >= 0) {
            // Blank frames keep the arc of the token before them; they are the
            // silence after the word, not the word, and must not stretch its
            // end over a pause or the quiet end of a recording.
            if (!h->blank_flag) {
                if (w->end_frame[k + 1] == 0) w->end_frame[k + 1] = h->frames;
                w->start_frame[k + 1] = h->frames;
            }
            if (token != (later ? p.token_of(later) : 0)) w->token_count[k + 1] += 1;
        }
    }
    if (m > 0) {
        w->acoustic[0] = saved_acoustic;
        w->graph[0] = saved_graph;
    }
}

float frame_seconds(int32_t frames) {
    // Each frame adds 512 / 16000 s, or 32 ms, so 10 frames give 0.32. Widening to 64 bits first
    // keeps the shift from overflowing; the result is rounded to whole milliseconds.
    float ms = (float)((int64_t)frames << 9) / 16000.0f * 1000.0f;
    return std::round(ms) / 1000.0f;
}

nb_status_t reset_decoder(nb_quill_decoder_t *d) {
    nb_status_t status = nb_quill_decoder_reset(d);
    if (status != NB_STATUS_SUCCESS) nb_error_push(&nb_error_at, reset_tag);
    return status;
}

// The spacing and capital flags as the last stretch left them.
struct text_flags_t {
    uint8_t at_start;
    uint8_t capitalise_next;
};

// After the reset: a stretch the input continues after hands its flags on.
void keep_flags(nb_quill_decoder_t *d, text_flags_t flags) {
    if (!d->continues) return;
    d->at_start = flags.at_start;
    d->capitalise_next = flags.capitalise_next;
}

// Records the failure and hands the status back, so callers can return it directly; freeing is
// left to them.
nb_status_t fail(nb_status_t status) {
    nb_error_push(&nb_error_at, assembly_tag);
    return status;
}

// No word on the path: an empty transcript, or the sentence end that is still
// owed when the previous text ended mid-sentence.
nb_status_t assemble_empty(nb_quill_decoder_t *d, char **transcript, int32_t *num_words, nb_quill_word_t **words) {
    const char *text = "";
    // Only punctuation itself owes a sentence end; with punctuation off an
    // empty result is empty. A stretch the input continues after owes nothing.
    if (!d->continues && !d->capitalise_next && d->punctuation_enabled) {
        nb_status_t status = first_sentence_end(d->language, &text);
        if (status != NB_STATUS_SUCCESS) return fail(status);
    }
    size_t size = strlen(text) + 1;
    char *copy = (char *)nb_malloc(size);
    if (!copy) return fail(NB_STATUS_OUT_OF_MEMORY);
    memcpy(copy, text, size);
    const text_flags_t flags = {d->at_start, d->capitalise_next};
    nb_status_t status = reset_decoder(d);
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(copy);
        return status;
    }
    keep_flags(d, flags);
    *transcript = copy;
    *num_words = 0;
    *words = nullptr;
    return NB_STATUS_SUCCESS;
}

} // namespace

nb_status_t nb_quill_assemble(nb_quill_decoder_t *d, const float *c, const nb_quill_speaker_labels_t *speakers,
                              char **transcript, int32_t *num_words, nb_quill_word_t **words) {
    const path_t p = {d, d->graph, d->graph->vocabulary};
    const nb_quill_hypothesis_t *best = nb_quill_decoder_best_final(d);
    if (!best || !best->history->parent) return assemble_empty(d, transcript, num_words, words);

    int32_t n = 0;
    for (const nb_quill_hypothesis_t *h = best, *later = nullptr; h; later = h, h = h->back)
        if (p.is_boundary(h, later)) n += 1;
    if (n == 0) return assemble_empty(d, transcript, num_words, words);

    auto *ids = (int32_t *)nb_malloc(sizeof(int32_t) * ((size_t)n + 1));
    if (!ids) return fail(NB_STATUS_OUT_OF_MEMORY);
    int32_t at = n;
    for (const nb_quill_hypothesis_t *h = best, *later = nullptr; h; later = h, h = h->back)
        if (p.is_boundary(h, later)) ids[--at] = p.graph->arc_word[h->arc] + 1;

    // Punctuation alone (the network's guess over silence) is no transcript.
    bool any_word = false;
    for (int32_t i = 0; i < n && !any_word; ++i) any_word = !p.is_punctuation(ids[i] - 1);
    if (!any_word) {
        nb_mem_free(ids);
        return assemble_empty(d, transcript, num_words, words);
    }

    const int32_t path_words = n;
    if (d->punctuation_enabled && !d->continues && !p.is_punctuation(ids[n - 1] - 1)) {
        // The sentence-end mark the language model finds likeliest where the
        // path ends, else the language's first.
        int32_t word = implied_mark(p, best);
        nb_status_t status = NB_STATUS_SUCCESS;
        if (word < 0) {
            const char *end = nullptr;
            status = first_sentence_end(d->language, &end);
            word = status == NB_STATUS_SUCCESS ? find_word(p.vocabulary, end) : -1;
        }
        if (status == NB_STATUS_SUCCESS && word < 0) status = NB_STATUS_INVALID_ARGUMENT;
        if (status != NB_STATUS_SUCCESS) {
            nb_mem_free(ids);
            return fail(status);
        }
        ids[n++] = word + 1;
    }

    char *text = build_transcript(d, p, ids, n);
    if (!text) {
        nb_mem_free(ids);
        return fail(NB_STATUS_OUT_OF_MEMORY);
    }

    int32_t m = n;
    if (p.is_punctuation(ids[m - 1] - 1)) m -= 1;
    word_data_t data = {};
    if (!alloc_word_data(&data, m)) {
        free_word_data(&data);
        nb_mem_free(ids);
        nb_mem_free(text);
        return fail(NB_STATUS_OUT_OF_MEMORY);
    }
    // The walk back starts at the path's last word whatever was appended or
    // dropped: a dropped trailing punctuation word then owns no entry, and an
    // appended word owns no frames.
    collect_word_data(p, best, m, path_words - 1, &data);

    int32_t count = 0;
    for (int32_t i = 0; i < m; ++i)
        if (!p.is_punctuation(ids[i] - 1)) count += 1;

    const text_flags_t flags = {d->at_start, d->capitalise_next};
    nb_status_t status = reset_decoder(d);
    if (status != NB_STATUS_SUCCESS) {
        free_word_data(&data);
        nb_mem_free(ids);
        nb_mem_free(text);
        return status;
    }
    keep_flags(d, flags);

    nb_quill_word_t *out = nullptr;
    if (count > 0) {
        out = (nb_quill_word_t *)nb_malloc(sizeof(nb_quill_word_t) * (size_t)count);
        if (!out) {
            nb_error_push(&nb_error_out_of_memory);
            status = NB_STATUS_OUT_OF_MEMORY;
        }
    }
    for (int32_t i = 0, j = 0; out && i < m && status == NB_STATUS_SUCCESS; ++i) {
        int32_t word = ids[i] - 1;
        if (p.is_punctuation(word)) continue;
        nb_quill_word_t *w = &out[j++];
        w->word = p.vocabulary->words[word];
        // A word heard on a single frame still lasts that frame: its end is
        // one frame after its start, where the next word starts at the earliest.
        int32_t end_frame = data.end_frame[i];
        if (end_frame == data.start_frame[i] && end_frame > 0) end_frame += 1;
        w->start_sec = frame_seconds(data.start_frame[i] + d->frame_offset);
        w->end_sec = frame_seconds(end_frame + d->frame_offset);
        // A word without token frames (an empty pronunciation) has no
        // acoustic evidence per token; dividing by zero would give NaN.
        int32_t tokens = data.token_count[i];
        float per_token = tokens > 0 ? c[1] * data.acoustic[i] / (float)tokens : 0.0f;
        float x = per_token + c[0] * (float)tokens + c[2] * data.graph[i] + c[3];
        w->confidence = (float)(1.0 / (1.0 + std::exp(-(double)x)));
        w->speaker_tag = -1;
        if (speakers && speakers->labels && speakers->frame_count > 0) {
            int32_t first = data.start_frame[i] - 1, last = data.end_frame[i] - 1;
            int32_t top = speakers->frame_count - 1;
            first = first < 0 ? 0 : (first > top ? top : first);
            last = last < 0 ? 0 : (last > top ? top : last);
            status = speakers->tag_word(speakers->tagger, speakers->labels, first, last, &w->speaker_tag);
        }
    }
    free_word_data(&data);
    nb_mem_free(ids);
    if (status != NB_STATUS_SUCCESS) {
        nb_mem_free(out);
        nb_mem_free(text);
        return status;
    }
    *transcript = text;
    *num_words = count;
    *words = out;
    return NB_STATUS_SUCCESS;
}
