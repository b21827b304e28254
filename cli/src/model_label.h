// A model file's label: the name and version of the model, which the file's
// own sections do not hold (they start with the engine's identity only).
// It is a trailer after the last section, where the engine never reads:
//
//     8 bytes   "QUILLTAG"
//     N bytes   text, one "key=value" a line ("name=en-us\nversion=2.1\n")
//     4 bytes   N, uint32 little-endian (at most max_model_label_text)
//     8 bytes   "QUILLTAG"
//
// It is found from the end of the file, so reading it costs two small reads
// whatever the model's size. The bytes are untrusted: a trailer that does not
// check out in every field counts as no label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quill_cli {

constexpr size_t max_model_label_text = 4096;
constexpr size_t model_label_overhead = 20; // both magics and the length

struct ModelLabel {
    // Every line in file order; `name` and `version` are two of them.
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of `key`, or an empty string.
    std::string get(const std::string &key) const;
    // Replaces the value of `key`, or adds it at the end.
    void set(const std::string &key, const std::string &value);
};

// Why `key` or `value` cannot be stored (empty when it can): keys are lower
// case letters, digits, '-' and '_'; values are UTF-8 without control
// characters.
std::string model_label_field_problem(const std::string &key, const std::string &value);

// The number of bytes the label takes at the end of `bytes` (0 when there
// is none), and the label itself into `label` when there is one.
size_t find_model_label(const uint8_t *bytes, size_t size, ModelLabel *label);

// The trailer bytes of `label`; throws std::invalid_argument when a field
// cannot be stored or the text passes max_model_label_text.
std::vector<uint8_t> encode_model_label(const ModelLabel &label);

// The label at the end of the file at `path`, read with at most
// max_model_label_text + model_label_overhead bytes. False when the file has
// none or cannot be read.
bool read_model_label(const std::filesystem::path &path, ModelLabel &label);

} // namespace quill_cli
