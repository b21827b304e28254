// Independent tasks on a compute context's threads: coarse work such as the
// two directions of a recurrent layer, each a long chain of small operator
// calls that no pool round per call could share out cheaply.
#include "compute/nb_device.h"
#include "compute/nb_pool.h"

void nb_device_run_tasks(nb_device_t *ctx, int64_t n, nb_device_task_fn fn, void *user) {
    nb_thread_pool_t *pool = nullptr;
    if (ctx && ctx->kind == NB_DEVICE_KIND_CPU) pool = static_cast<nb_cpu_backend_t *>(ctx->backend)->pool;
    if (n > 1 && pool && pool->num_participants > 1 && !nb_pool_in_item()) {
        nb_pool_run(pool, nb_pool_steal_loop, fn, user, static_cast<uint64_t>(n));
        return;
    }
    for (int64_t i = 0; i < n; i++) fn(user, i);
}
