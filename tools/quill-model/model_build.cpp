/*
 * Turns a token list, a dictionary, an ARPA language model and a network record into one model
 * file, and can later swap the recognition settings inside such a file. build_model checks its
 * inputs, has build_blob choose the vocabulary, fit the language model to it and lay both out as
 * flat lists, then writes the sections in a fixed order. encode_blob turns those lists into bytes
 * in two passes, because the graph sizes stored in the blob are known only after a graph was built
 * from it. with_recognition depends on the same section order: it cuts an existing file at the
 * network and at the six values behind it and copies the rest. Bad input ends in a
 * std::runtime_error.
 */
#include "model_build.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "model/nb_language.h"
#include "model/nb_model_writer.h"
#include "model_file.h"
#include "ngram_model.h"
#include "platform/nb_alloc.h"
#include "pronunciations.h"
#include "recognition/blob_encode.h"
#include "recognition/nb_graph.h"

namespace quill_model {

// Scales by 1024 and rounds to nearest, so 0.5 becomes 512. The range is tested while the value is
// still a double, since casting an out-of-range double to int16_t is undefined. -32.0 just fits as
// -32768, while 32.0 would be 32768 and is refused.
int16_t to_q10(double value, const char *what) {
    const double q = std::round(value * 1024.0);
    if (q < -32768 || q > 32767) throw std::runtime_error(std::string(what) + " is out of the Q10 range");
    return static_cast<int16_t>(q);
}

namespace {

// Stored byte of a log10 value: eighths of a decade, saturated.
int8_t eighths(double log10_value) {
    // For example -2.3 gives -18.4 and is stored as -18, which stands for -2.25. Everything below
    // -16 ends up as -128, so very rare n-grams become equal.
    const double b = std::round(log10_value * 8.0);
    return static_cast<int8_t>(std::clamp(b, -128.0, 127.0));
}

std::ifstream open_text(const std::string &path, const char *what) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot open the ") + what + " " + path);
    return in;
}

} // namespace

// pron_offset starts out holding one 0 and gains the end position of each pronunciation, so
// pronunciation i covers the tokens from pron_offset[i] up to pron_offset[i + 1]. Adding {5, 7}
// and {9} for word 3 to empty lists gives pron_word 3, 3 and offsets 0, 2, 3. An empty
// pronunciation repeats the last offset.
void BlobLists::add_pronunciations(int32_t index, const std::vector<std::vector<int32_t>> &list) {
    for (auto &p : list) {
        pron_word.push_back(index);
        pron_tokens.insert(pron_tokens.end(), p.begin(), p.end());
        pron_offset.push_back(static_cast<int32_t>(pron_tokens.size()));
    }
}

// The four arrays run in parallel and must stay equally long: encode_blob takes the node count
// from lm_depth alone.
void BlobLists::add_node(int32_t depth, int32_t word, int8_t prob, int8_t backoff) {
    lm_depth.push_back(depth);
    lm_word.push_back(word);
    lm_prob.push_back(prob);
    lm_backoff.push_back(backoff);
}

std::vector<uint8_t> encode_blob(const BlobLists &lists, int32_t &states, int32_t &arcs) {
    std::vector<const char *> word_ptrs;
    for (auto &w : lists.words) word_ptrs.push_back(w.c_str());
    // The source only borrows pointers into the lists and word_ptrs, so neither may change until
    // the second encoding is done.
    nb_quill_blob_source_t src{};
    src.word_count = static_cast<int32_t>(lists.words.size());
    src.words = word_ptrs.data();
    src.pronunciation_count = static_cast<int32_t>(lists.pron_word.size());
    src.pronunciation_word = lists.pron_word.data();
    src.pronunciation_offset = lists.pron_offset.data();
    src.tokens = lists.pron_tokens.data();
    src.token_inventory = lists.token_inventory;
    src.lm_node_count = static_cast<int32_t>(lists.lm_depth.size());
    src.lm_depth = lists.lm_depth.data();
    src.lm_word = lists.lm_word.data();
    src.lm_prob = lists.lm_prob.data();
    src.lm_backoff = lists.lm_backoff.data();
    src.lm_order = lists.lm_order;
    // Captures src by reference, so the second call picks up the capacities set in between.
    auto encode = [&]() {
        uint8_t *blob = nullptr;
        int64_t size = 0;
        if (nb_quill_blob_encode(&src, &blob, &size) != NB_STATUS_SUCCESS)
            throw std::runtime_error("the vocabulary, lexicon or language model cannot be encoded");
        // Copied into a vector so that callers need not know that the encoder's buffer has to go
        // back through nb_mem_free.
        std::vector<uint8_t> out(blob, blob + size);
        nb_mem_free(blob);
        return out;
    };
    src.state_capacity = 0;
    src.arc_capacity = 0;
    std::vector<uint8_t> blob = encode();
    // Compose once to prove the blob and to store the graph's size, so that
    // loading allocates its arrays once.
    nb_quill_graph_t *g = nullptr;
    const nb_status_t status = nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), nullptr, &g);
    if (status != NB_STATUS_SUCCESS)
        throw std::runtime_error(std::string("the decoding graph cannot be built: ") + nb_status_to_string(status));
    // The counts must be read before the release below ends the graph's life.
    states = g->state_count;
    arcs = g->arc_count;
    nb_quill_graph_release(g);
    src.state_capacity = states;
    src.arc_capacity = arcs;
    blob = encode();
    // build_model passes the size on as an int32_t, and this limit is what makes that cast
    // lossless.
    if (blob.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::runtime_error("the recognition blob exceeds 2 GiB");
    return blob;
}

std::vector<uint8_t> build_blob(const BuildOptions &o, BuildReport &report) {
    auto tin = open_text(o.tokens, "token list");
    const TokenList tokens = read_tokens(tin);
    auto din = open_text(o.dictionary, "dictionary");
    const Dictionary dict = read_dictionary(din, tokens);
    auto ain = open_text(o.arpa, "language model");
    NgramModel lm = read_arpa(ain);

    // Log10 probability of a word's unigram. Minus infinity covers both a word without an id and
    // an id without a unigram; it fails the isfinite tests and ranks behind every real
    // probability.
    auto unigram = [&](const std::string &w) {
        auto it = lm.ids.find(w);
        if (it == lm.ids.end()) return -std::numeric_limits<double>::infinity();
        const Ngram *g = lm.find(&it->second, 1);
        return g ? static_cast<double>(g->logp) : -std::numeric_limits<double>::infinity();
    };
    // The probability given to vocabulary words the model lacks: that of <unk>, else the lowest
    // unigram, else -7 when there are no unigrams. With unigrams at -1.2 and -4.9 and no <unk> it
    // is -4.9. It has to be read here, before the vocabulary restriction can drop <unk>.
    double floor = unigram("<unk>");
    if (!std::isfinite(floor)) {
        floor = 0;
        for (const Ngram &g : lm.grams[0]) floor = std::min(floor, static_cast<double>(g.logp));
        if (lm.grams[0].empty()) floor = -7;
    }

    // The vocabulary: dictionary words, the most probable ones when limited;
    // the language's own word lists stay whenever the dictionary has them.
    std::vector<std::string> vocab;
    // Without a word limit or sentence marks no sort follows, so the dictionary's own iteration
    // order must already be the byte order the blob lists need.
    for (auto &[w, p] : dict) vocab.push_back(w);
    if (o.max_words && vocab.size() > o.max_words) {
        std::set<std::string> pinned(o.sentence_end.begin(), o.sentence_end.end());
        pinned.insert(o.punctuation.begin(), o.punctuation.end());
        std::vector<std::pair<double, std::string>> ranked;
        // A log10 probability is at most 0, so 1.0 puts the pinned words ahead of all others. They
        // still count towards max_words.
        for (auto &w : vocab) ranked.push_back({pinned.count(w) ? 1.0 : unigram(w), w});
        // Stable, so that words of equal probability, among them all that the model lacks, keep
        // their dictionary order and the cut is repeatable.
        std::stable_sort(ranked.begin(), ranked.end(), [](auto &a, auto &b) { return a.first > b.first; });
        ranked.resize(o.max_words);
        vocab.clear();
        for (auto &r : ranked) vocab.push_back(r.second);
        // Back from probability order to byte order, because a word's position becomes its index.
        std::sort(vocab.begin(), vocab.end());
    }
    // The sentence marks of the language model join the vocabulary: the graph starts a search after "<s>" and charges "</s>"
    // where it ends, and never outputs either.
    // Both or neither: the end costs alone, without the start context the
    // sentences were counted from, were measured to do worse than none (an
    // ARPA model written without its <s> unigram, as older estimators did).
    std::set<std::string> marks;
    // A start unigram of -99, the usual ARPA placeholder for <s>, is still finite and counts as
    // present.
    if (o.sentence_marks && std::isfinite(unigram(nb_quill_sentence_start)) &&
        std::isfinite(unigram(nb_quill_sentence_end))) {
        for (const char *m : {nb_quill_sentence_start, nb_quill_sentence_end}) {
            marks.insert(m);
            vocab.push_back(m);
        }
        // The marks move to their byte-order places, for instance after words starting with a
        // digit and before those starting with a letter. They come on top of max_words.
        std::sort(vocab.begin(), vocab.end());
    } else if (o.sentence_marks) {
        report.notes.push_back("the language model lacks the <s> or the </s> unigram: sentence marks left out "
                               "(estimate it again with quill-model lm)");
    }
    std::unordered_map<std::string, int32_t> index;
    // From here on the vocabulary must not be reordered: pronunciations and trie nodes refer to
    // words by these positions.
    for (size_t i = 0; i < vocab.size(); ++i) index.emplace(vocab[i], static_cast<int32_t>(i));

    // Every vocabulary word must be a unigram: missing ones get the unknown-word
    // probability. N-grams over other words (<unk>, and the sentence marks
    // when left out) go.
    lm.restrict_vocabulary([&](const std::string &w) { return index.count(w) > 0; });
    size_t added = 0;
    for (auto &w : vocab) {
        // The marks were only admitted because their unigrams exist, so they never need the floor.
        if (marks.count(w)) continue;
        const uint32_t id = lm.id(w);
        if (!lm.find(&id, 1)) {
            Ngram g;
            g.w[0] = id;
            g.logp = static_cast<float>(floor);
            lm.grams[0].push_back(g);
            ++added;
        }
    }
    // The new unigrams were appended at the end, so the order is restored before pruning.
    lm.sort();
    if (added)
        report.notes.push_back(std::to_string(added) +
                               " vocabulary words were not in the language model and got its unknown-word probability");
    if (o.max_ngrams) lm.prune(o.max_ngrams);
    // The boosts come last so that pruning and its renormalisation see the
    // estimated probabilities, and no other word's backoff pays for them.
    for (const auto &[word, boost] : o.boosts) {
        const auto found = lm.ids.find(word);
        // The second test refuses a word that was cut from the vocabulary even if the model still
        // knows an id for it.
        if (found == lm.ids.end() || !index.count(word))
            throw std::runtime_error("--boost: \"" + word + "\" is not a word of the language model");
        if (!std::isfinite(boost)) throw std::runtime_error("--boost: the value must be a number");
        size_t boosted = 0;
        for (int k = 1; k <= lm.order; ++k)
            for (Ngram &g : lm.grams[static_cast<size_t>(k - 1)])
                if (g.w[static_cast<size_t>(k - 1)] == found->second) {
                    // Capped at probability 1: a boost of 2 lifts -3 to -1, but -1.5 only to 0.
                    g.logp = std::min(0.0f, static_cast<float>(g.logp + boost));
                    ++boosted;
                }
        report.notes.push_back(std::to_string(boosted) + " n-grams ending in \"" + word + "\" boosted by " +
                               std::to_string(boost));
    }

    // Pronunciations in vocabulary order.
    BlobLists lists;
    // A mark gets one empty pronunciation, which the graph never spells out:
    // the lexicon stays at least one pronunciation per word.
    for (size_t i = 0; i < vocab.size(); ++i)
        lists.add_pronunciations(static_cast<int32_t>(i),
                                 marks.count(vocab[i]) ? std::vector<std::vector<int32_t>>{{}} : dict.at(vocab[i]));

    // The trie in preorder is every n-gram in lexicographic order of
    // vocabulary indices, a prefix before its extensions.
    struct entry {
        // Vocabulary indices, not the language model's own word ids, since the order of the trie
        // depends on them.
        std::vector<int32_t> words;
        int8_t prob, backoff;
    };
    std::vector<entry> entries;
    report.ngrams_by_order.assign(static_cast<size_t>(lm.order), 0);
    for (int k = 1; k <= lm.order; ++k)
        for (const Ngram &g : lm.grams[static_cast<size_t>(k - 1)]) {
            entry e;
            // Goes from model id to spelling to vocabulary index. at() relies on the restriction
            // above having removed every n-gram with a word outside the vocabulary.
            for (int i = 0; i < k; ++i) e.words.push_back(index.at(lm.words[g.w[static_cast<size_t>(i)]]));
            e.prob = eighths(g.logp);
            e.backoff = eighths(g.bow);
            entries.push_back(std::move(e));
            ++report.ngrams_by_order[static_cast<size_t>(k - 1)];
        }
    // Comparing vectors puts a prefix first, so {2}, {2, 5}, {2, 5, 1}, {3} come out in this order
    // with depths 1, 2, 3, 1. Depth and last word are then enough to describe the tree, provided
    // the context of each n-gram is an entry too.
    std::sort(entries.begin(), entries.end(), [](const entry &a, const entry &b) { return a.words < b.words; });
    // The root goes in before all n-grams and has no word, hence -1.
    lists.add_node(0, -1, 0, 0);
    for (auto &e : entries) lists.add_node(static_cast<int32_t>(e.words.size()), e.words.back(), e.prob, e.backoff);
    lists.token_inventory = static_cast<int32_t>(tokens.names.size());
    lists.lm_order = std::max(1, lm.order);
    report.words = vocab.size() - marks.size();
    // Each mark brought exactly one empty pronunciation, so the same number is taken off here as
    // from the words.
    report.pronunciations = lists.pron_word.size() - marks.size();
    report.sentence_marks = marks.size();
    // Moved only now because the counts above and the index lookups still needed the vocabulary.
    lists.words = std::move(vocab);

    std::vector<uint8_t> blob = encode_blob(lists, report.states, report.arcs);
    report.blob_bytes = blob.size();
    return blob;
}

namespace {

// Keeps alive what the C language record points to. The record refers to the strings, the two
// pointer arrays and the punctuation member of this same object, so it must not be copied or moved
// once filled, and must outlive the write.
struct owned_language {
    nb_quill_language_t record{};
    nb_quill_punctuation_t punctuation{};
    std::vector<std::string> storage;
    std::vector<char *> ends, marks;
};

void check(nb_status_t status, const char *what) {
    if (status != NB_STATUS_SUCCESS)
        throw std::runtime_error(std::string("writing the ") + what + " failed: " + nb_status_to_string(status));
}

} // namespace

// All inputs are read and checked before the output is opened, so a rejected input leaves an
// existing output file untouched.
BuildReport build_model(const BuildOptions &o) {
    if (o.language.size() != 2) throw std::runtime_error("the language code must have two letters");
    BuildReport report;
    const std::vector<uint8_t> network = read_file(o.network);
    ByteReader nr(network.data(), network.size());
    const NetworkShape shape = read_acoustic_network(nr);
    // The network bytes are written out whole, so anything behind the record would be taken for
    // the next section.
    if (nr.left() != 0)
        throw std::runtime_error("the network file has " + std::to_string(nr.left()) + " bytes after the network");
    if (shape.language != o.language)
        throw std::runtime_error("the network is for language \"" + shape.language + "\", not \"" + o.language + "\"");
    std::vector<uint8_t> diarization;
    if (!o.diarization.empty()) {
        diarization = read_file(o.diarization);
        ByteReader dr(diarization.data(), diarization.size());
        // Parsed only as a check; the bytes themselves are written unchanged at the end of the
        // file.
        read_diarization(dr);
    }
    const std::vector<uint8_t> blob = build_blob(o, report);
    {
        // The network must have an output for every token the lexicon uses.
        std::ifstream tin(o.tokens);
        const TokenList tokens = read_tokens(tin);
        // More outputs than tokens are accepted, fewer are not: 500 tokens work with 512 outputs
        // but not with 499.
        if (static_cast<int32_t>(tokens.names.size()) > shape.output.out)
            throw std::runtime_error("the token list has " + std::to_string(tokens.names.size()) +
                                     " entries but the network only " + std::to_string(shape.output.out) + " outputs");
    }
    const int16_t weight_scale = to_q10(o.weight_scale, "the weight scale");
    const int16_t blank_penalty = to_q10(o.blank_penalty, "the blank penalty");
    // Tested after rounding, so a small positive scale such as 0.0004, which rounds to 0, is
    // refused as well.
    if (weight_scale <= 0) throw std::runtime_error("the weight scale must be above 0");
    if (blank_penalty < 0) throw std::runtime_error("the blank penalty cannot be negative");
    int16_t confidence[4];
    for (int i = 0; i < 4; ++i)
        confidence[i] = to_q10(o.confidence[static_cast<size_t>(i)], "a confidence coefficient");

    owned_language lang;
    // Copies the two letters and the terminating zero; the length check at the top makes this
    // exactly three bytes.
    std::memcpy(lang.record.code, o.language.c_str(), 3);
    // Short strings may keep their characters inside the string object, so a reallocation would
    // leave the pointers dangling. The reserved count must match the push_backs below: the text,
    // the sentence ends and the punctuation.
    lang.storage.reserve(1 + o.sentence_end.size() + o.punctuation.size()); // the pointers below stay valid
    lang.storage.push_back(o.text);
    lang.record.text = lang.storage.back().data();
    for (auto &w : o.sentence_end) {
        lang.storage.push_back(w);
        lang.ends.push_back(lang.storage.back().data());
    }
    for (auto &w : o.punctuation) {
        lang.storage.push_back(w);
        lang.marks.push_back(lang.storage.back().data());
    }
    // Without this the record's punctuation pointer stays null. The two word lists still count in
    // build_blob, where they pin words against the limit.
    if (o.punctuation_info) {
        lang.punctuation.sentence_end = {static_cast<int32_t>(lang.ends.size()), lang.ends.data()};
        lang.punctuation.punctuation = {static_cast<int32_t>(lang.marks.size()), lang.marks.data()};
        lang.punctuation.spaces_between_words = o.spaces ? 1 : 0;
        lang.record.punctuation = &lang.punctuation;
    }

    // Closes the file on every way out, including the throws below.
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(o.output.c_str(), "wb"), &std::fclose);
    if (!f) throw std::runtime_error("cannot create " + o.output);
    // The order of the writes from here is the file format. with_recognition expects the identity,
    // the network and then the six 16-bit values in just this sequence.
    check(nb_model_write_identity(f.get(), "quill", "3.0.0"), "identity");
    if (std::fwrite(network.data(), 1, network.size(), f.get()) != network.size())
        throw std::runtime_error("writing the network failed");
    check(nb_model_write_decoder_params(f.get(), weight_scale, blank_penalty), "decoder parameters");
    check(nb_model_write_confidence(f.get(), confidence), "confidence coefficients");
    check(nb_model_write_language(f.get(), &lang.record), "language record");
    check(nb_model_write_blob(f.get(), blob.data(), static_cast<int32_t>(blob.size())), "recognition blob");
    if (!diarization.empty() && std::fwrite(diarization.data(), 1, diarization.size(), f.get()) != diarization.size())
        throw std::runtime_error("writing the diarization section failed");
    // fwrite may only have filled the buffer, so a full disk can show up as late as this flush.
    if (std::fflush(f.get()) != 0) throw std::runtime_error("writing " + o.output + " failed");
    return report;
}

// Finds the section borders by parsing the old model, then joins the identity, the old or new
// network, the six values and the untouched remainder.
std::vector<uint8_t> with_recognition(const std::vector<uint8_t> &model, const RecognitionEdit &edit) {
    locate_blob(model); // the whole file up to the blob must read
    ByteReader r(model.data(), model.size());
    r.take(10, "identity");
    const size_t network_at = r.pos();
    const NetworkShape old_shape = read_acoustic_network(r);
    const size_t network_end = r.pos();
    // In file order: weight scale, blank penalty, then the four confidence coefficients.
    int16_t values[6];
    for (int16_t &v : values) v = r.i16("decoder parameters and confidence coefficients");
    const size_t header_end = r.pos();

    std::vector<uint8_t> out(model.begin(), model.begin() + static_cast<long>(network_at));
    if (edit.network.empty()) {
        out.insert(out.end(), model.begin() + static_cast<long>(network_at),
                   model.begin() + static_cast<long>(network_end));
    } else {
        ByteReader nr(edit.network.data(), edit.network.size());
        const NetworkShape shape = read_acoustic_network(nr);
        if (nr.left() != 0)
            throw std::runtime_error("the network has " + std::to_string(nr.left()) + " bytes after its end");
        if (shape.language != old_shape.language)
            throw std::runtime_error("the network is for language \"" + shape.language + "\", the model for \"" +
                                     old_shape.language + "\"");
        // Stricter than build_model, which has the token list at hand and accepts spare outputs;
        // here the counts must be equal.
        if (shape.output.out != old_shape.output.out)
            throw std::runtime_error("the network has " + std::to_string(shape.output.out) + " outputs, the model's " +
                                     std::to_string(old_shape.output.out));
        out.insert(out.end(), edit.network.begin(), edit.network.end());
    }
    if (edit.weight_scale) values[0] = to_q10(*edit.weight_scale, "the weight scale");
    if (edit.blank_penalty) values[1] = to_q10(*edit.blank_penalty, "the blank penalty");
    // Checked whether or not the edit set them, so a model already holding a bad value is refused
    // too.
    if (values[0] <= 0) throw std::runtime_error("the weight scale must be above 0");
    if (values[1] < 0) throw std::runtime_error("the blank penalty cannot be negative");
    if (edit.confidence)
        for (size_t i = 0; i < 4; ++i) values[2 + i] = to_q10((*edit.confidence)[i], "a confidence coefficient");
    // Written low byte first. Going through uint16_t keeps the bit pattern of negative values: -2
    // is 0xFFFE and becomes FE FF, while 512 becomes 00 02.
    for (int16_t v : values) {
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v)));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    // header_end is an offset in the old model, so this copy is right even when the new network
    // has another length.
    out.insert(out.end(), model.begin() + static_cast<long>(header_end), model.end());
    return out;
}

} // namespace quill_model
