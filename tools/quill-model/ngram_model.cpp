/*
 * Holds an n-gram language model as one table per order, reads and writes it as ARPA text, and
 * shrinks it by vocabulary or by size. Words are stored as ids and each table is sorted by them,
 * because lookups use binary search and several passes walk two tables side by side. read_arpa
 * sorts once at the end, and the removals keep that order. After n-grams go, drop_orphans runs
 * before renormalise, which recomputes the backoff weights of the contexts that are left; the
 * stored probabilities do not change.
 */
#include "ngram_model.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace quill_model {

namespace {

// Comparing just the first k words lets a longer n-gram be matched with its context. Equal
// prefixes give false both ways, which is how callers recognise a match.
bool less_words(const Ngram &a, const Ngram &b, int k) {
    for (int i = 0; i < k; ++i)
        if (a.w[static_cast<size_t>(i)] != b.w[static_cast<size_t>(i)])
            return a.w[static_cast<size_t>(i)] < b.w[static_cast<size_t>(i)];
    return false;
}

} // namespace

// Ids follow the order of first appearance, so words[id] gives the word back.
uint32_t NgramModel::id(const std::string &word) {
    auto [it, fresh] = ids.emplace(word, static_cast<uint32_t>(words.size()));
    if (fresh) words.push_back(word);
    return it->second;
}

// Sorts by id, not alphabetically. It must run again after n-grams are added out of order, or find
// will miss entries.
void NgramModel::sort() {
    for (int k = 1; k <= order; ++k) {
        auto &v = grams[static_cast<size_t>(k - 1)];
        std::sort(v.begin(), v.end(), [k](const Ngram &a, const Ngram &b) { return less_words(a, b, k); });
    }
}

// lower_bound stops at the first entry not below the key, so one more comparison tells a match
// from a neighbour. A k of 0 gives null, which logprob relies on for the context of a single word.
// The pointer is invalid once the table changes.
const Ngram *NgramModel::find(const uint32_t *w, int k) const {
    if (k < 1 || k > order) return nullptr;
    const auto &v = grams[static_cast<size_t>(k - 1)];
    Ngram key;
    std::copy(w, w + k, key.w.begin());
    auto it =
        std::lower_bound(v.begin(), v.end(), key, [k](const Ngram &a, const Ngram &b) { return less_words(a, b, k); });
    if (it == v.end() || less_words(key, *it, k)) return nullptr;
    return &*it;
}

Ngram *NgramModel::find(const uint32_t *w, int k) {
    return const_cast<Ngram *>(static_cast<const NgramModel *>(this)->find(w, k));
}

// Tries the longest match, then drops the first word and adds the weight of the context. If (a, b,
// c) is missing, (a, b) has weight -0.3 and (b, c) has -1.2, the result is -1.5. A missing context
// adds nothing, and a last word without a unigram gives -99.
double NgramModel::logprob(const uint32_t *w, int k) const {
    double backoff = 0;
    for (int start = 0; start < k; ++start) {
        if (const Ngram *g = find(w + start, k - start)) return backoff + g->logp;
        if (const Ngram *h = find(w + start, k - start - 1)) backoff += h->bow;
    }
    return -99;
}

size_t NgramModel::total() const {
    size_t n = 0;
    for (auto &v : grams) n += v.size();
    return n;
}

// Goes upwards so that each order is checked against the already filtered one below: losing a
// bigram removes its trigrams and then their extensions.
void NgramModel::drop_orphans() {
    for (int k = 2; k <= order; ++k) {
        auto &v = grams[static_cast<size_t>(k - 1)];
        std::vector<Ngram> kept;
        kept.reserve(v.size());
        for (const Ngram &g : v)
            if (find(g.w.data(), k - 1)) kept.push_back(g);
        v.swap(kept);
    }
    for (int k = 1; k < order; ++k) {
        // A context that lost all its extensions keeps no backoff weight.
        for (Ngram &g : grams[static_cast<size_t>(k - 1)]) {
            auto &next = grams[static_cast<size_t>(k)];
            Ngram key = g;
            // A table sorted by k + 1 words is also sorted by its first k, so this lands on the
            // first extension of g if there is one.
            auto it = std::lower_bound(next.begin(), next.end(), key,
                                       [k](const Ngram &a, const Ngram &b) { return less_words(a, b, k); });
            if (it == next.end() || less_words(key, *it, k)) g.bow = 0;
        }
    }
}

// Rejected words stay in words and ids, so the ids in the remaining n-grams keep their meaning.
void NgramModel::restrict_vocabulary(const std::function<bool(const std::string &)> &keep) {
    std::vector<char> ok(words.size());
    for (size_t i = 0; i < words.size(); ++i) ok[i] = keep(words[i]);
    for (int k = 1; k <= order; ++k) {
        auto &v = grams[static_cast<size_t>(k - 1)];
        v.erase(std::remove_if(v.begin(), v.end(),
                               [&](const Ngram &g) {
                                   for (int i = 0; i < k; ++i)
                                       if (!ok[g.w[static_cast<size_t>(i)]]) return true;
                                   return false;
                               }),
                v.end());
    }
    drop_orphans();
    renormalise();
}

void NgramModel::renormalise() {
    // Contexts of order k-1 own the k-grams that extend them; lower orders
    // first, because the backed-off probabilities use their weights.
    for (int k = 2; k <= order; ++k) {
        auto &ctx = grams[static_cast<size_t>(k - 2)];
        const auto &v = grams[static_cast<size_t>(k - 1)];
        // Never goes back between contexts, which works because both tables are sorted by the same
        // k - 1 words.
        size_t i = 0;
        for (Ngram &h : ctx) {
            // Probability left over by the extensions of h, and the same under the shorter
            // context. Extensions of 0.5 and 0.2 with shorter estimates of 0.3 and 0.1 give 0.3 /
            // 0.6, a weight of log10(0.5), about -0.301.
            double num = 1, den = 1;
            bool any = false;
            while (i < v.size() && less_words(v[i], h, k - 1)) ++i;
            for (; i < v.size() && !less_words(h, v[i], k - 1); ++i) {
                any = true;
                num -= std::pow(10.0, v[i].logp);
                den -= std::pow(10.0, logprob(v[i].w.data() + 1, k - 1));
            }
            if (!any) {
                h.bow = 0;
                continue;
            }
            // Either remainder can reach 0 or fall below it, where the logarithm has no finite
            // value.
            if (num < 1e-9) num = 1e-9;
            if (den < 1e-9) den = 1e-9;
            h.bow = static_cast<float>(std::log10(num / den));
        }
    }
}

void NgramModel::prune(size_t max_total) {
    if (total() <= max_total) return;
    const auto start = ids.find("<s>");
    const uint32_t sentence_start = start == ids.end() ? UINT32_MAX : start->second;
    struct candidate {
        double score;
        int k;
        size_t index;
    };
    // Weighted difference of each n-gram against its backed-off estimate;
    // a context scores at least as high as its extensions so that it leaves last.
    std::vector<std::vector<double>> score(static_cast<size_t>(order));
    // Runs from the highest order down, since a context takes the maximum of scores that must
    // already be final.
    for (int k = order; k >= 2; --k) {
        const auto &v = grams[static_cast<size_t>(k - 1)];
        auto &s = score[static_cast<size_t>(k - 1)];
        s.resize(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            const Ngram &g = v[i];
            // A sentence starts with <s> for certain: its own (never
            // predicted) probability would weigh every n-gram after it as
            // worthless and prune them all.
            double history = 0;
            // By the chain rule, (a, b, c) adds log P(a) and log P(b | a).
            for (int j = g.w[0] == sentence_start ? 2 : 1; j < k; ++j) history += logprob(g.w.data(), j);
            const Ngram *h = find(g.w.data(), k - 1);
            const double backed = (h ? h->bow : 0) + logprob(g.w.data() + 1, k - 1);
            // Joint probability times the gain over backing off: history -2, logp -1 and backed
            // -1.5 give 0.001 * 0.5 = 0.0005. A negative score means that backing off gives the
            // higher estimate, and such n-grams go early.
            s[i] = std::pow(10.0, history + g.logp) * (g.logp - backed);
        }
        if (k < order) {
            const auto &next = grams[static_cast<size_t>(k)];
            const auto &ns = score[static_cast<size_t>(k)];
            size_t j = 0;
            for (size_t i = 0; i < v.size(); ++i) {
                while (j < next.size() && less_words(next[j], v[i], k)) ++j;
                for (; j < next.size() && !less_words(v[i], next[j], k); ++j) s[i] = std::max(s[i], ns[j]);
            }
        }
    }
    std::vector<candidate> all;
    for (int k = 2; k <= order; ++k)
        for (size_t i = 0; i < grams[static_cast<size_t>(k - 1)].size(); ++i)
            all.push_back({score[static_cast<size_t>(k - 1)][i], k, i});
    // Unigrams are not candidates, so the target cannot go below their number: 1000 n-grams, a
    // limit of 100 and 300 unigrams give an excess of 700.
    const size_t excess = total() - std::max(max_total, grams[0].size());
    const size_t remove = std::min(excess, all.size());
    // Lowest scores first; on ties the longer n-gram goes first.
    std::nth_element(
        all.begin(), all.begin() + static_cast<long>(remove), all.end(),
        [](const candidate &a, const candidate &b) { return a.score != b.score ? a.score < b.score : a.k > b.k; });
    std::vector<std::vector<char>> drop(static_cast<size_t>(order));
    for (int k = 1; k <= order; ++k)
        drop[static_cast<size_t>(k - 1)].assign(grams[static_cast<size_t>(k - 1)].size(), 0);
    // Marking first and copying afterwards keeps the candidates' indexes valid until all have been
    // used.
    for (size_t i = 0; i < remove; ++i) drop[static_cast<size_t>(all[i].k - 1)][all[i].index] = 1;
    for (int k = 2; k <= order; ++k) {
        auto &v = grams[static_cast<size_t>(k - 1)];
        std::vector<Ngram> kept;
        for (size_t i = 0; i < v.size(); ++i)
            if (!drop[static_cast<size_t>(k - 1)][i]) kept.push_back(v[i]);
        v.swap(kept);
    }
    drop_orphans();
    renormalise();
}

void NgramModel::write_arpa(std::ostream &out) const {
    out << "\n\\data\\\n";
    for (int k = 1; k <= order; ++k) out << "ngram " << k << "=" << grams[static_cast<size_t>(k - 1)].size() << "\n";
    out << std::fixed << std::setprecision(6);
    for (int k = 1; k <= order; ++k) {
        out << "\n\\" << k << "-grams:\n";
        for (const Ngram &g : grams[static_cast<size_t>(k - 1)]) {
            out << g.logp << "\t";
            for (int i = 0; i < k; ++i) out << (i ? " " : "") << words[g.w[static_cast<size_t>(i)]];
            // The highest order has no extensions and so no weight. A weight of 0 is left out, as
            // read_arpa treats the field as optional.
            if (k < order && g.bow != 0) out << "\t" << g.bow;
            out << "\n";
        }
    }
    out << "\n\\end\\\n";
}

NgramModel read_arpa(std::istream &in) {
    NgramModel m;
    std::string line;
    size_t number = 0;
    auto fail = [&](const std::string &why) {
        throw std::runtime_error("ARPA line " + std::to_string(number) + ": " + why);
    };
    bool data = false;
    int section = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line == "\\data\\") {
            data = true;
            continue;
        }
        if (line == "\\end\\") break;
        if (!data) continue;
        if (line.rfind("ngram ", 0) == 0) {
            const int k = std::atoi(line.c_str() + 6);
            // atoi gives 0 for text that is not a number, which is refused too. The upper limit
            // also bounds section, and with it the index into g.w.
            if (k < 1 || k > kMaxOrder) fail("order beyond " + std::to_string(kMaxOrder));
            m.order = std::max(m.order, k);
            continue;
        }
        if (line[0] == '\\') {
            section = std::atoi(line.c_str() + 1);
            if (section < 1 || section > m.order) fail("unexpected section " + line);
            if (m.grams.size() < static_cast<size_t>(m.order)) m.grams.resize(static_cast<size_t>(m.order));
            continue;
        }
        if (section == 0) fail("n-gram outside a section");
        std::istringstream fields(line);
        Ngram g;
        if (!(fields >> g.logp)) fail("missing probability");
        for (int i = 0; i < section; ++i) {
            std::string word;
            if (!(fields >> word)) fail("missing word");
            g.w[static_cast<size_t>(i)] = m.id(word);
        }
        float bow = 0;
        if (fields >> bow) g.bow = bow;
        m.grams[static_cast<size_t>(section - 1)].push_back(g);
    }
    if (m.order == 0) fail("no \\data\\ section");
    // An order may be declared without a section of its own, so the list is brought to full length
    // before sort indexes it.
    m.grams.resize(static_cast<size_t>(m.order));
    m.sort();
    return m;
}

} // namespace quill_model
