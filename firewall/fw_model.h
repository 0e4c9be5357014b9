/*
 * fw_model.h: the platform model sets and the module parameter (fw_model.cpp): the product
 * model, which model sets it is in, and the rules built on them (extended statistics of a
 * read, enhanced policer counts). The bottom of the module beside the store: it calls no other
 * area. Owns mib_fw_params: decided once by mib_fw_init, cleared by fw_model_release.
 */
#ifndef TARVO_FIREWALL_FW_MODEL_H
#define TARVO_FIREWALL_FW_MODEL_H

#include "fw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module parameter: enhanced policer statistics on this platform (set by mib_fw_init). */
extern uint8_t mib_fw_params;

/* Product model code; 0 and false when there is no product record. */
int fw_product_model(uint16_t *model);
int fw_model_is_db_configured(void);
int fw_model_in_policer_stats(void);
int fw_model_in_enhanced_policer(void);
int fw_model_in_local_fwd(void);
int fw_model_in_tc_counter(void);
int fw_model_in_idl_esp(void);
int fw_model_in_gencfg(void);
/* Policer counts are kept as enhanced statistics: enhanced policers configured, and the module
 * parameter or the platform model says so. */
int fw_enhanced_policer_stats(void);
/* Non-zero when synchronous reads of this counter type ask for extended statistics. */
uint8_t fw_ext_stats_flag(uint32_t type);
/* Non-zero when asynchronous (remote) reads of this counter type ask for extended statistics;
 * only the module parameter counts, not the platform model sets. */
uint8_t fw_ext_stats_flag_remote(uint32_t type);

/* Teardown: clears the module parameter. */
void fw_model_release(void);

#ifdef __cplusplus
}
#endif
#endif
