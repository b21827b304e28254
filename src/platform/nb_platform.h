// Operating-system services the library needs: threads, a mutex, manual-reset
// events, processor count, thread identity, UTF-8 file open, run-time library
// loading and CPUID.
// Everything outside src/platform/ reaches the system only through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

using nb_thread_fn = void (*)(void *arg);

struct nb_thread_t;
struct nb_mutex_t;
struct nb_event_t;

// Starts a thread running fn(arg). Returns null when the thread cannot be
// started (no resources, or the test hook below says so).
nb_thread_t *nb_thread_start(nb_thread_fn fn, void *arg);
// Waits for the thread to end and releases it.
void nb_thread_join(nb_thread_t *thread);
// A non-zero identifier of the calling thread.
uint64_t nb_thread_self();
void nb_thread_yield();
// Logical processors the system reports (at least 1).
int nb_processor_count();

// The one process-wide lock that works before any code of ours has run (it
// needs no creation and is never destroyed): the error stack's.
void nb_static_lock();
void nb_static_unlock();

nb_mutex_t *nb_mutex_create();
void nb_mutex_destroy(nb_mutex_t *mutex);
void nb_mutex_lock(nb_mutex_t *mutex);
void nb_mutex_unlock(nb_mutex_t *mutex);

// Manual-reset event: stays signalled until reset; waiters block until set.
nb_event_t *nb_event_create(bool initially_set);
void nb_event_destroy(nb_event_t *event);
void nb_event_set(nb_event_t *event);
void nb_event_reset(nb_event_t *event);
void nb_event_wait(nb_event_t *event);

// Opens a file whose path and mode are UTF-8. Null on any failure. For
// reading, only regular files are opened: a folder, a device or a FIFO
// without a writer would otherwise fail late or block forever.
FILE *nb_fopen_utf8(const char *path, const char *mode);
// Why the calling thread's last failed nb_fopen_utf8 failed, as words that
// complete "cannot be opened: ..." ("no such file", "it is a folder", ...).
const char *nb_fopen_failure();

// Loads a shared library by file name or path (UTF-8) with the system's
// loader; null when it is absent or cannot be loaded.
void *nb_library_open(const char *path);
// The address of an exported entry; null when the library lacks it.
void *nb_library_symbol(void *library, const char *name);
void nb_library_close(void *library);
// File name of the optional GPU library on this system.
const char *nb_accel_library_name();

// Makes the console show UTF-8 output (nothing to do on systems that already do).
void nb_console_set_utf8();

// The system's aligned allocation, under nb_aligned_alloc; blocks go back
// through nb_system_aligned_free only.
void *nb_system_aligned_alloc(size_t alignment, size_t size);
void nb_system_aligned_free(void *ptr);

// Hands the allocator's free memory back to the system where it keeps it
// (glibc's heap does, after a long call's many small blocks are freed).
void nb_heap_give_back();

// CPU time (user and system) the process has used so far, in seconds, and
// its peak resident memory in KiB; for the tools' measurements.
double nb_process_cpu_seconds();
long nb_process_peak_rss_kib();

// CPUID leaf/subleaf into eax, ebx, ecx, edx; all zero where unsupported.
void nb_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

namespace nb_platform_testing {
// Makes thread starts fail after `allowed` more successful starts; -1 turns it off.
void fail_thread_start_after(int allowed);
} // namespace nb_platform_testing
