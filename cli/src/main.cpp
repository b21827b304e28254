// quill: transcribe audio files from the command line.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine.h"
#include "nb_quill.h"
#include "output.h"
#include "serve.h"

namespace fs = std::filesystem;
using namespace quill_cli;

namespace {

constexpr int exit_usage = 2;
constexpr int exit_output = 3;
constexpr int exit_status_base = 10; // engine failures exit with 10 + status
constexpr const char *default_model_name = "en-us.quill";
// A single file this large takes long enough to deserve progress lines.
constexpr uintmax_t long_file_bytes = 4u << 20;

const char *const exit_codes_help =
    "Exit status: 0 when every file was transcribed; 2 for a usage error; 3 when the output (a file or standard "
    "output) could not be written; 10 + status for an engine failure (11 OUT_OF_MEMORY, 12 IO_ERROR, 13 INVALID_ARGUMENT, "
    "14 STOP_ITERATION, 15 KEY_ERROR, 16 INVALID_STATE, 17 RUNTIME_ERROR). With several files, the first "
    "failure decides.";

const char *const truncated_help =
    "A file cut short (a crashed recorder, an interrupted copy) is transcribed as far as it goes, in every format: "
    "its output is written and counts as transcribed, and a warning on standard error says how many seconds it "
    "covers.";

int exit_code_of(const Failure &failure) { return exit_status_base + static_cast<int>(failure.status); }

void report(const std::string &subject, const Failure &failure) {
    std::cerr << "quill: " << subject << ": " << failure.status_name() << "\n";
    for (const std::string &message : failure.messages) std::cerr << "  " << message << "\n";
}

// The bundled model: beside an installed command (share/quill/models), in the
// build tree of a repository, or in the source tree the command was built from.
std::vector<fs::path> default_model_candidates() {
    std::vector<fs::path> candidates;
    auto add = [&candidates](const fs::path &path) {
        fs::path normal = path.lexically_normal();
        if (std::find(candidates.begin(), candidates.end(), normal) == candidates.end()) candidates.push_back(normal);
    };
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        fs::path dir = executable.parent_path();
        add(dir / ".." / "share" / "quill" / "models" / default_model_name);
        add(dir / ".." / "models" / default_model_name);
        add(dir / ".." / ".." / "models" / default_model_name);
    }
#ifdef QUILL_SOURCE_MODELS_DIR
    add(fs::path(QUILL_SOURCE_MODELS_DIR) / default_model_name);
#endif
    return candidates;
}

struct TranscribeOptions {
    std::vector<std::string> files;
    std::string model;
    std::string device = "best";
    bool punctuation = true;
    bool diarize = false;
    Format format = Format::text;
    std::string output_dir;
    bool next_to_input = false;
    bool quiet = false;
};

// Where the output of `input` goes when it is written to a file; names that
// two inputs would share in one folder get a number.
fs::path output_path(const TranscribeOptions &options, const std::string &input, std::set<fs::path> &taken) {
    fs::path source(input);
    fs::path dir = options.next_to_input ? source.parent_path() : fs::path(options.output_dir);
    std::string stem = source.stem().string();
    if (stem.empty()) stem = "transcript";
    fs::path path = dir / (stem + format_extension(options.format));
    for (int n = 2; taken.count(path.lexically_normal()); ++n)
        path = dir / (stem + "-" + std::to_string(n) + format_extension(options.format));
    taken.insert(path.lexically_normal());
    return path;
}

// Writes the whole text to a temporary file beside `path` and renames it into
// place only when every byte reached the disk: a full disk or a failing device
// leaves no partial output behind (and keeps an earlier complete one).
bool write_file(const fs::path &path, const std::string &text) {
    fs::path partial = path;
    partial += ".partial";
    std::FILE *out = std::fopen(partial.string().c_str(), "wb");
    int error = out ? 0 : errno;
    if (out) {
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) error = errno;
        if (std::fclose(out) != 0 && error == 0) error = errno;
        if (error == 0 && std::rename(partial.string().c_str(), path.string().c_str()) != 0) error = errno;
        if (error != 0) std::remove(partial.string().c_str());
    }
    if (error == 0) return true;
    std::cerr << "quill: cannot write " << path.string() << ": " << std::strerror(error) << "\n";
    return false;
}

// Standard output fails like a file does (a full disk, a closed pipe,
// /dev/full); what the stream buffered must reach it before success is told.
bool standard_output_written() {
    std::cout.flush();
    bool written = static_cast<bool>(std::cout) && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) std::cerr << "quill: cannot write to standard output: " << std::strerror(errno ? errno : EIO) << "\n";
    return written;
}

int run_transcribe(const TranscribeOptions &options) {
    std::string model = options.model;
    if (model.empty()) {
        std::vector<fs::path> candidates = default_model_candidates();
        for (const fs::path &candidate : candidates) {
            std::error_code error;
            if (fs::is_regular_file(candidate, error)) {
                model = candidate.lexically_normal().string();
                break;
            }
        }
        if (model.empty()) {
            std::cerr << "quill: the bundled model " << default_model_name << " was not found; looked in:\n";
            for (const fs::path &candidate : candidates) std::cerr << "  " << candidate.lexically_normal().string() << "\n";
            std::cerr << "Give a model with --model FILE.\n";
            return exit_status_base + NB_STATUS_IO_ERROR;
        }
    }
    if (!options.output_dir.empty()) {
        std::error_code error;
        fs::create_directories(options.output_dir, error);
        if (error) {
            std::cerr << "quill: cannot create " << options.output_dir << ": " << error.message() << "\n";
            return exit_output;
        }
    }

    Failure failure;
    std::unique_ptr<Engine> engine =
        Engine::create(model, options.device, options.punctuation, options.diarize, failure);
    if (!engine) {
        report("cannot use model " + model + " on device \"" + options.device + "\"", failure);
        return exit_code_of(failure);
    }

    const bool to_files = options.next_to_input || !options.output_dir.empty();
    const size_t total = options.files.size();
    const bool json_array = !to_files && options.format == Format::json && total > 1;
    int exit_code = 0;
    std::vector<std::pair<std::string, std::string>> failed; // file, reason
    std::set<fs::path> taken;
    if (json_array) std::cout << "[\n";
    bool first_json = true;

    for (size_t index = 0; index < total; ++index) {
        const std::string &file = options.files[index];
        std::error_code error;
        uintmax_t size = fs::file_size(file, error);
        bool progress = !options.quiet && (total > 1 || (!error && size >= long_file_bytes));
        std::string counter = "[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] ";
        if (progress) std::cerr << "quill: " << counter << "transcribing " << file << "\n";
        auto started = std::chrono::steady_clock::now();

        Transcription transcription;
        std::vector<std::string> warnings;
        if (!engine->transcribe_file(file, transcription, warnings, failure)) {
            report(file, failure);
            failed.emplace_back(file, failure.status_name());
            if (exit_code == 0) exit_code = exit_code_of(failure);
            continue;
        }
        for (const std::string &warning : warnings) std::cerr << "quill: " << file << ": warning: " << warning << "\n";
        std::string text = render(options.format, transcription, options.diarize, file);
        if (to_files) {
            fs::path path = output_path(options, file, taken);
            if (!write_file(path, text)) {
                failed.emplace_back(file, "cannot write " + path.string());
                if (exit_code == 0) exit_code = exit_output;
                continue;
            }
            if (progress) std::cerr << "quill: " << counter << "wrote " << path.string() << "\n";
        } else if (json_array) {
            if (!first_json) std::cout << ",\n";
            first_json = false;
            text.pop_back(); // the array adds its own separators
            std::cout << text;
        } else {
            if (total > 1) std::cout << (index ? "\n" : "") << "==> " << file << " <==\n";
            std::cout << text;
        }
        std::cout.flush();
        if (!to_files && !std::cout) {
            standard_output_written();
            return exit_output;
        }
        if (progress) {
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            char line[64];
            snprintf(line, sizeof line, "done in %.1f s", seconds);
            std::cerr << "quill: " << counter << file << " " << line << "\n";
        }
    }
    if (json_array) std::cout << (first_json ? "]\n" : "\n]\n");

    if (total > 1 && !failed.empty()) {
        std::cerr << "quill: " << (total - failed.size()) << " of " << total << " files transcribed; "
                  << failed.size() << " failed:\n";
        for (const auto &[file, reason] : failed) std::cerr << "  " << file << " (" << reason << ")\n";
    }
    return exit_code;
}

int run_devices() {
    std::vector<std::string> devices;
    Failure failure;
    if (!list_devices(devices, failure)) {
        report("cannot list the devices", failure);
        return exit_code_of(failure);
    }
    for (const std::string &device : devices) std::cout << device << "\n";
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Failures are reported on standard error below; the library's own console
    // log would mix them into the transcripts on standard output.
    nb_log_disable();
    // The server parses its own options, --help included.
    if (argc >= 2 && std::string(argv[1]) == "serve") return quill_cli::run_serve(argc - 2, argv + 2);
    CLI::App app{"Offline speech-to-text: transcribes audio files with a local Quill model.", "quill"};
    app.set_version_flag("--version", std::string("quill ") + nb_quill_version());
    app.require_subcommand(1);
    app.footer(exit_codes_help);

    TranscribeOptions options;
    CLI::App *transcribe = app.add_subcommand(
        "transcribe", "Transcribe audio files (WAV, FLAC, MP3, Ogg Opus/Vorbis, WebM, MP4/M4A/3GP)");
    transcribe->add_option("files", options.files, "Audio files to transcribe")->required();
    transcribe->add_option("-m,--model", options.model,
                           std::string("Model file (default: the bundled ") + default_model_name + ")");
    transcribe->add_option("-d,--device", options.device,
                           "Compute device: best, cpu, cpu:THREADS, gpu or gpu:INDEX (see 'quill devices')")
        ->capture_default_str();
    transcribe->add_flag("--punctuation,!--no-punctuation", options.punctuation,
                         "Insert punctuation and capitals (default: on)");
    transcribe->add_flag("--diarize", options.diarize,
                         "Tell speakers apart and label them (the model must support it)");
    const std::map<std::string, Format> formats{
        {"text", Format::text}, {"json", Format::json}, {"srt", Format::srt}, {"vtt", Format::vtt},
        {"words", Format::words}};
    std::string format_name = "text";
    transcribe
        ->add_option("-f,--format", format_name,
                     "Output: text (the transcript), json (transcript and words with times, confidence and "
                     "speaker), srt or vtt (subtitles), words (a table)")
        ->check(CLI::IsMember({"text", "json", "srt", "vtt", "words"}, CLI::ignore_case))
        ->capture_default_str();
    CLI::Option *output_dir = transcribe->add_option(
        "-o,--output-dir", options.output_dir, "Write one file per input into this folder (created if needed)");
    transcribe
        ->add_flag("-n,--next-to-input", options.next_to_input,
                   "Write each result beside its input (talk.wav gives talk.txt, talk.srt, ...)")
        ->excludes(output_dir);
    transcribe->add_flag("-q,--quiet", options.quiet, "No progress lines on standard error");
    transcribe->footer(std::string(truncated_help) + "\n\n" + exit_codes_help);

    CLI::App *devices = app.add_subcommand("devices", "List the compute devices the library can use");
    CLI::App *version = app.add_subcommand("version", "Print the library version");
    // Listed for --help only: main() hands `serve` over before parsing.
    app.add_subcommand("serve", "Run the transcription server (HTTP and WebSocket; 'quill serve --help')");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        int code = app.exit(error);
        return code == 0 ? 0 : exit_usage;
    }

    int code = exit_usage;
    if (*transcribe) {
        for (char &c : format_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        options.format = formats.at(format_name);
        code = run_transcribe(options);
    } else if (*devices) {
        code = run_devices();
    } else if (*version) {
        std::cout << "quill " << nb_quill_version() << "\n";
        code = 0;
    }
    if (code == exit_output) return code; // already reported
    if (!standard_output_written()) return exit_output;
    return code;
}
