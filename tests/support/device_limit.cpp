// The tests build worker pools larger than some machines they run on (three
// and four threads on two processors): "cpu:N" accepts N up to 64 in the test
// binary. The device tests set their own limits, the real one included.
#include "compute/nb_device.h"

namespace {
struct raise_thread_limit {
    raise_thread_limit() { nb_device_testing::set_thread_limit(64); }
} raised;
} // namespace
