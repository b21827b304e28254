// quill-model: inspect and assemble model files, estimate language models.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/nb_platform.h"
#include "recognition/nb_graph.h"

#include "add_words.h"
#include "casing.h"
#include "letter_to_sound.h"
#include "lm_estimate.h"
#include "model_build.h"
#include "model_file.h"
#include "ngram_model.h"

using namespace quill_model;

namespace {

// Splits at any run of white space, so stray blanks give no empty words and an empty option gives
// an empty list.
std::vector<std::string> split_words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Replaces the file at path. Opening it truncates what was there, so a caller that may write over
// its own input must have read it whole and built the new bytes first, as the branches of main do.
// The stream is checked again after close because a full disk may show only when the buffer is
// flushed.
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot create " + path);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) throw std::runtime_error("writing " + path + " failed");
}

} // namespace

// Runs one subcommand per call. The first half binds options to local variables, which the parser
// fills in; the second half is one chain of branches, each passing those variables to its worker
// and printing the result on standard output. A std::exception thrown in a branch ends in the one
// handler at the bottom, so branches report trouble by throwing.
int main(int argc, char **argv) {
    CLI::App app{"Inspect and assemble Quill model files; estimate n-gram language models."};
    // Exactly one subcommand has to be named. The chain of branches below has no final else, and
    // without this rule a bare call would end silently with status 0.
    app.require_subcommand(1);

    auto *info = app.add_subcommand("info", "Print every section of a model file");
    std::string info_path;
    info->add_option("MODEL", info_path, "model file")->required();

    auto *build = app.add_subcommand("build", "Assemble a model file (inputs: docs/model-inputs.md)");
    // Most options write straight into this struct, so those left out keep its initial values, and
    // capture_default_str shows such values in the help. Options that need splitting, checking or
    // turning around go to locals first and are moved over after the parse.
    BuildOptions b;
    std::string sentence_end, punctuation;
    std::vector<double> confidence;
    build->add_option("--tokens", b.tokens, "token list, one per line, blank first")->required();
    build->add_option("--dictionary", b.dictionary, "pronunciation dictionary")->required();
    build->add_option("--arpa", b.arpa, "backoff n-gram language model in ARPA format")->required();
    build->add_option("--network", b.network, "recognition network record")->required();
    build->add_option("--diarization", b.diarization, "diarization section (optional)");
    build->add_option("-o,--output", b.output, "model file to write")->required();
    build->add_option("--max-words", b.max_words, "keep the most probable N dictionary words");
    build->add_option("--max-ngrams", b.max_ngrams, "prune the language model to N n-grams of all orders");
    build->add_option("--language", b.language, "two-letter language code")->capture_default_str();
    build->add_option("--text", b.text, "free text of the language record");
    // The option pointers are kept because the strings alone cannot tell an option given without
    // words from one left out; either option being given sets punctuation_info.
    auto *se = build->add_option(
        "--sentence-end", sentence_end,
        "sentence-end words, space separated; a punctuated transcript that ends without one gets the likeliest there");
    auto *pu = build->add_option("--punctuation", punctuation, "punctuation words, space separated");
    bool no_spaces = false;
    build->add_flag("--no-spaces", no_spaces, "words are written without spaces between them");
    bool no_marks = false;
    build->add_flag("--no-sentence-marks", no_marks,
                    "leave out the sentence-start and sentence-end probabilities (<s>, </s>) of the ARPA model");
    build->add_option("--weight-scale", b.weight_scale, "multiplier of graph costs in the search")
        ->capture_default_str();
    build->add_option("--blank-penalty", b.blank_penalty, "cost added per blank frame")->capture_default_str();
    build->add_option("--confidence", confidence, "four confidence coefficients")->expected(4);
    std::vector<std::string> boosts;
    build->add_option("--boost", boosts,
                      "WORD=LOG10: add LOG10 to the log10 probability of every n-gram ending in WORD, after pruning "
                      "(a decoding bias, as for \"?\", which the last two words seldom tell from \".\")");

    auto *graph = app.add_subcommand("graph", "Time the decoding-graph build of a model file");
    std::string graph_path;
    int repeat = 1;
    graph->add_option("MODEL", graph_path, "model file")->required();
    graph->add_option("--repeat", repeat, "builds to time")->capture_default_str();

    auto *lm = app.add_subcommand("lm", "Estimate a backoff n-gram model from text, write ARPA");
    std::vector<std::string> lm_inputs;
    std::string lm_output, method = "kn", vocab_file;
    // The defaults shown for order and cutoff, 3 and 1, are the struct's initialisers. method and
    // vocab_file are locals that the branch translates into smoothing and vocab.
    EstimateOptions e;
    lm->add_option("TEXT", lm_inputs,
                   "text files, one sentence per line (.xz and .gz read through their decompressors)")
        ->required();
    lm->add_option("-o,--output", lm_output, "ARPA file to write")->required();
    lm->add_option("--order", e.order, "1, 2 or 3")->capture_default_str();
    lm->add_option("--method", method, "kn (modified Kneser-Ney) or wb (Witten-Bell)")->capture_default_str();
    lm->add_option("--vocab", vocab_file, "only these words (first field of each line; a dictionary works)");
    lm->add_option("--vocab-size", e.vocab_size, "keep the N most frequent words");
    lm->add_option("--cutoff", e.cutoff, "minimum count of 3-grams")->capture_default_str();
    lm->add_option("--max-ngrams", e.max_ngrams, "prune to N n-grams of all orders");
    lm->add_flag("--keep-punctuation", e.keep_punctuation, "keep sentence marks as the words \",\" \".\" \"?\"");

    auto *add = app.add_subcommand("add-words", "Add words with pronunciations to a model file, without retraining");
    AddWordsOptions a;
    std::string words_file;
    std::vector<std::string> word_args;
    // This 0 is no default: the value is passed on only when lp shows that the option was given,
    // since 0 is itself a log10 probability, that of certainty.
    double log10_prob = 0;
    add->add_option("MODEL", a.model, "model file to read")->required();
    add->add_option("-o,--output", a.output, "model file to write (may be MODEL)")->required();
    add->add_option("WORDS", word_args, "WORD or WORD=\"TOKEN TOKEN ...\" (no pronunciation: letter-to-sound)");
    add->add_option("--words", words_file, "file of words, one a line, each optionally followed by its tokens");
    add->add_option("--tokens", a.tokens, "the model's token list (default: blank and the 39 English phones)");
    auto *lp = add->add_option("--log10-prob", log10_prob,
                               "unigram log10 probability of new words (default: the median unigram's)");

    auto *diar = app.add_subcommand("diarization", "Put a diarization section into a model file, in place of its own");
    std::string diar_model, diar_section, diar_output;
    diar->add_option("MODEL", diar_model, "model file to read")->required();
    std::vector<float> diar_thresholds;
    auto *diar_section_opt =
        diar->add_option("SECTION", diar_section, "diarization section (as training/speaker_export.py writes it)");
    auto *diar_thresholds_opt =
        diar->add_option("--thresholds", diar_thresholds,
                         "the five clustering thresholds (merge, final reassign, new speaker, reassign, reference) "
                         "in place of the section's, the rest of it kept")
            ->expected(5);
    diar->add_option("-o,--output", diar_output, "model file to write (may be MODEL)")->required();

    auto *recog = app.add_subcommand(
        "network", "Put another recognition network, decoder parameters or confidence coefficients into a model file");
    std::string recog_model, recog_network, recog_output;
    // Zero could be a wanted value, so the option pointers below, not these initial values, say
    // whether anything was given.
    double recog_ws = 0, recog_bp = 0;
    std::vector<double> recog_confidence;
    recog->add_option("MODEL", recog_model, "model file to read")->required();
    recog->add_option("-o,--output", recog_output, "model file to write (may be MODEL)")->required();
    recog->add_option("--network", recog_network, "recognition network record (as training/export.py writes it)");
    auto *recog_ws_opt = recog->add_option("--weight-scale", recog_ws, "acoustic weight scale");
    auto *recog_bp_opt = recog->add_option("--blank-penalty", recog_bp, "blank penalty");
    recog->add_option("--confidence", recog_confidence, "the four confidence coefficients")->expected(4);

    auto *casing = app.add_subcommand(
        "casing", "Put a casing table into a model file: the usual capitals of its words, counted in cased text");
    CasingOptions c;
    casing->add_option("MODEL", c.model, "model file to read")->required();
    casing
        ->add_option("TEXT", c.texts,
                     "cased running text, one sentence per line (.xz and .gz read through their decompressors)")
        ->required();
    casing->add_option("-o,--output", c.output, "model file to write (may be MODEL)")->required();
    casing->add_option("--min-count", c.min_count, "words used fewer times keep their lower case")
        ->capture_default_str();
    casing->add_option("--min-share", c.min_share, "share of a word's uses its spelling must pass")
        ->capture_default_str();

    auto *label = app.add_subcommand(
        "label", "Set the name and version that a model file reports (quill transcribe --format json shows them)");
    std::string label_model, label_output, label_name, label_version;
    label->add_option("MODEL", label_model, "model file to read")->required();
    label->add_option("-o,--output", label_output, "model file to write (may be MODEL)")->required();
    auto *label_name_opt = label->add_option("--name", label_name, "model name, such as en-us");
    auto *label_version_opt = label->add_option("--version", label_version, "model version, such as 2.1");

    auto *spell = app.add_subcommand("spell", "Print letter-to-sound pronunciations");
    std::vector<std::string> spell_words;
    spell->add_option("WORDS", spell_words, "words")->required();

    // On a usage error or a request for help this prints the text and returns from main by itself,
    // outside the try block. The variables above hold their final values only after this line.
    CLI11_PARSE(app, argc, argv);
    try {
        if (*info) {
            std::cout << describe(read_model(info_path));
        } else if (*build) {
            b.punctuation_info = se->count() > 0 || pu->count() > 0;
            b.sentence_end = split_words(sentence_end);
            b.punctuation = split_words(punctuation);
            // The flags are worded as negatives, so leaving them out keeps the spaces and the
            // sentence marks.
            b.spaces = !no_spaces;
            b.sentence_marks = !no_marks;
            // The option takes four values or is absent; when it is absent the vector is empty and
            // the struct's own coefficients stay.
            for (size_t i = 0; i < confidence.size() && i < 4; ++i) b.confidence[i] = confidence[i];
            for (const std::string &option : boosts) {
                // Splits at the last equals sign, so the word may contain one itself: "?=0.7"
                // gives "?" and 0.7, "==1" gives "=" and 1.
                const size_t eq = option.rfind('=');
                char *end = nullptr;
                const double value = eq == std::string::npos ? 0.0 : std::strtod(option.c_str() + eq + 1, &end);
                // The order of the tests matters: without an equals sign end is still null, and
                // the first test stops before it is read. "?=" needs a test of its own because
                // strtod on empty text leaves end at the terminator, which looks like success.
                // "?=0.7x" fails on the x.
                if (eq == std::string::npos || eq == 0 || eq + 1 == option.size() || *end != '\0')
                    throw std::runtime_error("--boost " + option + ": expected WORD=LOG10, as in \"?=0.7\"");
                b.boosts.emplace_back(option.substr(0, eq), value);
            }
            const BuildReport r = build_model(b);
            // Notes go to standard error, which keeps the summary alone on standard output.
            for (auto &n : r.notes) std::cerr << "note: " << n << "\n";
            std::cout << b.output << ": " << r.words << " words, " << r.pronunciations << " pronunciations, "
                      << r.sentence_marks << " sentence marks,";
            for (size_t k = 0; k < r.ngrams_by_order.size(); ++k)
                std::cout << " " << r.ngrams_by_order[k] << " " << k + 1 << "-grams,";
            std::cout << " blob " << r.blob_bytes << " bytes, graph " << r.states << " states " << r.arcs << " arcs\n";
        } else if (*graph) {
            const std::vector<uint8_t> blob = read_blob(graph_path);
            // A peak never falls, so the level reached by loading the blob has to be noted before
            // the first build; the later reading covers the highest point of all builds.
            const long rss_before = nb_process_peak_rss_kib();
            double best = 1e30, best_cpu = 1e30;
            int32_t states = 0, arcs = 0;
            // A repeat of zero or less still makes one build, so best and the counts printed below
            // are always measured values.
            for (int i = 0; i < std::max(1, repeat); ++i) {
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = nb_process_cpu_seconds();
                nb_quill_graph_t *g = nullptr;
                const nb_status_t status =
                    nb_quill_graph_build_lists(blob.data(), static_cast<int64_t>(blob.size()), nullptr, &g);
                // Wall time is read right after the build, before the status check and the
                // release, so neither is counted in it.
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (status != NB_STATUS_SUCCESS)
                    throw std::runtime_error(std::string("graph build failed: ") + nb_status_to_string(status));
                states = g->state_count;
                arcs = g->arc_count;
                nb_quill_graph_release(g);
                const double cpu = nb_process_cpu_seconds() - cpu_start;
                // Keeps the fastest run, as other load on the machine tends only to slow a build
                // down; the starting 1e30 loses to any real time.
                best = std::min(best, s);
                best_cpu = std::min(best_cpu, cpu);
            }
            const long rss_after = nb_process_peak_rss_kib();
            std::cout << "blob " << blob.size() << " bytes, graph " << states << " states " << arcs << " arcs, build "
                      << best * 1000 << " ms wall, " << best_cpu * 1000 << " ms CPU (best of " << std::max(1, repeat)
                      << "), peak RSS " << rss_after / 1024 << " MiB (" << rss_before / 1024
                      << " MiB before the build)\n";
        } else if (*add) {
            if (!words_file.empty()) a.words = read_word_list(words_file);
            for (auto &w : word_args) a.words.push_back(parse_word_argument(w));
            if (a.words.empty()) throw std::runtime_error("no words to add (give WORDS or --words FILE)");
            if (lp->count() > 0) a.log10_prob = log10_prob;
            const AddWordsReport r = add_words(a);
            // One row per word, with tabs between the word, its tokens and what happened to it.
            // Without tokens the middle field and its tab are left out. The unchanged case is
            // tested first, so new_word matters only for a word that was changed.
            for (const AddedWord &w : r.words) {
                std::cout << w.word << "\t";
                for (size_t i = 0; i < w.pronunciation.size(); ++i) std::cout << (i ? " " : "") << w.pronunciation[i];
                std::cout << (w.pronunciation.empty() ? "" : "\t")
                          << (!w.changed   ? "already in the model"
                              : w.new_word ? "new word"
                                           : "new pronunciation")
                          << (w.guessed ? ", letter-to-sound" : "") << "\n";
            }
            // The cost counts eighths of a log10 unit with the sign turned: a unigram_cost of 20
            // is shown as -2.5.
            std::cout << a.output << ": " << r.words_before << " -> " << r.words_after
                      << " words, new unigrams at log10 " << -r.unigram_cost / 8.0 << ", blob " << r.blob_bytes
                      << " bytes, graph " << r.states << " states " << r.arcs << " arcs\n";
        } else if (*diar) {
            if (diar_section_opt->count() == 0 && diar_thresholds_opt->count() == 0)
                throw std::runtime_error("diarization: give a SECTION, --thresholds or both");
            std::vector<uint8_t> out = read_file(diar_model);
            // The section goes in before the thresholds, so that thresholds given along with it
            // replace the ones it brings; in the other order the new section would displace them.
            if (diar_section_opt->count() > 0) out = with_diarization(out, read_file(diar_section));
            // The pointer carries no length; expected(5) on the option is what guarantees five
            // floats behind it.
            if (diar_thresholds_opt->count() > 0) out = with_diarization_thresholds(out, diar_thresholds.data());
            write_bytes(diar_output, out);
            std::cout << diar_output << ": " << out.size() << " bytes";
            if (diar_thresholds_opt->count() > 0) {
                std::cout << ", thresholds";
                for (float t : diar_thresholds) std::cout << " " << t;
            }
            std::cout << "\n";
        } else if (*recog) {
            // Only the parts named on the command line are set in edit. For the two numbers the
            // test is on the option and not on the value, so a weight scale of 0 is passed on when
            // it is given.
            RecognitionEdit edit;
            if (!recog_network.empty()) edit.network = read_file(recog_network);
            if (recog_ws_opt->count() > 0) edit.weight_scale = recog_ws;
            if (recog_bp_opt->count() > 0) edit.blank_penalty = recog_bp;
            if (recog_confidence.size() == 4)
                edit.confidence = std::array<double, 4>{recog_confidence[0], recog_confidence[1], recog_confidence[2],
                                                        recog_confidence[3]};
            const std::vector<uint8_t> out = with_recognition(read_file(recog_model), edit);
            write_bytes(recog_output, out);
            std::cout << recog_output << ": " << out.size() << " bytes\n";
        } else if (*casing) {
            const CasingReport r = add_casing(c);
            std::cout << c.output << ": " << r.entries << " words with their own capitals, from " << r.counted
                      << " words of text; " << r.bytes << " bytes\n";
        } else if (*label) {
            if (label_name_opt->count() == 0 && label_version_opt->count() == 0)
                throw std::runtime_error("label: give --name, --version or both");
            const std::vector<uint8_t> in = read_file(label_model);
            quill_cli::ModelLabel fields;
            // Called for what it puts into fields; the returned bytes are not used, and with_label
            // below works on the original input. A model named en-us at version 2.0, given just
            // --version 2.1, comes out as en-us at 2.1.
            without_label(in, &fields); // the fields already there stay unless replaced
            if (label_name_opt->count() > 0) fields.set("name", label_name);
            if (label_version_opt->count() > 0) fields.set("version", label_version);
            const std::vector<uint8_t> out = with_label(in, fields);
            write_bytes(label_output, out);
            std::cout << label_output << ": name \"" << fields.get("name") << "\", version \"" << fields.get("version")
                      << "\", " << out.size() << " bytes\n";
        } else if (*spell) {
            // A word with nothing readable in it stands alone on its line, since phones then
            // returns an empty list.
            for (auto &w : spell_words) {
                std::cout << w;
                for (auto &p : LetterToSound::builtin().phones(w)) std::cout << " " << p;
                std::cout << "\n";
            }
        } else if (*lm) {
            // The method is checked before any text is read, so a typing error does not cost a
            // long run.
            if (method == "kn")
                e.smoothing = Smoothing::kneser_ney;
            else if (method == "wb")
                e.smoothing = Smoothing::witten_bell;
            else
                throw std::runtime_error("--method is kn or wb");
            if (!vocab_file.empty()) {
                std::ifstream in(vocab_file);
                if (!in) throw std::runtime_error("cannot open " + vocab_file);
                for (std::string line; std::getline(in, line);) {
                    std::istringstream f(line);
                    std::string w;
                    if (!(f >> w) || w[0] == '#') continue;
                    // Drops the variant number of a dictionary entry: "read(2)" becomes "read",
                    // and the set keeps one copy of it. A word whose last opening parenthesis is
                    // its first character stays whole, as cutting there would leave an empty word.
                    if (auto open = w.rfind('('); open != std::string::npos && open > 0 && w.back() == ')')
                        w.resize(open);
                    // estimate compares these entries with normalised, lower-case words exactly,
                    // so an entry written with capitals matches nothing.
                    e.vocab.insert(w);
                }
            }
            EstimateReport r;
            const auto start = std::chrono::steady_clock::now();
            // estimate adds to the counters in r, so it needs a fresh report. The ARPA file is
            // opened only once the model exists, so a failed estimate leaves an earlier file
            // untouched.
            NgramModel model = estimate(lm_inputs, e, r);
            std::ofstream out(lm_output);
            if (!out) throw std::runtime_error("cannot create " + lm_output);
            model.write_arpa(out);
            out.close();
            if (!out) throw std::runtime_error("writing " + lm_output + " failed");
            // The time covers reading the text, estimating and writing the ARPA file, but not
            // loading the vocabulary list.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::cout << r.sentences << " sentences, " << r.tokens << " words (" << r.unknown_tokens << " unknown), "
                      << r.distinct_words << " distinct;";
            // The numbers seen date from before cutoff and pruning, the numbers written come from
            // the finished model, so the line shows how much was removed. Index k stands for order
            // k + 1 here.
            for (size_t k = 0; k < r.distinct_ngrams.size(); ++k)
                std::cout << " " << r.distinct_ngrams[k] << " " << k + 1 << "-grams seen,";
            std::cout << " written:";
            for (int k = 1; k <= model.order; ++k)
                std::cout << " " << model.grams[static_cast<size_t>(k - 1)].size() << " " << k << "-grams";
            std::cout << "; " << seconds << " s\n";
        }
    } catch (const std::exception &ex) {
        // What the branches throw ends here as a message on standard error and status 1. An output
        // file that was already opened is not removed.
        std::cerr << "quill-model: " << ex.what() << "\n";
        return 1;
    }
    return 0;
}
