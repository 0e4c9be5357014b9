/*
 * snmp_discontinuity.h: the counter discontinuity table (qirFWCounterDiscontinuityTable, the
 * module's subtree .5) served by serkad's SNMP front end from the kernel firewall backend's
 * epochs (nft/ducolib_nft.h).
 *
 * One row per counter the backend serves, indexed like qirFirewallCounterTable (filter name,
 * counter name, counter type); its one column is the TimeStamp (sysUpTime, in hundredths of a
 * second) at which the row's counts last started again from zero, 0 when they have not since
 * serkad started. Registered only with the kernel backend.
 */
#ifndef TARVO_HOST_SNMP_DISCONTINUITY_H
#define TARVO_HOST_SNMP_DISCONTINUITY_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "ducolib_nft.h"

namespace serkad::snmp {

/* The table's column below the group root .5: entry 1, column 1. */
inline constexpr oid kDiscontinuityColumn[] = {5, 1, 1};

/* The row of `epochs` at `index` (the OID's part after the column: filter, counter, type as the
 * counter table encodes them), or end() when there is none. */
ducolib_nft::Epochs::const_iterator discontinuity_exact(const ducolib_nft::Epochs &epochs,
                                                        std::span<const oid> index);
/* The first row whose index comes after `index` in OID order, `index` being any sequence of
 * sub-identifiers (a partial or out-of-range one included); rows whose full OID, `root_len`
 * sub-identifiers of the column's OID before the index, would exceed MAX_OID_LEN are passed over.
 * No allocation once the scratch key has grown to the longest name asked for. */
ducolib_nft::Epochs::const_iterator discontinuity_next(const ducolib_nft::Epochs &epochs,
                                                       std::span<const oid> index, size_t root_len);

/* A discontinuity time, microseconds of the host clock, as a TimeStamp against an agent whose
 * sysUpTime was 0 at host clock `agent_start_usec`; 0 stays 0, as does any time before the
 * agent started. */
uint32_t discontinuity_ticks(uint64_t epoch_usec, uint64_t agent_start_usec);

/* Registers the table with net-snmp (after init_agent). false and *error on failure. */
bool register_discontinuities(std::string *error);

}  // namespace serkad::snmp

#endif
