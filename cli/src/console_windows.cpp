/*
 * Serves the console layer through Win32 and the wide-character C run-time. Arguments arrive as
 * UTF-16 and leave as UTF-8, while paths stay in their native wide form, so names outside the ANSI
 * code page survive. System failures are turned into the interface's own answers, such as an errno
 * value, an empty path or the fallback width.
 */
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

namespace quill_cli {

namespace {

std::string utf8_of(const wchar_t *text) {
    // A length of -1 makes the count include the terminating zero: "abc" needs 4 bytes and an
    // empty text 1. Failure gives 0, so both 0 and 1 end as an empty string.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1); // the terminating zero
    return out;
}

} // namespace

std::vector<std::string> console_arguments(int argc, char **argv) {
    // argv is in the ANSI code page, which cannot hold every file name: the
    // UTF-16 command line can.
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(utf8_of(wide[i]));
    // The array and its strings are one block, so this frees both; the arguments were copied out
    // before.
    LocalFree(wide);
    return arguments;
}

std::filesystem::path console_executable() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        // A length equal to the buffer size means the name was cut. The buffer then doubles from
        // 260 up to 33280 characters before the search gives up.
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name);
        }
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

std::FILE *console_open_file(const std::filesystem::path &path, const char *mode) {
    std::wstring wide_mode;
    for (const char *c = mode; *c; ++c) wide_mode.push_back(static_cast<wchar_t>(*c));
    return _wfopen(path.c_str(), wide_mode.c_str());
}

int console_replace_file(const std::filesystem::path &from, const std::filesystem::path &to) {
    // rename() of the C run-time refuses to replace an existing file.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    // Must directly follow the failed move, as another system call could overwrite the code.
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

long console_read_stdin(void *into, size_t count) {
    // Runs once, on the first read. In text mode the run-time would turn CR LF into LF and stop at
    // a Ctrl-Z byte, which damages PCM data.
    static const bool binary = _setmode(_fileno(stdin), _O_BINARY) != -1;
    (void)binary;
    // _read returns an int, so a request is capped at 1 MiB; a caller that wants more reads again.
    const unsigned int chunk = count > 1u << 20 ? 1u << 20 : static_cast<unsigned int>(count);
    return _read(_fileno(stdin), into, chunk);
}

bool console_stdin_waiting() {
    // A pipe says how much it holds; a file or a console is read as it comes.
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD available = 0;
    return GetFileType(input) == FILE_TYPE_PIPE && PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) &&
           available > 0;
}

bool console_stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

size_t console_columns(size_t fallback) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        // Both edges are inclusive, hence the + 1: 0 to 119 is 120 columns.
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 1) return static_cast<size_t>(columns);
    }
    return fallback;
}

size_t console_stderr_terminal_columns(size_t fallback) {
    if (_isatty(_fileno(stderr)) == 0) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 1) return static_cast<size_t>(columns);
    }
    return fallback;
}

void console_on_stop(void (*handler)(int)) {
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

} // namespace quill_cli
