// libFuzzer target: see quill_fuzz::recognition_graph.
#include "support/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quill_fuzz::recognition_graph(data, size);
    // Zero lets libFuzzer add the input to its corpus; -1 would keep it out.
    return 0;
}
