// The word-history tree: children sorted by word so that extension is a
// binary search, nodes freed as soon as nothing refers to them.
#include <cstring>

#include "platform/nb_alloc.h"
#include "recognition/history.h"

namespace {
// Index of the first child whose word is >= word.
int32_t lower_bound(const nb_quill_history_t *node, uint32_t word) {
    int32_t lo = 0, hi = node->child_count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (node->children[mid]->word < word)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
} // namespace

// The first reference belongs to the caller; without it the root would be freed once its last
// child goes.
nb_quill_history_t *nb_quill_history_root() {
    auto *root = (nb_quill_history_t *)nb_calloc(1, sizeof(nb_quill_history_t));
    if (root) root->refcount = 1;
    return root;
}

nb_quill_history_t *nb_quill_history_extend(nb_quill_history_t *history, uint32_t word) {
    int32_t at = lower_bound(history, word);
    if (at < history->child_count && history->children[at]->word == word) {
        history->children[at]->refcount += 1;
        return history->children[at];
    }
    auto *child = (nb_quill_history_t *)nb_calloc(1, sizeof(nb_quill_history_t));
    if (!child) return nullptr;
    auto **grown =
        (nb_quill_history_t **)nb_realloc(history->children, sizeof(nb_quill_history_t *) * (history->child_count + 1));
    if (!grown) {
        nb_mem_free(child);
        return nullptr;
    }
    memmove(grown + at + 1, grown + at, sizeof(nb_quill_history_t *) * (history->child_count - at));
    grown[at] = child;
    history->children = grown;
    history->child_count += 1;
    child->parent = history;
    child->word = word;
    child->refcount = 1;
    return child;
}

// Frees the node if it has neither references nor children, then climbs through ancestors that
// this leaves in the same condition, stopping at the first one still held.
void nb_quill_history_release(nb_quill_history_t *history) {
    history->refcount -= 1;
    while (history && history->refcount == 0 && history->child_count == 0) {
        nb_quill_history_t *parent = history->parent;
        if (parent) {
            // Words are unique among siblings, so the lower bound is exactly this node's slot.
            int32_t at = lower_bound(parent, history->word);
            memmove(parent->children + at, parent->children + at + 1,
                    sizeof(nb_quill_history_t *) * (parent->child_count - at - 1));
            parent->child_count -= 1;
            if (parent->child_count == 0) {
                nb_mem_free(parent->children);
                parent->children = nullptr;
            }
        }
        nb_mem_free(history);
        history = parent;
    }
}
