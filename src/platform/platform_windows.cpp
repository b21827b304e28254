// Windows implementation of the platform layer: kernel threads, events and
// locks, UTF-16 file names, the system loader.
#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <cwchar>
#include <io.h>
#include <malloc.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

struct nb_thread_t {
    HANDLE handle;
    nb_thread_fn fn;
    void *arg;
};

struct nb_mutex_t {
    CRITICAL_SECTION lock;
};

struct nb_event_t {
    HANDLE handle;
};

namespace {
std::atomic<int> thread_starts_allowed{-1};
std::atomic<uint64_t> next_thread_id{1};
thread_local uint64_t self_id = 0;
SRWLOCK static_lock = SRWLOCK_INIT;

DWORD WINAPI thread_entry(LPVOID raw) {
    auto thread = static_cast<nb_thread_t *>(raw);
    thread->fn(thread->arg);
    return 0;
}

// UTF-8 as a NUL-terminated UTF-16 string. Names of files and libraries fit
// the buffer inside (no allocation, so opening a file cannot fail for want of
// memory, as on POSIX); longer ones get a block through the seam. `text` is
// null when the UTF-8 is not valid or that block cannot be had.
class Widened {
public:
    explicit Widened(const char *utf8) {
        const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
        if (length <= 0) return;
        wchar_t *into = inside_;
        if (static_cast<size_t>(length) > sizeof inside_ / sizeof inside_[0]) {
            heap_ = static_cast<wchar_t *>(nb_calloc(static_cast<size_t>(length), sizeof(wchar_t)));
            if (!heap_) {
                out_of_memory_ = true;
                return;
            }
            into = heap_;
        }
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, into, length) == length) text_ = into;
    }
    ~Widened() { nb_mem_free(heap_); }
    Widened(const Widened &) = delete;
    Widened &operator=(const Widened &) = delete;

    const wchar_t *text() const { return text_; }
    bool out_of_memory() const { return out_of_memory_; }

private:
    wchar_t inside_[1024];
    wchar_t *heap_ = nullptr;
    const wchar_t *text_ = nullptr;
    bool out_of_memory_ = false;
};
} // namespace

nb_thread_t *nb_thread_start(nb_thread_fn fn, void *arg) {
    int allowed = thread_starts_allowed.load();
    while (allowed >= 0) {
        if (allowed == 0) return nullptr;
        if (thread_starts_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
    }
    auto thread = static_cast<nb_thread_t *>(nb_calloc(1, sizeof(nb_thread_t)));
    if (!thread) return nullptr;
    thread->fn = fn;
    thread->arg = arg;
    thread->handle = CreateThread(nullptr, 0, thread_entry, thread, 0, nullptr);
    if (!thread->handle) {
        nb_mem_free(thread);
        return nullptr;
    }
    return thread;
}

void nb_thread_join(nb_thread_t *thread) {
    if (!thread) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    nb_mem_free(thread);
}

// The system's thread ids are reused as soon as a thread ends; ours never
// are, so a slot left behind by an exited thread cannot pass for a new one's.
uint64_t nb_thread_self() {
    if (self_id == 0) self_id = next_thread_id.fetch_add(1);
    return self_id;
}

void nb_thread_yield() { SwitchToThread(); }

int nb_processor_count() {
    // Every processor group, not only the calling thread's (64 at most).
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n < 1 ? 1 : static_cast<int>(n);
}

void nb_static_lock() { AcquireSRWLockExclusive(&static_lock); }
void nb_static_unlock() { ReleaseSRWLockExclusive(&static_lock); }

nb_mutex_t *nb_mutex_create() {
    auto mutex = static_cast<nb_mutex_t *>(nb_calloc(1, sizeof(nb_mutex_t)));
    if (mutex) InitializeCriticalSection(&mutex->lock);
    return mutex;
}

void nb_mutex_destroy(nb_mutex_t *mutex) {
    if (!mutex) return;
    DeleteCriticalSection(&mutex->lock);
    nb_mem_free(mutex);
}

void nb_mutex_lock(nb_mutex_t *mutex) { EnterCriticalSection(&mutex->lock); }
void nb_mutex_unlock(nb_mutex_t *mutex) { LeaveCriticalSection(&mutex->lock); }

nb_event_t *nb_event_create(bool initially_set) {
    auto event = static_cast<nb_event_t *>(nb_calloc(1, sizeof(nb_event_t)));
    if (!event) return nullptr;
    event->handle = CreateEventW(nullptr, TRUE, initially_set ? TRUE : FALSE, nullptr);
    if (!event->handle) {
        nb_mem_free(event);
        return nullptr;
    }
    return event;
}

void nb_event_destroy(nb_event_t *event) {
    if (!event) return;
    CloseHandle(event->handle);
    nb_mem_free(event);
}

void nb_event_set(nb_event_t *event) { SetEvent(event->handle); }
void nb_event_reset(nb_event_t *event) { ResetEvent(event->handle); }
void nb_event_wait(nb_event_t *event) { WaitForSingleObject(event->handle, INFINITE); }

namespace {
thread_local const char *fopen_failure = "";

FILE *open_failed(const char *why) {
    fopen_failure = why;
    return nullptr;
}

const char *errno_failure(int error) {
    switch (error) {
    case ENOENT: return "no such file";
    case EACCES:
    case EPERM: return "permission denied";
    case ENAMETOOLONG: return "the name is too long";
    case EMFILE:
    case ENFILE: return "too many open files";
    case ENOMEM: return "out of memory";
    default: return "the system refused it";
    }
}
} // namespace

// The narrow fopen of the C run-time reads paths in the ANSI code page, which
// cannot name most files; the wide open takes any name.
FILE *nb_fopen_utf8(const char *path, const char *mode) {
    if (!path || !mode) return open_failed("no path given");
    const Widened wide_path(path);
    const Widened wide_mode(mode);
    if (wide_path.out_of_memory() || wide_mode.out_of_memory()) return open_failed("out of memory");
    if (!wide_path.text() || !wide_mode.text()) return open_failed("the name is not valid UTF-8");
    // Only regular files are read: a folder or a device fails here, clearly.
    DWORD attributes = GetFileAttributesW(wide_path.text());
    if (mode[0] == 'r' && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return open_failed("it is a folder");
    }
    FILE *file = _wfopen(wide_path.text(), wide_mode.text());
    if (!file) return open_failed(errno_failure(errno));
    // Device names (CON, COM1, NUL ...) open anywhere; reading the console
    // would wait for a user. Only files on a disk are read.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (mode[0] == 'r' && GetFileType(handle) != FILE_TYPE_DISK) {
        fclose(file);
        return open_failed("it is not a regular file (a device, FIFO or socket)");
    }
    return file;
}

const char *nb_fopen_failure() { return fopen_failure; }

void nb_console_set_utf8() { SetConsoleOutputCP(CP_UTF8); }

void *nb_library_open(const char *path) {
    if (!path) return nullptr;
    const Widened wide_path(path);
    if (!wide_path.text()) return nullptr;
    // No "cannot find the library" dialog box when it is absent.
    DWORD old_mode = 0;
    BOOL quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
    HMODULE library = LoadLibraryW(wide_path.text());
    if (quiet) SetThreadErrorMode(old_mode, nullptr);
    return reinterpret_cast<void *>(library);
}

void *nb_library_symbol(void *library, const char *name) {
    if (!library || !name) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void nb_library_close(void *library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

const char *nb_accel_library_name() { return "nb_accel_cuda.dll"; }

// The C run-time's free() cannot release these blocks.
void *nb_system_aligned_alloc(size_t alignment, size_t size) { return _aligned_malloc(size, alignment); }
void nb_system_aligned_free(void *ptr) { _aligned_free(ptr); }

double nb_process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    auto seconds = [](const FILETIME &t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

void nb_heap_give_back() { _heapmin(); }

long nb_process_peak_rss_kib() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

void nb_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (leaf > max_leaf) return;
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

void nb_platform_testing::fail_thread_start_after(int allowed) { thread_starts_allowed.store(allowed); }
