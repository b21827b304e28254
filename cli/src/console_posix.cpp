/*
 * Implements the console functions with POSIX calls on the standard descriptors.
 */
#include "console.h"

#include <csignal>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quill_cli {

long console_read_stdin(void *into, size_t count) { return static_cast<long>(::read(STDIN_FILENO, into, count)); }

bool console_stdin_waiting() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // The zero timeout makes this a check that never waits; a closed pipe counts as ready too.
    return ::poll(&fd, 1, 0) > 0;
}

bool console_stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

size_t console_columns(size_t fallback) {
    winsize size{};
    // A terminal that does not know its size can report 0 columns, hence the test.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return fallback;
}

void console_on_stop(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a blocked read returns and the loop sees the request
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace quill_cli
