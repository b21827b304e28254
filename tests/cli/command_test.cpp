// The quill command, run as a user would run it.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nb_quill.h"
#include "support/error_stack.h"
#include "support/test_model.h"
#include "support/test_system.h"

namespace fs = std::filesystem;

namespace {

// Both roots come from the build as macros, so the tests do not depend on the folder they are
// started in.
const fs::path quill_command = fs::path(QUILL_BINARY_DIR) / "cli" / "quill";
const fs::path test_model = fs::path(QUILL_SOURCE_DIR) / "models" / "test-tones.quill";
const fs::path test_audio = fs::path(QUILL_SOURCE_DIR) / "samples" / "tones.wav";

struct CommandResult {
    // Stays -1 when no exit status could be read, which matches no expected code.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string and not an error. Binary mode keeps the bytes
// as written, which the copy of the WAV file below relies on.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string quoted(const std::string &text) {
    std::string out = "'";
    // Inside single quotes the shell takes everything literally except the quote itself. That one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class CliCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() / ("quill-cli-" + std::to_string(test_system::process_id()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by a run that was killed may bear the same
        // name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Runs after a failed ASSERT too, so a test that ends early still removes its files.
    void TearDown() override { fs::remove_all(dir_); }

    // Transcriptions run on the tone model, whose output is known, unless a
    // case names its own model (the bundled default is the English model).
    CommandResult quill(std::vector<std::string> args) {
        // The option is found only as an argument of its own, so a test that brings its own model
        // must pass the option and the path as two arguments.
        const bool names_model = std::find(args.begin(), args.end(), "--model") != args.end() ||
                                 std::find(args.begin(), args.end(), "-m") != args.end();
        if (!args.empty() && args[0] == "transcribe" && !names_model) {
            // Put right after the subcommand, which leaves the test's own arguments in their
            // order: `transcribe a.wav` becomes `transcribe --model <tone model> a.wav`.
            args.insert(args.begin() + 1, {"--model", test_model.string()});
        }
        std::string command = quoted(quill_command.string());
        for (const std::string &arg : args) {
            command += ' '; // appended apart: GCC 12 warns falsely (restrict) on " " + quoted(arg)
            command += quoted(arg);
        }
        // The two streams go to separate files so that a test can require one of them to be empty.
        // Input comes from /dev/null, so the command cannot wait on a terminal. The next call
        // overwrites both files, which is why their text is copied into the result.
        command +=
            " >" + quoted((dir_ / "stdout").string()) + " 2>" + quoted((dir_ / "stderr").string()) + " </dev/null";
        int status = std::system(command.c_str());
        CommandResult run;
        // `std::system` returns an encoded status, not the exit code itself.
        run.exit_code = test_system::exit_code(status);
        run.out = read_file(dir_ / "stdout");
        run.err = read_file(dir_ / "stderr");
        return run;
    }

    // A command line run by the shell as it stands (for redirections and
    // limits); its standard error is captured, its exit code returned.
    CommandResult shell(const std::string &command) {
        // The redirection is added at the end and so belongs to the last command of the line.
        // Standard output is left to the caller, and `out` stays empty.
        const std::string line = command + " 2>" + quoted((dir_ / "stderr").string()) + " </dev/null";
        // The whole line is quoted once more to reach `sh -c` as a single argument. Paths that the
        // caller has already quoted come out of this outer layer with their own quotes intact.
        int status = std::system(("sh -c " + quoted(line)).c_str());
        CommandResult run;
        run.exit_code = test_system::exit_code(status);
        run.err = read_file(dir_ / "stderr");
        return run;
    }

    // The end-to-end cases need the test model and an engine that can load it.
    static bool engine_ready() {
        // A static local runs its initialiser once, so the model is loaded a single time per test
        // process and later calls reuse the answer.
        static const bool ready = [] {
            if (!fs::exists(test_model) || !fs::exists(test_audio)) return false;
            nb_quill_t *engine = nullptr;
            bool created =
                nb_quill_init(test_model.string().c_str(), "cpu:1", true, false, &engine) == NB_STATUS_SUCCESS;
            // On failure null is passed, which the library accepts, and the pointer from the
            // failed call is not used.
            nb_quill_delete(created ? engine : nullptr);
            take_error_stack();
            return created;
        }();
        return ready;
    }

    fs::path dir_;
};

// Every engine failure exits with 10 + status and names the status.
void expect_engine_failure(const CommandResult &run) {
    // Indexed by exit code minus 11, so the order must follow the status values: 12 gives index 1,
    // IO_ERROR, and 13 gives index 2, INVALID_ARGUMENT.
    static const char *const names[] = {"OUT_OF_MEMORY", "IO_ERROR",      "INVALID_ARGUMENT", "STOP_ITERATION",
                                        "KEY_ERROR",     "INVALID_STATE", "RUNTIME_ERROR"};
    // These must be ASSERTs: a code outside 11 to 17 would index outside the seven names below.
    ASSERT_GE(run.exit_code, 11) << run.err;
    ASSERT_LE(run.exit_code, 17) << run.err;
    EXPECT_NE(run.err.find(names[run.exit_code - 11]), std::string::npos) << run.err;
}

// Milliseconds of "HH:MM:SS<separator>mmm" at `text[at]`, or -1.
long timestamp_at(const std::string &text, size_t at, char separator) {
    // The pattern drives the scan: a 0 stands for a digit, a colon for itself, and the dot for the
    // separator the caller asked for.
    const std::string pattern = "00:00:00.000";
    // Checked before the loop, so `text[at + i]` stays inside the string.
    if (at + pattern.size() > text.size()) return -1;
    long fields[4] = {0, 0, 0, 0};
    int field = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = text[at + i];
        if (pattern[i] == '0') {
            if (c < '0' || c > '9') return -1;
            // Digits build up the current field until a separator moves on to the next.
            // "00:01:02.345" fills the fields with 0, 1, 2 and 345.
            fields[field] = fields[field] * 10 + (c - '0');
        } else {
            if (c != (pattern[i] == '.' ? separator : ':')) return -1;
            ++field;
        }
    }
    if (fields[1] > 59 || fields[2] > 59) return -1;
    // For the fields 0, 1, 2 and 345 this is (0 * 60 + 1) * 60 + 2 = 62 seconds, so 62345.
    return ((fields[0] * 60 + fields[1]) * 60 + fields[2]) * 1000 + fields[3];
}

// Every cue line is "start --> end" with well-formed times, start before end,
// and no cue starting before the previous one ended.
bool well_formed_times(const std::string &text, char separator, std::string *problem) {
    long previous_end = 0;
    int cues = 0;
    // The search goes by the arrow, so cue numbers, the WEBVTT header and the spoken text need no
    // parsing.
    for (size_t arrow = text.find(" --> "); arrow != std::string::npos; arrow = text.find(" --> ", arrow + 1)) {
        size_t line_start = text.rfind('\n', arrow);
        // Without a newline before the arrow, the cue is on the first line of the text.
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        long start = timestamp_at(text, line_start, separator);
        // The arrow with its two spaces is five characters long, so the end time starts right
        // after it.
        long stop = timestamp_at(text, arrow + 5, separator);
        // On a last line without a newline, `find` gives npos and the huge length makes `substr`
        // take the rest of the text.
        std::string line = text.substr(line_start, text.find('\n', arrow) - line_start);
        // A time is 12 characters, so a cue line is 12 + 5 + 12 = 29, with nothing after the end
        // time. A cue may start exactly where the last one ended, but one of no length is refused.
        // The tests for -1 come along here because `timestamp_at` reports a malformed time that
        // way.
        if (arrow - line_start != 12 || start < 0 || stop < 0 || start >= stop || start < previous_end ||
            line.size() != 29) {
            *problem = line;
            return false;
        }
        previous_end = stop;
        ++cues;
    }
    // Text without a single cue must fail, or empty output would pass as well formed.
    if (cues == 0) *problem = "no cues";
    return cues > 0;
}

} // namespace

TEST_F(CliCommandTest, HelpForEveryCommand) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"transcribe", "--help"}, {"devices", "--help"}, {"version", "-h"}}) {
        CommandResult run = quill(args);
        EXPECT_EQ(run.exit_code, 0) << args[0];
        EXPECT_NE(run.out.find("Usage: quill"), std::string::npos) << run.out;
    }
    CommandResult run = quill({"transcribe", "--help"});
    for (const char *option : {"--model", "--device", "--no-punctuation", "--diarize", "--format", "--output-dir",
                               "--next-to-input", "Exit status"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

TEST_F(CliCommandTest, VersionAndDevicesNeedNoModel) {
    CommandResult run = quill({"version"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "quill 3.0.0\n");
    EXPECT_EQ(quill({"--version"}).out, "quill 3.0.0\n");
    run = quill({"devices"});
    EXPECT_EQ(run.exit_code, 0);
    // `rfind` with position 0 can match only at the start, so comparing its result with 0 means
    // "starts with". The thread count that follows varies by machine and is not compared.
    EXPECT_EQ(run.out.rfind("cpu:[0-", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(" threads)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--threads N runs on N threads"), std::string::npos) << "the line said in words\n"
                                                                                << run.out;
}

TEST_F(CliCommandTest, UsageErrorsExitWithTwo) {
    // In order: no command, no input, an unknown format, two output places that exclude each
    // other, an unknown command and an unknown option. The file a.wav is not created here, so the
    // arguments have to be refused before it is opened; a missing file would exit with 12.
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"transcribe"},
                                          {"transcribe", "--format", "xml", "a.wav"},
                                          {"transcribe", "-o", "out", "-n", "a.wav"},
                                          {"frobnicate"},
                                          {"transcribe", "--bogus", "a.wav"}}) {
        CommandResult run = quill(args);
        // `back()` is undefined on an empty vector, and the first case is one.
        EXPECT_EQ(run.exit_code, 2) << (args.empty() ? "" : args.back()) << run.err;
        EXPECT_FALSE(run.err.empty());
    }
}

TEST_F(CliCommandTest, UnusableModelReportsTheStatusAndMessages) {
    // The test needs no working engine and so has no skip. The model is named here, so `quill`
    // adds none, and it is the model that must be reported, not the absent a.wav.
    CommandResult run = quill({"transcribe", "--model", (dir_ / "missing.quill").string(), "a.wav"});
    expect_engine_failure(run);
    EXPECT_NE(run.err.find("cannot use model"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("3585072 "), std::string::npos) << run.err; // the library's messages follow
    EXPECT_TRUE(run.out.empty());
}

TEST_F(CliCommandTest, EveryOutputFormat) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    const std::string audio = test_audio.string();

    CommandResult text = quill({"transcribe", audio});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, "Hello world quill tone.\n");
    EXPECT_TRUE(text.err.empty()) << "one short file shows no progress: " << text.err;

    CommandResult json = quill({"transcribe", "--format", "json", audio});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["file"], audio);
    // The text format ends with a newline that the JSON string does not have.
    EXPECT_EQ(parsed["transcript"].get<std::string>() + "\n", text.out);
    ASSERT_FALSE(parsed["words"].empty());
    double previous_start = 0;
    for (const auto &word : parsed["words"]) {
        // The exact count makes a new field in the output fail here until this test is changed. It
        // is an ASSERT so that the lookups below do not run on an object of another shape.
        ASSERT_EQ(word.size(), 6u) << word.dump();
        EXPECT_TRUE(word["word"].is_string());
        // Words may start together but not go back in time.
        EXPECT_GE(word["start"].get<double>(), previous_start);
        EXPECT_GE(word["end"].get<double>(), word["start"].get<double>());
        EXPECT_GE(word["confidence"].get<double>(), 0.0);
        EXPECT_LE(word["confidence"].get<double>(), 1.0);
        // Without `--diarize` the speaker is present as null and not left out.
        EXPECT_TRUE(word["speaker"].is_null());
        previous_start = word["start"].get<double>();
    }

    // Filled by `well_formed_times` when it fails, with the offending line, and printed in the
    // messages below.
    std::string problem;
    CommandResult srt = quill({"transcribe", "-f", "srt", audio});
    ASSERT_EQ(srt.exit_code, 0) << srt.err;
    // SRT numbers its cues from 1, while VTT must open with its header and an empty line. The
    // separators differ too: a comma before the milliseconds in SRT, a dot in VTT.
    EXPECT_EQ(srt.out.rfind("1\n", 0), 0u) << srt.out;
    EXPECT_TRUE(well_formed_times(srt.out, ',', &problem)) << problem << "\n" << srt.out;
    CommandResult vtt = quill({"transcribe", "-f", "vtt", audio});
    ASSERT_EQ(vtt.exit_code, 0) << vtt.err;
    EXPECT_EQ(vtt.out.rfind("WEBVTT\n\n", 0), 0u) << vtt.out;
    EXPECT_TRUE(well_formed_times(vtt.out, '.', &problem)) << problem << "\n" << vtt.out;

    CommandResult words = quill({"transcribe", "-f", "words", "--no-punctuation", audio});
    ASSERT_EQ(words.exit_code, 0) << words.err;
    EXPECT_EQ(words.out.rfind("   start      end  confidence  speaker  word\n", 0), 0u) << words.out;
}

TEST_F(CliCommandTest, BadFilesDoNotStopTheOthers) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    fs::path corrupted = dir_ / "corrupted.wav"; // named like audio, holds none
    {
        std::ofstream text(corrupted, std::ios::binary);
        for (int i = 0; i < 200; ++i) text << "this is not audio at all, only text\n";
    }
    // The same sound under another name, so that its output does not land on that of tones.wav.
    fs::path good_copy = dir_ / "again.wav";
    fs::copy_file(test_audio, good_copy);
    fs::path missing = dir_ / "missing.wav";

    fs::path out = dir_ / "out";
    // The two bad files stand between two good ones: again.srt can exist only if the run went on
    // after both failures.
    CommandResult run = quill({"transcribe", "-f", "srt", "-o", out.string(), test_audio.string(), missing.string(),
                               corrupted.string(), good_copy.string()});
    expect_engine_failure(run);
    // With failures of different kinds the first one decides the exit code: IO_ERROR is status 2,
    // so 10 + 2 = 12.
    EXPECT_EQ(run.exit_code, 12) << "the first failure, the missing file, is an IO error\n" << run.err;
    EXPECT_NE(run.err.find(missing.string() + ": IO_ERROR"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(corrupted.string() + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("2 of 4 files transcribed; 2 failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[4/4]"), std::string::npos) << "progress for several files\n" << run.err;
    EXPECT_TRUE(fs::exists(out / "tones.srt"));
    EXPECT_TRUE(fs::exists(out / "again.srt"));
    EXPECT_FALSE(fs::exists(out / "missing.srt"));
    EXPECT_FALSE(fs::exists(out / "corrupted.srt"));

    // Written next to the input; several files to standard output as one JSON array.
    CommandResult beside = quill({"transcribe", "-q", "-n", "-f", "vtt", good_copy.string()});
    EXPECT_EQ(beside.exit_code, 0) << beside.err;
    EXPECT_TRUE(fs::exists(dir_ / "again.vtt"));
    // One file gives a bare JSON object, as in EveryOutputFormat; two give an array in the order
    // of the arguments.
    CommandResult both = quill({"transcribe", "-q", "-f", "json", test_audio.string(), good_copy.string()});
    ASSERT_EQ(both.exit_code, 0) << both.err;
    auto array = nlohmann::json::parse(both.out);
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0]["transcript"], array[1]["transcript"]);
}

TEST_F(CliCommandTest, FoldersThreadsAndPlainText) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    fs::path in = dir_ / "in";
    fs::create_directories(in / "day1" / "morning");
    fs::copy_file(test_audio, in / "b.wav");
    // Two folders down and with its extension in capitals, so both the descent and the match
    // regardless of case are tested.
    fs::copy_file(test_audio, in / "day1" / "morning" / "a.WAV");
    std::ofstream(in / "day1" / "notes.txt") << "not audio, and not taken for audio\n";

    fs::path out = dir_ / "out";
    CommandResult run = quill({"transcribe", "-q", "-f", "txt", "--threads", "1", "-o", out.string(), in.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(out / "b.txt"), "Hello world quill tone.\n");
    // The folders below the input are made again under the output folder, which keeps files of the
    // same name in different folders apart.
    EXPECT_EQ(read_file(out / "day1" / "morning" / "a.txt"), "Hello world quill tone.\n");
    // With `-f txt` an output for notes.txt would have exactly this name. The exit code of 0 above
    // shows that the file was passed over and not counted as a failure.
    EXPECT_FALSE(fs::exists(out / "day1" / "notes.txt"));

    // Without punctuation the words keep the vocabulary's spelling: no capitals.
    CommandResult plain = quill({"transcribe", "--no-punctuation", test_audio.string()});
    EXPECT_EQ(plain.out, "hello world quill tone\n") << plain.err;

    fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    // Usage errors again: a folder with nothing to transcribe, a thread count of zero, and a
    // thread count together with a device that is not the CPU.
    EXPECT_EQ(quill({"transcribe", empty.string()}).exit_code, 2);
    EXPECT_EQ(quill({"transcribe", "--threads", "0", test_audio.string()}).exit_code, 2);
    EXPECT_EQ(quill({"transcribe", "--threads", "2", "--device", "gpu", test_audio.string()}).exit_code, 2);
}

TEST_F(CliCommandTest, JsonNamesTheFilesThatFailed) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    fs::path missing = dir_ / "missing.wav";
    CommandResult run = quill({"transcribe", "-q", "-f", "json", test_audio.string(), missing.string()});
    EXPECT_EQ(run.exit_code, 12) << run.err;
    // The output must still be complete JSON when a file fails: one entry per input, in order,
    // with an `error` object in place of the transcript.
    auto array = nlohmann::json::parse(run.out);
    ASSERT_EQ(array.size(), 2u) << run.out;
    EXPECT_EQ(array[0]["model"]["name"], "test-tones"); // from the model's label
    EXPECT_EQ(array[0]["model"]["version"], "1.0");
    // An exact comparison works here, since the parser and the compiler turn the text 2.56 into
    // the same double.
    EXPECT_EQ(array[0]["duration"], 2.56); // the recording, not the end of its last word
    EXPECT_EQ(array[0]["segments"].size(), 1u);
    EXPECT_EQ(array[1]["file"], missing.string());
    EXPECT_EQ(array[1]["error"]["status"], "IO_ERROR");
    EXPECT_FALSE(array[1]["error"]["messages"].empty());
}

TEST_F(CliCommandTest, ModelWithoutALabelIsNamedAfterItsFile) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    const fs::path bare = dir_ / "tones-bare.quill";
    // The model is written here straight from the builder, without the label that gives the
    // bundled one its name and version.
    ASSERT_TRUE(test_tones::write_file(bare.string(), test_tones::build_model()));
    CommandResult run = quill({"transcribe", "-q", "-f", "json", "-m", bare.string(), test_audio.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Taken by value: the parsed document is a temporary that is gone after this line, so a
    // reference into it would dangle.
    const auto model = nlohmann::json::parse(run.out)["model"];
    EXPECT_EQ(model["name"], "tones-bare");
    EXPECT_TRUE(model["version"].is_null()) << model.dump();
    EXPECT_EQ(model["path"], bare.string());

    // Asked for speakers, a model without them fails alike with or without a label, and says why.
    for (const fs::path &file : {bare, test_model}) {
        CommandResult speakers = quill({"transcribe", "--diarize", "-m", file.string(), test_audio.string()});
        EXPECT_EQ(speakers.exit_code, 13) << speakers.err;
        EXPECT_TRUE(speakers.err.find("does not support diarization") != std::string::npos ||
                    speakers.err.find("no speaker section") != std::string::npos)
            << speakers.err;
    }
}

// The progress line: asked for with --progress (standard error here is a
// file, where it is not shown otherwise); the transcript stays the same.
TEST_F(CliCommandTest, ProgressLineThreadOnALongRecording) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    std::vector<std::string> words;
    // Twelve rounds of the sample words make the recording long; the length check below guards
    // this number.
    for (int i = 0; i < 12; ++i)
        for (const std::string &word : test_tones::sample_words()) words.push_back(word);
    const fs::path audio = dir_ / "long.wav";
    const std::vector<int16_t> samples = test_tones::speak(words);
    ASSERT_GE(samples.size(), 20u * 16000) << "long enough for a progress line";
    ASSERT_TRUE(test_tones::write_file(audio.string(), test_tones::wav_bytes(samples)));
    // Whole seconds, rounded down: 416000 samples give "0:26 of audio". The fixed "0:" holds for
    // recordings under a minute, so more rounds above could call for a different string here.
    const std::string clock = "0:" + std::to_string(samples.size() / 16000) + " of audio";

    CommandResult quiet = quill({"transcribe", "-q", "-f", "json", audio.string()});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    CommandResult piped = quill({"transcribe", "-f", "json", audio.string()});
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.err.find('%'), std::string::npos) << "not on a terminal\n" << piped.err;

    CommandResult shown = quill({"transcribe", "--progress", "-f", "json", audio.string()});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    // The progress line must go to standard error alone, or the JSON would change.
    EXPECT_EQ(shown.out, quiet.out);
    // The carriage return takes the cursor back to the start of the line, so that each update
    // overwrites the one before.
    EXPECT_NE(shown.err.find("\rquill: [1/1] " + audio.string() + ": "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("(estimate; " + clock + ")"), std::string::npos) << shown.err;
    // Stops after the first digit of the seconds, so it matches an elapsed time under ten seconds,
    // such as 0:07, without fixing the value.
    const std::string last = ": 100%, " + clock + " in 0:0";
    ASSERT_NE(shown.err.find(last), std::string::npos) << shown.err;
    EXPECT_EQ(shown.err.back(), '\n') << "the line ends when the call returns";

    // Two files: the second is estimated from the speed of the first.
    CommandResult two = quill({"transcribe", "--progress", "-f", "txt", audio.string(), audio.string()});
    ASSERT_EQ(two.exit_code, 0) << two.err;
    EXPECT_NE(two.err.find("[2/2] " + audio.string() + last), std::string::npos) << two.err;

    // Asking for the progress line and for silence at once is a usage error.
    EXPECT_EQ(quill({"transcribe", "--progress", "-q", audio.string()}).exit_code, 2);
}

TEST_F(CliCommandTest, BadDeviceString) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    CommandResult run = quill({"transcribe", "--device", "tpu:9", test_audio.string()});
    // The command passes the device string on and the engine refuses it, hence 10 + 3 and not the
    // 2 of a usage error.
    EXPECT_EQ(run.exit_code, 13) << run.err;
    EXPECT_NE(run.err.find("INVALID_ARGUMENT"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("tpu:9 is not a valid device string"), std::string::npos) << run.err;
}

namespace {

// Output that cannot be written is a failure (exit 3), on standard output and
// in files alike, and no partial output file is left behind.
TEST_F(CliCommandTest, OutputThatCannotBeWrittenExitsWithThree) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    const std::string command = quoted(quill_command.string());
    const std::string model = quoted(test_model.string()), audio = quoted(test_audio.string());
    for (const char *format : {"text", "json", "srt", "vtt", "words"}) {
        // /dev/full opens normally but fails on writing with "no space left". A short output can
        // sit in a buffer until it is flushed, so the command has to check the flush as well as
        // the writes.
        CommandResult run =
            shell(command + " transcribe --model " + model + " -f " + format + " " + audio + " >/dev/full");
        EXPECT_EQ(run.exit_code, 3) << format << "\n" << run.err;
        EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
    }
    CommandResult version = shell(command + " version >/dev/full");
    EXPECT_EQ(version.exit_code, 3) << version.err;

    // A file system that takes no more bytes: the file size limit makes every
    // write fail as a full disk does. Standard error goes through a pipe to a
    // process without the limit.
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    auto limited = [&](const std::string &args) {
        const fs::path log = dir_ / "limited";
        // Going over the file size limit would kill the process with XFSZ; ignored, a setting that
        // `exec` keeps, the write fails with an error instead. The order of the redirections
        // matters: standard error takes the pipe first, then standard output is dropped. The inner
        // parentheses confine the limit, so the echo and `cat`, which writes the log, run without
        // it.
        const int status =
            std::system(("sh -c " + quoted("( ( trap '' XFSZ; ulimit -f 0; exec " + command + " " + args +
                                           " 2>&1 >/dev/null ); echo \"exit $?\" ) | cat >" + quoted(log.string())))
                            .c_str());
        CommandResult run;
        run.err = read_file(log);
        // This is the status of `cat`, the last command of the pipeline. The command's own code
        // comes through the echoed line, and without it the result keeps -1.
        if (status != 0) return run;
        // Searched from the end, because the messages before it could contain the same word. The
        // offset of 5 skips "exit " and `atoi` stops at the newline.
        const size_t at = run.err.rfind("exit ");
        if (at != std::string::npos) run.exit_code = std::atoi(run.err.c_str() + at + 5);
        return run;
    };
    CommandResult full = limited("transcribe -q --model " + model + " -o " + quoted(out.string()) + " " + audio);
    EXPECT_EQ(full.exit_code, 3) << full.err;
    EXPECT_NE(full.err.find("cannot write " + (out / "tones.txt").string()), std::string::npos) << full.err;
    EXPECT_TRUE(fs::is_empty(out)) << "no partial or empty output file";

    // An earlier complete output stays as it was when the new one fails.
    {
        // The block closes the stream, so the text is on disk before the command starts.
        std::ofstream earlier(out / "tones.txt");
        earlier << "earlier\n";
    }
    // The same command as before, now with something to lose: the failure must neither shorten the
    // earlier file nor leave a partial one beside it.
    full = limited("transcribe -q --model " + model + " -o " + quoted(out.string()) + " " + audio);
    EXPECT_EQ(full.exit_code, 3) << full.err;
    EXPECT_EQ(read_file(out / "tones.txt"), "earlier\n");
    EXPECT_FALSE(fs::exists(out / "tones.txt.partial"));
}

// The library's reasons reach the user, and a file cut short is transcribed
// as far as it goes with a warning.
TEST_F(CliCommandTest, ShowsWhyAFileFailedAndWarnsOfACutFile) {
    if (!engine_ready())
        GTEST_SKIP() << "needs models/test-tones.quill, samples/tones.wav and an engine that loads them";
    const fs::path missing = dir_ / "missing.wav";
    CommandResult run = quill({"transcribe", missing.string()});
    EXPECT_EQ(run.exit_code, 12) << run.err;
    EXPECT_NE(run.err.find("`" + missing.string() + "` cannot be opened: no such file."), std::string::npos) << run.err;
    // A folder is searched for audio files; one without any is a usage error.
    run = quill({"transcribe", dir_.string()});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("holds no audio files"), std::string::npos) << run.err;

    std::string bytes = read_file(test_audio);
    const fs::path cut = dir_ / "cut.wav";
    {
        std::ofstream out(cut, std::ios::binary);
        // Multiplied before dividing, to round once: 1001 bytes keep 600. The header at the front
        // survives and still states the full length, by which a reader can tell that the data ends
        // early.
        out << bytes.substr(0, bytes.size() * 6 / 10);
    }
    run = quill({"transcribe", cut.string()});
    // A shortened file counts as a success: the transcript goes to standard output as usual and
    // the warning to standard error.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(run.out.empty());
    EXPECT_NE(run.err.find("quill: " + cut.string() + ": warning: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ends early (cut short): the transcript covers its first"), std::string::npos) << run.err;
    CommandResult help = quill({"transcribe", "--help"});
    EXPECT_NE(help.out.find("A file cut short"), std::string::npos) << help.out;
}

} // namespace
