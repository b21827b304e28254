// Engine creation: CPU time, wall time and peak resident memory of
// nb_quill_init for each model file given, each creation in a fresh child
// process (so that peaks do not carry over), medians of several runs.
//
//     build/bench/creation_bench [-r REPEATS] [-d DEVICE] MODEL...
//
// bench/creation_bench.sh makes models of 250k, 1M and 3M n-grams around the
// bundled network and runs this on them.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_process.h"
#include "nb_quill.h"

namespace {

struct Figures {
    double cpu, wall, peak_mib, base_mib;
    int ok;
};

double peak_mib() {
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

Figures create_once(const char *model, const char *device) {
    Figures f = {};
    f.base_mib = peak_mib();
    nb_quill_t *q = nullptr;
    double c0 = process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    nb_status_t status = nb_quill_init(model, device, true, false, &q);
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu = process_cpu_seconds() - c0;
    f.peak_mib = peak_mib();
    f.ok = status == NB_STATUS_SUCCESS;
    nb_quill_delete(q);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int repeats = 5;
    const char *device = "cpu:1";
    std::vector<const char *> models;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-r" && i + 1 < argc)
            repeats = atoi(argv[++i]);
        else if (a == "-d" && i + 1 < argc)
            device = argv[++i];
        else
            models.push_back(argv[i]);
    }
    if (models.empty()) models.push_back("models/en-us.quill");
    printf("engine creation on %s, medians of %d runs, each in a fresh process\n", device, repeats);
    printf("  %-50s %8s %8s %10s %10s\n", "model", "cpu s", "wall s", "peak MiB", "added MiB");
    for (const char *model : models) {
        std::vector<double> cpu, wall, peak, added;
        for (int r = 0; r < repeats; ++r) {
            Figures f = run_in_child<Figures>([&] { return create_once(model, device); });
            if (!f.ok) {
                printf("  %-50s failed\n", model);
                break;
            }
            cpu.push_back(f.cpu), wall.push_back(f.wall), peak.push_back(f.peak_mib);
            added.push_back(f.peak_mib - f.base_mib);
        }
        if (cpu.empty()) continue;
        printf("  %-50s %8.3f %8.3f %10.1f %10.1f\n", model, median(cpu), median(wall), median(peak), median(added));
        fflush(stdout);
    }
    return 0;
}
