// libFuzzer target: see quill_fuzz::model_tool_text.
#include "support/fuzz_tool_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The size can be zero, and libFuzzer forbids changing the bytes.
    quill_fuzz::model_tool_text(data, size);
    return 0;
}
