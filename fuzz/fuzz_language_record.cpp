// libFuzzer target: see quill_fuzz::language_record.
#include "support/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quill_fuzz::language_record(data, size);
    return 0;
}
