#ifndef QUILL_CLI_CONSOLE_H
#define QUILL_CLI_CONSOLE_H

// What the live commands need of the operating system's console: standard
// input read as raw bytes, whether more of it is waiting, the terminal, and
// the stop requests of Ctrl-C. One implementation per system.

#include <cstddef>

namespace quill_cli {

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

// Calls `handler` on Ctrl-C and on termination requests, without restarting an
// interrupted read.
void console_on_stop(void (*handler)(int));

} // namespace quill_cli

#endif
