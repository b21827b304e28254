// Helpers for reading the calling thread's error messages in tests.
#pragma once

#include <string>
#include <vector>

#include "nb_quill.h"

// Fetches and releases the calling thread's messages (empty when there are none).
inline std::vector<std::string> take_error_stack() {
    char **stack = nullptr;
    int32_t depth = 0;
    std::vector<std::string> messages;
    nb_status_t status = nb_get_error_stack(&stack, &depth);
    if (status == NB_STATUS_SUCCESS || status == NB_STATUS_OUT_OF_MEMORY) {
        for (int32_t i = 0; i < depth; ++i) messages.emplace_back(stack[i]);
        nb_free_error_stack(stack);
    }
    return messages;
}

// The framed form of a message: build tag, eight-digit code, detail.
inline std::string framed(unsigned code, const std::string &detail = "Nimbic Error.") {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "3585072 %08X: ", code);
    return prefix + detail;
}
