/*
 * Replaces the running process with Node.js executing the server script. The first candidate path
 * that is a regular file wins; the environment is then completed and the argument list built, both
 * before execvp, because the new program inherits them. Control comes back only when no script is
 * found or the exec fails, and either way a message goes to standard error.
 */
#include "serve.h"

#include "console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace quill_cli {

namespace {

constexpr int exit_cannot_start = 1;

fs::path executable_dir() { return console_executable().parent_path(); }

// The server script: named by QUILL_SERVER_SCRIPT, installed beside the
// command (share/quill/server), or in the repository the command was built from.
std::vector<fs::path> server_candidates(const fs::path &dir) {
    std::vector<fs::path> candidates;
    if (const char *named = std::getenv("QUILL_SERVER_SCRIPT"); named && *named) {
        // A named script is the sole candidate, so a wrong path is reported instead of another
        // script being run silently.
        candidates.emplace_back(named);
        return candidates;
    }
    // With an empty directory these paths would resolve against the working directory.
    if (!dir.empty()) {
        candidates.push_back(dir / ".." / "share" / "quill" / "server" / "bin" / "quill-serve.js");
        candidates.push_back(dir / ".." / ".." / "server" / "bin" / "quill-serve.js");
    }
    candidates.push_back(fs::path(QUILL_SOURCE_SERVER_DIR) / "bin" / "quill-serve.js");
    return candidates;
}

} // namespace

int run_serve(int argc, char **argv) {
    const fs::path dir = executable_dir();
    fs::path script;
    std::vector<fs::path> candidates = server_candidates(dir);
    for (const fs::path &candidate : candidates) {
        std::error_code error;
        // The error_code overload returns false instead of throwing, so an unreadable candidate
        // just leads to the next.
        if (fs::is_regular_file(candidate, error)) {
            script = candidate.lexically_normal();
            break;
        }
    }
    if (script.empty()) {
        std::cerr << "quill serve: the server was not found; looked for:\n";
        for (const fs::path &candidate : candidates) std::cerr << "  " << candidate.string() << "\n";
        return exit_cannot_start;
    }
    // The server loads the library this command was built with, unless told otherwise.
    std::error_code error;
    if (!std::getenv("QUILL_NODE_ADDON") && !dir.empty() && fs::is_regular_file(dir / ".." / "nb_quill.node", error)) {
        const std::string addon = (dir / ".." / "nb_quill.node").lexically_normal().string();
        setenv("QUILL_NODE_ADDON", addon.c_str(), 1);
    }
    const char *node = std::getenv("QUILL_NODE");
    if (!node || !*node) node = "node";

    std::vector<std::string> arguments{node, script.string()};
    // Copies from index 0, so argv must hold only the server's arguments, without a program name.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    std::vector<char *> pointers;
    // Pointers are taken once the vector is complete, since growing it could move the strings and
    // leave them dangling.
    for (std::string &argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    execvp(node, pointers.data());
    std::cerr << "quill serve: cannot run " << node << " (" << std::strerror(errno)
              << "); the server needs Node.js 18 or later (set QUILL_NODE to its path)\n";
    return exit_cannot_start;
}

} // namespace quill_cli
