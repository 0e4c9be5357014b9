/*
 * stats_list.cpp: building and freeing statistics message lists (stats_list.h).
 */
#include "stats_list.h"

#include <algorithm>
#include <cstring>

#include "zurn.h"

namespace ducolib_stats_list {

// Splits the entries over as many messages as they need, and still makes one message when there
// are none. per_message must be non-zero once there is an entry, because it divides their number.
// A failure part way leaves message_seq advanced past the messages already built.
ducolib_msg_list *build(uint32_t filter_index, const std::vector<uint8_t> &entries,
                        uint32_t per_message, uint8_t who, uint8_t type, uint32_t start,
                        uint64_t &message_seq, ListKinds kinds) {
    const size_t n = entries.size() / DFW_CNTR_STATS_SIZE;
    // Rounds up: 5 entries at 2 per message give (5 + 1) / 2 = 3 messages, holding 2, 2 and 1.
    const size_t count = n == 0 ? 1 : (n + per_message - 1) / per_message;
    auto *list = static_cast<ducolib_msg_list *>(
        zurn_malloc(kinds.list, 0, 1, sizeof(ducolib_msg_list), __FILE__, __LINE__));
    auto **msgs = static_cast<uint8_t **>(
        zurn_malloc(kinds.list, 0, 1, count * sizeof(uint8_t *), __FILE__, __LINE__));
    if (list == nullptr || msgs == nullptr) {
        zurn_free(list, 1);
        zurn_free(msgs, 1);
        return nullptr;
    }
    list->magic = kListMagic;
    // count grows by one after a message is stored, so at any moment it covers just the filled
    // slots of msgs. The release call below relies on this when a later allocation fails.
    list->count = 0;
    list->msgs = msgs;
    list->unpack_error = 0;
    for (size_t m = 0; m < count; m++) {
        const size_t first = m * per_message;
        const size_t k = first >= n ? 0 : std::min<size_t>(per_message, n - first);
        const size_t len = kStatsHead + k * DFW_CNTR_STATS_SIZE;
        auto *msg =
            static_cast<uint8_t *>(zurn_malloc(kinds.message, 0, 1, len, __FILE__, __LINE__));
        if (msg == nullptr) {
            release(list);
            return nullptr;
        }
        rec_put16(msg, 0, 1);
        rec_put16(msg, 2, kStatsHead);
        rec_put32(msg, 4, static_cast<uint32_t>(len));
        rec_put32(msg, 8, static_cast<uint32_t>(message_seq++));
        rec_put8(msg, 12, who);
        rec_put8(msg, 13, type);
        rec_put32(msg, 16, start);
        rec_put32(msg, 20, static_cast<uint32_t>(k));
        rec_put32(msg, 24, static_cast<uint32_t>(m));
        rec_put32(msg, DFW_STATS_MSG_FILTER_INDEX_OFF, filter_index);
        if (k > 0)
            std::memcpy(msg + kStatsHead, entries.data() + first * DFW_CNTR_STATS_SIZE,
                        k * DFW_CNTR_STATS_SIZE);
        msgs[m] = msg;
        list->count = static_cast<uint32_t>(m + 1);
    }
    return list;
}

void release(ducolib_msg_list *list) {
    // The messages go first, since they are reached through the msgs array, which is itself
    // reached through list. list must not be null.
    for (uint32_t m = 0; m < list->count; m++) zurn_free(list->msgs[m], 1);
    zurn_free(list->msgs, 1);
    list->magic = 0;
    zurn_free(list, 1);
}

}  // namespace ducolib_stats_list
