/*
 * fw_init.cpp: the module's entry point, its table registrations, the index descriptors of
 * the three tables and the exported build-version records.
 *
 * mib_fw_init runs once, before any handler call; nothing it registers is ever withdrawn and
 * mib_fw_params does not change after it. fw_module_release is the teardown counterpart of
 * start-up: each area releases what it owns, the store first, so that deleting its filters
 * answers what waits on their counters before the pending set is emptied.
 */
#include "fw_init.h"

#include <cstring>
#include <iterator>

/* ---- Module state ---- */
trace_handle_t fw_dtf_options;

/* ---- Seams: the calls that run against the areas' direction, through tables the lower areas
 * declare ---- */
const fw_store_hooks fw_store_hook = {cache_counter_data, fw_stats_filter_counter_delete,
                                      fw_stats_walks_end};
const fw_cache_hooks fw_cache_hook = {fw_refresh};

/* ---- Registration rows, in ascending column order ---- */
const ns_mib_reg qirfw_reg_table[] = {
    {"qirFWFilter", qirFirewallsEntry_get, qirFirewallsEntry_next, {}},
    {"qirFWCounter", qirFirewallsEntry_get, qirFirewallsEntry_next, {}},
    {"qirFWType", qirFirewallsEntry_get, qirFirewallsEntry_next, {}},
    {"qirFWPackets", qirFirewallsEntry_get, qirFirewallsEntry_next, {}},
    {"qirFWBytes", qirFirewallsEntry_get, qirFirewallsEntry_next, {}},
};
const int qirfw_reg_table_rows = std::size(qirfw_reg_table);

const ns_mib_reg qirfwctr_reg_table[] = {
    {"qirFWCounterPacketCount", qirFirewallCounterEntry_get, qirFirewallCounterEntry_next, {}},
    {"qirFWCounterByteCount", qirFirewallCounterEntry_get, qirFirewallCounterEntry_next, {}},
    {"qirFWCounterDisplayFilterName",
     qirFirewallCounterEntry_get,
     qirFirewallCounterEntry_next,
     {}},
    {"qirFWCounterDisplayName", qirFirewallCounterEntry_get, qirFirewallCounterEntry_next, {}},
    {"qirFWCounterDisplayType", qirFirewallCounterEntry_get, qirFirewallCounterEntry_next, {}},
};
const int qirfwctr_reg_table_rows = std::size(qirfwctr_reg_table);

const ns_mib_reg qirFWCntrXTable_reg_table[] = {
    {"qirFWCntrPolicerOfferedPktCount", qirFWCntrXTable_get, qirFWCntrXTable_next, {}},
    {"qirFWCntrPolicerOfferedByteCount", qirFWCntrXTable_get, qirFWCntrXTable_next, {}},
    {"qirFWCntrPolicerOutSpecPktCount", qirFWCntrXTable_get, qirFWCntrXTable_next, {}},
    {"qirFWCntrPolicerOutSpecByteCount", qirFWCntrXTable_get, qirFWCntrXTable_next, {}},
    {"qirFWCntrPolicerTxPktCount", qirFWCntrXTable_get, qirFWCntrXTable_next, {}},
    {"qirFWCntrPolicerTxByteCount", qirFWCntrXTable_get, qirFWCntrXTable_next, {}},
};
const int qirFWCntrXTable_reg_table_rows = std::size(qirFWCntrXTable_reg_table);

static_assert(std::size(qirfw_reg_table) == 5);
static_assert(std::size(qirfwctr_reg_table) == 5);
static_assert(std::size(qirFWCntrXTable_reg_table) == 6);

/* ---- Build-version records: exported, never read by the module ---- */
#define FW_STR2(x) #x
#define FW_STR(x) FW_STR2(x)
const char fw_build_version[FW_BUILD_VERSION_BYTES] =
    "tarvo firewall-statistics module libtarvo.so.1 version 1.0.0";
const char fw_build_version_ext[FW_BUILD_VERSION_BYTES] =
    "libtarvo.so.1 1.0.0; compiler g++ " __VERSION__
    "; C++ " FW_STR(__cplusplus) "; module identifier " FW_STR(SERKAD_MODULE_FW);

namespace {

constexpr const char kEnhancedPolicerKey[] = "serkad.serkad_enhanced_policer_stat_supported";
constexpr const char kXTableHook[] = "snmp_ph_is_qirFWCntrXTable_supported";

/* On the database-configured routing model the database decides the flag. */
void mib_fw_params_from_db(void) {
    int rc = omvadb_get_value(kEnhancedPolicerKey, &mib_fw_params, sizeof(mib_fw_params));
    if (rc == OMVADB_OK) return;
    mib_fw_params = 0;
    if (rc == OMVADB_NOT_PRESENT) {
        logging(SERKAD_LOG_DEBUG, "OMVADB: Attribute '%s' not present in Db\n",
                kEnhancedPolicerKey);
    } else if (rc != OMVADB_MISSING) {
        logging(SERKAD_LOG_CRIT, "OMVADB: Error retrieving '%s' variable value\n",
                kEnhancedPolicerKey);
    }
}

void fw_table_add(const char *what, const ns_mib_reg *rows, int count) {
    if (ns_mib_table_add(rows, count) != 0) {
        // Named after mib_fw_init, which registers the tables: the text is kept.
        daemon_trace(fw_dtf_options, 4, 0, "%s: registering the %s table failed", "mib_fw_init",
                     what);
    }
}

}  // namespace

void mib_fw_init(void) {
    if (serkad_config_check()) return;

    fw_dtf_options = serkad_get_trace_handle();
    serkad_register_disconnect_cb(SERKAD_MODULE_FW, fw_stats_delete_all_entries);
    serkad_register_gen_request_cb(SERKAD_MODULE_FW, fw_generic_req_impl);

    mib_fw_params = 0;
    if (fw_model_is_db_configured() && quro_sub_model_is_routing()) {
        mib_fw_params_from_db();
    } else if (fw_model_in_policer_stats()) {
        mib_fw_params = 1;
    }

    serkad_register_pfeup_callback(SERKAD_MODULE_FW, fw_init);

    fw_table_add("legacy firewall", qirfw_reg_table, qirfw_reg_table_rows);
    fw_table_add("firewall counter", qirfwctr_reg_table, qirfwctr_reg_table_rows);
    if (platform_hook_vcall(kXTableHook, 0, 0) == 0) {
        fw_table_add("policer extension", qirFWCntrXTable_reg_table,
                     qirFWCntrXTable_reg_table_rows);
    }

    fw_refresh();
}

void fw_module_release(void) {
    fw_store_release();
    fw_async_release();
    fw_notify_release();
    fw_learn_release();
    fw_reads_release();
    fw_read_stats_release();
    fw_model_release();
}
