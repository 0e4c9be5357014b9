/*
 * serkad_commands.cpp: fwctl's commands to the daemon.
 *
 * Each command is answered at once from the event loop: status, reload, filter changes on the
 * simulated router (told to the module as notifications), one bounded page of the filter list,
 * faults, and the trace level. Names and router texts in answers are in the escaped form
 * (text_escape.h) that fwctl takes back; none of these answers copies the whole router.
 */
#include <optional>
#include <string>
#include <vector>

#include "serkad_daemon.h"
#include "serkad_host.h"
#include "text_escape.h"

namespace serkad::daemon {
namespace {

namespace sim = ducolib_sim;
namespace ctl = serkad::control;
using serkad::text::escaped;

std::optional<sim::Kind> kind_of(const std::string &k) {
    if (k == "counter") return sim::Kind::counter;
    if (k == "policer") return sim::Kind::policer;
    if (k == "hierarchical-policer") return sim::Kind::hpolicer;
    if (k == "type4") return sim::Kind::type4;
    return std::nullopt;
}

/* Counters from fwctl's counter arguments; one the filter already has (same name and kind) keeps
 * its counts and rates. */
std::vector<sim::Counter> counters_from(const std::vector<ctl::CounterArgument> &args,
                                        const sim::Filter *existing) {
    std::vector<sim::Counter> out;
    for (const ctl::CounterArgument &s : args) {
        sim::Kind kind = *kind_of(s.kind);
        const sim::Counter *old = nullptr;
        if (existing)
            for (const sim::Counter &c : existing->counters)
                if (c.name == s.name && c.kind == kind) old = &c;
        if (old) {
            out.push_back(*old);
        } else {
            sim::Counter c;
            c.name = s.name;
            c.kind = kind;
            out.push_back(std::move(c));
        }
    }
    return out;
}

/* The filter of that name, copied (the router keeps no copy of its own). */
std::optional<sim::Filter> find_filter(const std::string &name) {
    if (auto index = sim::filter_index_of(name)) return sim::filter_at(*index);
    return std::nullopt;
}

ctl::Reply filter_add(const ctl::Command &c) {
    if (auto index = sim::filter_index_of(c.filter))
        return {false,
                {},
                "filter " + escaped(c.filter) + " exists (index " + std::to_string(*index) + ")"};
    sim::Filter f;
    f.name = c.filter;
    f.index = c.index;
    f.counters = counters_from(c.counters, nullptr);
    std::string err = sim::add_filter(f, sim::Notify::yes);
    if (!err.empty()) return {false, {}, "filter add refused: " + escaped(err)};
    return {
        true, "filter " + escaped(c.filter) + " added (index " + std::to_string(c.index) + ")", {}};
}

ctl::Reply filter_change(const ctl::Command &c) {
    const std::optional<sim::Filter> f = find_filter(c.filter);
    if (!f) return {false, {}, "no filter named " + escaped(c.filter)};
    std::string err =
        sim::change_filter(f->index, counters_from(c.counters, &*f), sim::Notify::yes);
    if (!err.empty()) return {false, {}, "filter change refused: " + escaped(err)};
    return {true, "filter " + escaped(c.filter) + " changed", {}};
}

ctl::Reply filter_delete(const ctl::Command &c) {
    auto index = sim::filter_index_of(c.filter);
    if (!index) return {false, {}, "no filter named " + escaped(c.filter)};
    std::string err = sim::delete_filter(*index, sim::Notify::yes);
    if (!err.empty()) return {false, {}, "filter delete refused: " + escaped(err)};
    return {true, "filter " + escaped(c.filter) + " deleted", {}};
}

/* One page of the filter list (control_protocol.h), names as the router holds them. */
ctl::Reply filter_list(const ctl::Command &c) {
    const sim::ListPage page =
        sim::list_filters(c.index, c.at, ctl::kListPageCounters, ctl::kListPageFilters);
    return {
        true, listed_json(page).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace), {}};
}

}  // namespace

/* The commands that change the simulated router have no meaning for the kernel's ruleset. */
bool changes_router(ctl::Verb v) {
    return v == ctl::Verb::FilterAdd || v == ctl::Verb::FilterChange ||
           v == ctl::Verb::FilterDelete || v == ctl::Verb::FaultSet || v == ctl::Verb::FaultClear;
}

ctl::Reply handle_command(Daemon &d, const ctl::Command &c) {
    if (d.opt.nftables && changes_router(c.verb))
        return {false,
                {},
                "serkad serves the kernel's nftables ruleset (read only): change it "
                "with nft; filters and faults of the simulated router do not apply"};
    if (d.opt.nftables && c.verb == ctl::Verb::FilterList)
        return {false, {}, "serkad serves the kernel's nftables ruleset: list it with nft"};
    if (d.opt.nftables && c.verb == ctl::Verb::Reload && !c.profile.empty())
        return {false, {}, "serkad serves the kernel's nftables ruleset: reload takes no profile"};
    switch (c.verb) {
        case ctl::Verb::Status: {
            nlohmann::json j = status_json(d);
            if (c.json)
                return {true, j.dump(2, ' ', true, nlohmann::json::error_handler_t::replace), {}};
            return {true, status_text(j), {}};
        }
        case ctl::Verb::Top:
            return {false, {}, "top is fwctl's own command; ask for status --json"};
        case ctl::Verb::Reload: {
            std::string err = reload(d, c.profile, "fwctl");
            if (!err.empty())
                return {false, {}, "reload refused, running router kept: " + escaped(err)};
            if (d.opt.nftables) return {true, "ruleset read again", {}};
            return {true, "reloaded " + escaped(profile_name(d.profile_source)), {}};
        }
        case ctl::Verb::FilterAdd:
            return filter_add(c);
        case ctl::Verb::FilterChange:
            return filter_change(c);
        case ctl::Verb::FilterDelete:
            return filter_delete(c);
        case ctl::Verb::FilterList:
            return filter_list(c);
        case ctl::Verb::FaultSet:
            return fault_set(c.fault);
        case ctl::Verb::FaultClear:
            return fault_clear(c.fault);
        case ctl::Verb::TraceLevel:
            serkad_trace_set_level(c.level);
            return {true, "trace level " + std::to_string(c.level), {}};
    }
    return {false, {}, "unknown command"};
}

}  // namespace serkad::daemon
