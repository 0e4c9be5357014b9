/*
 * fw_model.cpp: the platform model sets, the module parameter mib_fw_params and the rules
 * that read them: which reads ask for extended statistics, and when policer counts are kept
 * as enhanced statistics.
 *
 * The model sets are fixed tables; the relations the module relies on between them are
 * checked at compile time. Every unit that needs one of these rules calls it here: the
 * synchronous reads, the asynchronous engine, the counter scan's paging and the cache.
 */
#include "fw_model.h"

#include <algorithm>
#include <array>

uint8_t mib_fw_params;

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

void fw_model_release(void) {
    mib_fw_params = 0;
}

int fw_enhanced_policer_stats(void) {
    return enhanced_policer_configured != 0 &&
           (mib_fw_params != 0 || fw_model_in_enhanced_policer() != 0);
}

uint8_t fw_ext_stats_flag(uint32_t type) {
    uint32_t read_type = fw_read_type(type);
    if (read_type == DFW_TYPE_HPOLICER && fw_model_in_policer_stats()) return 1;
    if (fw_enhanced_policer_stats()) return 1;
    return 0;
}

uint8_t fw_ext_stats_flag_remote(uint32_t type) {
    uint32_t read_type = fw_read_type(type);
    return ((read_type == DFW_TYPE_HPOLICER || enhanced_policer_configured != 0) &&
            mib_fw_params != 0)
               ? 1
               : 0;
}
