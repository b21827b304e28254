// External encoders (sox, ffmpeg, opusenc, oggenc) that some tests use to make
// their audio. A test that needs one starts with QUILL_SKIP_WITHOUT_TOOLS, so
// that a machine without it skips the test, naming what is missing, instead
// of failing it or passing it with parts left out.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace quill_test {

inline bool have_tool(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The named tools that are not installed, separated by spaces ("" when all are).
inline std::string missing_tools(std::initializer_list<const char *> tools) {
    std::string missing;
    for (const char *tool : tools)
        if (!have_tool(tool)) missing += (missing.empty() ? "" : " ") + std::string(tool);
    return missing;
}

} // namespace quill_test

#define QUILL_SKIP_WITHOUT_TOOLS(...)                                                                           \
    do {                                                                                                        \
        if (const std::string quill_missing = quill_test::missing_tools({__VA_ARGS__}); !quill_missing.empty()) \
            GTEST_SKIP() << "not installed: " << quill_missing;                                                 \
    } while (0)
