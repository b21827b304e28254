// The per-thread error stack: 128 static slots, 8 messages of 512 bytes each.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

constexpr int slot_count = 128;
constexpr int max_messages = nb_error_max_messages;
constexpr int message_size = nb_error_message_size;
constexpr int scratch_size = 492; // 491 characters of detail and the NUL
static_assert(sizeof(nb_error_capture_t::scratch) == scratch_size, "a capture formats as a slot does");

struct nb_error_slot_t {
    uint64_t owner; // 0: free
    bool reset_pending;
    int32_t count;
    char entries[max_messages][message_size];
    char scratch[scratch_size];
};

nb_error_slot_t error_slots[slot_count];
char **spare_array = nullptr;
thread_local nb_error_capture_t *capture = nullptr;

// The owner field changes only under the lock and only a thread's own
// identifier is looked for, so the unlocked scan cannot mistake a slot.
nb_error_slot_t *find_slot(uint64_t self) {
    for (auto &slot : error_slots) {
        if (__atomic_load_n(&slot.owner, __ATOMIC_ACQUIRE) == self) return &slot;
    }
    return nullptr;
}

nb_error_slot_t *claim_slot(uint64_t self) {
    nb_error_slot_t *claimed = nullptr;
    nb_static_lock();
    for (auto &slot : error_slots) {
        if (slot.owner == 0) {
            __atomic_store_n(&slot.owner, self, __ATOMIC_RELEASE);
            claimed = &slot;
            break;
        }
    }
    nb_static_unlock();
    return claimed;
}

void free_string_array(char **array) {
    for (int i = 0; i < max_messages; ++i) nb_mem_free(array[i]);
    nb_mem_free(array);
}

// Caller holds the static lock.
char **allocate_spare_array() {
    auto array = static_cast<char **>(nb_calloc(max_messages, sizeof(char *)));
    if (!array) return nullptr;
    for (int i = 0; i < max_messages; ++i) {
        array[i] = static_cast<char *>(nb_calloc(1, message_size));
        if (!array[i]) {
            free_string_array(array);
            return nullptr;
        }
    }
    return array;
}

struct spare_array_release {
    ~spare_array_release() {
        nb_static_lock();
        if (spare_array) free_string_array(spare_array);
        spare_array = nullptr;
        nb_static_unlock();
    }
} release_at_unload;

// Length of the printable UTF-8 character at s (at most `left` bytes), or 0
// when the bytes there are not one: a control character, a stray or
// truncated sequence, an overlong form, a surrogate or a value beyond U+10FFFF.
size_t printable_utf8(const unsigned char *s, size_t left) {
    unsigned char c = s[0];
    if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
    size_t length;
    uint32_t value;
    if ((c & 0xE0) == 0xC0)
        length = 2, value = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        length = 3, value = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        length = 4, value = c & 0x07;
    else
        return 0;
    if (length > left) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (s[i] & 0x3F);
    }
    static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    if (value < 0xA0) return 0; // C1 controls
    return length;
}

// Copies the detail into a message, writing every byte that is not part of a
// printable UTF-8 character as \xNN: details quote file contents and paths,
// and callers in other languages must be able to decode every message.
void append_escaped(char *out, size_t capacity, size_t used, const char *detail) {
    const auto *s = reinterpret_cast<const unsigned char *>(detail);
    size_t left = strlen(detail);
    while (left > 0) {
        size_t n = printable_utf8(s, left);
        if (n > 0) {
            if (used + n >= capacity) break;
            memcpy(out + used, s, n);
        } else {
            n = 1;
            if (used + 4 >= capacity) break;
            snprintf(out + used, 5, "\\x%02X", s[0]);
            used += 3;
        }
        used += n;
        s += n;
        left -= n;
    }
    out[used] = '\0';
}

} // namespace

namespace {

void format_message(char *entry, char *scratch, const nb_error_record_t *record, va_list args) {
    if (record->format) {
        vsnprintf(scratch, scratch_size, record->format, args);
        int prefix = snprintf(entry, message_size, "%s %08X: ", nb_error_build_tag, record->code);
        append_escaped(entry, message_size, static_cast<size_t>(prefix), scratch);
        memset(scratch, 0, scratch_size);
    } else {
        snprintf(entry, message_size, "%s %08X: Nimbic Error.", nb_error_build_tag, record->code);
    }
}

// The calling thread's slot, emptied first when a reset is pending; null when
// every slot is taken.
nb_error_slot_t *slot_for_push() {
    uint64_t self = nb_thread_self();
    nb_error_slot_t *slot = find_slot(self);
    if (!slot) slot = claim_slot(self);
    if (!slot) return nullptr;
    if (slot->reset_pending) {
        slot->count = 0;
        memset(slot->entries, 0, sizeof(slot->entries));
        slot->reset_pending = false;
    }
    return slot;
}

} // namespace

void nb_error_push(const nb_error_record_t *record, ...) {
    va_list args;
    va_start(args, record);
    if (capture) {
        if (capture->count < max_messages)
            format_message(capture->entries[capture->count++], capture->scratch, record, args);
        va_end(args);
        return;
    }
    nb_error_slot_t *slot = slot_for_push();
    if (slot && slot->count < max_messages) {
        format_message(slot->entries[slot->count], slot->scratch, record, args);
        slot->count++;
    }
    va_end(args);
}

void nb_error_capture_set(nb_error_capture_t *target) { capture = target; }

void nb_error_replay(const nb_error_capture_t *captured) {
    if (captured->count <= 0) return;
    nb_error_slot_t *slot = slot_for_push();
    if (!slot) return;
    for (int i = 0; i < captured->count && slot->count < max_messages; ++i) {
        memcpy(slot->entries[slot->count], captured->entries[i], message_size);
        slot->entries[slot->count][message_size - 1] = '\0';
        slot->count++;
    }
}

void nb_error_begin_call() {
    nb_static_lock();
    if (!spare_array) spare_array = allocate_spare_array();
    nb_static_unlock();
    nb_error_slot_t *slot = find_slot(nb_thread_self());
    if (slot) slot->reset_pending = true;
}

void nb_error_settle() {
    nb_error_slot_t *slot = find_slot(nb_thread_self());
    if (!slot || !slot->reset_pending) return;
    slot->count = 0;
    memset(slot->entries, 0, sizeof(slot->entries));
    slot->reset_pending = false;
}

extern "C" NB_API nb_status_t nb_get_error_stack(char ***message_stack, int32_t *message_stack_depth) {
    // Both out-arguments are required; a null one cannot receive anything.
    if (!message_stack || !message_stack_depth) return NB_STATUS_INVALID_ARGUMENT;
    *message_stack_depth = 0;
    *message_stack = nullptr;
    nb_error_slot_t *slot = find_slot(nb_thread_self());
    if (!slot) return NB_STATUS_INVALID_STATE;
    nb_static_lock();
    if (!spare_array) {
        nb_static_unlock();
        return NB_STATUS_INVALID_STATE;
    }
    // A pending reset means the messages belong to a finished call and have
    // not been superseded; they are still handed over, as the lazy reset
    // promises.
    for (int i = 0; i < max_messages; ++i) memset(spare_array[i], 0, message_size);
    for (int i = 0; i < slot->count; ++i) {
        memcpy(spare_array[i], slot->entries[i], message_size);
        spare_array[i][message_size - 1] = '\0';
    }
    *message_stack_depth = slot->count;
    *message_stack = spare_array;
    slot->reset_pending = false;
    slot->count = 0;
    memset(slot->entries, 0, sizeof(slot->entries));
    __atomic_store_n(&slot->owner, 0, __ATOMIC_RELEASE);
    spare_array = allocate_spare_array();
    nb_status_t status = spare_array ? NB_STATUS_SUCCESS : NB_STATUS_OUT_OF_MEMORY;
    nb_static_unlock();
    return status;
}

extern "C" NB_API void nb_free_error_stack(char **message_stack) {
    if (!message_stack) return;
    free_string_array(message_stack);
}

int nb_error_testing::owned_slots() {
    int owned = 0;
    nb_static_lock();
    for (auto &slot : error_slots) owned += slot.owner != 0;
    nb_static_unlock();
    return owned;
}
