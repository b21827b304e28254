// Reading a model file section by section for inspection, and the shapes of
// its stored networks. Every length is checked against the bytes present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model_label.h"

namespace quill_model {

struct LinearShape {
    int32_t in = 0, out = 0;
};

struct NetworkShape {
    uint32_t reserved = 0;
    int32_t layers = 0;
    int32_t normaliser = 0; // channels, 0 when absent
    std::vector<LinearShape> forward_input, forward_recurrent, backward_input, backward_recurrent;
    LinearShape output;
    std::string language;             // recognition network only
    int32_t param_a = 0, param_b = 0; // embedding network only
    uint64_t parameters = 0;
    uint64_t bytes = 0;
};

struct DiarizationSection {
    std::string tag, version;
    NetworkShape network;
    float thresholds[5] = {};
    uint32_t reference_count = 0;
    uint64_t bytes = 0;
};

struct LanguageFields {
    std::string code, text;
    bool has_list_a = false, has_punctuation = false;
    std::vector<std::string> list_a, list_b, sentence_end, punctuation;
    int32_t value = 0;
    uint8_t flag = 0, spaces = 0;
};

struct BlobFigures {
    int32_t bytes = 0;
    int32_t vocabulary_nodes = 0, words = 0;
    int32_t lexicon_nodes = 0, token_width = 0, pronunciations = 0, lexicon_count = 0;
    int32_t lm_nodes = 0, lm_order = 0, word_width = 0;
    std::vector<int64_t> ngrams_by_order;
    int32_t state_capacity = 0, arc_capacity = 0; // 0: not stored
    int32_t states = 0, arcs = 0;
    int32_t max_token = 0;
    std::string build_status; // "ok" or the failure
};

struct ModelSummary {
    std::string name, version;
    NetworkShape network;
    int16_t decoder[2] = {};
    int16_t confidence[4] = {};
    LanguageFields language;
    BlobFigures blob;
    std::optional<DiarizationSection> diarization;
    std::optional<quill_cli::ModelLabel> label; // the trailer after the last section
    uint64_t label_bytes = 0;
    uint64_t file_bytes = 0;
};

// Byte cursor that throws std::runtime_error when a read would pass the end.
class ByteReader {
public:
    ByteReader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    size_t pos() const { return pos_; }
    size_t left() const { return n_ - pos_; }
    const uint8_t *take(size_t count, const char *what);
    uint8_t u8(const char *what) { return *take(1, what); }
    int16_t i16(const char *what);
    int32_t i32(const char *what);
    uint32_t u32(const char *what) { return static_cast<uint32_t>(i32(what)); }
    float f32(const char *what);
    std::string cstring(const char *what);

private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
};

NetworkShape read_acoustic_network(ByteReader &r);
NetworkShape read_embedding_network(ByteReader &r);
DiarizationSection read_diarization(ByteReader &r);
LanguageFields read_language_body(ByteReader &r);
BlobFigures inspect_blob(const uint8_t *blob, int32_t size);

std::vector<uint8_t> read_file(const std::string &path);
ModelSummary read_model(const std::string &path);
// Where the recognition blob sits in the bytes of a model file: the offset of
// its int32 length (the blob follows it), its length, and the outputs of the
// recognition network that its tokens index.
struct BlobPlace {
    size_t length_offset = 0;
    int32_t size = 0;
    int32_t network_outputs = 0;
};
BlobPlace locate_blob(const std::vector<uint8_t> &bytes);
// A model file's bytes with `section` (a whole diarization section, checked
// here) in place of its diarization section, or added when it has none.
std::vector<uint8_t> with_diarization(const std::vector<uint8_t> &model, const std::vector<uint8_t> &section);
// A model file's bytes with the five clustering thresholds of its diarization
// section (merge, final reassign, new speaker, reassign, reference) replaced;
// everything else stays byte for byte.
std::vector<uint8_t> with_diarization_thresholds(const std::vector<uint8_t> &model, const float thresholds[5]);
// A model file's bytes with `label` as its label, in place of the one it has.
std::vector<uint8_t> with_label(const std::vector<uint8_t> &model, const quill_cli::ModelLabel &label);
// The label of a model file's bytes and the bytes before it.
std::vector<uint8_t> without_label(const std::vector<uint8_t> &model, quill_cli::ModelLabel *label = nullptr);
// The recognition blob of a model file (the sections before it are skipped).
std::vector<uint8_t> read_blob(const std::string &path);
std::string describe(const ModelSummary &m);

} // namespace quill_model
