/*
 * Learns from cased text how vocabulary words are usually spelled and puts the result into a
 * model's language record. add_casing loads the vocabulary, feeds each line of the texts to one
 * CasingCounter, asks it for the table and passes that to with_casing. with_casing walks the model
 * to the language record, rebuilds the record with the new list and splices it between the
 * unchanged bytes on either side. Counting must be finished before the table is taken, since both
 * the threshold and the share depend on the totals.
 */
#include "casing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "lm_estimate.h"
#include "model_file.h"

#include "model/nb_language.h"
#include "model/nb_model_writer.h"
#include "recognition/nb_graph.h"
#include "recognition/vocabulary.h"

namespace quill_model {

const char casing_tag[] = "quill-casing-1";

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Changes ASCII letters only; other bytes pass through, so the result does not depend on the
// locale.
std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool ends_sentence(char c) { return c == '.' || c == '?' || c == '!' || c == ':' || c == ';'; }

} // namespace

void CasingCounter::add_line(const std::string &line) {
    // Each line starts afresh, so the first word of a line is not counted even if the sentence
    // began on the line before.
    bool sentence_start = true;
    size_t i = 0;
    while (i < line.size()) {
        if (!is_letter(line[i])) {
            // The flag holds until the next word, so spaces, quotes or digits after the full stop
            // do not clear it.
            if (ends_sentence(line[i])) sentence_start = true;
            ++i;
            continue;
        }
        size_t end = i;
        // An apostrophe belongs to the word only when a letter follows: "o'neill" is one word,
        // while "dogs' " ends at the s.
        while (end < line.size() &&
               (is_letter(line[end]) || (line[end] == '\'' && end + 1 < line.size() && is_letter(line[end + 1]))))
            ++end;
        std::string word = line.substr(i, end - i);
        i = end;
        // In "We saw Boston. It rained." this drops "We" and "It" and leaves "saw", "Boston" and
        // "rained".
        if (sentence_start) {
            sentence_start = false;
            continue;
        }
        std::string key = lower(word);
        // The lookup uses the lower-case form, so vocabulary entries containing ASCII capitals are
        // never matched.
        if (!vocabulary_.count(key)) continue;
        forms_[key][word] += 1;
        ++counted_;
    }
}

std::vector<std::string> CasingCounter::table(int64_t min_count, double min_share) const {
    std::map<std::string, std::string> chosen; // lower case -> spelling
    for (const auto &[key, forms] : forms_) {
        int64_t total = 0, best_count = 0;
        const std::string *best = nullptr;
        for (const auto &[form, count] : forms) {
            total += count;
            if (count > best_count) {
                best_count = count;
                best = &form;
            }
        }
        // With a share of 0.5, three "Bill" and two "bill" pass, as 3 > 2.5. Two of each fail, as
        // 2 > 2 is false, although "Bill" sorts first and is the best form. The total over all
        // spellings, not the best count, must reach min_count.
        if (best && *best != key && total >= min_count &&
            static_cast<double>(best_count) > min_share * static_cast<double>(total))
            chosen[key] = *best;
    }
    // "I" is a capital wherever it stands, and so are its contractions.
    for (const std::string &word : vocabulary_)
        if (word == "i" || word.rfind("i'", 0) == 0) {
            std::string capital = word;
            capital[0] = 'I';
            chosen[word] = capital;
        }
    std::vector<std::string> out;
    out.reserve(chosen.size());
    for (const auto &entry : chosen) out.push_back(entry.second); // std::map: sorted by the lower-case form
    return out;
}

std::vector<uint8_t> with_casing(const std::vector<uint8_t> &model, const std::vector<std::string> &table) {
    locate_blob(model); // the whole file up to the blob must read
    ByteReader r(model.data(), model.size());
    // The reader moves strictly forward, so these steps must follow the file's layout exactly for
    // record_at to fall on the language record.
    r.take(10, "identity");
    read_acoustic_network(r);
    r.take(12, "decoder parameters and confidence coefficients");
    const size_t record_at = r.pos();
    const uint32_t record_size = r.u32("language record header");
    r.take(12, "language record header");
    // The record size includes its own 16-byte header, four bytes of size and twelve more: a size
    // of 116 means a body of 100.
    ByteReader body(r.take(record_size - 16, "language record"), record_size - 16);
    LanguageFields fields = read_language_body(body);
    const size_t record_end = record_at + record_size;

    // The record as the engine's own writer lays it out.
    std::vector<std::string> storage;
    storage.reserve(2 + table.size() + fields.list_b.size() + fields.sentence_end.size() + fields.punctuation.size());
    auto keep = [&storage](const std::string &s) {
        storage.push_back(s);
        return storage.back().data();
    };
    nb_quill_language_t language{};
    std::memcpy(language.code, fields.code.c_str(), std::min<size_t>(fields.code.size() + 1, 3));
    language.text = keep(fields.text);
    std::vector<char *> list_a, list_b, ends, marks;
    // Tells a casing table from an unrelated list by its first string. With an empty table, an old
    // casing table matches neither branch below and so disappears; a non-empty table replaces
    // either kind.
    const bool old_table = !fields.list_a.empty() && fields.list_a[0] == casing_tag;
    if (!table.empty()) {
        language.has_word_list_a = 1;
        list_a.push_back(keep(casing_tag));
        for (const std::string &s : table) list_a.push_back(keep(s));
    } else if (fields.has_list_a && !old_table) {
        language.has_word_list_a = 1; // a list that is not a casing table stays as it was
        for (const std::string &s : fields.list_a) list_a.push_back(keep(s));
    }
    // The pointer is taken once the list is complete, because push_back may move the array.
    language.word_list_a = {static_cast<int32_t>(list_a.size()), list_a.data()};
    nb_quill_punctuation_t punctuation{};
    if (fields.has_punctuation) {
        for (const std::string &s : fields.list_b) list_b.push_back(keep(s));
        for (const std::string &s : fields.sentence_end) ends.push_back(keep(s));
        for (const std::string &s : fields.punctuation) marks.push_back(keep(s));
        punctuation.word_list_b = {static_cast<int32_t>(list_b.size()), list_b.data()};
        punctuation.value = fields.value;
        punctuation.sentence_end = {static_cast<int32_t>(ends.size()), ends.data()};
        punctuation.punctuation = {static_cast<int32_t>(marks.size()), marks.data()};
        punctuation.flag = fields.flag;
        punctuation.spaces_between_words = fields.spaces;
        language.punctuation = &punctuation;
    }

    // The record is written to a scratch file, then spliced in place of the old one.
    std::unique_ptr<FILE, int (*)(FILE *)> scratch(std::tmpfile(), &std::fclose);
    if (!scratch) throw std::runtime_error("cannot create a scratch file");
    // The language structure only points at the punctuation and string arrays, so they must all
    // still be alive here.
    const nb_status_t status = nb_model_write_language(scratch.get(), &language);
    if (status != NB_STATUS_SUCCESS)
        throw std::runtime_error(std::string("writing the language record failed: ") + nb_status_to_string(status));
    // The position after writing is the record's length. A failed ftell gives -1, which becomes an
    // empty buffer here and an error below.
    const long size = std::ftell(scratch.get());
    std::vector<uint8_t> record(size > 0 ? static_cast<size_t>(size) : 0);
    std::rewind(scratch.get());
    if (size < 0 || std::fread(record.data(), 1, record.size(), scratch.get()) != record.size())
        throw std::runtime_error("cannot read back the language record");

    // The new record may differ in length. If a record at 1000 grows from 116 to 200 bytes, what
    // stood at 1116 moves to 1200.
    std::vector<uint8_t> out(model.begin(), model.begin() + static_cast<long>(record_at));
    out.insert(out.end(), record.begin(), record.end());
    out.insert(out.end(), model.begin() + static_cast<long>(record_end), model.end());
    return out;
}

CasingReport add_casing(const CasingOptions &o) {
    const std::vector<uint8_t> model = read_file(o.model);
    const std::vector<uint8_t> blob = read_blob(o.model);
    nb_quill_vocabulary_t *v = nullptr;
    int64_t size_a = 0;
    if (nb_quill_vocabulary_decode(blob.data(), static_cast<int64_t>(blob.size()), &size_a, &v) != NB_STATUS_SUCCESS)
        throw std::runtime_error("the model's vocabulary cannot be read");
    std::unordered_set<std::string> vocabulary;
    // The words are copied into strings, so the decoded vocabulary can be released straight after.
    for (int32_t i = 0; i < v->word_count; ++i) vocabulary.insert(v->words[i]);
    nb_quill_vocabulary_release(v);

    CasingCounter counter(std::move(vocabulary));
    // One counter serves all the texts, so a word's uses add up across files before min_count is
    // applied.
    for (const std::string &path : o.texts)
        read_lines(path, [&counter](const std::string &line) { counter.add_line(line); });
    const std::vector<std::string> table = counter.table(o.min_count, o.min_share);
    // The new model is complete in memory before the output is opened, so a failure up to here
    // does not truncate an existing file.
    const std::vector<uint8_t> out = with_casing(model, table);

    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(o.output.c_str(), "wb"), &std::fclose);
    if (!f) throw std::runtime_error("cannot create " + o.output);
    // fwrite may only fill a buffer; fflush brings write errors out here, since the result of the
    // closing fclose is not seen.
    if (std::fwrite(out.data(), 1, out.size(), f.get()) != out.size() || std::fflush(f.get()) != 0)
        throw std::runtime_error("writing " + o.output + " failed");
    return {table.size(), counter.counted(), out.size()};
}

} // namespace quill_model
