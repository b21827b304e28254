// The first call that starts a unit of work gives the error stack its spare
// buffers, which then live for the whole process. Doing that once before any
// test runs keeps those blocks out of every test's leak count, whichever test
// happens to run first or alone.
#include "error/nb_error.h"

namespace {
const bool error_stack_ready = (nb_error_begin_call(), true);
} // namespace
