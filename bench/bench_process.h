#pragma once
// Helpers of the benchmarks that measure a whole process: its CPU time, and a
// measurement run in a fresh child so that peak memory is its own.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// CPU seconds of this process so far (every thread).
inline double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs `measure()` in a forked child and returns the figures it gave back.
// T is a plain record with an `ok` field, which is 0 when the child did not
// send them back whole (it crashed or could not start).
template <typename T, typename Measure> T run_in_child(Measure &&measure) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        T figures = measure();
        ssize_t n = write(fds[1], &figures, sizeof figures);
        _exit(n == (ssize_t)sizeof figures ? 0 : 1);
    }
    close(fds[1]);
    T figures = {};
    if (read(fds[0], &figures, sizeof figures) != (ssize_t)sizeof figures) figures.ok = 0;
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return figures;
}
