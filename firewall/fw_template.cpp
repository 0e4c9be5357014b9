/*
 * fw_template.cpp: filter templates, their instances, and the index-to-name map.
 *
 * Two trees beside the filter store, both keyed by a 32-bit index held in the node, most
 * significant byte first (ascending numeric order):
 *   template tree:  fw_filter_temp_entry  { node | temp_idx (4 bytes) | instances | n_inst }
 *   id2name tree:   fw_filter_id2name_entry { node | index (4 bytes) | name[128] }
 * Each template owns an instance tree keyed by reference to a length-prefixed name:
 *   fw_filter_inst_entry { node | fkey -> [len][name bytes] | index }
 * Invariant: n_inst counts the template's instances; a template whose n_inst drops to 0
 * through an instance deletion is deleted at once. Records come from zurn_malloc.
 */
#include "fw_template.h"

#include <cstdio>

namespace {

constexpr int kZurnRecord = 2;
constexpr int kZurnNameKey = 1;

// Both roots hold 4-byte keys stored inside the node's record. They are usable only once
// fw_filter_temp_trees_ready is true.
patroot fw_filter_temp_root;
patroot fw_filter_id2name_root;
bool fw_filter_temp_trees_ready = false;
// One buffer shared by every fw_filter_inst_name call, so a returned name lasts only until the
// next call.
char fw_filter_inst_name_buf[FW_FKEY_MAX];

// Lets lookups, walks and additions run before the start-up initialisation. The two
// delete-by-entry functions need no such check, since an entry can only have come from a tree
// already set up.
void ensure_trees() {
    if (!fw_filter_temp_trees_ready) fw_filter_temp_trees_init();
}

// The cast depends on node being the first member of the record; moving it would break every
// lookup. A null node stays null, so callers can test the result for "not found".
fw_filter_temp_entry *temp_of(patnode *node) {
    return reinterpret_cast<fw_filter_temp_entry *>(node);
}
fw_filter_inst_entry *inst_of(patnode *node) {
    return reinterpret_cast<fw_filter_inst_entry *>(node);
}

}  // namespace

extern "C" {

// Re-initialising filled trees loses the only path to their records, so
// fw_filter_temp_trees_release has to run first when anything may be linked.
void fw_filter_temp_trees_init(void) {
    patricia_root_init(&fw_filter_temp_root, 0, 4, 0);
    patricia_root_init(&fw_filter_id2name_root, 0, 4, 0);
    fw_filter_temp_trees_ready = true;
}

// Afterwards the roots are empty but still initialised and the ready flag stays set, so new
// records can be added without another init.
void fw_filter_temp_trees_release(void) {
    if (!fw_filter_temp_trees_ready) return;
    while (fw_filter_temp_entry *temp = fw_filter_temp_first()) {
        // Instances go before their template because the root that reaches them lies inside the
        // template record. Asking for the first node each round avoids stepping from a freed one.
        // n_inst is left alone, as the template is deleted next.
        while (patnode *node = patricia_find_next(&temp->instances, nullptr)) {
            patricia_delete(&temp->instances, node);
            fw_filter_inst_free(inst_of(node));
        }
        fw_filter_idx_delete_entry(temp);
    }
    while (patnode *node = patricia_find_next(&fw_filter_id2name_root, nullptr)) {
        fw_filter_id2name_delete_entry(reinterpret_cast<fw_filter_id2name_entry *>(node));
    }
}

fw_filter_temp_entry *fw_filter_temp_lookup(uint32_t temp_idx) {
    ensure_trees();
    uint8_t key[4];
    // The search key must have the byte order used when the record was added: index 258 becomes 00
    // 00 01 02.
    rec_put32(key, 0, temp_idx);
    return temp_of(patricia_lookup(&fw_filter_temp_root, key));
}

// A null predecessor asks the tree for its first node, here the lowest template index.
fw_filter_temp_entry *fw_filter_temp_first(void) {
    ensure_trees();
    return temp_of(patricia_find_next(&fw_filter_temp_root, nullptr));
}

// temp must still be linked, so a caller that deletes while walking has to fetch the successor
// first. Null in gives null out.
fw_filter_temp_entry *fw_filter_temp_next(fw_filter_temp_entry *temp) {
    ensure_trees();
    if (temp == nullptr) return nullptr;
    return temp_of(patricia_find_next(&fw_filter_temp_root, &temp->node));
}

fw_filter_id2name_entry *fw_filter_id2name_lookup(uint32_t index) {
    ensure_trees();
    uint8_t key[4];
    rec_put32(key, 0, index);
    return reinterpret_cast<fw_filter_id2name_entry *>(
        patricia_lookup(&fw_filter_id2name_root, key));
}

// The built key must match, byte for byte, the one fw_filter_instance_add stores: a length byte,
// then the name without a terminator. Null means no match, a null argument or a name too long for
// a key, so a caller that needs to tell these apart checks the length itself.
fw_filter_inst_entry *fw_filter_inst_lookup(patroot *instances, const char *name) {
    if (instances == nullptr || name == nullptr) return nullptr;
    uint8_t key[FW_FKEY_MAX];
    int keylen = fw_filter_key_build(name, key, sizeof key);
    if (keylen == 0) return nullptr;
    return inst_of(patricia_get(instances, static_cast<uint16_t>(keylen), key));
}

char *fw_filter_inst_name(const fw_filter_inst_entry *inst) {
    // The node's key length counts the length byte, so a key of 4 bytes yields a 3-character name.
    // The stored key has no terminating zero; one is added in the buffer.
    size_t len = patricia_length(&inst->node);
    len = len > 0 ? len - 1 : 0;
    if (len > FW_NAME_MAX) len = FW_NAME_MAX;
    memcpy(fw_filter_inst_name_buf, inst->fkey + 1, len);
    fw_filter_inst_name_buf[len] = '\0';
    return fw_filter_inst_name_buf;
}

void fw_filter_id2name_add(uint32_t index, const char *name) {
    ensure_trees();
    auto *idx_map = static_cast<fw_filter_id2name_entry *>(
        zurn_malloc(kZurnRecord, 0, 1, sizeof(fw_filter_id2name_entry), __FILE__, __LINE__));
    FW_INSIST(idx_map != NULL);
    idx_map->index = index;
    rec_put32(idx_map->index_key, 0, index);
    // The record keeps its own copy, cut to FW_NAME_MAX characters if longer; a null name is
    // stored as an empty one.
    snprintf(idx_map->name, sizeof idx_map->name, "%s", name != nullptr ? name : "");
    patricia_node_init_length(&idx_map->node, 4);
    if (!patricia_add(&fw_filter_id2name_root, &idx_map->node)) {
        fw_patricia_error("fw_filter_id2name_add", "add");
    }
    daemon_trace(serkad_dtf_options, 4, 0, "%s: filter idx2name %u - %s Added",
                 "fw_filter_id2name_add", index, idx_map->name);
}

void fw_filter_id2name_delete_entry(fw_filter_id2name_entry *entry) {
    if (!patricia_delete(&fw_filter_id2name_root, &entry->node)) {
        fw_patricia_error("fw_filter_id2name_delete_entry", "delete");
        return; /* still linked: not released */
    }
    zurn_free(entry, 1);
}

// An unknown index is silently ignored. The trace uses the argument because the entry may already
// be freed by then.
void fw_filter_id2name_delete(uint32_t index) {
    fw_filter_id2name_entry *entry = fw_filter_id2name_lookup(index);
    if (entry == nullptr) return;
    fw_filter_id2name_delete_entry(entry);
    daemon_trace(serkad_dtf_options, 4, 0, "%s: filter id2name %u deleted",
                 "fw_filter_id2name_delete", index);
}

// Creates the template on first use, then enters the name or refreshes the index of an instance
// already there. The name alone identifies an instance within its template; index is just its
// payload.
void fw_filter_instance_add(uint32_t temp_idx, const char *name, uint32_t index) {
    static const char fn[] = "fw_filter_instance_add";
    fw_filter_temp_entry *f_temp = fw_filter_temp_lookup(temp_idx);
    const size_t len = name != nullptr ? strlen(name) : 0;
    if (f_temp == nullptr && len > FW_NAME_MAX) {
        /* No instance can be entered: no template is made for it either. */
        daemon_trace(serkad_dtf_options, 4, 0, "%s: filter: %s, name too long", fn, name);
        return;
    }
    if (f_temp == nullptr) {
        f_temp = static_cast<fw_filter_temp_entry *>(
            zurn_malloc(kZurnRecord, 0, 1, sizeof(fw_filter_temp_entry), __FILE__, __LINE__));
        FW_INSIST(f_temp != NULL);
        f_temp->temp_idx = temp_idx;
        rec_put32(f_temp->temp_idx_key, 0, temp_idx);
        f_temp->n_inst = 0;
        // The instance root must be ready before the lookup below searches it, even for a template
        // just created.
        patricia_root_init(&f_temp->instances, 1, FW_FKEY_MAX, 0);
        patricia_node_init_length(&f_temp->node, 4);
        if (!patricia_add(&fw_filter_temp_root, &f_temp->node)) {
            fw_patricia_error(fn, "add");
            // The node was never linked, so the record can be freed directly.
            zurn_free(f_temp, 1);
            return;
        }
        daemon_trace(serkad_dtf_options, 4, 0, "%s: filter template with temp idx %u Added", fn,
                     temp_idx);
    } else {
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: filter template with temp idx %u Found with num instances %u", fn,
                     temp_idx, f_temp->n_inst);
    }

    fw_filter_inst_entry *f_inst = fw_filter_inst_lookup(&f_temp->instances, name);
    if (f_inst == nullptr) {
        // Reached for a template that already existed: the lookup also returns null for an
        // overlong name, which must not be entered. The template and its count stay unchanged.
        if (len > FW_NAME_MAX) {
            daemon_trace(serkad_dtf_options, 4, 0, "%s: filter: %s, name too long", fn, name);
            return;
        }
        f_inst = static_cast<fw_filter_inst_entry *>(
            zurn_malloc(kZurnRecord, 0, 1, sizeof(fw_filter_inst_entry), __FILE__, __LINE__));
        FW_INSIST(f_inst != NULL);
        // The key is a separate allocation because instance nodes refer to it by pointer. For
        // "abc" it holds 3, 'a', 'b', 'c', and the node length set below is 4.
        f_inst->fkey =
            static_cast<uint8_t *>(zurn_malloc(kZurnNameKey, 0, 1, len + 1, __FILE__, __LINE__));
        FW_INSIST(f_inst->fkey != NULL);
        f_inst->fkey[0] = static_cast<uint8_t>(len);
        if (len > 0) memcpy(f_inst->fkey + 1, name, len);
        f_inst->index = index;
        patricia_node_init_length(&f_inst->node, static_cast<uint16_t>(len + 1));
        if (!patricia_add(&f_temp->instances, &f_inst->node)) {
            /* Not entered: neither kept nor counted. */
            fw_patricia_error(fn, "add");
            fw_filter_inst_free(f_inst);
            return;
        }
        // Counted only after the tree has accepted the node, which keeps n_inst equal to the
        // linked instances.
        f_temp->n_inst++;
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: filter instance Added: %s : %u with temp idx %u, num_inst %u", fn, name,
                     index, temp_idx, f_temp->n_inst);
        return;
    }
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: filter instance Found: %s : %u with temp idx %u, num_inst %u", fn, name,
                 f_inst->index, temp_idx, f_temp->n_inst);
    // The index is not part of the key, so it can change in place without relinking: adding a name
    // held with index 7 again with index 9 just overwrites it, and n_inst stays the same.
    if (f_inst->index != index) {
        f_inst->index = index;
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: filter instance name to idx changed: %s : %u with temp idx %u, "
                     "num_inst %u",
                     fn, name, index, temp_idx, f_temp->n_inst);
    }
}

// The instance is found by name; index serves only the traces.
void fw_filter_instance_delete(uint32_t temp_idx, uint32_t index, const char *name) {
    static const char fn[] = "fw_filter_instance_delete";
    // Template index 0 means "whichever template holds this name": templates are searched in
    // ascending order and only the first match is handled. A null name matches nothing here.
    if (temp_idx == 0) {
        for (fw_filter_temp_entry *t = fw_filter_temp_first(); t != nullptr;
             t = fw_filter_temp_next(t)) {
            if (fw_filter_inst_entry *inst = fw_filter_inst_lookup(&t->instances, name)) {
                // The walk must stop after this call, since deleting the last instance also frees
                // t.
                fw_filter_instance_delete(t->temp_idx, inst->index, name);
                return;
            }
        }
        return;
    }
    fw_filter_temp_entry *f_temp = fw_filter_temp_lookup(temp_idx);
    if (f_temp == nullptr) {
        daemon_trace(serkad_dtf_options, 4, 0, "%s: filter template idx %u not found", fn,
                     temp_idx);
        return;
    }
    // With a specific template, a null name means all of its instances and then the template
    // itself.
    if (name == nullptr) {
        while (patnode *node = patricia_find_next(&f_temp->instances, nullptr)) {
            if (!patricia_delete(&f_temp->instances, node)) {
                fw_patricia_error(fn, "delete");
                break; /* a tree that refuses a node it just returned: stop, keep it linked */
            }
            f_temp->n_inst--;
            fw_filter_inst_free(inst_of(node));
        }
        daemon_trace(serkad_dtf_options, 4, 0, "%s: filter template idx %u tree Deleted n_inst %u",
                     fn, temp_idx, f_temp->n_inst);
        fw_filter_idx_delete_entry(f_temp);
        return;
    }
    if (fw_filter_inst_entry *inst = fw_filter_inst_lookup(&f_temp->instances, name)) {
        if (patricia_delete(&f_temp->instances, &inst->node)) {
            fw_filter_inst_free(inst);
        } else {
            fw_patricia_error(fn, "delete");
        }
        f_temp->n_inst--;
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: filter instance %s idx %u in temp idx %u tree Deleted. Remaining inst "
                     "%u",
                     fn, name, index, temp_idx, f_temp->n_inst);
    } else {
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: filter inst with idx %u[%s] not found in temp idx %u tree", fn, index,
                     name, temp_idx);
    }
    // With two instances, the first deletion leaves 1 and keeps the template; the second reaches 0
    // and removes it. The trace then reads temp_idx from the argument, as f_temp may be gone.
    if (f_temp->n_inst == 0) {
        fw_filter_idx_delete_entry(f_temp);
        daemon_trace(serkad_dtf_options, 4, 0, "%s: filter template idx %u tree Deleted", fn,
                     temp_idx);
    }
}

// Does not free the instances, so temp->instances must be emptied beforehand or their records
// become unreachable.
void fw_filter_idx_delete_entry(fw_filter_temp_entry *temp) {
    if (!patricia_delete(&fw_filter_temp_root, &temp->node)) {
        fw_patricia_error("fw_filter_idx_delete_entry", "delete");
        return; /* still linked: not released */
    }
    zurn_free(temp, 1);
}

// The instance must not be linked, because the tree reads its key through fkey. The key is freed
// first, while the record holding its pointer still exists.
void fw_filter_inst_free(fw_filter_inst_entry *inst) {
    zurn_free(inst->fkey, 1);
    zurn_free(inst, 1);
}

}  // extern "C"
