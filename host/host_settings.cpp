/*
 * host_settings.cpp: the host's settings as a module reads them: cache lifetime,
 * configuration-check mode, the runtime directory, the product record and flags, platform hooks by
 * name and the product-variable database; and serkad_host_reset, which returns the whole host to
 * its start.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent_core.h"
#include "host_internal.h"
#include "serkad.h"
#include "serkad_host.h"

namespace {

// Keeps the settings in one long-lived struct: the setters write it and the readers look at it on
// each call, so a change shows at the next read. Two values are also plain globals: product_infop,
// which publish_product derives from the struct, and enhanced_policer_configured, which is written
// directly. Code that changes has_product or infop_visible must therefore call publish_product
// afterwards. Hooks and database values sit in maps by name, and a reset replaces the struct's
// contents in place.
constexpr uint32_t kDefaultCacheLifetime = 5;

struct Hook {
    bool present = false;
    int result = 0;
    // Counts calls made while the hook is absent too.
    uint64_t calls = 0;
};

struct DbValue {
    // Any code but OMVADB_OK is what a read returns, and the bytes are then ignored.
    int code = OMVADB_OK;
    std::vector<uint8_t> bytes;
};

struct Settings {
    uint32_t cache_lifetime = kDefaultCacheLifetime;
    bool batch_reads = true;
    bool config_check = false;
    std::string runtime_dir;
    bool has_product = false;
    bool infop_visible = true;
    product_info_t product{};
    bool velseries = false;
    bool routing_sub_model = false;
    std::map<std::string, Hook, std::less<>> hooks;
    std::map<std::string, DbValue, std::less<>> db;
};
// Allocated once and never freed, so the address stays fixed and product_infop can point into the
// struct across resets.
Settings &settings() {
    static auto *s = new Settings();
    return *s;
}

// With a product set but infop_visible false, product_infop is null while product_info_data()
// still returns the record.
void publish_product() {
    Settings &s = settings();
    product_infop = s.has_product && s.infop_visible ? &s.product : nullptr;
}

}  // namespace

namespace serkad::internal {

void reset_settings() {
    settings() = Settings{};
    publish_product();
    enhanced_policer_configured = 0;
}

}  // namespace serkad::internal

extern "C" {

product_info_t *product_infop = nullptr;
uint8_t enhanced_policer_configured = 0;

/* ---- What a module reads ---- */

product_info_t *product_info_data(void) {
    return settings().has_product ? &settings().product : nullptr;
}

int product_is_velseries(void) {
    return settings().velseries ? 1 : 0;
}

int quro_sub_model_is_routing(void) {
    return settings().routing_sub_model ? 1 : 0;
}

int platform_hook_vcall(const char *hook, uintptr_t arg1, uintptr_t arg2) {
    (void)arg1;
    (void)arg2;
    if (!hook) return 0;
    // operator[] makes an entry for an unknown name, so its calls are counted before, or without,
    // any result being set.
    Hook &h = settings().hooks[hook];
    ++h.calls;
    return h.present ? h.result : 0;
}

int omvadb_get_value(const char *key, void *buffer, size_t size) {
    if (!key || (!buffer && size > 0)) return EINVAL;
    const auto &db = settings().db;
    auto it = db.find(std::string_view(key));
    if (it == db.end()) return OMVADB_NOT_PRESENT;
    if (it->second.code != OMVADB_OK) return it->second.code;
    // Copies the shorter of the two lengths and reports neither: an 8-byte value read into 4 bytes
    // gives its first 4, and a 2-byte value leaves the last 2 bytes of the buffer untouched.
    const size_t n = std::min(size, it->second.bytes.size());
    if (n) std::memcpy(buffer, it->second.bytes.data(), n);
    return OMVADB_OK;
}

int serkad_config_check(void) {
    return settings().config_check ? 1 : 0;
}

// The pointer is into the stored string, so it holds only until the directory is set again or the
// settings are reset.
const char *serkad_runtime_dir(void) {
    const std::string &dir = settings().runtime_dir;
    return dir.empty() ? nullptr : dir.c_str();
}

/* ---- Control ---- */

void serkad_set_cache_lifetime(uint32_t seconds) {
    settings().cache_lifetime = seconds;
}
uint32_t serkad_cache_lifetime(void) {
    return settings().cache_lifetime;
}
void serkad_set_batch_reads(int on) {
    settings().batch_reads = on != 0;
}
int serkad_batch_reads(void) {
    return settings().batch_reads ? 1 : 0;
}
void serkad_set_config_check(int on) {
    settings().config_check = on != 0;
}

void serkad_set_runtime_dir(const char *dir) {
    settings().runtime_dir = dir != nullptr ? dir : "";
}

void serkad_set_product(uint16_t model, const char *name) {
    Settings &s = settings();
    s.product = product_info_t{};
    s.product.model = model;
    // The record was zeroed just above, so copying at most size - 1 characters leaves a terminator
    // after a name cut short.
    if (name) std::strncpy(s.product.name, name, sizeof s.product.name - 1);
    s.has_product = true;
    publish_product();
}

void serkad_clear_product(void) {
    settings().has_product = false;
    settings().product = product_info_t{};
    publish_product();
}

void serkad_set_product_infop_visible(int on) {
    settings().infop_visible = on != 0;
    publish_product();
}

void serkad_set_velseries(int on) {
    settings().velseries = on != 0;
}
void serkad_set_routing_sub_model(int on) {
    settings().routing_sub_model = on != 0;
}
void serkad_set_enhanced_policer_configured(int on) {
    enhanced_policer_configured = on ? 1 : 0;
}

int serkad_set_platform_hook(const char *name, int result) {
    if (!name) return -1;
    // An existing entry is reused, so its call count carries on.
    Hook &h = settings().hooks[name];
    h.present = true;
    h.result = result;
    return 0;
}

void serkad_clear_platform_hook(const char *name) {
    if (!name) return;
    auto it = settings().hooks.find(std::string_view(name));
    // The entry stays, keeping its call count; later calls return 0 again.
    if (it != settings().hooks.end()) it->second.present = false;
}

uint64_t serkad_platform_hook_calls(const char *name) {
    if (!name) return 0;
    auto it = settings().hooks.find(std::string_view(name));
    return it == settings().hooks.end() ? 0 : it->second.calls;
}

// Replaces the whole entry, including a result code set earlier. A length of 0 stores a value that
// is present but empty.
int serkad_omvadb_set(const char *key, const void *value, size_t length) {
    if (!key || (!value && length > 0)) return -1;
    DbValue v;
    v.code = OMVADB_OK;
    if (length)
        v.bytes.assign(static_cast<const uint8_t *>(value),
                       static_cast<const uint8_t *>(value) + length);
    settings().db[key] = std::move(v);
    return 0;
}

// Drops any stored bytes, so a read returns the code and leaves the caller's buffer alone.
int serkad_omvadb_set_result(const char *key, int code) {
    if (!key) return -1;
    DbValue v;
    v.code = code;
    settings().db[key] = std::move(v);
    return 0;
}

void serkad_omvadb_remove(const char *key) {
    if (!key) return;
    auto it = settings().db.find(std::string_view(key));
    if (it != settings().db.end()) settings().db.erase(it);
}

void serkad_omvadb_clear(void) {
    settings().db.clear();
}

void serkad_host_reset(void) {
    serkad_agent_reset();  // first: its held answers own timers
    serkad::internal::reset_settings();
    serkad::internal::reset_trace();
    serkad::internal::reset_callbacks();
    serkad::internal::reset_stats();
    serkad::internal::reset_agent_stats();
    // Drops remaining timers and deferred work without running them, including any the resets
    // above might have left, and returns to the real clock.
    serkad::internal::reset_clock_and_loop();
}

}  // extern "C"
