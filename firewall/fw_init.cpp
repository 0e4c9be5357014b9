/*
 * fw_init.cpp: the module's entry point, its table registrations, the index descriptors of
 * the three tables, the platform model sets and the exported build-version records.
 *
 * mib_fw_init runs once, before any handler call; nothing it registers is ever withdrawn and
 * mib_fw_params does not change after it. The model sets are fixed tables; the relations the
 * module relies on between them are checked at compile time.
 *
 * Instance encodings (string index: length, then one sub-identifier per character):
 *
 *   legacy table   key  [Lf][filter name][Lc][counter name]            <= 50 bytes
 *                  OID  Lf.f1...fLf.Lc.c1...cLc
 *   counter and    key  [Lf][filter name][Lc][counter name][type hi][type lo]
 *   policer tables OID  Lf.f1...fLf.Lc.c1...cLc.type
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <span>

#include "fw.h"

/* ---- Module state ---- */
trace_handle_t fw_dtf_options;
uint8_t mib_fw_params;

/* ---- Index descriptors: {kind, size, 0} per component, ended by {2, 0, 0} ---- */
constexpr uint32_t fw_counter_index_old_oid_config[9] = {1, 25, 0, 1, 25, 0, 2, 0, 0};
constexpr uint32_t fw_counter_index_oid_config[12] = {1, 128, 0, 1, 128, 0, 2, 2, 0, 2, 0, 0};

static_assert(fw_counter_index_old_oid_config[1] == FW_OLD_NAME_MAX + 1);
static_assert(fw_counter_index_oid_config[1] == FW_FKEY_MAX);
static_assert(fw_counter_index_oid_config[4] + fw_counter_index_oid_config[7] == FW_CKEY_MAX);

const uint32_t *fw_counter_old_oid(void) {
    return fw_counter_index_old_oid_config;
}
const uint32_t *fw_counter_oid(void) {
    return fw_counter_index_oid_config;
}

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

/* ---- Platform model sets ---- */
namespace {

/* Codes first..first+count-1, in ascending order. */
template <size_t N>
constexpr std::array<uint16_t, N> model_range(uint16_t first) {
    std::array<uint16_t, N> codes{};
    for (size_t i = 0; i < N; i++) codes[i] = static_cast<uint16_t>(first + i);
    return codes;
}

/* On this model the product-variable database decides. */
constexpr std::array<uint16_t, 1> fw_db_configured_model = {700};
/* Enhanced policer statistics supported. */
constexpr auto fw_policer_stats_models = model_range<20>(1000);
/* With enhanced policers configured, reads ask for extended statistics. */
constexpr auto fw_enhanced_policer_models = model_range<5>(1100);
/* Failures of local reads are not reported. */
constexpr auto fw_local_fwd_models = model_range<53>(1200);
/* Plain counters named "...tc_cntr..." are not entered. */
constexpr auto fw_tc_counter_models = model_range<8>(1300);
/* Filter changes are learnt from consistency notifications. */
constexpr auto fw_idl_esp_models = model_range<13>(1200);
/* Filter changes are learnt from generic-configuration messages. */
constexpr auto fw_gencfg_models = model_range<21>(1000);

template <size_t N>
constexpr bool set_has(const std::array<uint16_t, N> &set, uint16_t model) {
    return std::find(set.begin(), set.end(), model) != set.end();
}

template <size_t N, size_t M>
constexpr bool set_within(const std::array<uint16_t, N> &inner,
                          const std::array<uint16_t, M> &outer) {
    return std::all_of(inner.begin(), inner.end(), [&](uint16_t m) { return set_has(outer, m); });
}

template <size_t N>
constexpr bool set_is_strictly_ascending(const std::array<uint16_t, N> &set) {
    return std::adjacent_find(set.begin(), set.end(),
                              [](uint16_t a, uint16_t b) { return a >= b; }) == set.end();
}

static_assert(fw_db_configured_model.size() == 1);
static_assert(fw_policer_stats_models.size() == 20);
static_assert(fw_enhanced_policer_models.size() == 5);
static_assert(fw_local_fwd_models.size() == 53);
static_assert(fw_tc_counter_models.size() == 8);
static_assert(fw_idl_esp_models.size() == 13);
static_assert(fw_gencfg_models.size() == 21);
static_assert(set_within(fw_idl_esp_models, fw_local_fwd_models));
static_assert(set_within(fw_policer_stats_models, fw_gencfg_models));
static_assert(!set_has(fw_policer_stats_models, fw_db_configured_model[0]));
static_assert(set_is_strictly_ascending(fw_policer_stats_models) &&
              set_is_strictly_ascending(fw_gencfg_models) &&
              set_is_strictly_ascending(fw_enhanced_policer_models) &&
              set_is_strictly_ascending(fw_local_fwd_models) &&
              set_is_strictly_ascending(fw_tc_counter_models) &&
              set_is_strictly_ascending(fw_idl_esp_models));
/* Model codes are never 0: 0 stands for "no product record". */
static_assert(!set_has(fw_gencfg_models, 0) && !set_has(fw_local_fwd_models, 0) &&
              !set_has(fw_enhanced_policer_models, 0) && !set_has(fw_tc_counter_models, 0) &&
              fw_db_configured_model[0] != 0);

template <size_t N>
int model_in(const std::array<uint16_t, N> &set) {
    uint16_t model;
    return fw_product_model(&model) && set_has(set, model);
}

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
        daemon_trace(fw_dtf_options, 4, 0, "%s: registering the %s table failed", "mib_fw_init",
                     what);
    }
}

}  // namespace

int fw_product_model(uint16_t *model) {
    const product_info_t *info = product_infop ? product_infop : product_info_data();
    if (info == nullptr) {
        *model = 0;
        return 0;
    }
    *model = info->model;
    return 1;
}

int fw_model_is_db_configured(void) {
    return model_in(fw_db_configured_model);
}
int fw_model_in_policer_stats(void) {
    return model_in(fw_policer_stats_models);
}
int fw_model_in_enhanced_policer(void) {
    return model_in(fw_enhanced_policer_models);
}
int fw_model_in_local_fwd(void) {
    return model_in(fw_local_fwd_models);
}
int fw_model_in_tc_counter(void) {
    return model_in(fw_tc_counter_models);
}
int fw_model_in_idl_esp(void) {
    return model_in(fw_idl_esp_models);
}
int fw_model_in_gencfg(void) {
    return model_in(fw_gencfg_models);
}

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
