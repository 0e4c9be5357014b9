/*
 * serkad_check.cpp: `serkad --check`, what an operator runs before a start or a reload.
 *
 * Every setting is checked as the start checks it, and nothing is started: the options taken
 * together, the listen address and community (as an agent of its own), the net-snmp
 * configuration file, the router profile (the embedded default router without --router) within
 * --router-limit, or for the kernel's firewall the namespace, and the module's file.
 * Exit 0 with one summary line on standard output, or 2 with every error on standard error,
 * one a line.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "serkad_daemon.h"
#include "snmp_frontend.h"

namespace serkad::daemon {

int check_configuration(const Options &o) {
    namespace sim = ducolib_sim;
    std::vector<std::string> errors = option_errors(o);
    auto add = [&errors](std::string e) {
        if (!e.empty()) errors.push_back(std::move(e));
    };
    std::string served;
    if (o.nftables) {
        /* The ruleset itself is read at the start, with the service's capability. */
        const std::string ns = "/run/netns/" + o.netns;
        if (!o.netns.empty() && ::access(ns.c_str(), F_OK) != 0)
            add("--netns " + o.netns + ": " + ns + ": " + std::strerror(errno));
        served = firewall_name(o, {});
    } else {
        sim::set_profile_limit(o.router_limit);
        sim::ParseResult profile =
            o.router.empty() ? sim::parse_profile(sim::default_profile_text(), "<default>")
                             : sim::parse_profile_file(o.router);
        if (!profile.profile) {
            add("bad router profile: " + profile.error);
        } else {
            size_t counters = 0;
            for (const sim::Filter &f : profile.profile->filters) counters += f.counters.size();
            served = firewall_name(o, o.router) + " (" +
                     std::to_string(profile.profile->filters.size()) + " filters, " +
                     std::to_string(counters) + " counters)";
        }
    }

    const std::string module = o.module.empty() ? default_module_path() : o.module;
    if (::access(module.c_str(), R_OK) != 0) add("module " + module + ": " + std::strerror(errno));

    if (!errors.empty()) {
        for (const std::string &e : errors) say(e);
        return kExitConfig;
    }
    const std::string role = o.snmp.agentx_socket.empty()
                                 ? "listen " + o.snmp.listen
                                 : "AgentX subagent of " + o.snmp.agentx_socket;
    std::printf("serkad: configuration OK: %s, %s, module %s\n", served.c_str(), role.c_str(),
                module.c_str());
    return kExitOk;
}

}  // namespace serkad::daemon
