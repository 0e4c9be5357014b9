/*
 * agent_codec.cpp: instance codecs driven by index descriptors (oidc2key, key2oidc,
 * key2oevalue) and the index-value context's preparation.
 *
 * Invariants: for valid instances, key order (unsigned bytes) equals instance OID order,
 * because every component is either length-prefixed or of fixed width. For GET-NEXT an
 * arbitrary OID maps to a key K and a flag such that the rows after the OID are exactly the
 * rows >= K (inclusive) or > K; an element out of range (a length above the component's
 * maximum, a character above 255, an integer above its width) ends the search space of the
 * prefix before it, so K is the prefix's successor as a byte string.
 */
#include <algorithm>
#include <cstring>

#include "agent_internal.h"
#include "serkad_agent.h"

namespace {

struct Component {
    uint32_t kind;
    uint32_t size;
};

struct Descriptor {
    Component comp[SNMP_OEV_COMPONENTS];
    uint32_t count = 0;
};

constexpr uint32_t kString = 1;
constexpr uint32_t kInteger = 2;

// Reads triples up to the terminator {2, 0, 0}; false for an invalid or unterminated list.
bool parse_descriptor(const uint32_t *words, Descriptor &d) {
    if (words == nullptr) return false;
    d.count = 0;
    for (uint32_t i = 0; i <= SNMP_OEV_COMPONENTS; ++i) {
        uint32_t kind = words[3 * i];
        uint32_t size = words[3 * i + 1];
        if (kind == kInteger && size == 0) return d.count > 0;
        if (i == SNMP_OEV_COMPONENTS) return false;
        if (kind == kString) {
            if (size < 2 || size > SNMP_OEV_BYTES) return false;
        } else if (kind == kInteger) {
            if (size > 4) return false;
        } else {
            return false;
        }
        d.comp[d.count++] = {kind, size};
    }
    return false;
}

// The smallest byte string greater than every string that begins with key[0, len): strips
// trailing 0xff bytes and increments the last. 0 when there is none.
size_t successor(uint8_t *key, size_t len) {
    while (len > 0 && key[len - 1] == 0xff) --len;
    if (len == 0) return 0;
    ++key[len - 1];
    return len;
}

}  // namespace

namespace serkad::agent::detail {

bool oev_key(const snmp_oev_t &oev, uint8_t *key, size_t key_max, size_t &len) {
    len = 0;
    for (uint32_t i = 0; i < oev.ncomponents && i < SNMP_OEV_COMPONENTS; ++i) {
        const snmp_oev_component &c = oev.comp[i];
        size_t n = std::min<size_t>(c.len, SNMP_OEV_BYTES + 2);
        if (len + n > key_max) return false;
        std::memcpy(key + len, c.bytes, n);
        len += n;
    }
    return true;
}

int compare_oid(std::span<const ns_oid_t> a, std::span<const ns_oid_t> b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool is_prefix(std::span<const ns_oid_t> prefix, std::span<const ns_oid_t> oid) {
    return prefix.size() <= oid.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

}  // namespace serkad::agent::detail

extern "C" {

int oidc2key(const ns_oid_t *oid, uint32_t oid_len, uint8_t *key, size_t key_max,
             const uint32_t *descriptor, int mode, int *beyond, int *inclusive) {
    if (beyond != nullptr) *beyond = 0;
    if (inclusive != nullptr) *inclusive = 0;
    Descriptor d;
    if (!parse_descriptor(descriptor, d) || key == nullptr || key_max == 0) return 0;
    if (oid == nullptr && oid_len > 0) return 0;
    if (mode != OIDC2KEY_EXACT && mode != OIDC2KEY_NEXT) return 0;
    const bool next = mode == OIDC2KEY_NEXT;

    size_t k = 0;                  // key bytes written
    uint32_t p = 0;                // sub-identifiers read
    auto partial = [&]() -> int {  // the OID ended before the key: rows extending it follow
        if (!next) return 0;
        if (k == 0) key[k++] = 0;  // every key is >= {0}
        if (inclusive != nullptr) *inclusive = 1;
        return static_cast<int>(k);
    };
    auto past_prefix = [&]() -> int {  // nothing more under key[0, k): rows after it follow
        if (!next) return 0;
        size_t n = successor(key, k);
        if (n == 0) {
            if (beyond != nullptr) *beyond = 1;
            return 0;
        }
        if (inclusive != nullptr) *inclusive = 1;
        return static_cast<int>(n);
    };

    for (uint32_t i = 0; i < d.count; ++i) {
        const Component &c = d.comp[i];
        if (p == oid_len) return partial();
        if (c.kind == kString) {
            const uint32_t max_chars = std::min<uint32_t>(c.size - 1, 255);
            const ns_oid_t n = oid[p];
            if (n > max_chars) return past_prefix();
            if (k + 1 + n > key_max) return 0;
            key[k++] = static_cast<uint8_t>(n);
            ++p;
            for (uint32_t j = 0; j < n; ++j) {
                if (p == oid_len) return partial();
                if (oid[p] > 255) return past_prefix();
                key[k++] = static_cast<uint8_t>(oid[p++]);
            }
        } else {
            const ns_oid_t v = oid[p];
            if (c.size < 4 && v >> (8 * c.size) != 0) return past_prefix();
            if (k + c.size > key_max) return 0;
            for (uint32_t b = 0; b < c.size; ++b)
                key[k++] = static_cast<uint8_t>(v >> (8 * (c.size - 1 - b)));
            ++p;
        }
    }
    // A complete key. Exact: nothing may follow. Next: the row with this key equals the OID
    // or is a prefix of it, so only greater keys follow.
    if (!next && p != oid_len) return 0;
    return static_cast<int>(k);
}

int key2oidc(const uint8_t *key, size_t key_len, ns_oid_t *oid, size_t oid_max,
             const uint32_t *descriptor) {
    Descriptor d;
    if (!parse_descriptor(descriptor, d) || oid == nullptr) return 0;
    if (key == nullptr && key_len > 0) return 0;
    size_t k = 0;
    size_t n = 0;
    for (uint32_t i = 0; i < d.count; ++i) {
        const Component &c = d.comp[i];
        if (c.kind == kString) {
            if (k >= key_len) return 0;
            const uint32_t len = key[k];
            if (len + 1 > c.size || k + 1 + len > key_len || n + 1 + len > oid_max) return 0;
            oid[n++] = len;
            for (uint32_t j = 0; j < len; ++j) oid[n++] = key[k + 1 + j];
            k += 1 + len;
        } else {
            if (k + c.size > key_len || n + 1 > oid_max) return 0;
            ns_oid_t v = 0;
            for (uint32_t b = 0; b < c.size; ++b) v = (v << 8) | key[k + b];
            oid[n++] = v;
            k += c.size;
        }
    }
    if (k != key_len) return 0;
    return static_cast<int>(n);
}

int snmpEntry_init_oev(const uint32_t *descriptor, snmp_oev_t *oev) {
    Descriptor d;
    if (oev == nullptr || !parse_descriptor(descriptor, d)) return -1;
    std::memset(oev, 0, sizeof *oev);
    oev->descriptor = descriptor;
    oev->ncomponents = d.count;
    for (uint32_t i = 0; i < d.count; ++i) {
        oev->comp[i].kind = d.comp[i].kind;
        oev->comp[i].size = d.comp[i].size;
    }
    return 0;
}

int key2oevalue(const uint8_t *key, size_t key_len, snmp_oev_t *oev, int *overflow) {
    if (overflow != nullptr) *overflow = 0;
    Descriptor d;
    if (oev == nullptr || !parse_descriptor(oev->descriptor, d) || d.count != oev->ncomponents)
        return -1;
    if (key == nullptr && key_len > 0) return -1;
    bool over = false;
    // Each component's bytes are written, then only what its previous, longer value left past
    // the new end is zeroed: bytes past `len` are zero before and after.
    size_t k = 0;
    for (uint32_t i = 0; i < d.count; ++i) {
        snmp_oev_component &c = oev->comp[i];
        const size_t old_len = std::min<size_t>(c.len, sizeof c.bytes);
        c.kind = d.comp[i].kind;
        c.size = d.comp[i].size;
        size_t keep = 0;
        if (k < key_len) {
            size_t want = c.kind == kString ? size_t{1} + key[k] : c.size;
            if (c.kind == kString && want > c.size) over = true;
            size_t take = std::min(want, key_len - k);
            keep = std::min<size_t>(take, SNMP_OEV_BYTES);
            if (keep < take) over = true;
            std::memcpy(c.bytes, key + k, keep);
            k += take;
            if (take < want) k = key_len;  // the key ends inside this component
        }
        if (old_len > keep) std::memset(c.bytes + keep, 0, old_len - keep);
        c.len = static_cast<uint32_t>(keep);
    }
    if (k < key_len) over = true;
    if (overflow != nullptr) *overflow = over ? 1 : 0;
    return 0;
}

}  // extern "C"
