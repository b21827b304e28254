// What the tests need of the operating system beyond the C++ library, for the
// Linux build and for the Windows build run under Wine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace test_system {

// A UTF-8 name as a path (a plain std::string means the ANSI code page on
// Windows, which cannot hold most names).
inline std::filesystem::path utf8_path(const std::string &name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

inline int process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// The exit code of a command run by std::system, or -1 when it did not exit
// by itself (a signal). Windows returns the exit code as it is.
inline int exit_code(int status) {
#ifdef _WIN32
    return status;
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Windows file systems have no FIFOs: the steps that need one are skipped.
#ifdef _WIN32
constexpr bool have_fifos = false;
#else
constexpr bool have_fifos = true;
#endif

inline bool make_fifo(const std::string &path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    return mkfifo(path.c_str(), 0600) == 0;
#endif
}

// A device that opens like a file for reading (on Windows its name does so
// in every folder).
#ifdef _WIN32
constexpr const char *null_device = "NUL";
#else
constexpr const char *null_device = "/dev/null";
#endif

// A FILE that reads `bytes` (kept alive by the caller while it is open); null
// for no bytes. A memory stream where the system has one, else a temporary
// file that is deleted when closed.
inline FILE *memory_file(std::vector<uint8_t> &bytes) {
    if (bytes.empty()) return nullptr;
#ifdef _WIN32
    static unsigned serial = 0;
    std::error_code error;
    const std::filesystem::path path = std::filesystem::temp_directory_path(error) /
                                       ("quill-memory-" + std::to_string(_getpid()) + "-" + std::to_string(++serial));
    if (error) return nullptr;
    FILE *file = _wfopen(path.c_str(), L"w+bD"); // D: removed on close
    if (file == nullptr) return nullptr;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
#else
    return fmemopen(bytes.data(), bytes.size(), "rb");
#endif
}

} // namespace test_system
