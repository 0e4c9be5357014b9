/*
 * toy_tables.h: tables the agent tests register under the host's object names, with rows they
 * choose, served in one of three ways: direct handlers on oidc2key/key2oidc (as the legacy
 * table does), or the index-value calls with a flat byte-key lookup, or with the store's
 * two-level lookup (first component exact, then the rest; else the first rows of the next
 * first component), as the counter and policer tables do.
 *
 * Values: column c of the row with id n answers INTEGER n * 16 + c. Rows listed in
 * `no_value` answer success without a value, those in `fail_value` genErr; `hold_every` n holds
 * every n-th lookup and continues it from deferred work; `manual_hold` holds every lookup and
 * leaves continuing to the test; `name_held_rows` makes a held next lookup name its row.
 */
#ifndef TARVO_TESTS_AGENT_TOY_TABLES_H
#define TARVO_TESTS_AGENT_TOY_TABLES_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_core.h"
#include "serkad_agent.h"

namespace toy {

using Bytes = std::vector<uint8_t>;
using serkad::agent::Oid;

enum class Style { Direct, OevFlat, OevStore };

struct Row {
    Bytes key;
    Oid instance;
    int32_t id;
};

struct Held {
    snmp_oev_t *oev;
    const Row *row;  // null: nothing found
    bool next;
};

struct Table {
    std::vector<uint32_t> descriptor;
    Style style = Style::OevFlat;
    std::map<Bytes, Row> rows;
    // Store view: first component's key bytes -> (rest of the key -> row). First components
    // without rows may be present (a filter without counters).
    std::map<Bytes, std::map<Bytes, const Row *>> store;
    std::set<int32_t> no_value;
    std::set<int32_t> fail_value;  // value callback answers genErr (5)
    int hold_every = 0;
    bool manual_hold = false;
    bool name_held_rows = false;  // a next lookup that holds names its row (snmpEntry_hold_row)
    bool fail_entry_to_oev = false;
    std::vector<Held> held;  // manual holds waiting for the test
    uint64_t lookups = 0;
    uint64_t value_calls = 0;
};

/* Slot 0: legacy names (columns 1-5), 1: counter names (4-8), 2: policer names (1-6). */
constexpr int kSlots = 3;
Table &table(int slot);
void reset_all();
/* Registers the slot's handlers for the given columns (all when empty). */
bool register_columns(int slot, const std::vector<uint32_t> &columns);
std::vector<uint32_t> slot_columns(int slot);
std::string slot_object(int slot, uint32_t column);

/* Components of a row: strings and integers in descriptor order. */
struct Field {
    bool is_string;
    std::string text;
    uint32_t value;
};
/* Builds key and instance from fields independently of the host's codecs; adds the row. */
const Row &add_row(int slot, const std::vector<Field> &fields, int32_t id);
/* A first component with no rows under it (store view only). */
void add_empty_first(int slot, const std::string &text);

/* Continues manual hold i of a slot with its row (or with null). */
int continue_held(int slot, size_t i, bool with_row = true);

}  // namespace toy

#endif
