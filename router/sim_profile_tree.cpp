/*
 * sim_profile_tree.cpp: the parse tree's members that need the whole Value type.
 */
#include "sim_profile_tree.h"

namespace ducolib_sim::reading {

// A scalar, even a string, counts 0, because its elements vector is empty.
size_t Value::size() const {
    return is_object() ? members.size() : elements.size();
}

void release(Value &v, int depth) {
    if (depth < 64) {
        for (Value &e : v.elements) release(e, depth + 1);
        for (Value::Member &m : v.members) release(m.second, depth + 1);
    } else {
        std::vector<Value> pending;
        // Moves the children to pending and clears both vectors, so each Value popped below is
        // destroyed childless and its destructor has nothing to recurse into.
        auto take = [&pending](Value &from) {
            for (Value &e : from.elements) pending.push_back(std::move(e));
            for (Value::Member &m : from.members) pending.push_back(std::move(m.second));
            from.elements.clear();
            from.members.clear();
        };
        take(v);
        while (!pending.empty()) {
            Value next = std::move(pending.back());
            pending.pop_back();
            take(next);
        }
    }
    v.elements.clear();
    v.members.clear();
}

const Value *Value::find(std::string_view key) const {
    // A linear scan. The null for a missing key equals what end() returns, so callers can compare
    // the two as with nlohmann-json's iterators.
    for (const Member &m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

}  // namespace ducolib_sim::reading
