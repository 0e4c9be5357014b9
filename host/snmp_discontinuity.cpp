/*
 * snmp_discontinuity.cpp: the counter discontinuity table over net-snmp (see
 * snmp_discontinuity.h).
 *
 * Layout below the module's root: 5.1.1.F.C.T, F and C length-prefixed names, T the MIB counter
 * type, in the order of the backend's epoch map (length first, then bytewise), which is the
 * OID order of the index. A request is answered from the map itself: GET by find, GET-NEXT by
 * lower or upper bound on a key decoded from the request's OID into one scratch key whose
 * strings keep their capacity, so a request allocates nothing of its own. Registered without
 * GETBULK: net-snmp turns a GETBULK into GET-NEXT rounds.
 */
#include "snmp_discontinuity.h"

// clang-format off
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <algorithm>
#include <array>

#include "agent_core.h"
#include "serkad_host.h"
#include "snmp_readonly.h"

namespace serkad::snmp {

namespace {

using ducolib_nft::EpochKey;
using ducolib_nft::Epochs;
using Iter = Epochs::const_iterator;

constexpr oid kByteMax = 0xff;
constexpr oid kTypeMax = 0xff;

/* The smallest name after every name of the same length that `name` begins: the last byte
 * below 0xff raised by one and those after it cleared, or one byte longer, all zero. */
void raise_to_successor(std::string &name) {
    for (size_t i = name.size(); i-- > 0;) {
        auto b = static_cast<unsigned char>(name[i]);
        if (b != kByteMax) {
            name[i] = static_cast<char>(b + 1);
            std::fill(name.begin() + static_cast<std::ptrdiff_t>(i) + 1, name.end(), '\0');
            return;
        }
    }
    name.assign(name.size() + 1, '\0');
}

enum class Name { Whole, Short, Over };

/* Reads a length-prefixed name at index[*pos] into `out`. Short: the index ended inside it (out
 * padded with zero bytes to its length); Over: a sub-identifier past a byte's range (out
 * padded with 0xff to its length). */
Name read_name(std::span<const oid> index, size_t *pos, oid len, std::string &out) {
    out.clear();
    for (oid j = 0; j < len; ++j) {
        if (*pos == index.size()) {
            out.resize(len, '\0');
            return Name::Short;
        }
        const oid v = index[(*pos)++];
        if (v > kByteMax) {
            out.resize(len, static_cast<char>(kByteMax));
            return Name::Over;
        }
        out.push_back(static_cast<char>(v));
    }
    return Name::Whole;
}

EpochKey &scratch() {
    static EpochKey key;
    return key;
}

/* The first row at or after the position `index` names, before passing over long rows. */
Iter first_after(const Epochs &epochs, std::span<const oid> index) {
    EpochKey &k = scratch();
    k.filter.clear();
    k.counter.clear();
    k.mib_type = 0;
    size_t pos = 0;
    if (pos == index.size()) return epochs.begin();
    const oid flen = index[pos++];
    if (flen > MAX_OID_LEN) return epochs.end(); /* longer filters are never addressable */
    switch (read_name(index, &pos, flen, k.filter)) {
        case Name::Short:
            return epochs.lower_bound(k);
        case Name::Over:
            raise_to_successor(k.filter);
            return epochs.lower_bound(k);
        case Name::Whole:
            break;
    }
    if (pos == index.size()) return epochs.lower_bound(k);
    const oid clen = index[pos++];
    if (clen > MAX_OID_LEN) {
        raise_to_successor(k.filter);
        return epochs.lower_bound(k);
    }
    switch (read_name(index, &pos, clen, k.counter)) {
        case Name::Short:
            return epochs.lower_bound(k);
        case Name::Over:
            raise_to_successor(k.counter);
            return epochs.lower_bound(k);
        case Name::Whole:
            break;
    }
    if (pos == index.size()) return epochs.lower_bound(k);
    const oid type = index[pos];
    k.mib_type = static_cast<uint8_t>(std::min(type, kTypeMax));
    return epochs.upper_bound(k); /* the row itself, or anything below it, comes before */
}

bool addressable(const EpochKey &k, size_t root_len) {
    return root_len + 3 + k.filter.size() + k.counter.size() <= MAX_OID_LEN;
}

/* Writes the row's OID, `root` then the index, into `out`; returns its length. */
size_t row_oid(std::span<const oid> root, const EpochKey &k, oid *out) {
    size_t n = std::copy(root.begin(), root.end(), out) - out;
    out[n++] = k.filter.size();
    for (unsigned char ch : k.filter) out[n++] = ch;
    out[n++] = k.counter.size();
    for (unsigned char ch : k.counter) out[n++] = ch;
    out[n++] = k.mib_type;
    return n;
}

struct Table {
    std::array<oid, MAX_OID_LEN> column{}; /* the module's root, then 5.1.1 */
    size_t column_len = 0;
    uint64_t agent_start_usec = 0;
};

Table &table() {
    static Table t;
    return t;
}

void set_ticks(netsnmp_variable_list *vb, uint64_t epoch_usec) {
    const u_long ticks = discontinuity_ticks(epoch_usec, table().agent_start_usec);
    snmp_set_var_typed_value(vb, ASN_TIMETICKS, &ticks, sizeof ticks);
}

int handle(netsnmp_mib_handler *, netsnmp_handler_registration *,
           netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    if (serkad::snmp::refuse_writes(reqinfo, requests)) return SNMP_ERR_NOERROR;
    const Table &t = table();
    const std::span<const oid> column(t.column.data(), t.column_len);
    const Epochs &epochs = ducolib_nft::epochs();
    for (netsnmp_request_info *r = requests; r; r = r->next) {
        if (r->processed) continue;
        netsnmp_variable_list *vb = r->requestvb;
        const std::span<const oid> name(vb->name, vb->name_length);
        const bool in_column =
            name.size() >= column.size() && std::equal(column.begin(), column.end(), name.begin());
        const std::span<const oid> index =
            in_column ? name.subspan(column.size()) : std::span<const oid>{};
        if (reqinfo->mode == MODE_GET) {
            const Iter it = in_column ? discontinuity_exact(epochs, index) : epochs.end();
            if (it == epochs.end())
                netsnmp_set_request_error(reqinfo, r,
                                          in_column ? SNMP_NOSUCHINSTANCE : SNMP_NOSUCHOBJECT);
            else
                set_ticks(vb, it->second);
            continue;
        }
        /* Before the column (the group or the entry themselves): from the first row. */
        const bool before = !in_column && snmp_oid_compare(vb->name, vb->name_length, column.data(),
                                                           column.size()) < 0;
        if (!in_column && !before) continue; /* left as it is: on to the next subtree */
        const Iter it = discontinuity_next(epochs, index, column.size());
        if (it == epochs.end()) continue;
        oid out[MAX_OID_LEN];
        snmp_set_var_objid(vb, out, row_oid(column, it->first, out));
        set_ticks(vb, it->second);
    }
    return SNMP_ERR_NOERROR;
}

}  // namespace

Iter discontinuity_exact(const Epochs &epochs, std::span<const oid> index) {
    EpochKey &k = scratch();
    size_t pos = 0;
    for (std::string *name : {&k.filter, &k.counter}) {
        if (pos == index.size() || index[pos] > MAX_OID_LEN) return epochs.end();
        const oid len = index[pos++];
        if (read_name(index, &pos, len, *name) != Name::Whole) return epochs.end();
    }
    if (pos + 1 != index.size() || index[pos] > kTypeMax) return epochs.end();
    k.mib_type = static_cast<uint8_t>(index[pos]);
    return epochs.find(k);
}

Iter discontinuity_next(const Epochs &epochs, std::span<const oid> index, size_t root_len) {
    Iter it = first_after(epochs, index);
    while (it != epochs.end() && !addressable(it->first, root_len)) ++it;
    return it;
}

uint32_t discontinuity_ticks(uint64_t epoch_usec, uint64_t agent_start_usec) {
    if (epoch_usec <= agent_start_usec) return 0;
    return static_cast<uint32_t>(
        std::min<uint64_t>((epoch_usec - agent_start_usec) / 10000, UINT32_MAX));
}

bool register_discontinuities(std::string *error) {
    Table &t = table();
    const auto root = serkad::agent::root_oid();
    t.column_len = std::copy(root.begin(), root.end(), t.column.begin()) - t.column.begin();
    for (oid o : kDiscontinuityColumn) t.column[t.column_len++] = o;
    /* sysUpTime counts from net-snmp's start; the epochs from the host clock's. */
    const uint64_t uptime_usec = static_cast<uint64_t>(netsnmp_get_agent_uptime()) * 10000;
    const uint64_t now = serkad_clock_now_usec();
    t.agent_start_usec = now > uptime_usec ? now - uptime_usec : 0;

    std::array<oid, MAX_OID_LEN> reg_oid{};
    size_t reg_len = std::copy(root.begin(), root.end(), reg_oid.begin()) - reg_oid.begin();
    reg_oid[reg_len++] = kDiscontinuityColumn[0];
    netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
        "qirFWCounterDiscontinuityTable", &handle, reg_oid.data(), reg_len, HANDLER_CAN_RONLY);
    if (!reg || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
        *error = "cannot register the counter discontinuity table with the SNMP agent";
        return false;
    }
    return true;
}

}  // namespace serkad::snmp
