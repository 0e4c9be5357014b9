/*
 * fw_store_keep.cpp: the halves a deleted counter leaves for the counter that re-learning
 * creates in its place.
 *
 * A full refresh deletes every counter and learns it again; a notification deletes one
 * filter's counters of one index to learn them again. Before either deletion the store notes
 * each counter's halves by filter index and counter key; when it creates (or seeds) a counter
 * with a note, the counter takes the noted halves first, once, so the halves that the new
 * pages do not bring keep their last counts and a Counter64 does not drop by one of them.
 * The store alone keeps the notes: a full refresh's notes replace all notes (at most one
 * store's worth), a filter's notes merge with those held and never outnumber the counters the
 * store then holds; the end of an index's re-learning drops its notes left unused.
 */
#include <cstring>
#include <string>
#include <unordered_map>

#include "fw_store.h"

namespace {

struct fw_kept {
    fw_counts halves[2][FW_HALF_KINDS];
};
/* Notes by key: filter index (4 bytes, most significant first), then the counter key. */
std::unordered_map<std::string, fw_kept> fw_kept_halves;

std::string fw_kept_key(const fw_counter_entry *c) {
    const uint32_t i = c->filter_index;
    const char index[4] = {static_cast<char>(i >> 24), static_cast<char>(i >> 16),
                           static_cast<char>(i >> 8), static_cast<char>(i)};
    std::string key(index, sizeof index);
    if (c->ckey != nullptr) key.append(reinterpret_cast<const char *>(c->ckey), c->ckey[0] + 3u);
    return key;
}

/* Notes the halves of the filter's counters of `index`. */
void fw_keep_index(fw_filter_entry *filter, uint32_t index) {
    size_t stored = 0;
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        stored += f->ncounters;
    }
    patroot *counters = &filter->counters;
    for (fw_counter_entry *c = fw_counter_first(counters); c != nullptr;
         c = fw_counter_next_entry(counters, c)) {
        if (c->filter_index != index) continue;
        std::string key = fw_kept_key(c);
        auto it = fw_kept_halves.find(key);
        if (it == fw_kept_halves.end()) {
            if (fw_kept_halves.size() >= stored) continue;
            it = fw_kept_halves.emplace(std::move(key), fw_kept{}).first;
        }
        fw_counter_halves_get(c, it->second.halves);
    }
}

}  // namespace

void fw_store_keep_all(void) {
    fw_kept_halves.clear();
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        for (fw_counter_entry *c = fw_counter_first(&f->counters); c != nullptr;
             c = fw_counter_next_entry(&f->counters, c)) {
            fw_kept &note = fw_kept_halves[fw_kept_key(c)];
            fw_counter_halves_get(c, note.halves);
        }
    }
}

void fw_filter_index_counters_relearn(fw_filter_entry *filter, uint32_t index) {
    if (filter == nullptr) return;
    fw_keep_index(filter, index);
    fw_filter_index_counters_delete(filter, index, 0);
}

void fw_store_kept_restore(fw_counter_entry *c_entry) {
    if (c_entry == nullptr || fw_kept_halves.empty()) return;
    auto it = fw_kept_halves.find(fw_kept_key(c_entry));
    if (it == fw_kept_halves.end()) return;
    fw_counter_halves_set(c_entry, it->second.halves);
    fw_kept_halves.erase(it);
}

void fw_store_keep_drop_index(uint32_t index) {
    if (fw_kept_halves.empty()) return;
    const char prefix[4] = {static_cast<char>(index >> 24), static_cast<char>(index >> 16),
                            static_cast<char>(index >> 8), static_cast<char>(index)};
    for (auto it = fw_kept_halves.begin(); it != fw_kept_halves.end();) {
        if (it->first.compare(0, sizeof prefix, prefix, sizeof prefix) == 0)
            it = fw_kept_halves.erase(it);
        else
            ++it;
    }
    if (fw_kept_halves.empty()) fw_kept_halves = {};
}

void fw_store_keep_release(void) {
    fw_kept_halves = {};
}
