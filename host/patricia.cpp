/*
 * patricia.cpp: the host's ordered trees of byte-string keys, as a treap of intrusive nodes.
 *
 *   record:  [ patnode {parent, left, right, length, flags, spare} | key_offset | key ... ]
 *
 * Nodes are ordered by their keys as unsigned byte strings (a proper prefix sorts first) and
 * form a binary search tree; `spare` holds each node's random priority and the tree is a heap
 * on it (a parent's priority is never below its children's), which keeps the expected depth
 * O(log n). Every node in a tree has distinct key. `parent` links let find_next step from any
 * node; rotations move nodes but never free them, so a walk survives deletion of other nodes.
 * The tree allocates nothing per entry. A key above every key in the tree (entries made in key
 * order) is linked below the last node after one comparison, without a search from the top.
 */
#include "patricia.h"

#include <cstring>

#include "serkad.h"
#include "serkad_host.h"

namespace {

uint32_t next_priority() {
    static uint64_t state = 0x9e3779b97f4a7c15ull;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
}

int compare(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    const size_t n = alen < blen ? alen : blen;
    if (n) {
        const int c = std::memcmp(a, b, n);
        if (c) return c;
    }
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

int compare_to(const patroot *root, const patnode *node, const void *key, size_t len) {
    return compare(static_cast<const uint8_t *>(key), len, patricia_key(root, node), node->length);
}

patnode *leftmost(patnode *n) {
    while (n && n->left) n = n->left;
    return n;
}

patnode *rightmost(patnode *n) {
    while (n && n->right) n = n->right;
    return n;
}

// Replaces `old` by `repl` (may be null) in its parent's link.
void relink(patroot *root, patnode *old, patnode *repl) {
    patnode *p = old->parent;
    if (!p)
        root->top = repl;
    else if (p->left == old)
        p->left = repl;
    else
        p->right = repl;
    if (repl) repl->parent = p;
}

// Lifts `n` above its parent, keeping the order.
void rotate_up(patroot *root, patnode *n) {
    patnode *p = n->parent;
    relink(root, p, n);
    if (p->left == n) {
        p->left = n->right;
        if (p->left) p->left->parent = p;
        n->right = p;
    } else {
        p->right = n->left;
        if (p->right) p->right->parent = p;
        n->left = p;
    }
    p->parent = n;
}

patnode *find_exact(patroot *root, const void *key, size_t len) {
    patnode *n = root->top;
    while (n) {
        const int c = compare_to(root, n, key, len);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

}  // namespace

extern "C" {

patroot *patricia_root_init(patroot *root, int key_is_ptr, uint16_t key_bytes, uint8_t key_offset) {
    if (key_bytes == 0) return nullptr;
    if (!root) {
        root = static_cast<patroot *>(
            serkad_malloc(SERKAD_MODULE_HOST, sizeof(patroot), __FILE__, __LINE__));
        if (!root) return nullptr;
    }
    root->top = nullptr;
    root->count = 0;
    root->key_bytes = key_bytes;
    root->key_offset = key_offset;
    root->key_is_ptr = key_is_ptr ? 1 : 0;
    return root;
}

void patricia_root_delete(patroot *root) {
    if (!root) return;
    if (root->top)
        logging(SERKAD_LOG_ERR, "patricia_root_delete: tree still holds %u nodes\n", root->count);
    serkad_free(SERKAD_MODULE_HOST, root);
}

void patricia_node_init_length(patnode *node, uint16_t key_bytes) {
    if (!node) return;
    node->parent = node->left = node->right = nullptr;
    node->length = key_bytes;
    node->flags = 0;
    node->spare = 0;
}

const uint8_t *patricia_key(const patroot *root, const patnode *node) {
    const auto *at = reinterpret_cast<const uint8_t *>(node + 1) + root->key_offset;
    if (!root->key_is_ptr) return at;
    const uint8_t *key;
    std::memcpy(&key, at, sizeof key);
    return key;
}

int patricia_add(patroot *root, patnode *node) {
    if (!root || !node || node->length == 0 || node->length > root->key_bytes) return 0;
    const uint8_t *key = patricia_key(root, node);
    if (!key) return 0;
    patnode *parent = nullptr;
    patnode **link = &root->top;
    if (patnode *last = rightmost(root->top)) {
        const int c = compare_to(root, last, key, node->length);
        if (c == 0) return 0;
        if (c > 0) {
            parent = last;
            link = &last->right;
        }
    }
    while (*link) {
        parent = *link;
        const int c = compare_to(root, parent, key, node->length);
        if (c == 0) return 0;
        link = c < 0 ? &parent->left : &parent->right;
    }
    node->parent = parent;
    node->left = node->right = nullptr;
    node->spare = next_priority();
    *link = node;
    while (node->parent && node->parent->spare < node->spare) rotate_up(root, node);
    ++root->count;
    return 1;
}

int patricia_delete(patroot *root, patnode *node) {
    if (!root || !node) return 0;
    const uint8_t *key = patricia_key(root, node);
    if (!key || find_exact(root, key, node->length) != node) return 0;
    // Rotate the node down until it has at most one child, then splice it out.
    while (node->left && node->right)
        rotate_up(root, node->left->spare > node->right->spare ? node->left : node->right);
    relink(root, node, node->left ? node->left : node->right);
    node->parent = node->left = node->right = nullptr;
    --root->count;
    return 1;
}

patnode *patricia_get(patroot *root, uint16_t key_bytes, const void *key) {
    if (!root || (!key && key_bytes) || key_bytes > root->key_bytes) return nullptr;
    return find_exact(root, key, key_bytes);
}

patnode *patricia_lookup(patroot *root, const void *key) {
    if (!root || !key) return nullptr;
    return find_exact(root, key, root->key_bytes);
}

patnode *patricia_getnext(patroot *root, uint16_t key_bytes, const void *key, int include_equal) {
    if (!root || (!key && key_bytes)) return nullptr;
    patnode *best = nullptr;
    patnode *n = root->top;
    while (n) {
        const int c = compare_to(root, n, key, key_bytes);
        if (c == 0 && include_equal) return n;
        if (c < 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

patnode *patricia_find_next(patroot *root, patnode *node) {
    if (!root) return nullptr;
    if (!node) return leftmost(root->top);
    if (node->right) return leftmost(node->right);
    while (node->parent && node->parent->right == node) node = node->parent;
    return node->parent;
}

}  // extern "C"
