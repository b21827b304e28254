// libFuzzer target: see quill_fuzz::model_file.
#include "support/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quill_fuzz::model_file(data, size);
    return 0;
}
