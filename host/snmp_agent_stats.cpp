/*
 * snmp_agent_stats.cpp: the agent-statistics group over net-snmp (see snmp_agent_stats.h).
 *
 * Layout below qirFWAgentStats (the module's subtree .4):
 *   1..10.0                     scalars (held answers, rows passed over, cached answers,
 *                               pending, queued, pending maximum)
 *   11.1.COL.KIND               qirFWReadTable, COL 2..8, KIND 1..4
 *   12.1.COL.KIND.BUCKET        qirFWReadLatencyTable, COL 2..3, BUCKET 1..17
 *   13.1.COL.BUCKET             qirFWHeldTimeTable, COL 2..3
 *   14.1.COL.KIND.CODE          qirFWSendFailTable, COL 2..3, rows of the codes seen
 * Each request takes one snapshot, sorted by OID, and answers GET and GET-NEXT from it; the
 * group is registered without GETBULK, so net-snmp turns a GETBULK into GET-NEXT rounds.
 */
#include "snmp_agent_stats.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <algorithm>
#include <cstring>

#include "agent_core.h"
#include "agent_stats.h"
#include "snmp_readonly.h"

namespace serkad::snmp {

namespace {

namespace st = serkad::stats;
using Type = StatsObject::Type;

// The module's root with arc 4 appended. Both the registration and the answers build on it; were
// they to differ, the handler would return names outside the subtree it is registered for.
std::vector<oid> group_root() {
    auto root = serkad::agent::root_oid();
    std::vector<oid> o(root.begin(), root.end());
    o.push_back(4);
    return o;
}

// For numeric objects, whose text stays empty. Text rows are pushed directly by
// agent_stats_objects.
void add(std::vector<StatsObject> &out, Type type, std::vector<uint32_t> suffix, uint64_t number) {
    out.push_back({type, std::move(suffix), number, {}});
}

// A negative code is not an errno value, so it has no strerror text and is named "other". Both the
// SNMP table and the JSON take their names from here.
std::string code_text(int code) {
    if (code < 0) return "other";
    return std::strerror(code);
}

// Negative when `a` comes before `b`, 0 when equal. A prefix sorts before its extensions, so a
// GET-NEXT on the bare group root finds the group's first object.
int compare(const oid *a, size_t alen, const std::vector<oid> &b) {
    return snmp_oid_compare(a, alen, b.data(), b.size());
}

// Suffix {8, 0} gives the group root followed by .8.0, the full name a request carries.
std::vector<oid> full_oid(const std::vector<oid> &root, const StatsObject &o) {
    std::vector<oid> name = root;
    name.insert(name.end(), o.suffix.begin(), o.suffix.end());
    return name;
}

void set_value(netsnmp_variable_list *vb, const StatsObject &o) {
    switch (o.type) {
        case Type::Counter64: {
            counter64 c{};
            // net-snmp keeps a 64-bit counter as two 32-bit halves, each in a u_long that may
            // itself be wider, hence the mask. 4294967301 is split into high 1 and low 5.
            c.high = static_cast<u_long>(o.number >> 32);
            c.low = static_cast<u_long>(o.number & 0xffffffffu);
            snmp_set_var_typed_value(vb, ASN_COUNTER64, &c, sizeof c);
            break;
        }
        case Type::Gauge32:
        case Type::Unsigned32: {
            // Clamped, not wrapped: 5000000000 is reported as 4294967295, where a plain cut to 32
            // bits would show a misleadingly small 705032704. The value is passed as a u_long
            // because net-snmp takes its 32-bit types in a long.
            u_long v = static_cast<u_long>(std::min<uint64_t>(o.number, 0xffffffffu));
            snmp_set_var_typed_value(vb, o.type == Type::Gauge32 ? ASN_GAUGE : ASN_UNSIGNED, &v,
                                     sizeof v);
            break;
        }
        case Type::Text:
            snmp_set_var_typed_value(vb, ASN_OCTET_STR, o.text.data(), o.text.size());
            break;
    }
}

// Returns SNMP_ERR_NOERROR in every case; a name that is not found is marked on its own request,
// so the other variables of the same packet still get their answers.
int handle(netsnmp_mib_handler *, netsnmp_handler_registration *,
           netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    if (serkad::snmp::refuse_writes(reqinfo, requests)) return SNMP_ERR_NOERROR;
    const std::vector<oid> root = group_root();
    const std::vector<StatsObject> objects = agent_stats_objects();
    // Parallel to `objects`: names[i] is the full OID of objects[i], so a position found in one
    // indexes the other. Nothing may reorder either of them alone.
    std::vector<std::vector<oid>> names;
    names.reserve(objects.size());
    for (const StatsObject &o : objects) names.push_back(full_oid(root, o));

    for (netsnmp_request_info *r = requests; r; r = r->next) {
        // Already answered elsewhere in the handler chain; going on would overwrite that answer.
        if (r->processed) continue;
        netsnmp_variable_list *vb = r->requestvb;
        if (reqinfo->mode == MODE_GET) {
            // GET wants the exact name. A table or column OID without its index matches nothing
            // and gets noSuchInstance, not a nearby row.
            auto it = std::find_if(names.begin(), names.end(), [&](const std::vector<oid> &n) {
                return compare(vb->name, vb->name_length, n) == 0;
            });
            if (it == names.end())
                netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
            else
                set_value(vb, objects[static_cast<size_t>(it - names.begin())]);
            continue;
        }
        // The first name strictly after the one asked for: .8.0 leads to .9.0, and .8 leads to
        // .8.0. Strictness is what makes a walk advance; returning an equal name would repeat it
        // forever. The binary search relies on `names` being in ascending OID order.
        auto it = std::upper_bound(names.begin(), names.end(), vb,
                                   [](const netsnmp_variable_list *q, const std::vector<oid> &n) {
                                       return compare(q->name, q->name_length, n) < 0;
                                   });
        if (it == names.end()) continue; /* left as it is: net-snmp goes on to the next subtree */
        // A GET-NEXT answer carries the name found as well as its value, and the client continues
        // its walk from that name.
        snmp_set_var_objid(vb, it->data(), it->size());
        set_value(vb, objects[static_cast<size_t>(it - names.begin())]);
    }
    return SNMP_ERR_NOERROR;
}

}  // namespace

// Objects must be added in ascending OID order, because handle() searches the result without
// sorting it. That is why each table loops over the column first, then the kind, then the bucket
// or code; a new object has to go in at its place by number.
std::vector<StatsObject> agent_stats_objects() {
    const st::Snapshot &s = st::current();
    std::vector<StatsObject> out;
    out.reserve(256);
    add(out, Type::Counter64, {1, 0}, s.held_total);
    add(out, Type::Gauge32, {2, 0}, serkad::agent::held_count());
    add(out, Type::Counter64, {3, 0}, serkad::agent::held_expired());
    add(out, Type::Counter64, {4, 0}, serkad::agent::rows_passed_over());
    // Reason r becomes scalar 5 + r. The next scalar is fixed at 8, so the numbering has room for
    // three reasons; a fourth would collide with the pending gauge.
    for (uint32_t r = 0; r < SERKAD_CACHED_REASONS; ++r)
        add(out, Type::Counter64, {5 + r, 0}, s.cached[r]);
    add(out, Type::Gauge32, {8, 0}, s.engine.pending);
    add(out, Type::Gauge32, {9, 0}, s.engine.queued);
    add(out, Type::Gauge32, {10, 0}, s.pending_max);

    for (uint32_t col = 2; col <= 8; ++col) {
        for (uint32_t k = 0; k < st::kKinds; ++k) {
            const st::ReadKind &rk = s.reads[k];
            const uint64_t values[] = {
                rk.sent,    rk.answered, rk.send_failed,       rk.read_failed,
                rk.expired, rk.retried,  rk.latency_usec_total};
            add(out, Type::Counter64, {11, 1, col, k + 1}, values[col - 2]);
        }
    }
    // Column 2 is the bucket's bound in milliseconds, the same for each kind, and column 3 the
    // count. The count for the second kind's first bucket is 12.1.3.2.1.
    for (uint32_t col = 2; col <= 3; ++col)
        for (uint32_t k = 0; k < st::kKinds; ++k)
            for (uint32_t b = 0; b < st::kBuckets; ++b)
                add(out, col == 2 ? Type::Unsigned32 : Type::Counter64, {12, 1, col, k + 1, b + 1},
                    col == 2 ? st::bucket_bound_ms(b) : s.reads[k].latency[b]);
    for (uint32_t col = 2; col <= 3; ++col)
        for (uint32_t b = 0; b < st::kBuckets; ++b)
            add(out, col == 2 ? Type::Unsigned32 : Type::Counter64, {13, 1, col, b + 1},
                col == 2 ? st::bucket_bound_ms(b) : s.held_time[b]);
    // The rows depend on which codes have occurred. They are collected again for each column,
    // since all of column 2 has to precede column 3 in OID order.
    for (uint32_t col = 2; col <= 3; ++col) {
        for (uint32_t k = 0; k < st::kKinds; ++k) {
            std::vector<st::CodeCount> codes;
            for (const st::CodeCount &c : s.reads[k].send_failed_by_code)
                if (c.count != 0) codes.push_back(c);
            // Sorted by the value that becomes the last arc, with negatives taken as 0: codes 105,
            // -1, 11 come out as -1, 11, 105. Left in their stored order, the rows could break the
            // ascending order of the names.
            std::sort(codes.begin(), codes.end(),
                      [](const st::CodeCount &a, const st::CodeCount &b) {
                          return static_cast<uint32_t>(std::max(a.code, 0)) <
                                 static_cast<uint32_t>(std::max(b.code, 0));
                      });
            for (const st::CodeCount &c : codes) {
                // OID arcs are unsigned: -1 cast directly would become 4294967295, so a negative
                // code is indexed as 0 and keeps its name "other".
                const uint32_t code = static_cast<uint32_t>(std::max(c.code, 0));
                if (col == 2)
                    out.push_back({Type::Text, {14, 1, col, k + 1, code}, 0, code_text(c.code)});
                else
                    add(out, Type::Counter64, {14, 1, col, k + 1, code}, c.count);
            }
        }
    }
    return out;
}

// The figures of agent_stats_objects again, keyed by name instead of OID. status_json embeds the
// result as "agent_statistics", which is also what the status text is made from.
nlohmann::json agent_stats_json() {
    const st::Snapshot &s = st::current();
    auto histogram = [](const st::Histogram &h) {
        nlohmann::json j = nlohmann::json::object();
        // Each bucket gets a key even when its count is 0, so the set of keys does not depend on
        // the traffic.
        for (size_t b = 0; b < st::kBuckets; ++b) j[st::bucket_name(b)] = h[b];
        return j;
    };
    nlohmann::json reads = nlohmann::json::object();
    for (size_t k = 0; k < st::kKinds; ++k) {
        const st::ReadKind &r = s.reads[k];
        // Codes with a count of 0 are left out, as in the SNMP table, but the order is the stored
        // one: nothing searches this array. It stays [] when no send has failed.
        nlohmann::json codes = nlohmann::json::array();
        for (const st::CodeCount &c : r.send_failed_by_code)
            if (c.count != 0)
                codes.push_back({{"code", std::max(c.code, 0)},
                                 {"name", code_text(c.code)},
                                 {"count", c.count}});
        reads[std::string(st::kind_name(k))] = {{"sent", r.sent},
                                                {"answered", r.answered},
                                                {"send_failed", r.send_failed},
                                                {"send_failed_by_code", codes},
                                                {"read_failed", r.read_failed},
                                                {"expired", r.expired},
                                                {"retried", r.retried},
                                                {"latency_usec_total", r.latency_usec_total},
                                                {"latency_ms", histogram(r.latency)}};
    }
    nlohmann::json cached = nlohmann::json::object();
    for (size_t i = 0; i < SERKAD_CACHED_REASONS; ++i)
        cached[std::string(st::cached_name(i))] = s.cached[i];
    return {{"reads", reads},
            {"cached_answers", cached},
            {"held_answers",
             {{"now", serkad::agent::held_count()},
              {"total", s.held_total},
              {"expired", serkad::agent::held_expired()},
              {"held_ms", histogram(s.held_time)}}},
            {"rows_passed_over", serkad::agent::rows_passed_over()},
            {"requests",
             {{"pending", s.engine.pending},
              {"queued", s.engine.queued},
              {"pending_max", s.pending_max}}}};
}

// On failure fills *error and returns false. net-snmp copies the root OID into the registration,
// so the local vector may go away on return.
bool register_agent_stats(std::string *error) {
    const std::vector<oid> root = group_root();
    netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
        "qirFWAgentStats", &handle, root.data(), root.size(), HANDLER_CAN_RONLY);
    if (!reg || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
        *error = "cannot register the agent statistics with the SNMP agent";
        return false;
    }
    return true;
}

}  // namespace serkad::snmp
