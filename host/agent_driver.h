/*
 * agent_driver.h: an in-process agent for tests and benchmarks.
 *
 * Each call submits a request to the dispatch core and returns its varbinds once every
 * answer is in, held answers included: it runs deferred work and due timers and, on the
 * virtual clock, advances time to the next timer until the request completes (the guard
 * timer bounds the wait). On the real clock it runs the event loop.
 */
#ifndef TARVO_HOST_AGENT_DRIVER_H
#define TARVO_HOST_AGENT_DRIVER_H

#include <span>
#include <string_view>
#include <vector>

#include "agent_core.h"

namespace serkad::agent::driver {

std::vector<VarResult> get(std::span<const Oid> oids);
std::vector<VarResult> get_next(std::span<const Oid> oids);
VarResult get(const Oid &oid);
VarResult get_next(const Oid &oid);
/* GETBULK as the SNMP front end serves it: the first `non_repeaters` OIDs once, the others
 * `max_repetitions` times, each repetition after the row before. Results in the PDU's order
 * (non-repeaters, then repetition by repetition); a column past its end repeats EndOfTable. */
std::vector<VarResult> get_bulk(std::span<const Oid> oids, uint32_t non_repeaters,
                                uint32_t max_repetitions);
/* GET-NEXT from `root` until an answer leaves the subtree or is EndOfTable; an error answer
 * ends the walk and is returned as the last element. */
std::vector<VarResult> walk(const Oid &root);

/* Text form for tests: "OID = TYPE: value". */
std::string to_string(const VarResult &r);

}  // namespace serkad::agent::driver

#endif
