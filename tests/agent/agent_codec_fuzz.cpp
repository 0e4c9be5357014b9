// libFuzzer target of the instance codecs. The input picks a descriptor (the legacy or counter
// index, or one built from the input), a query OID and a row OID; sub-identifiers are mostly
// small, with escapes to the edge values. Checked: exact decoding round-trips through key2oidc
// and key2oevalue; any key that key2oidc accepts comes back from oidc2key; and the GET-NEXT
// key is exact: a valid row follows the query by OID comparison iff its key is >= the key
// (inclusive) or > it, and no row follows when nothing can.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent_internal.h"
#include "serkad_agent.h"

namespace {

using Oid = std::vector<ns_oid_t>;
using serkad::agent::detail::compare_oid;
using serkad::agent::detail::kKeyMax;

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    ns_oid_t sub_id() {
        const uint8_t b = byte();
        switch (b) {
            case 250:
                return 255;
            case 251:
                return 256;
            case 252:
                return 65535;
            case 253:
                return 65536;
            case 254:
                return 0xffffffffu;
            case 255: {
                ns_oid_t v = 0;  // four reads in order: an input replays alike under any compiler
                for (int i = 0; i < 4; ++i) v = v << 8 | byte();
                return v;
            }
            default:
                return b % 140;
        }
    }
    Oid oid() {
        Oid o(byte() % 80);
        for (ns_oid_t &s : o) s = sub_id();
        return o;
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<uint32_t> descriptor(Input &in) {
    switch (in.byte() % 3) {
        case 0:
            return {1, 25, 0, 1, 25, 0, 2, 0, 0};
        case 1:
            return {1, 128, 0, 1, 128, 0, 2, 2, 0, 2, 0, 0};
        default:
            break;
    }
    std::vector<uint32_t> d;
    const uint32_t count = 1 + in.byte() % SNMP_OEV_COMPONENTS;
    for (uint32_t i = 0; i < count; ++i) {
        if (in.byte() % 2 == 0) {
            d.insert(d.end(), {1, 2 + in.byte() % 10u, 0});
        } else {
            d.insert(d.end(), {2, 1 + in.byte() % 4u, 0});
        }
    }
    d.insert(d.end(), {2, 0, 0});
    return d;
}

// The exact key of an OID, empty when it is no valid instance.
std::vector<uint8_t> exact(const Oid &o, const uint32_t *d) {
    uint8_t key[kKeyMax];
    int n = oidc2key(o.data(), static_cast<uint32_t>(o.size()), key, sizeof key, d, OIDC2KEY_EXACT,
                     nullptr, nullptr);
    return std::vector<uint8_t>(key, key + std::max(n, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    const std::vector<uint32_t> d = descriptor(in);
    const Oid query = in.oid();
    const Oid row = in.oid();

    // Exact decoding and back.
    for (const Oid *o : {&query, &row}) {
        std::vector<uint8_t> key = exact(*o, d.data());
        if (key.empty()) continue;
        ns_oid_t back[kKeyMax];
        int m = key2oidc(key.data(), key.size(), back, std::size(back), d.data());
        check(Oid(back, back + std::max(m, 0)) == *o);
        snmp_oev_t oev;
        check(snmpEntry_init_oev(d.data(), &oev) == 0);
        int overflow = 1;
        check(key2oevalue(key.data(), key.size(), &oev, &overflow) == 0 && overflow == 0);
        uint8_t again[kKeyMax];
        size_t len = 0;
        check(serkad::agent::detail::oev_key(oev, again, sizeof again, len));
        check(std::vector<uint8_t>(again, again + len) == key);
    }

    // Arbitrary key bytes: what key2oidc accepts is an exact instance of that key.
    {
        std::vector<uint8_t> bytes(in.byte() % 40);
        for (uint8_t &b : bytes) b = in.byte();
        ns_oid_t o[kKeyMax];
        int m = key2oidc(bytes.data(), bytes.size(), o, std::size(o), d.data());
        if (m > 0) check(exact(Oid(o, o + m), d.data()) == bytes);
        snmp_oev_t oev;
        check(snmpEntry_init_oev(d.data(), &oev) == 0);
        int overflow = 0;
        check(key2oevalue(bytes.data(), bytes.size(), &oev, &overflow) == 0);
        if (m > 0) check(overflow == 0);
    }

    // GET-NEXT: the key splits the rows exactly where the query does.
    uint8_t key[kKeyMax];
    int beyond = 0;
    int inclusive = 0;
    int n = oidc2key(query.data(), static_cast<uint32_t>(query.size()), key, sizeof key, d.data(),
                     OIDC2KEY_NEXT, &beyond, &inclusive);
    check(n > 0 || beyond == 1);
    const std::vector<uint8_t> row_key = exact(row, d.data());
    if (!row_key.empty()) {
        const bool follows = compare_oid(row, query) > 0;
        if (beyond != 0) {
            check(!follows);
        } else {
            const std::vector<uint8_t> k(key, key + n);
            check(follows == (inclusive != 0 ? row_key >= k : row_key > k));
        }
    }
    return 0;
}
