/*
 * fw_store.h: the store (fw_store.cpp): the filter tree and its index by filter index, each
 * filter's counter tree, the legacy index, key building and decoding, the internal-to-MIB type
 * mapping and the unpacking of a read's counter list; and the halves kept across re-learning
 * (fw_store_keep.cpp). The bottom of the module: it calls only the platform model rules, and
 * the cache and the asynchronous engine through fw_store_hook. Owns the three trees, the filter
 * counts, the filter-name and counter-key scratch buffers and the kept halves;
 * fw_store_release deletes every filter and frees them.
 */
#ifndef TARVO_FIREWALL_FW_STORE_H
#define TARVO_FIREWALL_FW_STORE_H

#include "fw.h"
#include "fw_read_stats.h"

#ifdef __cplusplus
extern "C" {
#endif

extern patroot fw_filter_root;
extern patroot *fw_counter_indexes_old;
extern int32_t fw_filter_count;
extern int32_t filter_count_max;

/* Key building: key length, or 0 when the name does not fit. */
int fw_filter_key_build(const char *name, uint8_t *buf, size_t size);
int fw_counter_key_build(const char *name, uint16_t mib_type, uint8_t *buf, size_t size);

/* Changes with every filter or counter added to or deleted from the store: a pointer to an
 * entry taken at one generation is live while the generation is the same. */
uint64_t fw_store_generation(void);

/* Starts the filter tree and its index empty (start-up); entries still linked are not freed. */
void fw_filter_root_init(void);

fw_filter_entry *fw_filter_first(void);
fw_filter_entry *fw_filter_lookup_key(const uint8_t *key, uint16_t keylen);
fw_filter_entry *fw_filter_lookup(const char *name);
fw_filter_entry *fw_filter_next_key(const uint8_t *key, uint16_t keylen, int include_equal);
fw_filter_entry *fw_filter_next_entry(fw_filter_entry *filter);
/* The first filter in key order whose index equals `index`, or null (indexed, not linear). */
fw_filter_entry *fw_filter_lookup_index(uint32_t index);
/* Name in the module's filter-name buffer, valid until the next call. */
char *fw_filter_name(const fw_filter_entry *filter);
char *fw_filter_name_safe(const fw_filter_entry *filter);

fw_counter_entry *fw_counter_first(patroot *counters);
fw_counter_entry *fw_counter_lookup_key(patroot *counters, const uint8_t *key, uint16_t keylen);
fw_counter_entry *fw_counter_lookup_name(patroot *counters, const char *name, uint16_t mib_type);
fw_counter_entry *fw_counter_next_key(patroot *counters, const uint8_t *key, uint16_t keylen,
                                      int include_equal);
/* The counter after `counter` in key order, or null. */
fw_counter_entry *fw_counter_next_entry(patroot *counters, fw_counter_entry *counter);
fw_counter_entry *fw_counter_first_policer_entry(patroot *counters);
fw_counter_entry *fw_counter_next_policer_entry_key(patroot *counters, const uint8_t *key,
                                                    uint16_t keylen, int include_equal);
/* 0 with the name (scratch buffer, valid until the next call) and MIB type; 1 on failure. */
int fw_counter_components(const fw_counter_entry *counter, char **name, uint16_t *mib_type);
/* The MIB type in the counter's stored key (its last two bytes), without copying the name;
 * 0 for a key without a name, which fw_counter_components refuses. */
static inline uint16_t fw_counter_key_mib_type(const fw_counter_entry *counter) {
    const uint8_t *ckey = counter->ckey;
    if (ckey == NULL || ckey[0] == 0 || ckey[0] + 3u > FW_CKEY_MAX) return 0;
    return (uint16_t)(ckey[ckey[0] + 1] << 8 | ckey[ckey[0] + 2]);
}

/* The counter's policer counts: its side record, or zeros when it has none. */
const fw_policer_counts *fw_counter_policer(const fw_counter_entry *counter);
/* The side record, made (zeroed) when the counter has none. */
fw_policer_counts *fw_counter_policer_make(fw_counter_entry *counter);
/* The last counts of source `half` (FW_HALF_LOCAL or FW_HALF_REMOTE) of statistics `kind`
 * (below FW_HALF_KINDS); kinds 1 and 2 make the side record. */
fw_counts *fw_counter_half(fw_counter_entry *counter, int half, size_t kind);
/* Every half of the counter, by source then kind, and the same given back to it (the side
 * record made only when it has counts of kinds 1 and 2 to hold). */
void fw_counter_halves_get(const fw_counter_entry *counter, fw_counts out[2][FW_HALF_KINDS]);
void fw_counter_halves_set(fw_counter_entry *counter, const fw_counts in[2][FW_HALF_KINDS]);

fw_counter_index_old_entry *fw_counter_index_old_first(void);
fw_counter_index_old_entry *fw_counter_index_old_lookup_key(const uint8_t *key, uint16_t keylen);
fw_counter_index_old_entry *fw_counter_index_old_next_key(const uint8_t *key, uint16_t keylen,
                                                          int include_equal);
void fw_counter_index_old_init_ptrs(fw_counter_index_old_entry *idx, fw_ptrs *fptr);
uint16_t fw_counter_ext_type_to_int_type(uint16_t mib_type);
/* MIB counter type of an internal type: 0, 1, 2, 4 give 2, 3, 4, 5; any other gives 1. */
uint16_t fw_counter_int_type_to_ext_type(uint32_t int_type);
/* Unpacks a list's counter array: 0 with the array (null when empty) and its whole entries,
 * else the library's code with the array absent. */
int fw_list_counters(ducolib_handle_t *handle, ducolib_msg_list_t *list, uint8_t **array,
                     size_t *count);

/* Creation: the filter, or null. The lists stay the caller's. */
fw_filter_entry *fw_filter_add(ducolib_msg_list_t *local_list, ducolib_msg_list_t *remote_list,
                               int32_t *ncounters_out, const serkad_time_t *now,
                               uint32_t filter_index, const char *filter_name,
                               uint8_t is_remote_only);

/* Deletion. */
void fw_counter_delete(fw_filter_entry *filter, fw_counter_entry *counter);
void fw_filter_counters_delete(fw_filter_entry *filter);
void fw_filter_delete(fw_filter_entry *filter);
void fw_filter_index_counters_delete(fw_filter_entry *filter, uint32_t index, int delete_if_empty);

/* Kept halves (fw_store_keep.cpp): the store notes the halves of the counters it deletes to
 * learn them again, and a counter it then creates under the same filter index and key takes
 * them first (once). */
/* Before a full refresh deletes every counter: notes them all, replacing the notes held. */
void fw_store_keep_all(void);
/* Deletes the filter's counters of `index` to learn them again, their halves noted (merged
 * with the notes held, never more notes than the store then holds counters). */
void fw_filter_index_counters_relearn(fw_filter_entry *filter, uint32_t index);
/* The notes themselves, plain data of the keys and halves the store hands in: forget them all;
 * the note of a counter, for the store to fill with its halves (null: no new note while `most`
 * are held); take a counter's note (1) into `out`, once. */
void fw_kept_clear(void);
typedef fw_counts fw_kept_source[FW_HALF_KINDS]; /* one source's halves, by kind */
fw_kept_source *fw_kept_note(const fw_counter_entry *c, size_t most);
int fw_kept_take(const fw_counter_entry *c, fw_counts out[2][FW_HALF_KINDS]);
/* The re-learning of `index` ended: its notes left unused go (the router deleted those). */
void fw_store_keep_drop_index(uint32_t index);
void fw_store_keep_release(void);
void fw_filter_entry_free(fw_filter_entry *filter);
/* Teardown: frees the store's module-lifetime buffers (the scratch context of
 * fw_counter_components; the legacy root when it is empty). */
void fw_store_release_buffers(void);
/* Teardown of the area: deletes every filter (its counters' waiting requests answered through
 * fw_store_hook), frees the buffers and clears the filter counts. */
void fw_store_release(void);

/* The store's seam to the areas above it, filled by the module's top (fw_init.cpp), so that
 * the store includes nothing above itself:
 * - seed: creation enters a counter's first values by the cache's rule (cache_counter_data);
 * - counter_deleted: a counter's deletion cancels the requests of the asynchronous engine that
 *   wait on it, answering what is held (fw_stats_filter_counter_delete);
 * - walks_end: deleting a filter, or its counters of one index, ends the engine's page walks
 *   of it (fw_stats_walks_end). */
typedef struct fw_store_hooks {
    void (*seed)(fw_counter_entry *c_entry, const char *cname, uint16_t type,
                 const uint8_t *l_cntrv, const uint8_t *r_cntrv, const serkad_time_t *now);
    void (*counter_deleted)(fw_filter_entry *filter, fw_counter_entry *counter);
    uint32_t (*walks_end)(const char *name, uint32_t index, int any_index, int restarted);
} fw_store_hooks;
extern const fw_store_hooks fw_store_hook;

/* Index descriptors of the legacy table and of the counter and policer tables:
 * {kind, size, 0} per component, ended by {2, 0, 0}. */
extern const uint32_t fw_counter_index_old_oid_config[9];
extern const uint32_t fw_counter_index_oid_config[12];
const uint32_t *fw_counter_old_oid(void);
const uint32_t *fw_counter_oid(void);

#ifdef __cplusplus
}
#endif
#endif
