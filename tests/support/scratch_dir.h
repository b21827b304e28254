// A scratch directory for the files a test writes. CTest runs tests in
// parallel processes, so every process gets its own directory (removed when
// the process ends); tests in one process share it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "support/test_system.h"

namespace test_scratch {

inline const std::string &dir() {
    struct Owner {
        std::string path;
        Owner() {
            path = std::string(QUILL_BINARY_DIR) + "/test-scratch/" + std::to_string(test_system::process_id());
            std::filesystem::create_directories(path);
        }
        ~Owner() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Owner owner;
    return owner.path;
}

inline std::string path(const std::string &name) { return dir() + "/" + name; }

} // namespace test_scratch
