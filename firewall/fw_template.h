/*
 * fw_template.h: the template maps (fw_template.cpp): filter templates with their instances,
 * and the map from filter index to name, which notifications keep and start-up empties. Above
 * the store, whose key building it uses; below learning and the notifications. Owns both
 * trees; fw_filter_temp_trees_release frees every record.
 */
#ifndef TARVO_FIREWALL_FW_TEMPLATE_H
#define TARVO_FIREWALL_FW_TEMPLATE_H

#include "fw_store.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fw_filter_temp_entry {
    patnode node;
    uint8_t temp_idx_key[4]; /* temp_idx, most significant byte first */
    uint32_t temp_idx;
    patroot instances; /* keys by pointer, at most FW_FKEY_MAX bytes */
    uint32_t n_inst;
} fw_filter_temp_entry;

typedef struct fw_filter_inst_entry {
    patnode node;
    uint8_t *fkey; /* owned: length byte then name */
    uint32_t index;
} fw_filter_inst_entry;

typedef struct fw_filter_id2name_entry {
    patnode node;
    uint8_t index_key[4]; /* index, most significant byte first */
    uint32_t index;
    char name[FW_NAME_MAX + 1];
} fw_filter_id2name_entry;

/* Empties both trees' roots (start-up); records still linked are not freed. */
void fw_filter_temp_trees_init(void);
/* Frees every template, instance and id2name record (start-up and teardown). */
void fw_filter_temp_trees_release(void);
fw_filter_temp_entry *fw_filter_temp_lookup(uint32_t temp_idx);
fw_filter_temp_entry *fw_filter_temp_first(void);
fw_filter_temp_entry *fw_filter_temp_next(fw_filter_temp_entry *temp);
fw_filter_id2name_entry *fw_filter_id2name_lookup(uint32_t index);
fw_filter_inst_entry *fw_filter_inst_lookup(patroot *instances, const char *name);
char *fw_filter_inst_name(const fw_filter_inst_entry *inst);
void fw_filter_id2name_add(uint32_t index, const char *name);
void fw_filter_id2name_delete(uint32_t index);
void fw_filter_id2name_delete_entry(fw_filter_id2name_entry *entry);
void fw_filter_instance_add(uint32_t temp_idx, const char *name, uint32_t index);
void fw_filter_instance_delete(uint32_t temp_idx, uint32_t index, const char *name);
void fw_filter_idx_delete_entry(fw_filter_temp_entry *temp);
void fw_filter_inst_free(fw_filter_inst_entry *inst);

#ifdef __cplusplus
}
#endif
#endif
