/*
 * patricia.h: the host's ordered trees of byte-string keys.
 *
 * Intrusive: a `patnode` lives inside the caller's record and the tree never allocates per
 * entry. The key sits `key_offset` bytes after the end of the node inside the same record:
 * either the key bytes themselves or, for trees whose keys are held by reference, a pointer to
 * them. Keys compare as unsigned byte strings from the first byte; a shorter key that is a
 * prefix of a longer one sorts first. Every node records its own key length.
 *
 *   record:  [ patnode | key_offset bytes | key bytes ... ]      keys in the node
 *            [ patnode | key_offset bytes | uint8_t *key ]       keys by reference
 *
 * Walks with patricia_find_next survive the deletion of other nodes between calls.
 */
#ifndef TARVO_PLATFORM_PATRICIA_H
#define TARVO_PLATFORM_PATRICIA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct patnode {
    struct patnode *parent;
    struct patnode *left;
    struct patnode *right;
    uint16_t length; /* key bytes of this node */
    uint16_t flags;
    uint32_t spare;
} patnode;

typedef struct patroot {
    patnode *top;
    uint32_t count;
    uint16_t key_bytes; /* maximum key length */
    uint8_t key_offset;
    uint8_t key_is_ptr;
} patroot;

/* Prepares `root`, or with null creates one (tracked) and returns it; null on failure. */
patroot *patricia_root_init(patroot *root, int key_is_ptr, uint16_t key_bytes,
                            uint8_t key_offset);
/* Frees a root made by patricia_root_init(null, ...); the tree must be empty. */
void patricia_root_delete(patroot *root);

void patricia_node_init_length(patnode *node, uint16_t key_bytes);
/* The key bytes that `node` records. */
static inline uint16_t patricia_length(const patnode *node) { return node->length; }
/* The key of a node of `root`. */
const uint8_t *patricia_key(const patroot *root, const patnode *node);

/* Non-zero on success; 0 when the key is already present, too long or the node is null. */
int patricia_add(patroot *root, patnode *node);
/* Non-zero on success; 0 when the node is not in the tree. */
int patricia_delete(patroot *root, patnode *node);

patnode *patricia_get(patroot *root, uint16_t key_bytes, const void *key);
/* Exact lookup in a tree whose keys all have the root's maximum length. */
patnode *patricia_lookup(patroot *root, const void *key);
/* Smallest key greater than `key` (or equal, when include_equal is non-zero); null at end. */
patnode *patricia_getnext(patroot *root, uint16_t key_bytes, const void *key, int include_equal);
/* With null the first node, else the node after `node`; null at the end. */
patnode *patricia_find_next(patroot *root, patnode *node);

static inline int patricia_isempty(const patroot *root) { return root->top == NULL; }

#ifdef __cplusplus
}
#endif
#endif
