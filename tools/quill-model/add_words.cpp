/*
 * Reads a whole model file, decodes the three blocks of its recognition blob, merges the requested
 * words in memory and writes a new file with a freshly encoded blob between the old bytes. Words
 * arrive from parse_word_argument or read_word_list, and an empty pronunciation means "use what
 * the model has, else guess". add_words collects pronunciations in a map keyed by word, whose byte
 * order becomes the new word numbering; lexicon and language model are both rewritten through that
 * numbering. The output file is opened only after every word has been resolved and the blob
 * encoded, so bad input leaves an existing output untouched.
 */
#include "add_words.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "letter_to_sound.h"
#include "model_build.h"
#include "model_file.h"
#include "platform/nb_alloc.h"
#include "pronunciations.h"
#include "recognition/blob_format.h"
#include "recognition/lexicon.h"
#include "recognition/lm.h"
#include "recognition/vocabulary.h"

namespace quill_model {

namespace {

// Runs of whitespace count as one separator, so no field is empty, and blank input gives an empty
// list, which both callers test for.
std::vector<std::string> split(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

void check_word(const std::string &w) {
    if (w.empty()) throw std::runtime_error("a word cannot be empty");
    // The bytes are taken as unsigned char because isspace is undefined for negative values, and a
    // signed UTF-8 byte would also pass as "below 0x20".
    for (unsigned char c : w)
        if (std::isspace(c) || c < 0x20)
            throw std::runtime_error("the word \"" + w + "\" contains a space or control character");
}

// Names of the network outputs: the given list, or blank + the rules' phones.
std::unordered_map<std::string, int32_t> token_names(const std::string &tokens_path) {
    std::unordered_map<std::string, int32_t> names;
    if (!tokens_path.empty()) {
        std::ifstream in(tokens_path);
        if (!in) throw std::runtime_error("cannot open the token list " + tokens_path);
        const TokenList t = read_tokens(in);
        for (auto &[name, index] : t.index) names.emplace(name, index);
        return names;
    }
    const auto &phones = LetterToSound::builtin().inventory();
    // Output 0 is the blank and gets no name, so phones[0] is output 1, phones[1] is output 2 and
    // so on.
    for (size_t i = 0; i < phones.size(); ++i) names.emplace(phones[i], static_cast<int32_t>(i + 1));
    return names;
}

// Owns the three decoded structures. If decode throws halfway, the destructor still frees what was
// decoded, with the later pointers left null.
struct decoded_blob {
    nb_quill_vocabulary_t *vocabulary = nullptr;
    nb_quill_lexicon_t *lexicon = nullptr;
    nb_quill_lm_t *lm = nullptr;
    ~decoded_blob() {
        nb_quill_lm_release(lm);
        nb_quill_lexicon_release(lexicon);
        nb_quill_vocabulary_release(vocabulary);
    }
};

// The blocks lie back to back: vocabulary, lexicon, language model. The vocabulary must come
// first, since its word count is passed to the other two decoders and its size locates the
// lexicon.
void decode(const uint8_t *blob, int32_t size, decoded_blob &d) {
    auto malformed = [](const char *what) {
        throw std::runtime_error(std::string("the recognition blob is malformed: ") + what);
    };
    int64_t size_a = 0;
    if (nb_quill_vocabulary_decode(blob, size, &size_a, &d.vocabulary) != NB_STATUS_SUCCESS) malformed("vocabulary");
    // The remaining bytes are checked before the size field is read, then the size is checked
    // against them. With a blob of 100 bytes and a vocabulary of 60, 40 remain and the lexicon may
    // claim 21 to 40.
    if (size - size_a < 21) malformed("lexicon");
    const int32_t size_b = nb_blob_i32(blob + size_a);
    if (size_b < 21 || size_b > size - size_a) malformed("lexicon");
    if (nb_quill_lexicon_decode(blob + size_a, size_b, d.vocabulary->word_count, nb_blob_expansion_limit(size),
                                &d.lexicon) != NB_STATUS_SUCCESS)
        malformed("lexicon");
    const int64_t offset_c = size_a + size_b;
    if (size - offset_c < 17) malformed("language model");
    const int32_t size_c = nb_blob_i32(blob + offset_c);
    if (size_c < 17 || size_c > size - offset_c) malformed("language model");
    if (nb_quill_lm_decode(blob + offset_c, size_c, d.vocabulary->word_count, &d.lm) != NB_STATUS_SUCCESS)
        malformed("language model");
}

// The blob holds the negated cost, so 48 is stored as -48. A cost of -128 would have no int8_t
// negation.
int8_t stored(int8_t cost) { return static_cast<int8_t>(-cost); } // costs lie in -127..127

} // namespace

NewWord parse_word_argument(const std::string &argument) {
    NewWord w;
    if (argument.empty()) throw std::runtime_error("a word cannot be empty");
    const size_t eq = argument.find('=');
    // The first '=' divides word from tokens, so a later '=' belongs to a token. Without one, find
    // gives npos and substr takes the whole argument.
    w.word = argument.substr(0, eq);
    // Apostrophes belong to words ("o'neill"); quotes around a word or its
    // tokens are the shell's, left in by a caller that passed them literally.
    const bool quoted = argument.find('"') != std::string::npos || argument.front() == '\'' ||
                        argument.back() == '\'' || (eq != std::string::npos && argument.compare(eq, 2, "='") == 0);
    if (quoted)
        throw std::runtime_error(
            "the quotes of " + argument +
            " reached quill-model as part of the word: a word with its pronunciation is WORD=\"TOKEN TOKEN ...\", "
            "quoted for the shell so that the shell removes the quotes and passes the tokens as one argument "
            "(for example: quill-model add-words MODEL -o OUT Quill=\"K W IH L\"); a word list given with --words "
            "needs no quotes (WORD TOKEN TOKEN ... on each line)");
    // "Quill=" is an error, whereas plain "Quill" leaves the pronunciation empty and lets
    // add_words find one.
    if (eq != std::string::npos) {
        w.pronunciation = split(argument.substr(eq + 1));
        if (w.pronunciation.empty()) throw std::runtime_error("\"" + argument + "\" has an empty pronunciation");
    }
    // This also catches "=K W", where the part before '=' is empty.
    check_word(w.word);
    return w;
}

std::vector<NewWord> read_word_list(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open the word list " + path);
    std::vector<NewWord> out;
    for (std::string line; std::getline(in, line);) {
        // The comment is cut before splitting, so '#' cannot occur in a word or token, and a line
        // holding only a comment yields no fields and is skipped.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::vector<std::string> fields = split(line);
        if (fields.empty()) continue;
        NewWord w;
        w.word = fields[0];
        w.pronunciation.assign(fields.begin() + 1, fields.end());
        check_word(w.word);
        out.push_back(std::move(w));
    }
    return out;
}

AddWordsReport add_words(const AddWordsOptions &o) {
    AddWordsReport report;
    const std::vector<uint8_t> bytes = read_file(o.model);
    const BlobPlace place = locate_blob(bytes);
    decoded_blob d;
    // The blob follows its own four-byte length field, hence the 4.
    decode(bytes.data() + place.length_offset + 4, place.size, d);
    const nb_quill_vocabulary_t &v = *d.vocabulary;
    const nb_quill_lexicon_t &lex = *d.lexicon;
    const nb_quill_lm_t &lm = *d.lm;
    report.words_before = v.word_count;

    // The words as they stand: pronunciations by word, unigram costs.
    std::map<std::string, std::vector<std::vector<int32_t>>> prons;
    std::map<std::string, bool> has_unigram;
    for (int32_t w = 0; w < v.word_count; ++w) {
        // The lookup creates an entry even for a word without pronunciations, so it stays in the
        // vocabulary. Both index arrays mark half-open ranges: word_start bounds a word's
        // pronunciations, offset bounds the tokens of one pronunciation.
        auto &list = prons[v.words[w]];
        for (int32_t p = lex.word_start[w]; p < lex.word_start[w + 1]; ++p)
            list.emplace_back(lex.tokens + lex.offset[p], lex.tokens + lex.offset[p + 1]);
    }
    std::vector<int8_t> unigram_costs;
    // Node 0 is the root, so its children are the unigrams.
    for (int32_t k = lm.child_start[0]; k < lm.child_start[1]; ++k) {
        const int32_t node = lm.children[k];
        has_unigram[v.words[lm.word[node]]] = true;
        unigram_costs.push_back(lm.prob[node]);
    }
    if (o.log10_prob) {
        // Written as !(x <= 0) so that NaN is refused too; isfinite then refuses minus infinity.
        if (!(*o.log10_prob <= 0) || !std::isfinite(*o.log10_prob))
            throw std::runtime_error("--log10-prob must be a finite value at most 0");
        // Costs count eighths of a decade: a log10 of -2.5 gives 20, while -20 would give 160 and
        // is clamped to 127.
        report.unigram_cost = static_cast<int8_t>(std::clamp(std::round(-8.0 * *o.log10_prob), -127.0, 127.0));
    } else if (!unigram_costs.empty()) {
        // Only the middle element needs to be in place. For an even count it is the upper of the
        // two: 16, 24, 32, 40 gives 32.
        std::nth_element(unigram_costs.begin(), unigram_costs.begin() + static_cast<long>(unigram_costs.size() / 2),
                         unigram_costs.end());
        report.unigram_cost = unigram_costs[unigram_costs.size() / 2];
    } else {
        report.unigram_cost = 48; // 10^-6
    }

    // The additions, pronunciations resolved to network outputs.
    const auto names = token_names(o.tokens);
    std::map<std::string, int8_t> new_unigrams;
    for (const NewWord &n : o.words) {
        AddedWord a;
        a.word = n.word;
        a.pronunciation = n.pronunciation;
        // For a word not yet known this creates an empty list, which is how the code below
        // recognises it. The reference stays valid because std::map does not move its elements.
        auto &list = prons[n.word];
        // A bare word listed twice also lands here the second time, finds the pronunciation just
        // guessed and is reported as unchanged.
        if (a.pronunciation.empty() && !list.empty()) {
            // A known word keeps its dictionary pronunciations rather than a guess.
            if (!has_unigram[n.word] && !new_unigrams.count(n.word)) {
                new_unigrams[n.word] = report.unigram_cost;
                a.changed = true;
            }
            report.words.push_back(std::move(a));
            continue;
        }
        if (a.pronunciation.empty()) {
            a.pronunciation = LetterToSound::builtin().phones(n.word);
            a.guessed = true;
            // "42", for example, has no letters, so the rules give no phones.
            if (a.pronunciation.empty()) throw std::runtime_error("\"" + n.word + "\" has no letters to spell it from");
        }
        std::vector<int32_t> tokens;
        for (const std::string &t : a.pronunciation) {
            int32_t index = -1;
            // An all-digit token is an index even if the token list has such a name. Nine digits
            // fit in int32_t, so stoi cannot overflow; longer ones become -1 and fail the range
            // check.
            if (!t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
                index = t.size() <= 9 ? std::stoi(t) : -1;
            } else if (auto it = names.find(t); it != names.end()) {
                index = it->second;
            } else {
                throw std::runtime_error("\"" + n.word + "\": unknown token `" + t + "`" +
                                         (o.tokens.empty() ? " (give the model's token list with --tokens)" : ""));
            }
            if (index < 1 || index >= place.network_outputs)
                throw std::runtime_error("\"" + n.word + "\": token `" + t +
                                         "` is not a network output other than the blank (1.." +
                                         std::to_string(place.network_outputs - 1) + ")");
            tokens.push_back(index);
        }
        // Must be read before the push_back below, which makes the list non-empty.
        a.new_word = list.empty();
        if (std::find(list.begin(), list.end(), tokens) == list.end()) {
            list.push_back(tokens);
            a.changed = true;
        }
        // A word that already has a unigram keeps its old cost, even when a probability was given
        // in the options.
        if (!has_unigram[n.word] && !new_unigrams.count(n.word)) {
            new_unigrams[n.word] = report.unigram_cost;
            a.changed = true;
        }
        report.words.push_back(std::move(a));
    }

    // The grown vocabulary keeps byte order, so old indices map in rising order.
    std::vector<std::string> vocab;
    for (auto &[w, list] : prons) vocab.push_back(w);
    std::unordered_map<std::string, int32_t> index;
    for (size_t i = 0; i < vocab.size(); ++i) index.emplace(vocab[i], static_cast<int32_t>(i));
    report.words_after = static_cast<int32_t>(vocab.size());
    if (vocab.size() > static_cast<size_t>(INT32_MAX / 2)) throw std::runtime_error("too many words");

    BlobLists lists;
    for (size_t i = 0; i < vocab.size(); ++i) lists.add_pronunciations(static_cast<int32_t>(i), prons[vocab[i]]);

    // Language model in preorder, the new unigrams slotted in among the root's
    // children by their vocabulary index.
    auto pending = new_unigrams.begin(); // in byte order, as the vocabulary
    // Emits the waiting unigrams whose index is below the limit. With old unigrams at new indices
    // 4 and 9 and additions at 2, 7 and 12, 2 goes before 4, 7 after the whole subtree of 4, and
    // 12 at the final flush.
    auto flush_until = [&](int32_t limit) {
        for (; pending != new_unigrams.end() && index.at(pending->first) < limit; ++pending)
            lists.add_node(1, index.at(pending->first), stored(pending->second), 0);
    };
    int32_t order = 1;
    for (int32_t node = 0; node < lm.node_count; ++node) {
        if (node == 0) {
            // The root stands for no word, so it is handled before the word lookup below.
            lists.add_node(0, -1, stored(lm.prob[0]), stored(lm.backoff[0]));
            continue;
        }
        // Old index to spelling to new index, since each added word shifts those that sort after
        // it.
        const int32_t w = index.at(v.words[lm.word[node]]);
        // A depth-1 node starts a new subtree of the root; inserting at a deeper node would split
        // the subtree being written.
        if (lm.depth[node] == 1) flush_until(w);
        order = std::max(order, lm.depth[node]);
        lists.add_node(lm.depth[node], w, stored(lm.prob[node]), stored(lm.backoff[node]));
    }
    flush_until(INT32_MAX);

    // The stored token inventory is informational; keep the old one.
    const uint8_t *block_b =
        bytes.data() + place.length_offset + 4 + nb_blob_i32(bytes.data() + place.length_offset + 4);
    // The blob's first four bytes give the size of its first block, which leads to the second; the
    // count is the second field there.
    lists.token_inventory = std::max(nb_blob_i32(block_b + 4), 1);
    lists.lm_order = order;
    lists.words = std::move(vocab);
    const std::vector<uint8_t> blob = encode_blob(lists, report.states, report.arcs);
    report.blob_bytes = blob.size();

    // Everything before and after the blob is copied as it is.
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<long>(place.length_offset));
    const uint32_t n = static_cast<uint32_t>(blob.size());
    // The length is written low byte first: 0x00012345 becomes 45 23 01 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), blob.begin(), blob.end());
    // Copying resumes after the old blob, so this uses the old size, not that of the new one.
    out.insert(out.end(), bytes.begin() + static_cast<long>(place.length_offset + 4 + static_cast<size_t>(place.size)),
               bytes.end());
    std::ofstream f(o.output, std::ios::binary);
    if (!f) throw std::runtime_error("cannot create " + o.output);
    f.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
    // Closing flushes the buffer, so the check after it also sees errors that surface only then,
    // such as a full disk.
    f.close();
    if (!f) throw std::runtime_error("writing " + o.output + " failed");
    return report;
}

} // namespace quill_model
