#ifndef QUILL_CLI_CONSOLE_H
#define QUILL_CLI_CONSOLE_H

// What the command needs of the operating system's console: the command line
// as UTF-8, files opened and replaced by any name the system allows, standard
// input read as raw bytes, whether more of it is waiting, the terminal, and
// the stop requests of Ctrl-C. One implementation per system.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace quill_cli {

// The command line, every argument in UTF-8 whatever the system's code page.
// `argv` is what main() received; a system whose arguments are already UTF-8
// bytes returns them as they are.
std::vector<std::string> console_arguments(int argc, char **argv);

// The running program's own file, or an empty path when unknown.
std::filesystem::path console_executable();

// std::fopen by path, for names in any script (the path holds them in the
// system's own encoding).
std::FILE *console_open_file(const std::filesystem::path &path, const char *mode);

// Renames `from` to `to`, replacing a file already there. 0 or an errno value.
int console_replace_file(const std::filesystem::path &from, const std::filesystem::path &to);

// Reads up to `count` bytes of standard input as it comes (binary, whatever
// the system's text mode). Returns the bytes read, 0 at its end, or -1 with
// errno set; EINTR when a stop request interrupted the read.
long console_read_stdin(void *into, size_t count);

// True when standard input already holds bytes that a read would return at
// once (a file piped in); false when unknown.
bool console_stdin_waiting();

// True when standard output is a terminal (partials are rewritten in place).
bool console_stdout_is_terminal();

// The terminal's width in characters, or `fallback`.
size_t console_columns(size_t fallback);

// The width of the terminal that standard error writes to (`fallback` when
// it does not say), or 0 when standard error is not a terminal.
size_t console_stderr_terminal_columns(size_t fallback);

// Calls `handler` on Ctrl-C and on termination requests, without restarting an
// interrupted read.
void console_on_stop(void (*handler)(int));

} // namespace quill_cli

#endif
