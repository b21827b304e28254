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

// Marks the calling thread's stack so that the next push starts it afresh.
void nb_error_begin_call();

// Carries out a pending reset now: after a call that succeeded, the stack then
// holds only what that call pushed (warnings), never an earlier call's failure.
void nb_error_settle();

// Writes "[ERROR] <message>" to standard output while logging is on.
void nb_log_error(const char *message);

// The shared records. Several units may keep their own copy of a record; only
// code and format matter.
extern const nb_error_record_t nb_error_null_argument;   // 100 "Argument `%s` is NULL."
extern const nb_error_record_t nb_error_below_minimum;   // 101
extern const nb_error_record_t nb_error_language_mismatch; // 104
extern const nb_error_record_t nb_error_bad_format;      // 105
extern const nb_error_record_t nb_error_bad_version;     // 106
extern const nb_error_record_t nb_error_110;             // 110 generic
extern const nb_error_record_t nb_error_111;             // 111 generic
extern const nb_error_record_t nb_error_out_of_memory;   // 200
extern const nb_error_record_t nb_error_open_failed;     // 201 "Failed to open file `%s`."
extern const nb_error_record_t nb_error_read_failed;     // 202 "Failed to read from file."
// 203: a file transcribed in part because it ends early; the one message a
// successful call leaves on the stack.
extern const nb_error_record_t nb_error_audio_truncated;
// 205 "Audio file `%s`: %s.": why an audio file was refused, after the
// records the failure pushes anyway.
extern const nb_error_record_t nb_error_audio_reason;
// 206 "`%s` cannot be opened: %s.": why a model or audio file did not open.
extern const nb_error_record_t nb_error_open_reason;
// 600: a second call entered an engine that is still busy.
extern const nb_error_record_t nb_error_engine_busy;
extern const nb_error_record_t nb_error_seek_failed;     // 204 "Failed to read from file."
extern const nb_error_record_t nb_error_out_of_range;    // 210 generic
extern const nb_error_record_t nb_error_nested;          // 300 generic
extern const nb_error_record_t nb_error_at;              // 310 "%s" location tag
extern const nb_error_record_t nb_error_no_diarization;  // 530
extern const nb_error_record_t nb_error_device_list;     // 800 generic
extern const nb_error_record_t nb_error_operator;        // 801 "Failed to %s operator"
extern const nb_error_record_t nb_error_bad_device;      // 802 "%s is not a valid device string"
extern const nb_error_record_t nb_error_compute_oom;     // 803
extern const nb_error_record_t nb_error_compute_oom2;    // 804

// Test hooks.
namespace nb_error_testing {
// Number of slots owned by live or dead threads, for tests of slot reuse.
int owned_slots();
} // namespace nb_error_testing
