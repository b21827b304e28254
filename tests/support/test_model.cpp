#include "support/test_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "model/nb_model_writer.h"
#include "platform/nb_alloc.h"
#include "recognition/blob_encode.h"

namespace test_tones {
namespace {

// Mel band whose peak each tone token sits on (the tone is the band's centre bin).
constexpr int kBand[kTokens] = {0, 14, 18, 22, 26, 30};
constexpr int kCentreBin[kTokens] = {0, 34, 50, 70, 96, 129};
constexpr int kUnits = 4;                       // hidden units per tone token
constexpr int kHidden = kUnits * (kTokens - 1); // H
constexpr int kInput = 80;

const char *const kWords[] = {".", "hello", "quill", "tone", "world"};
const std::vector<int> kSpellings[] = {{5}, {1, 2}, {2, 4}, {1, 3}, {3, 4}};

// One direction of the single recurrent layer. Update and output gates sit
// near 0.88 from their biases; the candidate of each unit is its tone band's
// normalised level in both hops, so a unit's state follows "tone present".
struct Layer {
    std::vector<int8_t> in_bias, in_weights, rec_bias, rec_weights;
    nb_recurrent_view_t view() const {
        nb_recurrent_view_t v = {};
        v.input = {kInput, 3 * kHidden, in_bias.data(), in_weights.data()};
        v.recurrent = {kHidden, 3 * kHidden, rec_bias.data(), rec_weights.data()};
        return v;
    }
};

Layer make_layer() {
    Layer l;
    l.in_bias.assign(3 * kHidden, 0);
    l.rec_bias.assign(3 * kHidden, 0);
    l.in_weights.assign(3 * kHidden * kInput, 0);
    l.rec_weights.assign(3 * kHidden * kHidden, 0);
    for (int u = 0; u < kHidden; ++u) {
        l.in_bias[u] = l.rec_bias[u] = 127;                             // z
        l.in_bias[2 * kHidden + u] = l.rec_bias[2 * kHidden + u] = 127; // o
        int band = kBand[1 + u / kUnits];
        int8_t *g = &l.in_weights[(kHidden + u) * kInput];
        g[band] = 127;
        g[40 + band] = 127;
    }
    return l;
}

// The speaker network. Its input is the raw log-mel features of one block
// (two hops), where silence reads -32768 and a band without a tone still
// reads far below a band with one, so every unit must tell "tone" from "no
// tone" by sign: the normaliser puts the tone bands' threshold at 0 and
// leaves the other bands at 0 whatever they hold. One unit per tone band
// follows its band (about +1 with the tone, -1 without); the output adds the
// units of tones 1-2 into the first dimension, of tones 3-4 into the second,
// and their absence into the third, so that "hello" embeds near (1, -1, 0),
// "world" near (-1, 1, 0) and silence at (-1, -1, 1), the reference voice.
constexpr int kSpeakerBand[kSpeakerHidden] = {kBand[1], kBand[2], kBand[3], kBand[4]};

struct SpeakerNetwork {
    std::vector<int16_t> offset = std::vector<int16_t>(40, 0), scale = std::vector<int16_t>(40, 0);
    std::vector<int8_t> in_bias, in_weights, rec_bias, rec_weights, out_bias, out_weights;
    std::vector<float> reference;
    nb_recurrent_view_t layer = {};

    SpeakerNetwork() {
        constexpr int H = kSpeakerHidden;
        for (int band : kSpeakerBand) {
            offset[band] = -4000;
            scale[band] = 1024;
        }
        in_bias.assign(3 * H, 0);
        rec_bias.assign(3 * H, 0);
        in_weights.assign(3 * H * kInput, 0);
        rec_weights.assign(3 * H * H, 0);
        for (int u = 0; u < H; ++u) {
            in_bias[u] = rec_bias[u] = 127;                            // z
            in_bias[2 * H + u] = rec_bias[2 * H + u] = 127;            // o
            in_weights[(H + u) * kInput + kSpeakerBand[u]] = 127;      // g, first hop
            in_weights[(H + u) * kInput + 40 + kSpeakerBand[u]] = 127; // g, second hop
        }
        out_weights = {64, 64, 0, 0, 0, 0, 64, 64, -32, -32, -32, -32};
        out_bias = {86, 86, -86};
        reference = {-0.57735f, -0.57735f, 0.57735f};
        layer.input = {kInput, 3 * H, in_bias.data(), in_weights.data()};
        layer.recurrent = {H, 3 * H, rec_bias.data(), rec_weights.data()};
    }

    nb_diarization_view_t view(int32_t window, int32_t context) const {
        nb_diarization_view_t v = {};
        v.network.normaliser = {40, offset.data(), scale.data()};
        v.network.num_layers = 1;
        v.network.forward = &layer;
        v.network.backward = &layer;
        v.network.output = {kSpeakerHidden, kSpeakerDimension, out_bias.data(), out_weights.data()};
        v.network.param_a = window;
        v.network.param_b = context;
        memcpy(v.thresholds, kSpeakerThresholds, sizeof v.thresholds);
        v.reference_count = (int32_t)reference.size();
        v.reference = reference.data();
        return v;
    }
};

struct Vocabulary {
    std::vector<int32_t> pron_word, pron_offset, tokens;
};

void put_u16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}
void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

} // namespace

double tone_hz(int token) { return kCentreBin[token] * 16000.0 / 512.0; }

std::vector<int> spelling(const std::string &word) {
    for (size_t i = 0; i < std::size(kWords); ++i)
        if (word == kWords[i]) return kSpellings[i];
    return {};
}

std::vector<uint8_t> build_model(const Options &o, Layout *layout) {
    std::vector<uint8_t> bytes;
    FILE *f = tmpfile();
    if (!f) return bytes;
    Layout at = {};

    // Network: normaliser, one bidirectional layer, output layer.
    std::vector<int16_t> offset(40, -4096), scale(40, 256);
    nb_normaliser_view_t normaliser = {40, offset.data(), scale.data()};
    Layer layer = make_layer();
    nb_recurrent_view_t forward = layer.view(), backward = layer.view();
    std::vector<int8_t> out_bias(kTokens, 0), out_weights(kTokens * kHidden, 0);
    for (int k = 1; k < kTokens; ++k)
        for (int u = 0; u < kUnits; ++u) out_weights[k * kHidden + (k - 1) * kUnits + u] = 127;
    nb_acoustic_view_t network = {};
    network.num_layers = 1;
    network.normaliser = &normaliser;
    network.forward = &forward;
    network.backward = &backward;
    network.output = {kHidden, kTokens, out_bias.data(), out_weights.data()};
    memcpy(network.language, o.acoustic_language.c_str(), std::min<size_t>(3, o.acoustic_language.size() + 1));
    nb_model_write_identity(f, "quill", "3.0.0");
    nb_model_write_acoustic(f, &network);
    at.identity_and_acoustic = ftell(f);

    nb_model_write_decoder_params(f, o.weight_scale, o.blank_penalty);
    at.decoder_params = ftell(f);
    // Confidence: x = 3 - 2 * acoustic per token - 0.5 * graph.
    const int16_t confidence[4] = {0, -2048, -512, 3072};
    nb_model_write_confidence(f, confidence);
    at.confidence = ftell(f);

    char text[] = "test tones";
    char dot[] = ".";
    char *dots[] = {dot};
    nb_quill_punctuation_t punctuation = {};
    punctuation.sentence_end = {o.sentence_end ? 1 : 0, dots};
    punctuation.punctuation = {1, dots};
    punctuation.spaces_between_words = 1;
    nb_quill_language_t language = {};
    memcpy(language.code, o.language_code.c_str(), std::min<size_t>(3, o.language_code.size() + 1));
    language.text = text;
    language.punctuation = &punctuation;
    nb_model_write_language(f, &language);
    at.language = ftell(f);

    std::vector<int32_t> pron_word, pron_offset = {0}, tokens;
    for (size_t w = 0; w < std::size(kWords); ++w) {
        std::vector<int> spelt = kSpellings[w];
        if (o.spell_quill_with > 0 && std::string(kWords[w]) == "quill") spelt = {o.spell_quill_with};
        pron_word.push_back((int32_t)w);
        for (int t : spelt) tokens.push_back(t);
        pron_offset.push_back((int32_t)tokens.size());
    }
    // Preorder: root, ".", "hello" with child "world", "quill", "tone", "world".
    const int32_t depth[] = {0, 1, 1, 2, 1, 1, 1};
    const int32_t lm_word[] = {-1, 0, 1, 4, 2, 3, 4};
    const int8_t prob[] = {0, -16, -8, -2, -8, -8, -8};
    const int8_t backoff[] = {0, 0, -4, 0, 0, 0, 0};
    nb_quill_blob_source_t source = {};
    source.word_count = (int32_t)std::size(kWords);
    source.words = kWords;
    source.pronunciation_count = (int32_t)pron_word.size();
    source.pronunciation_word = pron_word.data();
    source.pronunciation_offset = pron_offset.data();
    source.tokens = tokens.data();
    source.token_inventory = kTokens;
    source.lm_node_count = 7;
    source.lm_depth = depth;
    source.lm_word = lm_word;
    source.lm_prob = prob;
    source.lm_backoff = backoff;
    source.lm_order = 2;
    uint8_t *blob = nullptr;
    int64_t blob_size = 0;
    if (nb_quill_blob_encode(&source, &blob, &blob_size) == NB_STATUS_SUCCESS) {
        nb_model_write_blob(f, blob, (int32_t)blob_size);
        nb_mem_free(blob);
    }
    at.blob = ftell(f);
    if (o.diarization) {
        SpeakerNetwork speakers;
        nb_diarization_view_t section = speakers.view(o.speaker_window, o.speaker_context);
        nb_model_write_diarization(f, &section);
    }
    at.diarization = ftell(f);
    at.total = at.diarization;

    bytes.resize((size_t)at.total);
    rewind(f);
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    fclose(f);
    if (layout) *layout = at;
    return bytes;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::vector<int16_t> speak(const std::vector<std::string> &words) {
    std::vector<int16_t> pcm(kGapSamples, 0);
    for (const std::string &w : words) {
        for (int token : spelling(w)) {
            double step = 2.0 * M_PI * tone_hz(token) / 16000.0;
            for (int i = 0; i < kToneSamples; ++i) pcm.push_back((int16_t)std::lround(kAmplitude * std::sin(step * i)));
        }
        pcm.insert(pcm.end(), kGapSamples, 0);
    }
    return pcm;
}

long word_onset(const std::vector<std::string> &words, size_t i) {
    long at = kGapSamples;
    for (size_t k = 0; k < i; ++k) at += (long)spelling(words[k]).size() * kToneSamples + kGapSamples;
    return at;
}

std::vector<uint8_t> wav_bytes(const std::vector<int16_t> &samples) {
    std::vector<uint8_t> out;
    uint32_t data = (uint32_t)samples.size() * 2;
    for (char c : std::string("RIFF")) out.push_back((uint8_t)c);
    put_u32(out, 36 + data);
    for (char c : std::string("WAVEfmt ")) out.push_back((uint8_t)c);
    put_u32(out, 16);
    put_u16(out, 1);     // PCM
    put_u16(out, 1);     // mono
    put_u32(out, 16000); // rate
    put_u32(out, 32000); // bytes per second
    put_u16(out, 2);     // block align
    put_u16(out, 16);    // bits
    for (char c : std::string("data")) out.push_back((uint8_t)c);
    put_u32(out, data);
    for (int16_t s : samples) put_u16(out, (uint16_t)s);
    return out;
}

std::vector<std::string> sample_words() { return {"hello", "world", "quill", "tone"}; }

std::vector<std::string> repeated_sample_words(int times) {
    std::vector<std::string> words;
    for (int i = 0; i < times; ++i)
        for (const std::string &w : sample_words()) words.push_back(w);
    return words;
}

} // namespace test_tones
