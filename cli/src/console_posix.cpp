/*
 * Serves the console layer with plain POSIX calls, mostly one per function. No state is kept here;
 * only the signal handlers outlast a call.
 */
#include "console.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quill_cli {

std::vector<std::string> console_arguments(int argc, char **argv) { return {argv, argv + argc}; }

std::filesystem::path console_executable() {
    std::error_code error;
    // With an error code passed in, a missing /proc gives an empty path instead of an exception.
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable;
}

std::FILE *console_open_file(const std::filesystem::path &path, const char *mode) {
    return std::fopen(path.c_str(), mode);
}

int console_replace_file(const std::filesystem::path &from, const std::filesystem::path &to) {
    // Within one file system the target is replaced in a single step; across two, rename() fails
    // with EXDEV.
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

long console_read_stdin(void *into, size_t count) { return static_cast<long>(::read(STDIN_FILENO, into, count)); }

bool console_stdin_waiting() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // The zero timeout makes poll() answer at once; its -1 on failure counts as not waiting.
    return ::poll(&fd, 1, 0) > 0;
}

bool console_stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

size_t console_columns(size_t fallback) {
    winsize size{};
    // Some terminals report 0 columns when their size is unknown, hence the fallback.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return fallback;
}

size_t console_stderr_terminal_columns(size_t fallback) {
    if (isatty(STDERR_FILENO) == 0) return 0;
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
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
