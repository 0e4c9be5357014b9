/*
 * fw_init.h: the module's entry point, its table registrations, the exported build records
 * and the module teardown (fw_init.cpp). The top: it reaches every area.
 */
#ifndef TARVO_FIREWALL_FW_INIT_H
#define TARVO_FIREWALL_FW_INIT_H

#include "fw_notify.h"
#include "fw_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

void mib_fw_init(void);

/* Registration rows of the three tables, in ascending column order. */
extern const ns_mib_reg qirfw_reg_table[];
extern const int qirfw_reg_table_rows;
extern const ns_mib_reg qirfwctr_reg_table[];
extern const int qirfwctr_reg_table_rows;
extern const ns_mib_reg qirFWCntrXTable_reg_table[];
extern const int qirFWCntrXTable_reg_table_rows;

/* Exported build information; the module never reads it. */
#define FW_BUILD_VERSION_BYTES 1860
extern const char fw_build_version[FW_BUILD_VERSION_BYTES];
extern const char fw_build_version_ext[FW_BUILD_VERSION_BYTES];
void mib_fw_init(void);

/* Start-up's counterpart for teardown: releases every area, from the store (deleting every
 * filter answers what waits on their counters) through the asynchronous engine, learning and
 * the notifications to the reads' handle and the module parameter. Leaves no record, timer or
 * handle of the module behind. */
void fw_module_release(void);

#ifdef __cplusplus
}
#endif
#endif
