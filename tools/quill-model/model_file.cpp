/*
 * Walks the bytes of a model file from front to back, either to summarise them or to copy them
 * with one section swapped. The shared state is the position of a ByteReader: each section reader
 * starts where the previous one stopped, so the call order is the file's layout. skip_to_blob
 * handles the sections ahead of the recognition blob; the optional diarization section and the
 * label trailer come after it. Malformed sections throw std::runtime_error, while a blob that does
 * not decode is reported in BlobFigures. The with_* functions return new byte vectors and leave
 * their input as it was.
 */
#include "model_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "model/nb_file_bytes.h"
#include "model/nb_language.h"
#include "model/nb_model_file.h"
#include "platform/nb_alloc.h"
#include "recognition/blob_format.h"
#include "recognition/lexicon.h"
#include "recognition/lm.h"
#include "recognition/nb_graph.h"
#include "recognition/vocabulary.h"

namespace quill_model {

// Comparing count with left(), rather than adding it to pos_, keeps a huge count from wrapping
// round. On failure the position stays put. The pointer refers into the caller's buffer and lives
// no longer than that buffer.
const uint8_t *ByteReader::take(size_t count, const char *what) {
    if (count > left())
        throw std::runtime_error(std::string("file ends inside ") + what + " (offset " + std::to_string(pos_) + ")");
    const uint8_t *at = p_ + pos_;
    pos_ += count;
    return at;
}

int16_t ByteReader::i16(const char *what) { return nb_load_i16(take(2, what)); }

int32_t ByteReader::i32(const char *what) { return nb_load_i32(take(4, what)); }

float ByteReader::f32(const char *what) {
    uint32_t u = u32(what);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Consumes the terminating zero byte but leaves it out of the result. Text that reaches the end
// without a zero makes u8 throw.
std::string ByteReader::cstring(const char *what) {
    std::string s;
    for (;;) {
        char c = static_cast<char>(u8(what));
        if (!c) return s;
        s.push_back(c);
    }
}

namespace {

LinearShape read_linear(ByteReader &r, NetworkShape &n, const char *what) {
    LinearShape s;
    s.in = r.i32(what);
    s.out = r.i32(what);
    if (s.in < 1 || s.out < 1) throw std::runtime_error(std::string(what) + ": a dimension below 1");
    // One byte is stored per parameter: in 3 and out 2 give 2 + 6 = 8 bytes. The 64-bit product
    // cannot overflow, since both factors are below 2^31.
    const uint64_t count = static_cast<uint64_t>(s.out) + static_cast<uint64_t>(s.out) * static_cast<uint64_t>(s.in);
    r.take(static_cast<size_t>(count), what);
    n.parameters += count;
    return s;
}

int32_t read_normaliser(ByteReader &r, NetworkShape &n) {
    const int32_t count = r.i32("normaliser");
    if (count < 1) throw std::runtime_error("normaliser: count below 1");
    // Each channel takes four bytes but counts as two parameters, so 40 channels skip 160 bytes
    // and add 80 to the total.
    r.take(static_cast<size_t>(count) * 4, "normaliser");
    n.parameters += 2 * static_cast<uint64_t>(count);
    return count;
}

// The file holds all forward layers and then all backward ones, each as an input matrix followed
// by a recurrent one. Appending in that order makes index l mean the same layer in all four
// vectors, which describe_network relies on.
void read_layers(ByteReader &r, NetworkShape &n) {
    for (int dir = 0; dir < 2; ++dir)
        for (int32_t l = 0; l < n.layers; ++l) {
            auto in = read_linear(r, n, "recurrent layer");
            auto rec = read_linear(r, n, "recurrent layer");
            (dir == 0 ? n.forward_input : n.backward_input).push_back(in);
            (dir == 0 ? n.forward_recurrent : n.backward_recurrent).push_back(rec);
        }
}

} // namespace

// Here the normaliser is optional and follows the layer count; without it n.normaliser stays 0.
NetworkShape read_acoustic_network(ByteReader &r) {
    NetworkShape n;
    const size_t start = r.pos();
    n.reserved = r.u32("recognition network");
    n.layers = r.i32("recognition network");
    if (n.layers < 1 || n.layers > 64) throw std::runtime_error("recognition network: layer count out of range");
    if (r.u8("recognition network")) n.normaliser = read_normaliser(r, n);
    read_layers(r, n);
    n.output = read_linear(r, n, "output layer");
    const uint8_t *code = r.take(3, "language code");
    // The field is three bytes and may lack a terminator, so strnlen stops at a zero or after
    // three: two letters and a zero give a string of length 2.
    n.language.assign(reinterpret_cast<const char *>(code), strnlen(reinterpret_cast<const char *>(code), 3));
    n.bytes = r.pos() - start;
    return n;
}

// The layout differs from the recognition network: the normaliser is mandatory and comes before
// the layer count, there is no language code, and two integers follow the output layer.
NetworkShape read_embedding_network(ByteReader &r) {
    NetworkShape n;
    const size_t start = r.pos();
    n.normaliser = read_normaliser(r, n);
    n.layers = r.i32("embedding network");
    if (n.layers < 1 || n.layers > 64) throw std::runtime_error("embedding network: layer count out of range");
    read_layers(r, n);
    n.output = read_linear(r, n, "embedding output layer");
    n.param_a = r.i32("embedding network");
    n.param_b = r.i32("embedding network");
    n.bytes = r.pos() - start;
    return n;
}

// d.bytes must cover exactly the bytes consumed, because with_diarization_thresholds counts back
// from it to find the thresholds.
DiarizationSection read_diarization(ByteReader &r) {
    DiarizationSection d;
    const size_t start = r.pos();
    // The strings are stored without their terminating zero, hence the minus one. The tag must
    // match, while the version is just kept for the report.
    constexpr size_t tag_bytes = sizeof nb_model_diarization_tag - 1;
    constexpr size_t version_bytes = sizeof nb_model_diarization_version - 1;
    d.tag.assign(reinterpret_cast<const char *>(r.take(tag_bytes, "diarization tag")), tag_bytes);
    d.version.assign(reinterpret_cast<const char *>(r.take(version_bytes, "diarization version")), version_bytes);
    if (d.tag != nb_model_diarization_tag) throw std::runtime_error("diarization section: tag is not \"mirlow\"");
    d.network = read_embedding_network(r);
    for (float &t : d.thresholds) t = r.f32("diarization thresholds");
    const int32_t n = r.i32("reference embedding");
    if (n < 0) throw std::runtime_error("reference embedding: negative length");
    r.take(static_cast<size_t>(n) * 4, "reference embedding");
    d.reference_count = static_cast<uint32_t>(n);
    d.bytes = r.pos() - start;
    return d;
}

namespace {

std::vector<std::string> read_list(ByteReader &r, const char *what) {
    const int32_t n = r.i32(what);
    // Each string needs at least its zero byte, so a count larger than the bytes left cannot be
    // true. Testing it first bounds the loop.
    if (n < 0 || static_cast<size_t>(n) > r.left()) throw std::runtime_error(std::string(what) + ": bad count");
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(r.cstring(what));
    return out;
}

} // namespace

// Both presence bytes come before the first list and decide which parts follow. An absent part
// occupies no bytes and leaves its fields at their defaults.
LanguageFields read_language_body(ByteReader &r) {
    LanguageFields l;
    const uint8_t *code = r.take(3, "language code");
    l.code.assign(reinterpret_cast<const char *>(code), strnlen(reinterpret_cast<const char *>(code), 3));
    l.text = r.cstring("language text");
    l.has_list_a = r.u8("language record") != 0;
    l.has_punctuation = r.u8("language record") != 0;
    if (l.has_list_a) l.list_a = read_list(r, "word list A");
    if (l.has_punctuation) {
        l.list_b = read_list(r, "word list B");
        l.value = r.i32("punctuation information");
        l.sentence_end = read_list(r, "sentence-end words");
        l.punctuation = read_list(r, "punctuation words");
        l.flag = r.u8("punctuation information");
        l.spaces = r.u8("punctuation information");
    }
    return l;
}

// Problems in the blob end up in build_status rather than in an exception, so read_model can go on
// to the sections after it. A block whose size does not fit ends the walk there, and the later
// figures stay 0.
BlobFigures inspect_blob(const uint8_t *blob, int32_t size) {
    BlobFigures f;
    f.bytes = size;
    nb_quill_vocabulary_t *v = nullptr;
    int64_t size_a = 0;
    if (nb_quill_vocabulary_decode(blob, size, &size_a, &v) != NB_STATUS_SUCCESS) {
        f.build_status = "vocabulary block malformed";
        return f;
    }
    f.vocabulary_nodes = nb_blob_i32(blob + 4);
    f.words = v->word_count;
    // The block's first int32 is its own size. At least 21 bytes must remain before it is read,
    // which also covers the header fields up to offset 16; a 0 fails the next test.
    const int32_t size_b = size - size_a >= 21 ? nb_blob_i32(blob + size_a) : 0;
    if (size_b >= 21 && size_b <= size - size_a) {
        const uint8_t *b = blob + size_a;
        f.lexicon_count = nb_blob_i32(b + 4);
        f.lexicon_nodes = nb_blob_i32(b + 8);
        f.token_width = nb_blob_i32(b + 12);
        f.pronunciations = nb_blob_i32(b + 16);
        nb_quill_lexicon_t *lex = nullptr;
        if (nb_quill_lexicon_decode(b, size_b, v->word_count, nb_blob_expansion_limit(size), &lex) ==
            NB_STATUS_SUCCESS) {
            // The entry after the last pronunciation's offset marks the end of the token array, so
            // this visits the tokens of every pronunciation.
            for (int32_t i = 0; i < lex->offset[lex->pronunciation_count]; ++i)
                if (lex->tokens[i] > f.max_token) f.max_token = lex->tokens[i];
            nb_quill_lexicon_release(lex);
        }
        const int64_t offset_c = size_a + size_b;
        // Sixteen header bytes are read from c before size_c itself is checked, so the space left
        // is tested first.
        if (size - offset_c >= 17) {
            const uint8_t *c = blob + offset_c;
            const int32_t size_c = nb_blob_i32(c);
            f.lm_nodes = nb_blob_i32(c + 4);
            f.lm_order = nb_blob_i32(c + 8);
            f.word_width = nb_blob_i32(c + 12);
            nb_quill_lm_t *lm = nullptr;
            if (size_c >= 17 && size_c <= size - offset_c &&
                nb_quill_lm_decode(c, size_c, v->word_count, &lm) == NB_STATUS_SUCCESS) {
                // A node at depth d counts as an n-gram of order d: depth 3 goes to index 2, and
                // resizing fills orders not met yet with zero.
                for (int32_t k = 1; k < lm->node_count; ++k) {
                    if (f.ngrams_by_order.size() < static_cast<size_t>(lm->depth[k]))
                        f.ngrams_by_order.resize(static_cast<size_t>(lm->depth[k]));
                    ++f.ngrams_by_order[static_cast<size_t>(lm->depth[k] - 1)];
                }
                nb_quill_lm_release(lm);
            }
            // The two capacities are optional; without eight bytes after the language model they
            // stay 0.
            if (size_c >= 17 && size - offset_c - size_c >= 8) {
                f.state_capacity = nb_blob_i32(c + size_c);
                f.arc_capacity = nb_blob_i32(c + size_c + 4);
            }
        }
    }
    // Held until here because both decoders above need its word count. The graph build starts
    // again from the raw blob.
    nb_quill_vocabulary_release(v);
    nb_quill_graph_t *g = nullptr;
    const nb_status_t status = nb_quill_graph_build_lists(blob, size, nullptr, &g);
    if (status == NB_STATUS_SUCCESS) {
        f.states = g->state_count;
        f.arcs = g->arc_count;
        f.build_status = "ok";
        nb_quill_graph_release(g);
    } else {
        f.build_status = status == NB_STATUS_OUT_OF_MEMORY ? "out of memory" : "malformed blob";
    }
    return f;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // The empty braces make the default iterator that marks the end of the stream. An empty file
    // gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

namespace {

// Reads the sections before the blob and returns the blob's length.
int32_t skip_to_blob(ByteReader &r, ModelSummary &m) {
    // On return the reader stands on the first byte of the blob. The length is known to be
    // positive but is not yet compared with the bytes left; the callers do that through take.
    constexpr size_t name_bytes = sizeof nb_model_engine_name - 1, version_bytes = sizeof nb_model_engine_version - 1;
    m.name.assign(reinterpret_cast<const char *>(r.take(name_bytes, "engine name")), name_bytes);
    m.version.assign(reinterpret_cast<const char *>(r.take(version_bytes, "version")), version_bytes);
    if (m.name != nb_model_engine_name) throw std::runtime_error("not a model file (it does not start with \"quill\")");
    m.network = read_acoustic_network(r);
    const nb_model_decoder_params_t params =
        nb_model_decoder_params_parse(r.take(nb_model_decoder_params_bytes, "decoder parameters"));
    m.decoder[0] = params.weight_scale;
    m.decoder[1] = params.blank_penalty;
    nb_model_confidence_parse(r.take(nb_model_confidence_bytes, "confidence coefficients"), m.confidence);
    const uint32_t record_size = r.u32("language record header");
    const uint8_t *type = r.take(8, "language record header");
    const uint32_t version = r.u32("language record header");
    const uint64_t type_id = uint64_t(nb_load_u32(type)) | uint64_t(nb_load_u32(type + 4)) << 32;
    if (type_id != NB_LANGUAGE_RECORD_TYPE || version != NB_LANGUAGE_RECORD_VERSION)
        throw std::runtime_error("language record: unexpected type or version");
    // record_size includes the 16 header bytes already read (4 + 8 + 4), so 40 means a 24-byte
    // body. A smaller value would wrap in the unsigned subtraction below.
    if (record_size < 16) throw std::runtime_error("language record: size below its header");
    // A reader of its own confines the body to its record, and the outer reader moves past the
    // whole record however much the body uses.
    ByteReader body(r.take(record_size - 16, "language record"), record_size - 16);
    m.language = read_language_body(body);
    const int32_t blob_size = r.i32("recognition blob");
    if (blob_size < 1) throw std::runtime_error("recognition blob: length below 1");
    return blob_size;
}

} // namespace

BlobPlace locate_blob(const std::vector<uint8_t> &bytes) {
    ByteReader r(bytes.data(), bytes.size());
    ModelSummary m;
    BlobPlace place;
    place.size = skip_to_blob(r, m);
    // The reader has just passed the int32 length, so that field began four bytes back.
    place.length_offset = r.pos() - 4;
    place.network_outputs = m.network.output.out;
    // Taken for its check alone: a blob cut short throws here, so callers can add size to the
    // offset without passing the end.
    r.take(static_cast<size_t>(place.size), "recognition blob");
    return place;
}

std::vector<uint8_t> without_label(const std::vector<uint8_t> &model, quill_cli::ModelLabel *label) {
    const size_t label_size = quill_cli::find_model_label(model.data(), model.size(), label);
    return std::vector<uint8_t>(model.begin(), model.end() - static_cast<long>(label_size));
}

// Stripping the old label first keeps labels from piling up. A diarization section, if there is
// one, is carried over unread.
std::vector<uint8_t> with_label(const std::vector<uint8_t> &model, const quill_cli::ModelLabel &label) {
    const std::vector<uint8_t> trailer = quill_cli::encode_model_label(label);
    std::vector<uint8_t> out = without_label(model);
    locate_blob(out); // a model file up to its blob, not any file
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

std::vector<uint8_t> with_diarization(const std::vector<uint8_t> &model, const std::vector<uint8_t> &section) {
    // A section cut from a labelled model ends with the model's label.
    const std::vector<uint8_t> bare_section = without_label(section);
    ByteReader r(bare_section.data(), bare_section.size());
    read_diarization(r);
    if (r.left() > 0)
        throw std::runtime_error("the diarization section has " + std::to_string(r.left()) + " bytes after its end");
    quill_cli::ModelLabel label;
    const size_t label_size = quill_cli::find_model_label(model.data(), model.size(), &label);
    const BlobPlace place = locate_blob(model);
    // Copies up to the end of the blob, so an old diarization section falls away. With the length
    // at offset 1000 and a blob of 500 bytes, that is 1000 + 4 + 500 = 1504 bytes.
    std::vector<uint8_t> out(
        model.begin(), model.begin() + static_cast<long>(place.length_offset + 4 + static_cast<size_t>(place.size)));
    out.insert(out.end(), bare_section.begin(), bare_section.end());
    if (label_size > 0) out.insert(out.end(), model.end() - static_cast<long>(label_size), model.end());
    return out;
}

std::vector<uint8_t> with_diarization_thresholds(const std::vector<uint8_t> &model, const float thresholds[5]) {
    const size_t label_size = quill_cli::find_model_label(model.data(), model.size(), nullptr);
    // Without this bound, a model with a label but no diarization section would pass the test
    // below and have its label parsed as one.
    const size_t end = model.size() - label_size;
    const BlobPlace place = locate_blob(model);
    const size_t start = place.length_offset + 4 + static_cast<size_t>(place.size);
    if (start >= end) throw std::runtime_error("the model has no diarization section");
    ByteReader r(model.data() + start, end - start);
    // The byte count lets the thresholds be found from the section's end. With 1000 bytes and 64
    // reference values they start at 1000 - 256 - 4 - 20 = 720 bytes into the section.
    const DiarizationSection d = read_diarization(r);
    // The thresholds come right before int32 n and the n reference values.
    const size_t at = start + d.bytes - 4 * static_cast<size_t>(d.reference_count) - 4 - 5 * 4;
    // Five floats replace five floats, so no length or offset changes and the label stays in
    // place.
    std::vector<uint8_t> out = model;
    memcpy(out.data() + at, thresholds, 5 * sizeof(float));
    return out;
}

// The label need not be stripped here, as nothing after the blob is read.
std::vector<uint8_t> read_blob(const std::string &path) {
    const std::vector<uint8_t> bytes = read_file(path);
    ByteReader r(bytes.data(), bytes.size());
    ModelSummary m;
    const int32_t size = skip_to_blob(r, m);
    const uint8_t *blob = r.take(static_cast<size_t>(size), "recognition blob");
    return std::vector<uint8_t>(blob, blob + size);
}

ModelSummary read_model(const std::string &path) {
    const std::vector<uint8_t> file = read_file(path);
    ModelSummary m;
    m.file_bytes = file.size();
    quill_cli::ModelLabel label;
    // The label has to go before parsing, since any bytes left after the blob are taken as a
    // diarization section.
    const std::vector<uint8_t> bytes = without_label(file, &label);
    if (bytes.size() < file.size()) {
        m.label = label;
        m.label_bytes = file.size() - bytes.size();
    }
    ByteReader r(bytes.data(), bytes.size());
    const int32_t blob_size = skip_to_blob(r, m);
    m.blob = inspect_blob(r.take(static_cast<size_t>(blob_size), "recognition blob"), blob_size);
    if (r.left() > 0) m.diarization = read_diarization(r);
    return m;
}

namespace {

// Strings are quoted, so a list holding one empty string still prints a pair of quotes and can be
// told from an empty list.
std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (auto &x : v) s += (s.empty() ? "\"" : " \"") + x + "\"";
    return s.empty() ? "(none)" : s;
}

void describe_network(std::ostringstream &o, const NetworkShape &n) {
    o << "  layers " << n.layers << " (bidirectional)";
    if (n.normaliser) o << ", input normaliser " << n.normaliser << " channels";
    o << "\n";
    for (int32_t l = 0; l < n.layers; ++l) {
        const size_t i = static_cast<size_t>(l);
        o << "  layer " << l << ": input " << n.forward_input[i].in << ", hidden " << n.forward_recurrent[i].in
          << " forward / " << n.backward_recurrent[i].in << " backward (gates " << n.forward_input[i].out << ")\n";
    }
    o << "  output " << n.output.in << " -> " << n.output.out << "\n";
    o << "  parameters " << n.parameters << ", " << n.bytes << " bytes\n";
}

} // namespace

std::string describe(const ModelSummary &m) {
    std::ostringstream o;
    o << "file: " << m.file_bytes << " bytes\n";
    o << "identity: " << m.name << " " << m.version << "\n";
    if (m.label) {
        o << "label: " << m.label_bytes << " bytes";
        for (const auto &[key, value] : m.label->fields) o << ", " << key << " \"" << value << "\"";
        o << "\n";
    } else {
        o << "label: none (output names the model after its file, without a version)\n";
    }
    o << "recognition network:\n";
    describe_network(o, m.network);
    o << "  language \"" << m.network.language << "\", reserved " << m.network.reserved << "\n";
    // Stored as integers in units of 1/1024: 1536 prints as 1.5, with the raw number after it.
    o << "decoder: weight scale " << m.decoder[0] / 1024.0 << " (" << m.decoder[0] << "), blank penalty "
      << m.decoder[1] / 1024.0 << " (" << m.decoder[1] << ")\n";
    o << "confidence:";
    for (int16_t c : m.confidence) o << " " << c / 1024.0;
    o << "\n";
    const LanguageFields &l = m.language;
    o << "language: code \"" << l.code << "\", text \"" << l.text << "\"\n";
    if (l.has_list_a && !l.list_a.empty() && l.list_a[0] == "quill-casing-1") {
        // A casing table runs to thousands of words: its size and a sample.
        o << "  casing table (word list A): " << l.list_a.size() - 1 << " words";
        // Element 0 is the marker, so at most eight words are shown. A list of 9 elements prints
        // all 8 without dots; one of 10 prints 8 and the dots.
        const size_t shown = std::min<size_t>(l.list_a.size(), 9);
        for (size_t i = 1; i < shown; ++i) o << (i == 1 ? ": " : " ") << "\"" << l.list_a[i] << "\"";
        o << (l.list_a.size() > shown ? " ...\n" : "\n");
    } else if (l.has_list_a) {
        o << "  word list A: " << join(l.list_a) << "\n";
    }
    if (l.has_punctuation) {
        o << "  word list B: " << join(l.list_b) << ", value " << l.value << "\n";
        o << "  sentence-end words: " << join(l.sentence_end) << "\n";
        o << "  punctuation words: " << join(l.punctuation) << "\n";
        // The stream treats uint8_t as a character, so without the int casts a 1 would come out as
        // a control character.
        o << "  flag " << int(l.flag) << ", spaces between words " << int(l.spaces) << "\n";
    } else {
        o << "  no punctuation information\n";
    }
    const BlobFigures &b = m.blob;
    o << "recognition blob: " << b.bytes << " bytes\n";
    o << "  vocabulary: " << b.words << " words, " << b.vocabulary_nodes << " trie nodes\n";
    o << "  lexicon: " << b.pronunciations << " pronunciations, " << b.lexicon_nodes << " trie nodes, token width "
      << b.token_width << ", largest token " << b.max_token << ", tokens stored " << b.lexicon_count << "\n";
    o << "  language model: order " << b.lm_order << ", " << b.lm_nodes << " nodes, word width " << b.word_width;
    for (size_t k = 0; k < b.ngrams_by_order.size(); ++k) o << ", " << b.ngrams_by_order[k] << " " << k + 1 << "-grams";
    o << "\n";
    if (b.state_capacity)
        o << "  stored capacities: " << b.state_capacity << " states, " << b.arc_capacity << " arcs\n";
    o << "decoding graph: " << b.build_status;
    if (b.build_status == "ok") o << ", " << b.states << " states, " << b.arcs << " arcs";
    o << "\n";
    // Tokens index the outputs from 0, so with 100 outputs the largest that fits is 99. If the
    // lexicon did not decode, max_token is 0 and no warning appears.
    if (m.blob.max_token >= m.network.output.out)
        o << "  WARNING: token " << m.blob.max_token << " is beyond the network's " << m.network.output.out
          << " outputs\n";
    if (m.diarization) {
        const DiarizationSection &d = *m.diarization;
        o << "diarization: \"" << d.tag << "\" \"" << d.version << "\", " << d.bytes << " bytes\n";
        describe_network(o, d.network);
        o << "  window " << d.network.param_a << ", context " << d.network.param_b << "\n";
        o << "  thresholds: merge " << d.thresholds[0] << ", final reassign " << d.thresholds[1] << ", new speaker "
          << d.thresholds[2] << ", reassign " << d.thresholds[3] << ", reference " << d.thresholds[4] << "\n";
        o << "  reference embedding: " << d.reference_count << " values\n";
    } else {
        o << "diarization: none\n";
    }
    return o.str();
}

} // namespace quill_model
