// Recorder in place of the agent's snmpEntry_continue_oev (see store_agent.h).
#include "store_agent.h"

namespace store_agent {
namespace {
std::vector<Resume> recorded;
std::function<void(const Resume &)> hook;
}  // namespace

const std::vector<Resume> &resumes() {
    return recorded;
}
void clear_resumes() {
    // Dropping the hook together with the list keeps a hook that captured one test's locals from
    // running in the next test.
    recorded.clear();
    hook = nullptr;
}
void on_resume(std::function<void(const Resume &)> h) {
    hook = std::move(h);
}

}  // namespace store_agent

extern "C" int snmpEntry_continue_oev(snmp_oev_t *oev, void *entry) {
    // Only the two pointers are kept. A test that needs the entry's contents as they were at the
    // resume must read them in the hook.
    store_agent::Resume r{oev, entry};
    if (store_agent::hook) store_agent::hook(r);
    store_agent::recorded.push_back(r);
    return 0;
}
