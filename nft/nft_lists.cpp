/*
 * nft_lists.cpp: statistics entries, message lists and filter headers of the backend.
 *
 * Layouts are the simulated router's, so the module sees one library: a read of type 0 lists
 * counters, 1 policers, 2 and 4 nothing (this backend has no hierarchical policers); a page
 * holds at most kPageObjects objects; a policer read with extended statistics is three entries
 * (out-of-profile, offered, transmitted), of which only the first counts. Each entry carries its
 * object's name, type, name_flag 1, position at 128 and filter index at 136. The local half
 * counts nothing. Every block comes from the low arena and is registered until released.
 */
#include <algorithm>
#include <cstring>

#include "nft_internal.h"
#include "zurn.h"

namespace ducolib_nft::detail {
std::vector<uint8_t> encode_entries(const TableRec &t, const std::vector<CounterRec> &counters,
                                    const std::vector<uint32_t> &positions, uint8_t who,
                                    uint8_t ext) {
    std::vector<uint8_t> out;
    const bool remote = who == RTSTATS_WHO_REMOTE;
    for (size_t i = 0; i < counters.size(); i++) {
        const CounterRec &c = counters[i];
        const size_t n = c.kind == CounterKind::policer && ext ? 3 : 1;
        for (size_t s = 0; s < n; s++) {
            ducolib_sim::Entry e;
            e.name = c.name;
            e.type = static_cast<uint16_t>(c.kind);
            e.subtype = static_cast<uint8_t>(s);
            if (remote && s == 0) {
                e.packets = c.packets;
                e.bytes = c.bytes;
            }
            const size_t at = out.size();
            out.resize(at + DFW_CNTR_STATS_SIZE);
            ducolib_sim::encode_entry(e, out.data() + at);
            rec_put32(out.data() + at, 128, positions[i]);
            rec_put32(out.data() + at, 136, t.index);
        }
    }
    return out;
}

ducolib_msg_list *new_list(uint32_t filter_index, const std::vector<uint8_t> &entries, uint8_t who,
                           uint8_t type, uint32_t start) {
    Backend &b = live();
    ducolib_msg_list *list =
        ducolib_stats_list::build(filter_index, entries, kEntriesPerMessage, who, type, start,
                                  b.message_seq, {kZurnList, kZurnMessage});
    if (list != nullptr) b.lists.insert(list);
    return list;
}

void free_list(ducolib_msg_list *list) {
    live().lists.erase(list);
    ducolib_stats_list::release(list);
}

void fill_header(uint8_t *header, const TableRec &t) {
    std::memset(header, 0, DFW_FHDR_SIZE);
    rec_put16(header, 0, 1);
    rec_put16(header, 2, DFW_FHDR_SIZE);
    rec_put32(header, DFW_FHDR_INDEX_OFF, t.index);
    auto *name = static_cast<uint8_t *>(
        zurn_malloc(kZurnHeaderName, 0, 1, t.name.size() + 1, __FILE__, __LINE__));
    if (name == nullptr) return;
    std::memcpy(name, t.name.data(), t.name.size());
    live().header_names.insert(name);
    rec_put32(header, DFW_FHDR_NAME_OFF, zurn_ptr32(name));
}

void page_of(const TableRec &t, uint8_t type, uint32_t start, std::vector<CounterRec> &out,
             std::vector<uint32_t> &positions) {
    if (type != DFW_TYPE_COUNTER && type != DFW_TYPE_POLICER) return;
    const std::vector<uint32_t> &order = t.by_kind[type];
    for (size_t p = start; p < order.size() && out.size() < kPageObjects; p++) {
        out.push_back(t.counters[order[p]]);
        positions.push_back(static_cast<uint32_t>(p));
    }
}

const CounterRec *find_counter(const TableRec &t, const std::string &name, uint8_t type) {
    if (type != DFW_TYPE_COUNTER && type != DFW_TYPE_POLICER) return nullptr;
    auto it = t.by_name[type].find(name);
    return it == t.by_name[type].end() ? nullptr : &t.counters[it->second];
}

}  // namespace ducolib_nft::detail
