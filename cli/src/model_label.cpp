/*
 * Writes, finds and checks the label trailer at the end of a model file. Encoding and parsing run
 * each field through the same check, model_label_field_problem(), so what one side writes the
 * other accepts. Reading from disk loads only the end of the file and leaves the decision to
 * find_model_label(), which works purely on bytes in memory. A caller's label is replaced only
 * once the whole trailer has passed.
 */
#include "model_label.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quill_cli {

namespace {

constexpr char magic[8] = {'Q', 'U', 'I', 'L', 'L', 'T', 'A', 'G'};

bool key_ok(const std::string &key) {
    if (key.empty() || key.size() > 64) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

// Well-formed UTF-8 (no overlong forms, no surrogates) without control characters.
bool value_ok(const std::string &value) {
    // Bytes are read as unsigned because plain char may be signed, and the range tests below need
    // values up to 0xff.
    const auto *p = reinterpret_cast<const unsigned char *>(value.data());
    const size_t n = value.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra = 0;
        uint32_t code = 0;
        // Lead bytes 0xc0 and 0xc1 could only begin overlong forms and 0x80 to 0xbf are
        // continuation bytes, so they end in the rejecting branch.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The sequence needs extra + 1 bytes from i on; one cut off by the end of the value is
        // refused before p[i + k] could run past it.
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            code = (code << 6) | (p[i + k] & 0x3f);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        if (code >= 0x80 && code < 0xa0) return false; // C1 controls
        i += extra + 1;
    }
    return true;
}

uint32_t read_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool parse_text(const uint8_t *text, size_t size, ModelLabel &label) {
    label.fields.clear();
    size_t at = 0;
    while (at < size) {
        const void *found = std::memchr(text + at, '\n', size - at);
        const size_t end = found ? static_cast<size_t>(static_cast<const uint8_t *>(found) - text) : size;
        const std::string line(reinterpret_cast<const char *>(text) + at, end - at);
        // Splits at the first '=', so a value may itself contain '='. An empty line has none and
        // fails the whole label.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return false;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (!model_label_field_problem(key, value).empty()) return false;
        label.fields.emplace_back(std::move(key), std::move(value));
        // Without a final newline this passes size by one, which also ends the loop, so the last
        // line may lack its newline.
        at = end + 1;
    }
    return true;
}

} // namespace

std::string ModelLabel::get(const std::string &key) const {
    for (const auto &[k, v] : fields)
        if (k == key) return v;
    return "";
}

// Nothing is checked here; a bad key or value surfaces when encode_model_label() throws. With
// duplicate keys only the first is replaced, the same one get() returns.
void ModelLabel::set(const std::string &key, const std::string &value) {
    for (auto &[k, v] : fields)
        if (k == key) {
            v = value;
            return;
        }
    fields.emplace_back(key, value);
}

std::string model_label_field_problem(const std::string &key, const std::string &value) {
    if (!key_ok(key)) return "the label key \"" + key + "\" is not 1 to 64 of a-z, 0-9, '-' and '_'";
    if (!value_ok(value)) return "the value of " + key + " is not UTF-8 text on one line";
    return "";
}

size_t find_model_label(const uint8_t *bytes, size_t size, ModelLabel *label) {
    if (size < model_label_overhead) return 0;
    const uint8_t *tail = bytes + size - 12;
    if (std::memcmp(tail + 4, magic, sizeof magic) != 0) return 0;
    const uint32_t text_size = read_u32(tail);
    // The subtraction cannot wrap because size was checked above. This test must come before head
    // is computed, or a false length would point before the buffer.
    if (text_size > max_model_label_text || text_size > size - model_label_overhead) return 0;
    // For the text "name=en-us\n" this is 11 + 20 = 31 bytes, so the head magic is expected 31
    // bytes before the end.
    const size_t total = text_size + model_label_overhead;
    const uint8_t *head = bytes + size - total;
    if (std::memcmp(head, magic, sizeof magic) != 0) return 0;
    ModelLabel parsed;
    // Parsed into a local so that a bad line halfway through leaves the caller's label as it was.
    if (!parse_text(head + sizeof magic, text_size, parsed)) return 0;
    if (label) *label = std::move(parsed);
    return total;
}

std::vector<uint8_t> encode_model_label(const ModelLabel &label) {
    std::string text;
    for (const auto &[key, value] : label.fields) {
        if (std::string problem = model_label_field_problem(key, value); !problem.empty())
            throw std::invalid_argument(problem);
        text += key + "=" + value + "\n";
    }
    if (text.size() > max_model_label_text)
        throw std::invalid_argument("the label takes " + std::to_string(text.size()) + " bytes, more than " +
                                    std::to_string(max_model_label_text));
    std::string out(magic, sizeof magic);
    out += text;
    const auto n = static_cast<uint32_t>(text.size());
    // Lowest byte first, as read_u32() expects: 300 is written as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(n >> shift));
    out.append(magic, sizeof magic);
    return std::vector<uint8_t>(out.begin(), out.end());
}

bool read_model_label(const std::filesystem::path &path, ModelLabel &label) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Also catches a failed tellg(), which returns -1. From here on, seeking to size - 12 stays
    // inside the file.
    if (size < static_cast<std::streamoff>(model_label_overhead)) return false;
    const std::streamoff window =
        std::min<std::streamoff>(size, static_cast<std::streamoff>(max_model_label_text + model_label_overhead));
    // Only the last 12 bytes first: most files without a label stop there.
    uint8_t tail[12];
    in.seekg(size - 12);
    if (!in.read(reinterpret_cast<char *>(tail), sizeof tail)) return false;
    if (std::memcmp(tail + 4, magic, sizeof magic) != 0) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(window));
    in.seekg(size - window);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), window)) return false;
    return find_model_label(bytes.data(), bytes.size(), &label) > 0;
}

} // namespace quill_cli
