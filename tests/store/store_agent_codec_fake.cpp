// The agent's key-to-context decoding as the store uses it, for builds without the host's
// agent framework: components by descriptor, strings with their length byte first, integers
// most significant byte first.
#include <cstring>

#include "serkad_agent.h"

extern "C" {

int snmpEntry_init_oev(const uint32_t *descriptor, snmp_oev_t *oev) {
    if (descriptor == nullptr || oev == nullptr) return -1;
    std::memset(oev, 0, sizeof *oev);
    uint32_t n = 0;
    for (const uint32_t *d = descriptor; !(d[0] == 2 && d[1] == 0); d += 3) {
        bool string = d[0] == 1 && d[1] >= 2 && d[1] <= SNMP_OEV_BYTES;
        bool integer = d[0] == 2 && d[1] >= 1 && d[1] <= 4;
        if (n == SNMP_OEV_COMPONENTS || (!string && !integer)) return -1;
        oev->comp[n].kind = d[0];
        oev->comp[n].size = d[1];
        n++;
    }
    oev->descriptor = descriptor;
    oev->ncomponents = n;
    return 0;
}

int key2oevalue(const uint8_t *key, size_t key_len, snmp_oev_t *oev, int *overflow) {
    if (overflow != nullptr) *overflow = 0;
    if (oev == nullptr || oev->descriptor == nullptr) return -1;
    size_t at = 0;
    for (uint32_t i = 0; i < oev->ncomponents; i++) {
        snmp_oev_component &c = oev->comp[i];
        std::memset(c.bytes, 0, sizeof c.bytes);
        c.len = 0;
        if (at >= key_len) continue;
        size_t want = c.kind == 1 ? size_t{key[at]} + 1 : c.size;
        if (c.kind == 1 && want > c.size) {
            if (overflow != nullptr) *overflow = 1;
            want = c.size;
        }
        size_t n = want < key_len - at ? want : key_len - at;
        std::memcpy(c.bytes, key + at, n);
        c.len = static_cast<uint32_t>(n);
        at += n;
    }
    if (at < key_len && overflow != nullptr) *overflow = 1;
    return 0;
}

}  // extern "C"
