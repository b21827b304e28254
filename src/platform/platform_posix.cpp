// POSIX implementation of the platform layer. Another system only needs
// another file beside this one.
#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

// The new thread reads fn and arg from this block, so it stays allocated until nb_thread_join has
// seen the thread end.
struct nb_thread_t {
    pthread_t handle;
    nb_thread_fn fn;
    void *arg;
};

struct nb_mutex_t {
    pthread_mutex_t lock;
};

// `set` holds the state, guarded by `lock`, and `cond` only wakes sleepers. A set that comes
// before the wait is therefore not lost.
struct nb_event_t {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    bool set;
};

namespace {
// Negative means no limit, zero refuses each start, and a positive value counts down.
std::atomic<int> thread_starts_allowed{-1};
std::atomic<uint64_t> next_thread_id{1};
// Zero marks a thread that has not asked for its identifier yet, which is why the counter starts
// at 1.
thread_local uint64_t self_id = 0;

void *thread_entry(void *raw) {
    auto thread = static_cast<nb_thread_t *>(raw);
    thread->fn(thread->arg);
    return nullptr;
}
} // namespace

nb_thread_t *nb_thread_start(nb_thread_fn fn, void *arg) {
    int allowed = thread_starts_allowed.load();
    // Claims one permitted start. A failed exchange reloads `allowed`, so racing callers cannot
    // take the same one. From 2, two calls leave 1 and then 0, and the third returns null.
    while (allowed >= 0) {
        if (allowed == 0) return nullptr;
        if (thread_starts_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
    }
    auto thread = static_cast<nb_thread_t *>(nb_calloc(1, sizeof(nb_thread_t)));
    if (!thread) return nullptr;
    // Both fields must be set before pthread_create, because the new thread may run at once.
    thread->fn = fn;
    thread->arg = arg;
    if (pthread_create(&thread->handle, nullptr, thread_entry, thread) != 0) {
        nb_mem_free(thread);
        return nullptr;
    }
    return thread;
}

void nb_thread_join(nb_thread_t *thread) {
    if (!thread) return;
    pthread_join(thread->handle, nullptr);
    nb_mem_free(thread);
}

// Identifiers are handed out once per thread and never reused, so a slot
// left behind by an exited thread can never be mistaken for a new thread's.
uint64_t nb_thread_self() {
    if (self_id == 0) self_id = next_thread_id.fetch_add(1);
    return self_id;
}

void nb_thread_yield() { sched_yield(); }

int nb_processor_count() {
    // sysconf gives -1 on failure, which becomes 1 below.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(n);
}

namespace {
// Static initialisation makes the lock usable even while global constructors run.
pthread_mutex_t static_lock = PTHREAD_MUTEX_INITIALIZER;
}

void nb_static_lock() { pthread_mutex_lock(&static_lock); }
void nb_static_unlock() { pthread_mutex_unlock(&static_lock); }

nb_mutex_t *nb_mutex_create() {
    auto mutex = static_cast<nb_mutex_t *>(nb_calloc(1, sizeof(nb_mutex_t)));
    if (mutex) pthread_mutex_init(&mutex->lock, nullptr);
    return mutex;
}

void nb_mutex_destroy(nb_mutex_t *mutex) {
    if (!mutex) return;
    pthread_mutex_destroy(&mutex->lock);
    nb_mem_free(mutex);
}

// Unlike destroy, these need a non-null mutex. It has default attributes, so a thread must not
// lock it again while holding it.
void nb_mutex_lock(nb_mutex_t *mutex) { pthread_mutex_lock(&mutex->lock); }
void nb_mutex_unlock(nb_mutex_t *mutex) { pthread_mutex_unlock(&mutex->lock); }

nb_event_t *nb_event_create(bool initially_set) {
    auto event = static_cast<nb_event_t *>(nb_calloc(1, sizeof(nb_event_t)));
    if (!event) return nullptr;
    pthread_mutex_init(&event->lock, nullptr);
    pthread_cond_init(&event->cond, nullptr);
    event->set = initially_set;
    return event;
}

void nb_event_destroy(nb_event_t *event) {
    if (!event) return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->lock);
    nb_mem_free(event);
}

void nb_event_set(nb_event_t *event) {
    pthread_mutex_lock(&event->lock);
    event->set = true;
    // Wakes all waiters, since the event stays set for each of them; a single signal could leave
    // the others asleep.
    pthread_cond_broadcast(&event->cond);
    pthread_mutex_unlock(&event->lock);
}

// A woken waiter that has not retaken the lock yet sees the cleared flag and sleeps again.
void nb_event_reset(nb_event_t *event) {
    pthread_mutex_lock(&event->lock);
    event->set = false;
    pthread_mutex_unlock(&event->lock);
}

// Returns at once if the event is already set, and leaves it set. The flag is tested again after
// each wake because pthread_cond_wait may return without a signal; it releases the lock while
// asleep, so nb_event_set can get in.
void nb_event_wait(nb_event_t *event) {
    pthread_mutex_lock(&event->lock);
    while (!event->set) pthread_cond_wait(&event->cond, &event->lock);
    pthread_mutex_unlock(&event->lock);
}

namespace {
// Kept per thread, so another thread's failure cannot replace it. A successful open does not clear
// it, so it means something only right after a null result.
thread_local const char *fopen_failure = "";

FILE *open_failed(const char *why) {
    fopen_failure = why;
    return nullptr;
}

const char *errno_failure(int error) {
    switch (error) {
    case ENOENT: return "no such file";
    case ENOTDIR: return "a folder on its path is not a folder";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "it is a folder";
    case ENAMETOOLONG: return "the name is too long";
    case ELOOP: return "too many symbolic links";
    case EMFILE:
    case ENFILE: return "too many open files";
    default: return "the system refused it";
    }
}
} // namespace

// Paths are bytes on this system, so UTF-8 passes through unchanged.
FILE *nb_fopen_utf8(const char *path, const char *mode) {
    if (!path || !mode) return open_failed("no path given");
    // Modes that can write, such as "wb" or "r+b", go straight to fopen; "rb" takes the checked
    // route below.
    if (mode[0] != 'r' || strchr(mode, '+')) {
        FILE *file = fopen(path, mode);
        return file ? file : open_failed(errno_failure(errno));
    }
    // Opened without blocking so that a FIFO without a writer cannot hang the
    // call; only a regular file gets as far as reading.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_failed(errno_failure(errno));
    // The check uses the open descriptor rather than the path, so the file tested is the one read
    // even if the name is replaced meanwhile.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        bool folder = S_ISDIR(info.st_mode);
        close(fd);
        return open_failed(folder ? "it is a folder" : "it is not a regular file (a device, FIFO or socket)");
    }
    // Non-blocking mode was needed only for the open; the other status flags are kept.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return open_failed(errno_failure(errno));
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it must still be
    // closed here.
    FILE *file = fdopen(fd, mode);
    if (!file) {
        close(fd);
        return open_failed(errno_failure(errno));
    }
    return file;
}

const char *nb_fopen_failure() { return fopen_failure; }

void nb_console_set_utf8() {}

// RTLD_NOW makes a library with unresolved symbols fail here instead of at a later call, and
// RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded afterwards.
void *nb_library_open(const char *path) { return path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr; }
void *nb_library_symbol(void *library, const char *name) { return library ? dlsym(library, name) : nullptr; }
void nb_library_close(void *library) {
    if (library) dlclose(library);
}
const char *nb_accel_library_name() { return "libnb_accel.so"; }

void *nb_system_aligned_alloc(size_t alignment, size_t size) {
    void *ptr = nullptr;
    // posix_memalign returns its error code directly. It needs a power of two that is also a
    // multiple of sizeof(void *).
    return posix_memalign(&ptr, alignment, size) == 0 ? ptr : nullptr;
}

void nb_system_aligned_free(void *ptr) { free(ptr); }

double nb_process_cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // For example, 1 s and 500000 µs give 1.5.
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void nb_heap_give_back() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

long nb_process_peak_rss_kib() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports this value in KiB already.
    return usage.ru_maxrss;
}

void nb_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    // Cleared first so that the early return below leaves zeros. The limit covers the basic leaves
    // only, so an extended leaf such as 0x80000000 also gives zeros.
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (leaf > max_leaf) return;
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

// The limit applies to the whole process and stays until replaced, so a test must pass -1 when it
// is done.
void nb_platform_testing::fail_thread_start_after(int allowed) { thread_starts_allowed.store(allowed); }
