// libFuzzer target: see quill_fuzz::cli_output.
#include "support/fuzz_tool_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quill_fuzz::cli_output(data, size);
    return 0;
}
