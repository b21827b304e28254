/*
 * Implements the console functions with the C runtime and the Win32 console calls.
 */
#include "console.h"

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace quill_cli {

long console_read_stdin(void *into, size_t count) {
    // Runs once, before the first byte is read. In text mode the runtime would translate line ends
    // and take a 0x1A byte for the end of the input, which would damage audio.
    static const bool binary = _setmode(_fileno(stdin), _O_BINARY) != -1;
    (void)binary;
    // _read returns an int, so one call asks for at most 1 MiB; callers must accept short reads.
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
        // Both edges are inclusive: 0 to 79 is 80 columns.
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
