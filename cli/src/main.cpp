// quill: transcribe audio files from the command line.
#include <algorithm>
#include <cctype>
#include <cmath>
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

#include "audio_input.h"
#include "console.h"
#include "engine.h"
#include "length_estimate.h"
#include "listen.h"
#include "nb_quill.h"
#include "output.h"
#include "progress.h"
#include "serve.h"

namespace fs = std::filesystem;
using namespace quill_cli;

namespace {

// Also replaces whatever nonzero code the option parser gives for a bad command line.
constexpr int exit_usage = 2;
constexpr int exit_output = 3;
constexpr int exit_status_base = 10; // engine failures exit with 10 + status
constexpr const char *default_model_name = "en-us.quill";
// A single file this large takes long enough to deserve progress lines.
constexpr uintmax_t long_file_bytes = 4u << 20;

// Recordings shorter than this finish too soon to need a progress line.
constexpr double progress_min_duration = 20;
constexpr double calibration_seconds = 6;

// Names on the command line, in the output and in messages are UTF-8 on every
// system; std::filesystem turns them into the system's own (UTF-16 on Windows,
// where a plain std::string would be taken for the ANSI code page).
fs::path utf8_path(const std::string &text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8_string(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

const char *const exit_codes_help =
    "Exit status: 0 when every file was transcribed; 2 for a usage error; 3 when the output (a file or standard "
    "output) could not be written; 10 + status for an engine failure (11 OUT_OF_MEMORY, 12 IO_ERROR, 13 "
    "INVALID_ARGUMENT, "
    "14 STOP_ITERATION, 15 KEY_ERROR, 16 INVALID_STATE, 17 RUNTIME_ERROR). With several files, the first "
    "failure decides.";

const char *const truncated_help =
    "A file cut short (a crashed recorder, an interrupted copy) is transcribed as far as it goes, in every format: "
    "its output is written and counts as transcribed, and a warning on standard error says how many seconds it "
    "covers.";

// For example, status 2 (IO_ERROR) exits with 12.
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
    fs::path executable = console_executable();
    if (!executable.empty()) {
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
    int threads = 0; // 0: as the device says
    bool punctuation = true;
    bool diarize = false;
    Format format = Format::text;
    std::string output_dir;
    bool next_to_input = false;
    bool quiet = false;
    bool progress = false;   // the progress line even when standard error is not a terminal
    bool microphone = false; // `quill listen`; a lone "-" file is standard input
    // 0 means that --raw-rate was not given, since the option accepts 1 and up.
    int32_t raw_rate = 0;
    StreamOptions stream;
};

// Live transcription of the microphone or of standard input.
int run_live_input(Engine &engine, const TranscribeOptions &options) {
    std::string error;
    std::unique_ptr<AudioSource> source =
        options.microphone ? open_microphone_source("quill", error) : open_stdin_source(options.raw_rate, error);
    if (!source) {
        std::cerr << "quill: " << error << "\n";
        return exit_status_base + (options.microphone ? NB_STATUS_IO_ERROR : NB_STATUS_INVALID_ARGUMENT);
    }
    install_live_interrupts();
    return run_live(engine, *source, {options.format, options.diarize, options.stream},
                    exit_status_base + NB_STATUS_IO_ERROR);
}

// One file to transcribe. Files found in a folder given as input keep their
// place under it, so that their outputs mirror the folder under -o.
struct Input {
    std::string path;
    // Empty for a file named directly on the command line. For rec/day1/a.wav found under the
    // folder rec it is "day1".
    fs::path subfolder;
};

bool is_audio_name(const fs::path &path) {
    static const std::set<std::string> endings{".wav",  ".wave", ".flac", ".mp3", ".opus", ".ogg", ".oga",
                                               ".webm", ".mp4",  ".m4a",  ".3gp", ".3g2",  ".mka"};
    std::string ending = utf8_string(path.extension());
    for (char &c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return endings.count(ending) > 0;
}

// The inputs in the order given, each folder replaced by its audio files
// (recursively, sorted by path); false after reporting a folder that cannot
// be read or holds no audio.
bool expand_inputs(const std::vector<std::string> &arguments, std::vector<Input> &inputs) {
    for (const std::string &argument : arguments) {
        std::error_code error;
        if (!fs::is_directory(utf8_path(argument), error)) {
            inputs.push_back({argument, {}});
            continue;
        }
        std::vector<fs::path> found;
        fs::recursive_directory_iterator it(utf8_path(argument), fs::directory_options::skip_permission_denied, error),
            end;
        for (; !error && it != end; it.increment(error)) {
            std::error_code kind_error;
            if (it->is_regular_file(kind_error) && is_audio_name(it->path())) found.push_back(it->path());
        }
        if (error) {
            std::cerr << "quill: cannot read the folder " << argument << ": " << error.message() << "\n";
            return false;
        }
        if (found.empty()) {
            std::cerr << "quill: the folder " << argument << " holds no audio files\n";
            return false;
        }
        std::sort(found.begin(), found.end());
        for (const fs::path &path : found)
            inputs.push_back({utf8_string(path), path.parent_path().lexically_relative(utf8_path(argument))});
    }
    return true;
}

// Where the output of `input` goes when it is written to a file; names that
// two inputs would share in one folder get a number.
fs::path output_path(const TranscribeOptions &options, const Input &input, std::set<fs::path> &taken) {
    fs::path source = utf8_path(input.path);
    fs::path dir = options.next_to_input ? source.parent_path() : utf8_path(options.output_dir) / input.subfolder;
    dir = dir.lexically_normal();
    std::string stem = utf8_string(source.stem());
    if (stem.empty()) stem = "transcript";
    fs::path path = dir / utf8_path(stem + format_extension(options.format));
    for (int n = 2; taken.count(path.lexically_normal()); ++n)
        path = dir / utf8_path(stem + "-" + std::to_string(n) + format_extension(options.format));
    taken.insert(path.lexically_normal());
    return path;
}

// Writes the whole text to a temporary file beside `path` and renames it into
// place only when every byte reached the disk: a full disk or a failing device
// leaves no partial output behind (and keeps an earlier complete one).
bool write_file(const fs::path &path, const std::string &text) {
    fs::path partial = path;
    partial += ".partial";
    std::FILE *out = console_open_file(partial, "wb");
    int error = out ? 0 : errno;
    if (out) {
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) error = errno;
        if (std::fclose(out) != 0 && error == 0) error = errno;
        if (error == 0) error = console_replace_file(partial, path);
        if (error != 0) {
            std::error_code ignored;
            fs::remove(partial, ignored);
        }
    }
    if (error == 0) return true;
    std::cerr << "quill: cannot write " << utf8_string(path) << ": " << std::strerror(error) << "\n";
    return false;
}

// Standard output fails like a file does (a full disk, a closed pipe,
// /dev/full); what the stream buffered must reach it before success is told.
bool standard_output_written() {
    std::cout.flush();
    // The C++ stream is checked first, then the C stream that it writes through by default, whose
    // own buffer can still fail.
    bool written = static_cast<bool>(std::cout) && std::fflush(stdout) == 0 && !std::ferror(stdout);
    // The stream may have failed earlier and left errno at 0, which strerror would describe as
    // success; EIO stands in then.
    if (!written) std::cerr << "quill: cannot write to standard output: " << std::strerror(errno ? errno : EIO) << "\n";
    return written;
}

// A few seconds of sound that costs the engine about what speech costs:
// pink noise, its loudness rising and falling four times a second like
// syllables. Deterministic, so the measurement does not depend on chance.
std::vector<int16_t> calibration_sound() {
    const size_t count = static_cast<size_t>(calibration_seconds * 16000);
    std::vector<int16_t> pcm(count);
    uint32_t state = 12345;
    double b0 = 0, b1 = 0, b2 = 0;
    for (size_t i = 0; i < count; ++i) {
        state = (state * 1103515245u + 12345u) & 0x7fffffffu;
        const double white = state / double(0x3fffffff) - 1.0;
        b0 = 0.99765 * b0 + white * 0.0990460;
        b1 = 0.96300 * b1 + white * 0.2965164;
        b2 = 0.57000 * b2 + white * 1.0526913;
        const double pink = (b0 + b1 + b2 + white * 0.1848) * 0.25;
        const double syllables = 0.5 + 0.5 * std::sin(2 * 3.14159265358979 * 4 * double(i) / 16000);
        pcm[i] = static_cast<int16_t>(std::clamp(pink * syllables * 0.2 * 32767, -32767.0, 32767.0));
    }
    return pcm;
}

// The speed to predict a transcription's time with: the files done so far,
// else one measurement on calibration_sound (its result is thrown away; each
// transcription of an engine is independent of the ones before).
double predicted_speed(Engine &engine, const SpeedMeter &files, SpeedMeter &calibration) {
    if (files.known()) return files.speed();
    if (!calibration.known()) {
        const std::vector<int16_t> pcm = calibration_sound();
        Transcription ignored;
        Failure failure;
        const auto started = std::chrono::steady_clock::now();
        if (engine.transcribe_pcm(pcm.data(), pcm.size(), ignored, failure))
            calibration.add(calibration_seconds,
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return calibration.speed();
}

int run_transcribe(const TranscribeOptions &options) {
    const bool live = options.microphone || options.files == std::vector<std::string>{"-"};
    if (!live && std::count(options.files.begin(), options.files.end(), "-")) {
        std::cerr << "quill: standard input (-) cannot be mixed with files\n";
        return exit_usage;
    }
    if (live && options.diarize) {
        // Each stretch is transcribed on its own, so speaker labels would not carry from one to the next.
        std::cerr << "quill: --diarize needs the whole recording; it cannot be used live\n";
        return exit_usage;
    }
    if (live && (options.next_to_input || !options.output_dir.empty())) {
        std::cerr << "quill: live transcription prints on standard output; drop --output-dir/--next-to-input\n";
        return exit_usage;
    }
    if (std::string problem = check_stream_options(options.stream); !problem.empty()) {
        std::cerr << "quill: " << problem << "\n";
        return exit_usage;
    }
    std::string model = options.model;
    if (model.empty()) {
        std::vector<fs::path> candidates = default_model_candidates();
        for (const fs::path &candidate : candidates) {
            std::error_code error;
            if (fs::is_regular_file(candidate, error)) {
                model = utf8_string(candidate.lexically_normal());
                break;
            }
        }
        if (model.empty()) {
            std::cerr << "quill: the bundled model " << default_model_name << " was not found; looked in:\n";
            for (const fs::path &candidate : candidates)
                std::cerr << "  " << utf8_string(candidate.lexically_normal()) << "\n";
            std::cerr << "Give a model with --model FILE.\n";
            return exit_status_base + NB_STATUS_IO_ERROR;
        }
    }
    if (!options.output_dir.empty()) {
        std::error_code error;
        fs::create_directories(utf8_path(options.output_dir), error);
        if (error) {
            std::cerr << "quill: cannot create " << options.output_dir << ": " << error.message() << "\n";
            return exit_output;
        }
    }

    std::vector<Input> inputs;
    if (!expand_inputs(options.files, inputs)) return exit_usage;

    Failure failure;
    std::unique_ptr<Engine> engine =
        Engine::create(model, options.device, options.punctuation, options.diarize, failure);
    if (!engine) {
        report("cannot use model " + model + " on device \"" + options.device + "\"", failure);
        if (options.diarize && failure.status == NB_STATUS_INVALID_ARGUMENT) {
            // A speaker section that is absent or unreadable reads alike to the engine when the
            // file goes on after the recognition sections (a label does): say which it was.
            const bool said = std::any_of(failure.messages.begin(), failure.messages.end(), [](const std::string &m) {
                return m.find("does not support diarization") != std::string::npos;
            });
            Failure plain;
            if (!said && Engine::create(model, options.device, options.punctuation, false, plain))
                std::cerr << "  The model loads without --diarize: it has no speaker section that can be read.\n";
        }
        return exit_code_of(failure);
    }
    if (live) return run_live_input(*engine, options);
    const ModelInfo model_info = model_info_of(model);

    const bool to_files = options.next_to_input || !options.output_dir.empty();
    const size_t total = inputs.size();
    const bool json_array = !to_files && options.format == Format::json && total > 1;
    int exit_code = 0;
    std::vector<std::pair<std::string, std::string>> failed; // file, reason
    std::set<fs::path> taken;
    size_t progress_columns = options.quiet ? 0 : console_stderr_terminal_columns(80);
    if (options.progress && progress_columns == 0) progress_columns = 1000; // no terminal to wrap it
    SpeedMeter file_speed, calibration_speed;
    if (json_array) std::cout << "[\n";
    bool first_json = true;

    for (size_t index = 0; index < total; ++index) {
        const std::string &file = inputs[index].path;
        std::error_code error;
        uintmax_t size = fs::file_size(utf8_path(file), error);
        bool progress = !options.quiet && (total > 1 || (!error && size >= long_file_bytes));
        std::string counter = "[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] ";
        if (progress) std::cerr << "quill: " << counter << "transcribing " << file << "\n";
        // JSON reports only the length that the headers state; the progress line makes do with an estimate.
        const double duration = probe_duration(file);
        const double length = duration >= 0 || progress_columns == 0 ? duration : estimate_length(file);
        std::unique_ptr<ProgressLine> line;
        if (progress_columns > 0 && (length < 0 || length >= progress_min_duration)) {
            const double speed = length > 0 ? predicted_speed(*engine, file_speed, calibration_speed) : 0;
            // Asked for, the line shows from the start; on a terminal only once a file takes a while.
            line = std::make_unique<ProgressLine>(
                progress_columns, "quill: " + counter + file, length, speed > 0 ? length / speed : 0,
                options.progress ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000));
        }
        auto started = std::chrono::steady_clock::now();

        Transcription transcription;
        std::vector<std::string> warnings;
        const bool transcribed = engine->transcribe_file(file, transcription, warnings, failure);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (line) line->finish(transcribed);
        if (!transcribed) {
            report(file, failure);
            failed.emplace_back(file, failure.status_name());
            if (exit_code == 0) exit_code = exit_code_of(failure);
            if (!to_files && options.format == Format::json) {
                // Whoever reads the JSON learns which files failed and why.
                std::string entry = failure_json(file, failure.status_name(), failure.messages)
                                        .dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
                if (json_array) {
                    if (!first_json) std::cout << ",\n";
                    first_json = false;
                    std::cout << entry;
                } else {
                    std::cout << entry << "\n";
                }
                std::cout.flush();
            }
            continue;
        }
        for (const std::string &warning : warnings) std::cerr << "quill: " << file << ": warning: " << warning << "\n";
        transcription.duration = duration;
        if (length > 0) file_speed.add(length, seconds);
        if (!options.punctuation) transcription = without_capitals(transcription);
        std::string text = render(options.format, transcription, options.diarize, file, model_info);
        if (to_files) {
            fs::path path = output_path(options, inputs[index], taken);
            std::error_code folder_error;
            fs::create_directories(path.parent_path(), folder_error);
            if (!write_file(path, text)) {
                failed.emplace_back(file, "cannot write " + utf8_string(path));
                if (exit_code == 0) exit_code = exit_output;
                continue;
            }
            if (progress) std::cerr << "quill: " << counter << "wrote " << utf8_string(path) << "\n";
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
        if (progress && !(line && line->drawn())) {
            char done[64];
            snprintf(done, sizeof done, "done in %.1f s", seconds);
            std::cerr << "quill: " << counter << file << " " << done << "\n";
        }
    }
    if (json_array) std::cout << (first_json ? "]\n" : "\n]\n");

    if (total > 1 && !failed.empty()) {
        std::cerr << "quill: " << (total - failed.size()) << " of " << total << " files transcribed; " << failed.size()
                  << " failed:\n";
        for (const auto &[file, reason] : failed) std::cerr << "  " << file << " (" << reason << ")\n";
    }
    return exit_code;
}

// The library's line for a device, said in words: which --device strings
// choose it and what they mean.
std::string device_explanation(const std::string &line) {
    if (line.rfind("cpu", 0) == 0) {
        long threads = 0;
        size_t open = line.rfind('(');
        if (open != std::string::npos) threads = std::strtol(line.c_str() + open + 1, nullptr, 10);
        if (threads < 1) return "    the processor: --device cpu:N or --threads N runs on N threads\n";
        return "    this machine's processor, " + std::to_string(threads) +
               " logical processors: --device cpu:N or\n"
               "    --threads N runs on N threads (1 to " +
               std::to_string(threads) + "), --device cpu on half of them (" +
               std::to_string(std::max(1L, threads / 2)) + "), --device best (the default) on 2\n";
    }
    if (line.rfind("gpu", 0) == 0) return "    a graphics processor: --device gpu:INDEX chooses it by its number\n";
    return "";
}

// Finding no device is not a failure: it prints a message and returns 0. Only a failed query gives
// an engine exit code.
int run_devices() {
    std::vector<std::string> devices;
    Failure failure;
    if (!list_devices(devices, failure)) {
        report("cannot list the devices", failure);
        return exit_code_of(failure);
    }
    for (const std::string &device : devices) std::cout << device << "\n" << device_explanation(device);
    if (devices.empty()) std::cout << "No compute device was found.\n";
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Every argument as UTF-8, so that file names in any script reach the library.
    std::vector<std::string> arguments = console_arguments(argc, argv);
    std::vector<char *> utf8_argv;
    for (std::string &argument : arguments) utf8_argv.push_back(argument.data());
    utf8_argv.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = utf8_argv.data();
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
    CLI::App *transcribe =
        app.add_subcommand("transcribe", "Transcribe audio files (WAV, FLAC, MP3, Ogg Opus/Vorbis, WebM, MP4/M4A/3GP)");
    transcribe
        ->add_option("files", options.files,
                     "Audio files to transcribe, or folders of them (searched recursively; -o mirrors their "
                     "layout); '-' reads standard input live")
        ->required();
    transcribe->add_option("-m,--model", options.model,
                           std::string("Model file (default: the bundled ") + default_model_name + ")");
    transcribe
        ->add_option("-d,--device", options.device,
                     "Compute device: best (2 CPU threads), cpu (half the logical processors), cpu:THREADS "
                     "(cpu:0 is cpu, a negative count one thread), gpu or gpu:INDEX (see 'quill devices')")
        ->capture_default_str();
    transcribe
        ->add_option("-t,--threads", options.threads, "Run on this many CPU threads (the same as --device cpu:THREADS)")
        ->check(CLI::Range(1, 4096));
    transcribe->add_flag("--punctuation,!--no-punctuation", options.punctuation,
                         "Insert punctuation and capitals (default: on)");
    transcribe->add_flag("--diarize", options.diarize,
                         "Tell speakers apart and label them (the model must support it)");
    const std::map<std::string, Format> formats{{"text", Format::text},   {"json", Format::json},
                                                {"srt", Format::srt},     {"vtt", Format::vtt},
                                                {"words", Format::words}, {"txt", Format::text}};
    std::string format_name = "text";
    transcribe
        ->add_option("-f,--format", format_name,
                     "Output: text or txt (the transcript), json (transcript, sentences and words with times, "
                     "confidence and speaker), srt or vtt (subtitles), words (a table)")
        ->check(CLI::IsMember({"text", "txt", "json", "srt", "vtt", "words"}, CLI::ignore_case))
        ->capture_default_str();
    CLI::Option *output_dir = transcribe->add_option("-o,--output-dir", options.output_dir,
                                                     "Write one file per input into this folder (created if needed)");
    transcribe
        ->add_flag("-n,--next-to-input", options.next_to_input,
                   "Write each result beside its input (talk.wav gives talk.txt, talk.srt, ...)")
        ->excludes(output_dir);
    CLI::Option *quiet = transcribe->add_flag("-q,--quiet", options.quiet, "No progress lines on standard error");
    transcribe
        ->add_flag("--progress", options.progress,
                   "Show the progress line of long recordings (on a terminal it is shown anyway: the share done "
                   "and the time left, estimated from their length and the measured speed) also when standard "
                   "error is not a terminal")
        ->excludes(quiet);
    transcribe
        ->add_option("--raw-rate", options.raw_rate,
                     "With '-': standard input is raw 16-bit little-endian mono PCM at this rate (Hz)")
        ->check(CLI::Range(1, 384000));
    transcribe->footer(std::string(truncated_help) + "\n\n" + exit_codes_help);

    CLI::App *listen = app.add_subcommand(
        "listen", "Transcribe the default microphone live (PulseAudio; on Windows the default recording device)");
    listen->add_option("-m,--model", options.model,
                       std::string("Model file (default: the bundled ") + default_model_name + ")");
    listen->add_option("-d,--device", options.device, "Compute device (see 'quill devices')")->capture_default_str();
    listen->add_flag("--punctuation,!--no-punctuation", options.punctuation,
                     "Insert punctuation and capitals (default: on)");
    listen
        ->add_option("-f,--format", format_name,
                     "Output: text (finals as lines; on a terminal the partial is rewritten in place) or json "
                     "(one JSON object per partial, final and end event)")
        ->check(CLI::IsMember({"text", "json"}, CLI::ignore_case))
        ->capture_default_str();
    for (CLI::App *live : {transcribe, listen}) {
        live->add_option("--min-pause", options.stream.min_pause_sec,
                         "Live: a silence this long (seconds) closes a stretch of speech")
            ->capture_default_str();
        live->add_option("--max-stretch", options.stream.max_stretch_sec,
                         "Live: speech longer than this (seconds) is cut at its quietest moment")
            ->capture_default_str();
    }
    listen->footer("Stop with Ctrl-C: what was said last is still transcribed. " + std::string(exit_codes_help));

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
    if (*transcribe || *listen) {
        for (char &c : format_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        options.format = formats.at(format_name);
        options.microphone = listen->parsed();
        if (options.threads > 0) {
            // --threads picks the CPU; only a device that says otherwise conflicts.
            if (options.device != "best" && options.device != "cpu" && options.device.rfind("cpu:", 0) != 0) {
                std::cerr << "quill: --threads runs on the CPU; it cannot go with --device " << options.device << "\n";
                return exit_usage;
            }
            options.device = "cpu:" + std::to_string(options.threads);
        }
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
