// The engines that the add-on created and has not deleted yet.
//
// Handles reach the add-on as plain numbers from JavaScript, so any value can
// arrive: a stale handle of a deleted engine, a typo, a handle made up by a
// script. Only handles found here are ever turned back into engine pointers.
#pragma once

#include <cstdint>

#include "nb_quill.h"

// Records a freshly created engine. False when the table cannot grow (the
// caller still owns the engine then).
bool nb_live_instance_add(nb_quill_t *instance);

// The engine behind `handle` for the length of one call, or null when the
// handle names no live engine. Every non-null result is given back with
// nb_live_instance_release.
nb_quill_t *nb_live_instance_acquire(uint64_t handle);
void nb_live_instance_release(nb_quill_t *instance);

// Forgets the engine behind `handle` and deletes it, at once or, when a call
// is still using it on another thread, as soon as that call returns. Unknown
// handles are ignored.
void nb_live_instance_delete(uint64_t handle);
