/*
 * stats_list.h: the statistics message list both backends hand out, and its building.
 *
 * A list is count messages, each a 32-byte head then up to per_message entries of
 * DFW_CNTR_STATS_SIZE bytes (layout in sim_records.cpp); an empty read is one message of no
 * entries. Every block comes from zurn_malloc under the caller's kinds, so 32-bit pointer
 * fields can hold it. The caller registers what it hands out; these functions keep no state.
 */
#ifndef TARVO_ROUTER_STATS_LIST_H
#define TARVO_ROUTER_STATS_LIST_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dfw_records.h"

struct ducolib_msg_list {
    uint32_t magic;
    uint32_t count;
    uint8_t **msgs;   /* count messages, each a statistics message with its entries */
    int unpack_error; /* non-zero: ducolib_dfwsm_list_get_counters fails with it */
};

namespace ducolib_stats_list {

constexpr uint32_t kListMagic = 0x4455434c;  // "DUCL"
constexpr size_t kStatsHead = 32;
constexpr uint32_t kMaxCounterName = DFW_CNTR_NAME_SIZE - 1; /* the longest an entry carries */

/* What one list is built of: zurn kinds of the list blocks and of the messages. */
struct ListKinds {
    int list;
    int message;
};

/* A list of `entries` (whole entries back to back) in messages of per_message entries, each
 * message numbered from message_seq, which moves on. nullptr when out of memory, with nothing
 * left allocated. */
ducolib_msg_list *build(uint32_t filter_index, const std::vector<uint8_t> &entries,
                        uint32_t per_message, uint8_t who, uint8_t type, uint32_t start,
                        uint64_t &message_seq, ListKinds kinds);

/* Frees a list's messages and blocks (the caller drops it from its registry first). */
void release(ducolib_msg_list *list);

}  // namespace ducolib_stats_list

#endif
