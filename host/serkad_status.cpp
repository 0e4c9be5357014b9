/*
 * serkad_status.cpp: the daemon's status, as the JSON of `fwctl status --json` and as text.
 *
 * The text is made from the JSON alone, so both always show the same figures. Neither copies
 * the router: the counts come from the router's own tallies, and the filter list holds the
 * first kStatusListCounters counters (`fwctl filter list` pages through the rest). Names in the
 * text are escaped (text_escape.h); the JSON keeps them as they are, in JSON's own escapes.
 */
#include <unistd.h>

#include <sstream>
#include <string>

#include "agent_core.h"
#include "agent_stats.h"
#include "ducolib_nft.h"
#include "serkad.h"
#include "serkad_daemon.h"
#include "serkad_host.h"
#include "snmp_agent_stats.h"
#include "stats_view.h"
#include "text_escape.h"

namespace serkad::daemon {
namespace {

namespace sim = ducolib_sim;
using nlohmann::json;

// An empty agentx_socket means the master role, and "address" is then the listen address;
// otherwise it is the AgentX socket. status_text looks up several of these keys by name, so a key
// renamed here must be renamed there too.
json snmp_json(const Options &opt) {
    serkad::snmp::Stats s = serkad::snmp::stats();
    const bool master = opt.snmp.agentx_socket.empty();
    return {{"role", master ? "master" : "agentx"},
            {"address", master ? opt.snmp.listen : opt.snmp.agentx_socket},
            {"requests", s.requests},
            {"held_rounds", s.held},
            {"outstanding", s.outstanding},
            {"stale_completions", s.stale},
            {"sets_refused", s.sets_refused},
            {"malformed", s.malformed},
            {"bad_versions", s.bad_versions},
            {"log_lines", s.log_lines},
            {"log_lines_held", s.log_lines_held}};
}

/* The module's figures: its walks, its engine counters and its allocations. */
void add_module_json(const Daemon &d, json &j) {
    // took_ms stays null until learning completes, so no reader can take a time so far for the
    // final one. status_text prints it only when "complete" is true.
    j["learning"] = {{"complete", d.learning.complete},
                     {"took_ms", d.learning.complete ? json(d.learning.took_ms) : json(nullptr)},
                     {"pages_pending", pages_pending()},
                     {"pages_queued", pages_queued()}};
    // pending and queued go to the top level, not into "engine": status_text prints whatever
    // "engine" holds, so anything added to that object also shows up on its engine line.
    const serkad_engine_figures &e = serkad::stats::current().engine;
    j["pending_requests"] = e.pending;
    j["queue"] = e.queued;
    j["engine"] = {{"stale_answers", e.stale_answers},
                   {"unknown_identities", e.unknown_identities},
                   {"walks_ended", e.walks_ended},
                   {"walks_restarted", e.walks_restarted},
                   {"retries", e.retries},
                   {"expiries", e.expiries},
                   {"batch_pages", e.batch_pages},
                   {"rows_batched", e.rows_batched},
                   {"rows_read_alone", e.rows_read_alone}};
    // The module_ figures count SERKAD_MODULE_FW alone, the others pass -1 instead of a module.
    // The text shows the zurn figures as the low arena; all_blocks is in the JSON only.
    j["allocation"] = {{"module_blocks", serkad_alloc_live_blocks(SERKAD_MODULE_FW)},
                       {"module_bytes", serkad_alloc_live_bytes(SERKAD_MODULE_FW)},
                       {"all_blocks", serkad_alloc_live_blocks(-1)},
                       {"zurn_blocks", serkad_zurn_live_blocks(-1)},
                       {"zurn_bytes", serkad_zurn_live_bytes(-1)}};
}

// Called only when the daemon has a control server, so a missing "control" key means there is
// none; status_text tests for the key before it prints the line. One stats() call supplies all the
// figures.
void add_control_json(const serkad::control::Server &control, json &j) {
    serkad::control::Server::Stats c = control.stats();
    j["control"] = {{"open", c.open},
                    {"evicted", c.evicted},
                    {"timed_out", c.timed_out},
                    {"refused_peers", c.refused_peers},
                    {"refused_busy", c.refused_busy},
                    {"buffered_bytes", c.buffered_bytes}};
}

}  // namespace

// These words go into the JSON and from there into the text. The switch has no default, so a
// compiler can warn when a new enumerator is left out; a value outside the listed ones gives "?".
const char *kind_text(sim::Kind k) {
    switch (k) {
        case sim::Kind::counter:
            return "counter";
        case sim::Kind::policer:
            return "policer";
        case sim::Kind::hpolicer:
            return "hierarchical-policer";
        case sim::Kind::type4:
            return "type4";
    }
    return "?";
}

/* The kernel-firewall backend's figures. */
json nftables_json() {
    // One status() call feeds all the members. status_text prints this object member by member, so
    // a key added here reaches the text with no change there.
    const ducolib_nft::Status s = ducolib_nft::status();
    return {{"tables", s.tables},
            {"counters", s.counters},
            {"dumps", s.dumps},
            {"dumps_retried", s.dumps_retried},
            {"reads_sync", s.reads_sync},
            {"reads_async", s.reads_async},
            {"answers_stale", s.answers_stale},
            {"reads_forgotten", s.reads_forgotten},
            {"answers_lost", s.answers_lost},
            {"monitor_events", s.monitor_events},
            {"notifications", s.notifications},
            {"overruns", s.overruns},
            {"names_passed_over", s.names_passed_over},
            {"requests_refused", s.requests_refused}};
}

// Turns one page of the list into {"filters": [...], "next": ...}. A filter's "counters" holds
// just what the page carries of it, which may be fewer than counters_total.
json listed_json(const sim::ListPage &page) {
    // Made an array from the start, so an empty page gives [] and not null. The same goes for the
    // counters of each filter.
    json filters = json::array();
    for (const sim::ListedFilter &f : page.filters) {
        json counters = json::array();
        for (const sim::ListedCounter &c : f.counters)
            counters.push_back({{"name", c.name}, {"kind", kind_text(c.kind)}});
        filters.push_back({{"name", f.name},
                           {"index", f.index},
                           {"enhanced", f.enhanced},
                           {"template", f.template_index},
                           {"counters_total", f.counters_total},
                           {"first", f.first},
                           {"counters", std::move(counters)}});
    }
    // The position to go on from, or null when the page reaches the end of the list. A next pair
    // of (7, 128) becomes {"index": 7, "at": 128}; status_json takes null as "the list is
    // complete".
    json next = page.next ? json{{"index", page.next->first}, {"at", page.next->second}} : json();
    return {{"filters", std::move(filters)}, {"next", std::move(next)}};
}

// Gathers the whole status without changing the daemon. status_text depends on the keys set here:
// all but "nftables" and "control" must be set on every path, as it reads them without checking.
json status_json(const Daemon &d) {
    json j;
    // The kernel-firewall backend has no simulated filters to list, so it gets an empty page.
    // Otherwise the listing starts at the beginning and stops at the two limits, which keeps the
    // reply bounded however large the profile is.
    json listed = listed_json(
        d.opt.nftables ? sim::ListPage{}
                       : sim::list_filters(0, 0, kStatusListCounters, kStatusListFilters));
    j["version"] = build_version();
    j["pid"] = ::getpid();
    j["rundir"] = d.rundir;
    j["profile"] = d.opt.nftables ? firewall_name(d.opt, "") : profile_name(d.profile_source);
    j["snmp"] = snmp_json(d.opt);
    add_module_json(d, j);
    if (d.opt.nftables) {
        // Must be stored before the next two lines, which read it back. Tables stand in for
        // filters here, so the text's "filters" and "counters" line works for both backends and
        // agrees with the nftables line.
        j["nftables"] = nftables_json();
        j["filters"] = j["nftables"]["tables"];
        j["counters"] = j["nftables"]["counters"];
    } else {
        j["filters"] = sim::filter_count();
        j["counters"] = sim::counter_count();
    }
    j["read_statistics"] = serkad_read_stats_size();
    j["read_statistics_dropped"] = serkad_read_stats_dropped();
    j["resource_shortages"] = mib2_stats[MIB2_STATS_RESOURCE];
    j["held_answers"] = serkad::agent::held_count();
    j["held_expired"] = serkad::agent::held_expired();
    j["rows_passed_over"] = serkad::agent::rows_passed_over();
    j["agent_statistics"] = serkad::snmp::agent_stats_json();
    if (d.control) add_control_json(*d.control, j);
    j["reloads"] = {{"done", d.reloads.done},
                    {"refused", d.reloads.refused},
                    {"coalesced", d.reloads.coalesced},
                    {"pending", d.reloads.pending}};
    // Faults belong to the simulated router, so with nftables this is an empty array and the text
    // prints no fault lines.
    j["faults"] = d.opt.nftables ? json::array() : json(sim::describe_faults());
    j["filter_list_complete"] = listed["next"].is_null();
    // Moved rather than copied, as `listed` is not used again. "next" was read just above and is a
    // separate member.
    j["filter_list"] = std::move(listed["filters"]);
    return j;
}

// Expects an object made by status_json. The json is const, so [] cannot add a missing key, and
// looking one up is undefined behaviour; optional parts are therefore tested with contains().
// Strings are taken out with get<std::string>() because streaming a json string would print its
// quotes; numbers are streamed as they are.
std::string status_text(const json &j) {
    using serkad::text::escaped;
    std::ostringstream o;
    o << "serkad " << j["version"].get<std::string>() << ", pid " << j["pid"].get<int>()
      << ", runtime directory " << escaped(j["rundir"].get<std::string>()) << "\n";
    const auto &l = j["learning"];
    if (l["complete"].get<bool>())
        o << "learning: complete after " << l["took_ms"] << " ms";
    else
        o << "learning: in progress";
    o << " (page reads pending " << l["pages_pending"] << ", queued " << l["pages_queued"] << ")\n";
    o << "snmp: " << j["snmp"]["role"].get<std::string>() << " on "
      << j["snmp"]["address"].get<std::string>() << ", " << j["snmp"]["requests"] << " requests, "
      << j["snmp"]["held_rounds"] << " deferred, " << j["snmp"]["outstanding"] << " waiting, "
      << j["snmp"]["sets_refused"] << " SETs refused, " << j["snmp"]["malformed"]
      << " malformed datagrams, " << j["snmp"]["log_lines_held"] << " log lines held back\n";
    o << "profile: " << escaped(j["profile"].get<std::string>()) << "\n";
    o << "filters: " << j["filters"] << ", counters: " << j["counters"] << "\n";
    if (j.contains("nftables")) {
        o << "nftables:";
        const char *sep = " ";
        // The separator is a space before the first member and a comma after that. nlohmann's
        // default object iterates in key order, so the line starts "nftables: answers_lost 0,
        // answers_stale 0" whatever order nftables_json lists them in.
        for (const auto &[name, value] : j["nftables"].items()) {
            o << sep << name << " " << value;
            sep = ", ";
        }
        o << "\n";
    }
    o << "read statistics: " << j["read_statistics"] << " records (" << j["read_statistics_dropped"]
      << " dropped, least recent first), resource shortages: " << j["resource_shortages"] << "\n";
    // Made from the JSON as well, not from the live counters. Nothing is added after it, so the
    // returned text has to end its own last line before "engine:" starts.
    o << serkad::stats_view::status_lines(j["agent_statistics"]);
    o << "engine:";
    const char *esep = " ";
    for (const auto &[name, value] : j["engine"].items()) {
        o << esep << name << " " << value;
        esep = ", ";
    }
    o << "\n";
    const auto &a = j["allocation"];
    o << "allocation: module " << a["module_blocks"] << " blocks / " << a["module_bytes"]
      << " bytes, low arena " << a["zurn_blocks"] << " blocks / " << a["zurn_bytes"] << " bytes\n";
    if (j.contains("control")) {
        const auto &c = j["control"];
        o << "control: " << c["open"] << " open, " << c["buffered_bytes"]
          << " bytes waiting for readers, closed " << c["evicted"] << " to make room and "
          << c["timed_out"] << " at the deadline\n";
    }
    o << "reloads: " << j["reloads"]["done"] << " (refused " << j["reloads"]["refused"]
      << ", signals coalesced " << j["reloads"]["coalesced"] << ")\n";
    for (const auto &f : j["faults"]) o << "fault: " << escaped(f.get<std::string>()) << "\n";
    for (const auto &f : j["filter_list"]) {
        // A filter f1 of index 7 with three counters, two of them listed, prints as "f1 (index 7):
        // a:counter, b:policer, ...". One with no counters at all ends after the index.
        o << "  " << escaped(f["name"].get<std::string>()) << " (index " << f["index"] << ")";
        const char *sep = ": ";
        for (const auto &c : f["counters"]) {
            o << sep << escaped(c["name"].get<std::string>()) << ":"
              << c["kind"].get<std::string>();
            sep = ", ";
        }
        // `sep` still holds the right separator: ", " after a listed counter, or ": " when none of
        // the filter's counters fitted, which gives "f1 (index 7): ...".
        if (f["counters"].size() < f["counters_total"].get<size_t>()) o << sep << "...";
        o << "\n";
    }
    // The totals are those of the whole router, not of the list above, so the reader sees how much
    // was left out.
    if (!j["filter_list_complete"].get<bool>())
        o << "  ... " << j["filters"] << " filters and " << j["counters"]
          << " counters in all; fwctl filter list shows every one\n";
    return o.str();
}

}  // namespace serkad::daemon
