/*
 * Keeps a table of engine pointers, each with a count of the calls using it, so that a numeric
 * handle becomes a pointer only while its engine exists. An engine enters by add, is borrowed by
 * acquire and given back by release, and leaves by delete. A delete during a borrowed call only
 * marks the entry; the last release then removes it. A small spin lock guards the table, and
 * engines are deleted after it is dropped, so other threads never spin through a teardown.
 */
#include "live_instances.h"

#include <atomic>
#include <cstddef>

#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

struct live_instance_t {
    nb_quill_t *instance;
    int32_t users;     // calls currently working with the engine
    bool delete_asked; // "delete" came while a call was still using it
};

// Held only for a few table operations; never while an engine works.
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;
live_instance_t *table = nullptr;
size_t table_count = 0;
size_t table_capacity = 0;

void lock() {
    while (table_lock.test_and_set(std::memory_order_acquire)) nb_thread_yield();
}

void unlock() { table_lock.clear(std::memory_order_release); }

// Index of the entry of `handle` that is still usable, or table_count.
size_t find(uint64_t handle) {
    for (size_t i = 0; i < table_count; ++i) {
        if (reinterpret_cast<uintptr_t>(table[i].instance) == handle && !table[i].delete_asked) return i;
    }
    return table_count;
}

// Moves the last entry into the gap, so indexes do not survive a removal. Call it with the lock
// held.
void remove_at(size_t index) {
    table[index] = table[table_count - 1];
    if (--table_count == 0) { // leave nothing allocated once every engine is gone
        nb_mem_free(table);
        table = nullptr;
        table_capacity = 0;
    }
}

} // namespace

bool nb_live_instance_add(nb_quill_t *instance) {
    lock();
    if (table_count == table_capacity) {
        // Capacity runs 0, 8, 16, 32. On failure the old block and its entries stay valid.
        size_t capacity = table_capacity ? table_capacity * 2 : 8;
        auto grown = static_cast<live_instance_t *>(nb_realloc(table, capacity * sizeof(live_instance_t)));
        if (!grown) {
            unlock();
            return false;
        }
        table = grown;
        table_capacity = capacity;
    }
    table[table_count++] = {instance, 0, false};
    unlock();
    return true;
}

nb_quill_t *nb_live_instance_acquire(uint64_t handle) {
    if (handle == 0) return nullptr;
    lock();
    nb_quill_t *instance = nullptr;
    size_t index = find(handle);
    if (index < table_count) {
        ++table[index].users;
        instance = table[index].instance;
    }
    unlock();
    return instance;
}

void nb_live_instance_release(nb_quill_t *instance) {
    if (!instance) return;
    nb_quill_t *to_delete = nullptr;
    lock();
    for (size_t i = 0; i < table_count; ++i) {
        if (table[i].instance != instance) continue;
        // Only the last user of a marked entry takes it out: with two users, the first release
        // leaves 1 and deletes nothing.
        if (--table[i].users == 0 && table[i].delete_asked) {
            to_delete = instance;
            remove_at(i);
        }
        break;
    }
    unlock();
    nb_quill_delete(to_delete);
}

void nb_live_instance_delete(uint64_t handle) {
    if (handle == 0) return;
    nb_quill_t *to_delete = nullptr;
    lock();
    size_t index = find(handle);
    if (index < table_count) {
        if (table[index].users == 0) {
            to_delete = table[index].instance;
            remove_at(index);
        } else {
            // From here find skips the entry, so no new call can acquire this engine.
            table[index].delete_asked = true;
        }
    }
    unlock();
    nb_quill_delete(to_delete);
}
