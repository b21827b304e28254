// libFuzzer target: see quill_fuzz::amr_frames.
#include "support/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quill_fuzz::amr_frames(data, size);
    return 0;
}
