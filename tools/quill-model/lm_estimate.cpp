/*
 * Turns running text into a smoothed backoff n-gram model. Each input file comes in through a
 * shell pipe, and every line that yields words after normalisation counts as one sentence. The
 * whole corpus is held as a stream of word ids; windows over it are packed into 64-bit keys,
 * sorted and counted. Probabilities are then computed from the lowest order up, because each order
 * interpolates with the finished one below. The passes share the sorted key arrays and search them
 * by bisection, so their order must not change on the way.
 */
#include "lm_estimate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace quill_model {

namespace {

const char *kOnes[] = {"zero",     "one",     "two",     "three",     "four",     "five",    "six",
                       "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
                       "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char *kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

// Expects n from 1 to 999: 342 gives "three hundred forty two", and 300 stops after "hundred". A
// zero would be spoken as "zero", so callers leave empty groups out.
void below_thousand(unsigned n, std::vector<std::string> &out) {
    if (n >= 100) {
        out.push_back(kOnes[n / 100]);
        out.push_back("hundred");
        n %= 100;
        if (!n) return;
    }
    if (n < 20) {
        out.push_back(kOnes[n]);
    } else {
        out.push_back(kTens[n / 10]);
        if (n % 10) out.push_back(kOnes[n % 10]);
    }
}

// Peels off billions, millions and thousands in turn, each as a group below a thousand: 2005000
// gives "two million five thousand". n must stay below 10^12, or the billions group would run past
// the end of kOnes.
void cardinal(uint64_t n, std::vector<std::string> &out) {
    if (n == 0) {
        out.push_back("zero");
        return;
    }
    static const std::pair<uint64_t, const char *> scales[] = {
        {1000000000, "billion"}, {1000000, "million"}, {1000, "thousand"}};
    for (auto [value, name] : scales)
        if (n >= value) {
            below_thousand(static_cast<unsigned>(n / value), out);
            out.push_back(name);
            n %= value;
        }
    if (n) below_thousand(static_cast<unsigned>(n), out);
}

void number_words(const std::string &digits, bool grouped, std::vector<std::string> &out) {
    // Twelve digits are the most that cardinal can name. Longer strings are read digit by digit,
    // which also keeps std::stoull within its range.
    if (digits.size() > 12) {
        for (char c : digits) out.push_back(kOnes[c - '0']);
        return;
    }
    const uint64_t n = std::stoull(digits);
    // Years read in pairs: 1990 "nineteen ninety", 1905 "nineteen oh five".
    if (!grouped && digits.size() == 4 && n >= 1100 && n <= 1999 && n % 100 != 0) {
        // 1905 splits into 19 and 5, with "oh" for the empty tens place. 1900 is kept out by the
        // test above, as its second half would be spoken as "zero"; cardinal reads it.
        below_thousand(static_cast<unsigned>(n / 100), out);
        if (n % 100 < 10) out.push_back("oh");
        below_thousand(static_cast<unsigned>(n % 100), out);
        return;
    }
    cardinal(n, out);
}

void add_word(std::string w, std::vector<std::string> &out, bool grouped = false) {
    // Apostrophes only inside a word (or a leading one as in 'cause); digits become words.
    while (!w.empty() && w.back() == '\'') w.pop_back();
    if (w.empty()) return;
    bool digits = std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); });
    if (digits) {
        number_words(w, grouped, out);
        return;
    }
    if (std::any_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // Mixed forms (1st, 3d, 4x4) are spelled out piece by piece.
        std::string run;
        bool in_digits = false;
        for (char c : w) {
            const bool d = std::isdigit(static_cast<unsigned char>(c));
            // A change between digits and other characters closes a run, so "4x4" becomes "4", "x"
            // and "4". Each run is of one kind, so the recursive call takes the plain number or
            // plain word path and goes no deeper.
            if (!run.empty() && d != in_digits) {
                add_word(run, out);
                run.clear();
            }
            in_digits = d;
            run.push_back(c);
        }
        if (!run.empty()) add_word(run, out);
        return;
    }
    out.push_back(std::move(w));
}

} // namespace

namespace {

// Words after which a full stop marks an abbreviation, not the end of a sentence.
const char *const kAbbreviations[] = {"approx", "capt", "cf",  "co",     "col", "corp", "dept", "dr",  "eg",
                                      "esp",    "est",  "etc", "fig",    "gen", "gov",  "hon",  "ie",  "inc",
                                      "jr",     "lt",   "ltd", "messrs", "mr",  "mrs",  "ms",   "mt",  "no",
                                      "prof",   "rep",  "rev", "sen",    "sgt", "sr",   "st",   "vol", "vs"};

bool is_abbreviation(const std::string &w) {
    // Initials (J. K.) and the letters of e.g. / i.e.; "I" is a pronoun.
    if (w.size() == 1) return w != "i";
    for (const char *a : kAbbreviations)
        if (w == a) return true;
    return false;
}

int strength(const std::string &mark) { return mark == "?" ? 3 : mark == "." ? 2 : mark == "," ? 1 : 0; }

// A sentence mark after the last word; a run of marks keeps the strongest,
// and a line never starts with one.
void add_mark(const char *mark, std::vector<std::string> &out) {
    if (out.empty()) return;
    // An ordinary word has strength 0, so this tells a mark from a word. "?!" keeps the "?", while
    // in ",." the comma gives way to the stop.
    if (strength(out.back()) > 0) {
        if (strength(mark) > strength(out.back())) out.back() = mark;
        return;
    }
    out.push_back(mark);
}

} // namespace

// Collects characters in w until one arrives that cannot belong to the word, hands w to add_word,
// and only then looks at that character as a sentence mark. The word is thus in the output before
// its mark, as add_mark expects.
std::vector<std::string> normalise_line(const std::string &line, bool keep_punctuation) {
    std::vector<std::string> out;
    std::string w, previous; // the word being read; the word just ended, as written
    bool grouped = false;    // digits with thousands separators are no year
    auto is_alnum = [&](size_t i) { return i < line.size() && std::isalnum(static_cast<unsigned char>(line[i])); };
    auto is_space = [&](size_t i) { return i >= line.size() || std::isspace(static_cast<unsigned char>(line[i])); };
    // Runs one step past the end with a pretended space, so that the last word is flushed by the
    // same branch as the others.
    for (size_t i = 0; i <= line.size(); ++i) {
        const unsigned char c = i < line.size() ? static_cast<unsigned char>(line[i]) : ' ';
        if (std::isalnum(c)) {
            w.push_back(static_cast<char>(std::tolower(c)));
        } else if (c == '\'' &&
                   (!w.empty() || (i + 1 < line.size() && std::isalpha(static_cast<unsigned char>(line[i + 1]))))) {
            w.push_back('\'');
        } else if ((c == ',' || c == '.') && !w.empty() && std::isdigit(static_cast<unsigned char>(w.back())) &&
                   i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
            // 1,000 is one number; 3.5 is "three point five".
            if (c == '.') {
                add_word(w, out, grouped);
                out.push_back("point");
                w.clear();
                grouped = false;
            } else {
                // The comma is swallowed and w goes on, so "1,990" reaches add_word as 1990 with
                // grouped set and is read as a cardinal, not as the year "nineteen ninety".
                grouped = true;
            }
        } else {
            const bool ended = !w.empty();
            if (ended) previous = w;
            add_word(w, out, grouped);
            w.clear();
            grouped = false;
            if (keep_punctuation) {
                if (c == '?') {
                    add_mark("?", out);
                } else if (c == '!') {
                    add_mark(".", out);
                } else if (c == '.') {
                    // "google.com" and "e.g" go on without a stop; an abbreviation
                    // ends a sentence only at the end of the line.
                    const bool inside = is_alnum(i + 1);
                    // The word counts only when the stop touches it: in "Dr. Smith" the stop is
                    // dropped, in "Dr . Smith" it is kept although previous still holds "dr".
                    const bool abbreviation = ended && is_abbreviation(previous);
                    bool last = true;
                    for (size_t j = i + 1; j < line.size() && last; ++j)
                        last = !std::isalnum(static_cast<unsigned char>(line[j]));
                    if (!inside && (!abbreviation || last)) add_mark(".", out);
                } else if (c == ',' || c == ';' || c == ':') {
                    add_mark(",", out);
                } else if (c == '-') {
                    // A dash stands apart from its words (" - ", "--"); a hyphen joins them.
                    const bool dash = (i > 0 && (is_space(i - 1) || line[i - 1] == '-')) ||
                                      (i + 1 < line.size() && (is_space(i + 1) || line[i + 1] == '-'));
                    if (dash) add_mark(",", out);
                }
            }
        }
    }
    // A line never ends on a comma; a dangling dash or colon adds nothing.
    if (keep_punctuation && !out.empty() && out.back() == ",") out.pop_back();
    return out;
}

namespace {

// Three ids of 21 bits fill 63 bits of a key; a fourth would not fit, so a higher order needs
// another key type.
constexpr int kBits = 21;
constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
constexpr uint32_t kBos = 0, kEos = 1, kUnk = 2;

// The n-grams of one order as parallel arrays: entry i of each belongs to keys[i]. The keys are in
// ascending order, which the binary searches and the grouping by context rely on. logp and bow are
// log10 values.
struct order_counts {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> counts; // effective counts (continuation counts below the top order)
    std::vector<float> logp, bow;
};

// A key of k words holds the first word in its highest bits and the last in its lowest 21, so
// n-grams with the same context are neighbours in sorted order. drop_first leaves the suffix that
// is looked up in the order below; prefix leaves the context, without the last word.
uint64_t first_word(uint64_t key, int k) { return key >> (kBits * (k - 1)); }
uint64_t drop_first(uint64_t key, int k) { return key & ((uint64_t{1} << (kBits * (k - 1))) - 1); }
uint64_t prefix(uint64_t key) { return key >> kBits; }

// Sorts v in place and returns each distinct value with its number of occurrences, in ascending
// order: 7, 4, 7 gives (4, 1) and (7, 2). Counts stop at UINT32_MAX instead of wrapping.
std::vector<std::pair<uint64_t, uint32_t>> run_lengths(std::vector<uint64_t> &v) {
    std::sort(v.begin(), v.end());
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j < v.size() && v[j] == v[i]) ++j;
        out.push_back({v[i], static_cast<uint32_t>(std::min<size_t>(j - i, UINT32_MAX))});
        i = j;
    }
    return out;
}

struct pipe_closer {
    void operator()(FILE *f) const { pclose(f); }
};

template <typename F> void for_each_line(const std::string &path, F &&f) {
    std::string command;
    auto ends = [&](const char *s) {
        const size_t n = std::char_traits<char>::length(s);
        return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
    };
    std::string quoted = "'";
    // Within single quotes the shell takes everything literally except the quote itself, which has
    // to close the string, appear escaped and open it again: a'b becomes 'a'\''b'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    if (ends(".xz"))
        command = "xz -dc " + quoted;
    else if (ends(".gz"))
        command = "gzip -dc " + quoted;
    else
        command = "cat " + quoted;
    std::unique_ptr<FILE, pipe_closer> in(popen(command.c_str(), "r"));
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    char buffer[1 << 16];
    while (fgets(buffer, sizeof buffer, in.get())) {
        // A line longer than the buffer arrives in pieces and is joined here, so f sees it once
        // and whole, with its newline.
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            f(line);
            line.clear();
        }
    }
    if (!line.empty()) f(line);
}

} // namespace

void read_lines(const std::string &path, const std::function<void(const std::string &)> &f) { for_each_line(path, f); }

NgramModel estimate(const std::vector<std::string> &inputs, const EstimateOptions &o, EstimateReport &report) {
    if (o.order < 1 || o.order > 3) throw std::runtime_error("the order must be 1, 2 or 3");
    // Read everything once as a stream of provisional word ids, sentences
    // separated by kEos.
    std::unordered_map<std::string, uint32_t> seen;
    std::vector<std::string> seen_words;
    std::vector<uint64_t> seen_counts;
    std::vector<uint32_t> stream;
    for (const std::string &path : inputs)
        for_each_line(path, [&](const std::string &line) {
            auto words = normalise_line(line, o.keep_punctuation);
            if (words.empty()) return;
            ++report.sentences;
            for (auto &w : words) {
                auto [it, fresh] = seen.emplace(w, static_cast<uint32_t>(seen_words.size()));
                if (fresh) {
                    seen_words.push_back(w);
                    seen_counts.push_back(0);
                }
                ++seen_counts[it->second];
                // Ids move up by 3 to leave 0 to 2 to the markers; otherwise the second word seen
                // would pass for kEos.
                stream.push_back(it->second + 3);
                ++report.tokens;
            }
            stream.push_back(kEos);
        });
    report.distinct_words = seen_words.size();

    // The vocabulary: listed words (when a list is given), the most frequent first.
    std::vector<uint32_t> ranked;
    for (uint32_t i = 0; i < seen_words.size(); ++i)
        if (o.vocab.empty() || o.vocab.count(seen_words[i])) ranked.push_back(i);
    // The stable sort leaves words of equal count in order of first appearance, so the cut at
    // vocab_size does not depend on the sort's inner workings.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](uint32_t a, uint32_t b) { return seen_counts[a] > seen_counts[b]; });
    if (o.vocab_size && ranked.size() > o.vocab_size) ranked.resize(o.vocab_size);
    if (ranked.size() + 3 > kMask) throw std::runtime_error("the vocabulary is limited to 2 million words");
    std::vector<uint32_t> remap(seen_words.size(), kUnk);
    NgramModel m;
    m.order = o.order;
    m.id("<s>");
    m.id("</s>");
    m.id("<unk>");
    std::vector<uint32_t> sorted_ranked = ranked;
    std::sort(sorted_ranked.begin(), sorted_ranked.end(),
              [&](uint32_t a, uint32_t b) { return seen_words[a] < seen_words[b]; });
    // Final ids follow the spelling, not the frequency. Words outside the vocabulary keep kUnk in
    // remap and turn into it in the stream below.
    for (uint32_t i : sorted_ranked) remap[i] = m.id(seen_words[i]);
    for (uint32_t &t : stream)
        if (t >= 3) {
            t = remap[t - 3];
            if (t == kUnk) ++report.unknown_tokens;
        }
    seen.clear();
    // This is the size of the uniform distribution beneath the unigrams. The sentence start is
    // never predicted, and counting it here would keep the other unigrams from summing to one.
    const uint32_t vocab = static_cast<uint32_t>(m.words.size()) - 1; // everything but <s>

    // Raw counts of every order: windows over <s> w1 .. wn </s>.
    const int n = o.order;
    std::vector<order_counts> c(static_cast<size_t>(n) + 1);
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> raw(static_cast<size_t>(n) + 1);
    for (int k = 1; k <= n; ++k) {
        std::vector<uint64_t> windows;
        uint64_t history[4] = {kBos, kBos, kBos, kBos};
        int filled = 1; // <s> opens every sentence
        for (uint32_t t : stream) {
            history[0] = history[1];
            history[1] = history[2];
            history[2] = history[3];
            history[3] = t;
            ++filled;
            // For the sentence "a b", order 2 yields "<s> a", "a b" and "b </s>", while order 3
            // begins with "<s> a b". The filled count keeps out windows that would reach back into
            // the sentence before, whose words are still in history after the reset.
            if (filled >= k) {
                uint64_t key = 0;
                for (int i = 4 - k; i < 4; ++i) key = key << kBits | history[i];
                windows.push_back(key);
            }
            if (t == kEos) {
                history[3] = kBos;
                filled = 1;
            }
        }
        raw[static_cast<size_t>(k)] = run_lengths(windows);
        report.distinct_ngrams.push_back(raw[static_cast<size_t>(k)].size());
    }
    std::vector<uint32_t>().swap(stream);

    // <unk> always takes its share of the interpolated unigram mass. <s> is
    // a unigram too, though never predicted: it holds the backoff weight of
    // the sentence-start context, without which "<s> w" for an unseen w
    // would back off at full weight.
    for (uint64_t marker : {kUnk, kBos})
        if (n >= 1 && !std::binary_search(raw[1].begin(), raw[1].end(), std::pair<uint64_t, uint32_t>{marker, 0},
                                          [](auto &a, auto &b) { return a.first < b.first; }))
            raw[1].insert(std::lower_bound(raw[1].begin(), raw[1].end(), std::pair<uint64_t, uint32_t>{marker, 0},
                                           [](auto &a, auto &b) { return a.first < b.first; }),
                          {marker, 0});

    // Effective counts: raw at the top order and for n-grams that begin
    // with <s>; below, for Kneser-Ney, the number of distinct left extensions.
    for (int k = 1; k <= n; ++k) {
        auto &oc = c[static_cast<size_t>(k)];
        for (auto &[key, count] : raw[static_cast<size_t>(k)]) {
            oc.keys.push_back(key);
            oc.counts.push_back(count);
        }
        if (o.smoothing == Smoothing::kneser_ney && k < n) {
            std::vector<uint64_t> rests;
            // Each distinct (k+1)-gram adds one to its last k words: if "the cat" was seen 50
            // times and "a cat" once, "cat" counts 2, not 51.
            for (auto &[key, count] : raw[static_cast<size_t>(k) + 1]) rests.push_back(drop_first(key, k + 1));
            auto cont = run_lengths(rests);
            // Both lists are sorted, so one forward pass of j is enough. Only an inserted marker
            // that never occurred finds no match and gets 0.
            size_t j = 0;
            for (size_t i = 0; i < oc.keys.size(); ++i) {
                if (first_word(oc.keys[i], k) == kBos) continue;
                while (j < cont.size() && cont[j].first < oc.keys[i]) ++j;
                oc.counts[i] = j < cont.size() && cont[j].first == oc.keys[i] ? cont[j].second : 0;
            }
        }
    }

    // Probabilities, lowest order first, interpolated with the order below.
    for (int k = 1; k <= n; ++k) {
        auto &oc = c[static_cast<size_t>(k)];
        const size_t size = oc.keys.size();
        oc.logp.assign(size, -99.0f);
        oc.bow.assign(size, 0.0f);
        // Discounts for counts of 1, 2, and 3 or more. These fixed values stay in use when the
        // counts are too sparse to estimate better ones.
        double d[4] = {0, 0.5, 1.0, 1.5};
        if (o.smoothing == Smoothing::kneser_ney) {
            uint64_t cc[5] = {};
            for (uint32_t x : oc.counts)
                if (x >= 1 && x <= 4) ++cc[x];
            // cc[x] is the number of n-grams with count x. With 100, 40, 20 and 10 of them, y is
            // 100/180 = 0.556 and the discounts come to 0.556, 1.167 and 1.889. The clamps keep a
            // discount above zero, so the lower order gets some mass, and below its count, so the
            // n-gram keeps some of its own.
            if (cc[1] && cc[2] && cc[3] && cc[4]) {
                const double y =
                    static_cast<double>(cc[1]) / (static_cast<double>(cc[1]) + 2.0 * static_cast<double>(cc[2]));
                d[1] = std::clamp(1 - 2 * y * static_cast<double>(cc[2]) / static_cast<double>(cc[1]), 0.05, 0.95);
                d[2] = std::clamp(2 - 3 * y * static_cast<double>(cc[3]) / static_cast<double>(cc[2]), 0.05, 1.95);
                d[3] = std::clamp(3 - 4 * y * static_cast<double>(cc[4]) / static_cast<double>(cc[3]), 0.05, 2.95);
            }
        }
        // Probability of the same last word after a context one word shorter. It reads logp of
        // order k-1, which is complete because the outer loop rises; unigrams rest on the uniform
        // share.
        auto lower = [&](uint64_t key) -> double {
            if (k == 1) return 1.0 / vocab;
            const auto &lc = c[static_cast<size_t>(k) - 1];
            const uint64_t rest = drop_first(key, k);
            auto it = std::lower_bound(lc.keys.begin(), lc.keys.end(), rest);
            if (it == lc.keys.end() || *it != rest) return 1.0 / vocab;
            return std::pow(10.0, lc.logp[static_cast<size_t>(it - lc.keys.begin())]);
        };
        for (size_t i = 0; i < size;) {
            const uint64_t h = k == 1 ? 0 : prefix(oc.keys[i]);
            size_t j = i;
            double total = 0, n1 = 0, n2 = 0, n3 = 0;
            for (; j < size && (k == 1 || prefix(oc.keys[j]) == h); ++j) {
                total += oc.counts[j];
                if (oc.counts[j] == 1)
                    ++n1;
                else if (oc.counts[j] == 2)
                    ++n2;
                else if (oc.counts[j] >= 3)
                    ++n3;
            }
            // gamma is the share that goes to the lower order. Take a context with counts 3 and 1.
            // Under Kneser-Ney with the fixed discounts it is (0.5 + 1.5) / 4 = 0.5, and the words
            // keep 1.5/4 and 0.5/4, together the other half. Under Witten-Bell it is 2/6, and the
            // words keep 3/6 and 1/6.
            double gamma;
            if (o.smoothing == Smoothing::kneser_ney)
                gamma = total > 0 ? (d[1] * n1 + d[2] * n2 + d[3] * n3) / total : 1.0;
            else
                gamma = (n1 + n2 + n3) / (total + n1 + n2 + n3);
            for (size_t e = i; e < j; ++e) {
                const double count = oc.counts[e];
                double own;
                if (o.smoothing == Smoothing::kneser_ney)
                    own = total > 0 ? std::max(count - d[std::min<uint32_t>(oc.counts[e], 3)], 0.0) / total : 0;
                else
                    own = count / (total + n1 + n2 + n3);
                const double p = own + gamma * lower(oc.keys[e]);
                oc.logp[e] = static_cast<float>(std::log10(std::max(p, 1e-99)));
            }
            // gamma is the weight of this context, stored on the (k-1)-gram.
            if (k >= 2) {
                // An n-gram that is never a context, such as one ending in </s>, is not visited
                // here and keeps bow 0, a weight of one.
                auto &pc = c[static_cast<size_t>(k) - 1];
                auto it = std::lower_bound(pc.keys.begin(), pc.keys.end(), h);
                if (it != pc.keys.end() && *it == h)
                    pc.bow[static_cast<size_t>(it - pc.keys.begin())] =
                        static_cast<float>(std::log10(std::max(gamma, 1e-99)));
            }
            i = j;
        }
        // <s> is never predicted.
        if (k == 1)
            for (size_t e = 0; e < size; ++e)
                if (oc.keys[e] == kBos) oc.logp[e] = -99.0f;
    }

    // Into the model: cut rare long n-grams, then renormalise their contexts.
    m.grams.assign(static_cast<size_t>(n), {});
    bool cut = false;
    for (int k = 1; k <= n; ++k) {
        auto &oc = c[static_cast<size_t>(k)];
        auto &rc = raw[static_cast<size_t>(k)];
        auto &out = m.grams[static_cast<size_t>(k) - 1];
        out.reserve(oc.keys.size());
        for (size_t e = 0; e < oc.keys.size(); ++e) {
            // Only trigrams can be cut, and by their raw count; the default cutoff of 1 cuts
            // nothing.
            if (k >= 3 && rc[e].second < o.cutoff) {
                cut = true;
                continue;
            }
            Ngram g;
            for (int i = 0; i < k; ++i)
                g.w[static_cast<size_t>(i)] = static_cast<uint32_t>((oc.keys[e] >> (kBits * (k - 1 - i))) & kMask);
            g.logp = oc.logp[e];
            g.bow = oc.bow[e];
            out.push_back(g);
        }
        std::vector<uint64_t>().swap(oc.keys);
        std::vector<std::pair<uint64_t, uint32_t>>().swap(rc);
    }
    m.sort(); // ids were assigned in word order after the three markers
    // The backoff weights were computed with every n-gram present, so they fit as they stand only
    // when nothing was cut.
    if (cut) {
        m.drop_orphans();
        m.renormalise();
    }
    if (o.max_ngrams) m.prune(o.max_ngrams);
    return m;
}

} // namespace quill_model
