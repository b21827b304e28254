// libFuzzer target: see quill_fuzz::diarization_section.
#include "support/fuzz_entries.h"

// C linkage keeps the name unmangled, so libFuzzer's driver can link to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quill_fuzz::diarization_section(data, size);
    return 0;
}
