// Error records, the per-thread error stack and the console log.
#pragma once

#include <cstdint>

#include "nb_quill.h"

struct nb_error_record_t {
    uint32_t code;
    const char *format; // printf-style detail, or null for the generic message
};

// Pushes one message built from `record` and the values its format expects
// onto the calling thread's stack. Never allocates; a message that cannot be
// stored is dropped.
void nb_error_push(const nb_error_record_t *record, ...);

// Messages a stack holds at most, and the bytes of one.
constexpr int nb_error_max_messages = 8;
constexpr int nb_error_message_size = 512;

// Messages held for another thread: work that runs on a pool thread on behalf
// of a call made on another thread pushes into a capture, and the calling
// thread replays what it kept onto its own stack.
struct nb_error_capture_t {
    int32_t count;
    char entries[nb_error_max_messages][nb_error_message_size];
    char scratch[492];
};

// While `capture` is set (null ends it), the calling thread's pushes go into
// it instead of onto its stack.
void nb_error_capture_set(nb_error_capture_t *capture);
// Pushes the captured messages, in order, onto the calling thread's stack.
void nb_error_replay(const nb_error_capture_t *capture);

// Marks the calling thread's stack so that the next push starts it afresh.
void nb_error_begin_call();

// Carries out a pending reset now: after a call that succeeded, the stack then
// holds only what that call pushed (warnings), never an earlier call's failure.
void nb_error_settle();

// Writes "[ERROR] <message>" to standard output while logging is on.
void nb_log_error(const char *message);

// The records. Each has a code and, unless the generic message of its code
// is enough, a printf-style format. The comments give the code and what the
// format expects.
extern const nb_error_record_t nb_error_null_argument;     // 100 "Argument `%s` is NULL."
extern const nb_error_record_t nb_error_below_minimum;     // 101 argument name, value, minimum
extern const nb_error_record_t nb_error_language_mismatch; // 104 the two language codes
extern const nb_error_record_t nb_error_bad_format;        // 105 what kind of file
extern const nb_error_record_t nb_error_bad_version;       // 106 kind, file version, library version
// 110 generic: a request the called code cannot serve (a record without the
// operation asked of it, a size that cannot be stored, no device).
extern const nb_error_record_t nb_error_unusable_request;
// 111 generic: a record whose header or length disagrees with its reader.
extern const nb_error_record_t nb_error_record_mismatch;
extern const nb_error_record_t nb_error_out_of_memory; // 200 "Failed to allocate, out of memory."
extern const nb_error_record_t nb_error_open_failed;   // 201 "Failed to open file `%s`."
extern const nb_error_record_t nb_error_read_failed;   // 202 "Failed to read from file."
// 203: a file transcribed in part because it ends early; the one message a
// successful call leaves on the stack.
extern const nb_error_record_t nb_error_audio_truncated;
extern const nb_error_record_t nb_error_seek_failed; // 204 "Failed to read from file."
// 205 "Audio file `%s`: %s.": why an audio file was refused, after the
// records the failure pushes anyway.
extern const nb_error_record_t nb_error_audio_reason;
// 206 "`%s` cannot be opened: %s.": why a model or audio file did not open.
extern const nb_error_record_t nb_error_open_reason;
extern const nb_error_record_t nb_error_out_of_range;   // 210 generic: a stored value outside its range
extern const nb_error_record_t nb_error_nested;         // 300 generic: a failure reported further down
extern const nb_error_record_t nb_error_at;             // 310 "%s": one of the location tags below
extern const nb_error_record_t nb_error_no_diarization; // 530 the model file's path
// 600: a second call entered an engine that is still busy.
extern const nb_error_record_t nb_error_engine_busy;
extern const nb_error_record_t nb_error_device_list;   // 800 generic
extern const nb_error_record_t nb_error_operator;      // 801 "Failed to %s operator"
extern const nb_error_record_t nb_error_bad_device;    // 802 "%s is not a valid device string"
extern const nb_error_record_t nb_error_device_memory; // 803 no memory for a compute context
extern const nb_error_record_t nb_error_tensor_memory; // 804 no memory for a tensor or its size

// Location tags: pushed with nb_error_at after a failure's own records, they
// say where on the call's path it happened. The strings are part of the
// messages callers see and must not change.
inline constexpr char nb_tag_model_acoustic[] = "f7e04ef";     // the recognition network's section
inline constexpr char nb_tag_model_confidence[] = "35b36e6";   // the confidence coefficients
inline constexpr char nb_tag_model_language[] = "5c16c4e";     // the language section
inline constexpr char nb_tag_model_graph[] = "3823ba6";        // the vocabulary and decoding graph blob
inline constexpr char nb_tag_record_header[] = "c8cd6c1";      // a framed record's header
inline constexpr char nb_tag_tensor_upload[] = "6d1e0b4";      // a parameter copied to the device
inline constexpr char nb_tag_lexicon[] = "076db30";            // the lexicon of the graph build
inline constexpr char nb_tag_features[] = "3a5204e";           // the front end of a transcription
inline constexpr char nb_tag_normalise[] = "717856c";          // the feature normaliser
inline constexpr char nb_tag_network[] = "d4beb8e";            // the recognition network
inline constexpr char nb_tag_search[] = "13dc52b";             // the search over the network's scores
inline constexpr char nb_tag_search_reset[] = "bf1dc07";       // putting the search back to its start
inline constexpr char nb_tag_assembly[] = "5807c97";           // the transcript and word array
inline constexpr char nb_tag_diarizer_create[] = "ac57f9a";    // the diarization section
inline constexpr char nb_tag_speaker_normalise[] = "2ec6c5d";  // the diarizer's feature normaliser
inline constexpr char nb_tag_speaker_embedding[] = "7d666b8";  // the speaker network
inline constexpr char nb_tag_speaker_labels[] = "02b1994";     // labelling the blocks by speaker
inline constexpr char nb_tag_speaker_clustering[] = "1296745"; // clustering the embeddings
inline constexpr char nb_tag_speaker_word[] = "33e81f9";       // a word's speaker tag
// The build's own tag, which begins every message.
inline constexpr char nb_error_build_tag[] = "3585072";

// Test hooks.
namespace nb_error_testing {
// Number of slots owned by live or dead threads, for tests of slot reuse.
int owned_slots();
} // namespace nb_error_testing
