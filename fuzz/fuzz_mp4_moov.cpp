// libFuzzer target: see quill_fuzz::mp4_moov.
#include "support/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quill_fuzz::mp4_moov(data, size);
    return 0;
}
