/*
 * fw_store_keep.cpp: the store's notes of the halves a deleted counter leaves for the counter
 * that re-learning creates in its place.
 *
 * A full refresh deletes every counter and learns it again; a notification deletes one
 * filter's counters of one index to learn them again. Before either deletion the store notes
 * each counter's halves here, by filter index and counter key; when it creates (or seeds) a
 * counter with a note, the counter takes the noted halves first, once, so the halves that the
 * new pages do not bring keep their last counts and a Counter64 does not drop by one of them.
 * The end of an index's re-learning drops its notes left unused. The notes are plain data of
 * the records the store hands in: this unit calls nothing of the store.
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

}  // namespace

void fw_kept_clear(void) {
    fw_kept_halves.clear();
}

fw_kept_source *fw_kept_note(const fw_counter_entry *c, size_t most) {
    std::string key = fw_kept_key(c);
    auto it = fw_kept_halves.find(key);
    if (it == fw_kept_halves.end()) {
        if (fw_kept_halves.size() >= most) return nullptr;
        it = fw_kept_halves.emplace(std::move(key), fw_kept{}).first;
    }
    return it->second.halves;
}

int fw_kept_take(const fw_counter_entry *c, fw_counts out[2][FW_HALF_KINDS]) {
    if (c == nullptr || fw_kept_halves.empty()) return 0;
    auto it = fw_kept_halves.find(fw_kept_key(c));
    if (it == fw_kept_halves.end()) return 0;
    memcpy(out, it->second.halves, sizeof it->second.halves);
    fw_kept_halves.erase(it);
    return 1;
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
