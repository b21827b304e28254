// libFuzzer target: see quill_fuzz::audio_any_reader.
#include "support/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quill_fuzz::audio_any_reader(data, size);
    return 0;
}
