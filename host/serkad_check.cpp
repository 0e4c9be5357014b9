/*
 * serkad_check.cpp: `serkad --check`, what an operator runs before a start or a reload.
 *
 * Every setting is checked as the start checks it, and nothing is started: the listen address
 * and community (as an agent of its own), the net-snmp configuration file, the router profile
 * (the embedded default router without --router) within --router-limit, and the module's file.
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
    std::vector<std::string> errors;
    auto add = [&errors](std::string e) {
        if (!e.empty()) errors.push_back(std::move(e));
    };
    if (o.snmp.agentx_socket.empty()) {
        add(serkad::snmp::check_listen(o.snmp.listen));
        add(serkad::snmp::check_community(o.snmp.community));
    }
    if (!o.snmp.snmp_conf.empty()) add(serkad::snmp::read_conf_file(o.snmp.snmp_conf, nullptr));

    sim::set_profile_limit(o.router_limit);
    sim::ParseResult profile = o.router.empty()
                                   ? sim::parse_profile(sim::default_profile_text(), "<default>")
                                   : sim::parse_profile_file(o.router);
    if (!profile.profile) add("bad router profile: " + profile.error);

    const std::string module = o.module.empty() ? default_module_path() : o.module;
    if (::access(module.c_str(), R_OK) != 0) add("module " + module + ": " + std::strerror(errno));

    if (!errors.empty()) {
        for (const std::string &e : errors) say(e);
        return kExitConfig;
    }
    size_t counters = 0;
    for (const sim::Filter &f : profile.profile->filters) counters += f.counters.size();
    const std::string role = o.snmp.agentx_socket.empty()
                                 ? "listen " + o.snmp.listen
                                 : "AgentX subagent of " + o.snmp.agentx_socket;
    std::printf("serkad: configuration OK: router %s (%zu filters, %zu counters), %s, module %s\n",
                profile_name(o.router).c_str(), profile.profile->filters.size(), counters,
                role.c_str(), module.c_str());
    return kExitOk;
}

}  // namespace serkad::daemon
