/*
 * Turns status codes into names and prints error messages to standard output, subject to one
 * process-wide switch.
 */
#include <cstdio>

#include "error/nb_error.h"
#include "platform/nb_platform.h"

namespace {
// Indexed by the numeric status, so order matters.
const char *const status_names[] = {"SUCCESS",        "OUT_OF_MEMORY", "IO_ERROR",      "INVALID_ARGUMENT",
                                    "STOP_ITERATION", "KEY_ERROR",     "INVALID_STATE", "RUNTIME_ERROR"};
// A plain byte: callers set it before starting concurrent work.
volatile bool log_enabled = true;
} // namespace

extern "C" NB_API const char *nb_status_to_string(nb_status_t status) {
    // A negative status wraps to a large unsigned number, so one upper-bound comparison rejects it
    // too: -1 becomes 4294967295 and yields null.
    auto index = static_cast<uint32_t>(status);
    return index < 8 ? status_names[index] : nullptr;
}

extern "C" NB_API void nb_log_enable(void) { log_enabled = true; }
extern "C" NB_API void nb_log_disable(void) { log_enabled = false; }

void nb_log_error(const char *message) {
    if (!log_enabled) return;
    nb_console_set_utf8();
    fprintf(stdout, "[ERROR] %s\n", message);
}
