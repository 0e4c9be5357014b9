// The agent edge of the store tests. snmpEntry_continue_oev is replaced by a recorder, so a
// test sees which held answers the store resumed, with which entry and in what store state;
// everything else is the host's own agent framework.
#ifndef TARVO_TESTS_STORE_AGENT_H
#define TARVO_TESTS_STORE_AGENT_H

#include <functional>
#include <vector>

#include "serkad_agent.h"

namespace store_agent {

struct Resume {
    snmp_oev_t *oev;
    void *entry;
};
/* Every snmpEntry_continue_oev since the last clear, in call order. */
const std::vector<Resume> &resumes();
void clear_resumes();
/* Called at each resume, before it is recorded; cleared by clear_resumes. */
void on_resume(std::function<void(const Resume &)> hook);

}  // namespace store_agent

#endif
