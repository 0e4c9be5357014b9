/*
 * fw_store.cpp: the filter and counter store.
 *
 * Three trees of byte-string keys, walked in unsigned byte order, which is the SNMP order of
 * the tables' instances:
 *
 *   fw_filter_root          filter key  [L][name: L bytes]                      L <= 127
 *     filter->counters      counter key [L][name: L bytes][type hi][type lo]    L <= 127
 *   fw_counter_indexes_old  legacy key  [Lf][filter name][Lc][counter name]     Lf, Lc <= 24
 *                           (held in the entry, allocated to the key's length)
 *
 * A counter's key is held at the end of its own record. Beside the filter tree sits its index
 * by filter index, so that fw_filter_lookup_index does not walk every filter:
 *
 *   index tree              [index: 4 bytes, most significant first][filter key]
 *
 * Among filters of one index the index tree keeps the filter tree's order, so its first match
 * is the first filter in key order with that index. Invariants: a filter is in the index tree
 * exactly while it is in the filter tree; a counter is in exactly one filter's tree; a legacy
 * entry lives while one of its five slots (by internal type) holds a counter. Creation
 * (fw_filter_add) and deletion (fw_*_delete) are the only writers of all three trees.
 */
#include "fw_store.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "fw_model.h"

// Zero-initialised storage doubles as the not-yet-initialised mark: fw_store_ready sees key_bytes
// at 0 and initialises the tree on first use, so the functions below that walk or search it call
// fw_store_ready first.
patroot fw_filter_root;
// Null until the first legacy entry is made, and null again once fw_store_release_buffers has
// dropped an empty tree, so each reader tests the pointer before searching.
patroot *fw_counter_indexes_old;
int32_t fw_filter_count;
// High-water mark of fw_filter_count: fw_filter_create raises it, fw_filter_delete leaves it alone
// and fw_store_release sets it back to 0.
int32_t filter_count_max;

/* Index descriptors, {kind, size, 0} per component, ended by {2, 0, 0}. Instance encodings
 * (string index: length, then one sub-identifier per character):
 *
 *   legacy table   key  [Lf][filter name][Lc][counter name]            <= 50 bytes
 *                  OID  Lf.f1...fLf.Lc.c1...cLc
 *   counter and    key  [Lf][filter name][Lc][counter name][type hi][type lo]
 *   policer tables OID  Lf.f1...fLf.Lc.c1...cLc.type
 */
constexpr uint32_t fw_counter_index_old_oid_config[9] = {1, 25, 0, 1, 25, 0, 2, 0, 0};
// A size includes the length byte, so 128 allows 127 characters. The type component and the end
// mark share kind 2; the size, 2 against 0, tells them apart.
constexpr uint32_t fw_counter_index_oid_config[12] = {1, 128, 0, 1, 128, 0, 2, 2, 0, 2, 0, 0};

// These checks tie the literal sizes above to the key limits: 25 is 24 characters and a length
// byte, and 128 + 2 = 130 is a whole counter key. Changing a limit without its descriptor stops
// the build instead of letting keys and instances disagree.
static_assert(fw_counter_index_old_oid_config[1] == FW_OLD_NAME_MAX + 1);
static_assert(fw_counter_index_oid_config[1] == FW_FKEY_MAX);
static_assert(fw_counter_index_oid_config[4] + fw_counter_index_oid_config[7] == FW_CKEY_MAX);

const uint32_t *fw_counter_old_oid(void) {
    return fw_counter_index_old_oid_config;
}
const uint32_t *fw_counter_oid(void) {
    return fw_counter_index_oid_config;
}

#define SNMP_FW_TYPE(t) fw_counter_ext_type_to_int_type(t)

namespace {

constexpr uint16_t FW_INDEX_KEY_MAX = 4 + FW_FKEY_MAX;

patroot fw_filter_index_root;
// Each filter records in index_gen the generation it was added under. A reset empties the tree
// without visiting the entries, so a differing generation is how a removal knows that the entry's
// node is not in the present tree.
uint32_t fw_filter_index_gen; /* generation of fw_filter_index_root; 0 before the first */
/* The last answer of fw_filter_lookup_index (the rows of one filter ask for it in turn),
 * forgotten whenever the index tree changes. */
struct {
    bool valid;
    uint32_t index;
    // Null is a valid cached answer, meaning that no filter has the index. Adding a filter must
    // therefore clear the cache just as removing one does, or the new filter would stay hidden
    // behind the remembered miss.
    fw_filter_entry *filter;
} fw_index_last;
// One buffer serves every call of fw_filter_name, so a returned name lasts only until the next
// call; copy it to keep it longer or to use two names in one expression.
char fw_filter_name_buf[FW_NAME_MAX + 1];
snmp_oev_t *oevs; /* scratch context of fw_counter_components */

// Steps back from an embedded tree node to the record around it. A null node has to stay null:
// subtracting the offset from it would give a non-null pointer, and the walks that stop on null
// would run on.
template <typename T>
T *fw_entry_of(patnode *node, size_t node_offset) {
    return node != nullptr ? reinterpret_cast<T *>(reinterpret_cast<char *>(node) - node_offset)
                           : nullptr;
}

fw_filter_entry *fw_filter_of(patnode *node) {
    return fw_entry_of<fw_filter_entry>(node, offsetof(fw_filter_entry, node));
}
// A filter carries two nodes at different offsets. Nodes from the index tree must come through
// here and nodes from the filter tree through fw_filter_of; mixing them yields an address that is
// off by the distance between the two.
fw_filter_entry *fw_filter_of_index_node(patnode *node) {
    return fw_entry_of<fw_filter_entry>(node, offsetof(fw_filter_entry, index_node));
}
fw_counter_entry *fw_counter_of(patnode *node) {
    return fw_entry_of<fw_counter_entry>(node, offsetof(fw_counter_entry, node));
}
fw_counter_index_old_entry *fw_old_of(patnode *node) {
    return fw_entry_of<fw_counter_index_old_entry>(node,
                                                   offsetof(fw_counter_index_old_entry, node));
}

void fw_filter_index_reset() {
    fw_index_last.valid = false;
    patricia_root_init(&fw_filter_index_root, 0, FW_INDEX_KEY_MAX, 0);
    // Zero is skipped on wrap-around because index_gen 0 marks a filter that is in no index tree.
    if (++fw_filter_index_gen == 0) fw_filter_index_gen = 1;
}

/*
 * Makes both filter trees usable: the filter tree on first use, and a fresh index whenever
 * the filter tree was started empty behind the store's back (start-up re-initialises it).
 */
void fw_store_ready() {
    if (fw_filter_root.key_bytes == 0) patricia_root_init(&fw_filter_root, 1, FW_FKEY_MAX, 0);
    // The second condition catches a filter tree that was re-initialised directly: no filter is
    // left in it, yet the index still holds nodes. Without the reset, a lookup by index would
    // return entries the filter tree no longer knows.
    if (fw_filter_index_gen == 0 ||
        (patricia_isempty(&fw_filter_root) && !patricia_isempty(&fw_filter_index_root))) {
        fw_filter_index_reset();
    }
}

// Builds the index key inside the entry, since the tree refers to that memory while the node is
// linked. Index 5 and filter "ab" give 00 00 00 05 02 61 62, a length of 4 + 3 = 7. The filter key
// and the index must be set before the call.
void fw_filter_index_add(fw_filter_entry *f_entry) {
    uint16_t fkeylen = patricia_length(&f_entry->node);
    rec_put32(f_entry->index_key, 0, f_entry->index);
    memcpy(f_entry->index_key + 4, f_entry->fkey, fkeylen);
    patricia_node_init_length(&f_entry->index_node, static_cast<uint16_t>(4 + fkeylen));
    fw_index_last.valid = false;
    if (patricia_add(&fw_filter_index_root, &f_entry->index_node)) {
        // Set only when the tree accepted the node, so that a later removal never tries to delete
        // a node that was not linked.
        f_entry->index_gen = fw_filter_index_gen;
    }
}

/* Where a counter record made by fw_counter_add holds its key: right after the record, in the
 * same block (one allocation per counter). */
uint8_t *fw_counter_key_tail(fw_counter_entry *counter) {
    // Adding 1 moves past one whole record, not one byte. fw_counter_delete compares ckey with
    // this address to decide whether the key is a block of its own that has to be freed.
    return reinterpret_cast<uint8_t *>(counter + 1);
}

// May be called more than once for an entry. fw_filter_delete calls it and then
// fw_filter_entry_free does so again; the second call finds index_gen 0 and only clears the cache.
void fw_filter_index_remove(fw_filter_entry *f_entry) {
    fw_index_last.valid = false;
    if (f_entry->index_gen != 0 && f_entry->index_gen == fw_filter_index_gen) {
        patricia_delete(&fw_filter_index_root, &f_entry->index_node);
    }
    f_entry->index_gen = 0;
}

/* Copies an entry's name (at most 127 characters) into a 128-byte buffer. */
void fw_cntr_name_copy(const uint8_t *e, char name[DFW_CNTR_NAME_SIZE]) {
    size_t n = dfw_cntr_name_len(e);
    memcpy(name, dfw_cntr_name(e), n);
    // With at most 127 characters copied, at least one zero follows the name, so the result is
    // terminated. Filling the whole rest also lets callers read a few bytes beyond a short name.
    memset(name + n, 0, DFW_CNTR_NAME_SIZE - n);
}

}  // namespace

/* ---- Keys and type codes ---- */

int fw_filter_key_build(const char *name, uint8_t *buf, size_t size) {
    if (name == nullptr || buf == nullptr) return 0;
    size_t len = strlen(name);
    // Returning 0 means that no key was built. The key is one byte longer than the name and has no
    // terminator: "ab" becomes 02 61 62 and returns 3. An empty name is still a key, the single
    // byte 0 with length 1.
    if (len + 1 > size || len > 254) return 0;
    buf[0] = static_cast<uint8_t>(len);
    memcpy(buf + 1, name, len);
    return static_cast<int>(len + 1);
}

// The type goes last, so counters of one name sit side by side, ordered by type. The length byte
// goes first, so "z" sorts before "aa". For "c1" and type 2 the key is 02 63 31 00 02 and the
// result is 5; 0 means that the key does not fit.
int fw_counter_key_build(const char *counter_name, uint16_t mib_type, uint8_t *buf, size_t size) {
    FW_INSIST(counter_name != NULL);
    size_t len = strlen(counter_name);
    if (len + 3 > size || len > 254) return 0;
    buf[0] = static_cast<uint8_t>(len);
    memcpy(buf + 1, counter_name, len);
    rec_put16(buf, len + 1, mib_type);
    return static_cast<int>(len + 3);
}

uint16_t fw_counter_ext_type_to_int_type(uint16_t mib_type) {
    switch (mib_type) {
        case MIB_FW_TYPE_COUNTER:
            return DFW_TYPE_COUNTER;
        case MIB_FW_TYPE_POLICER:
            return DFW_TYPE_POLICER;
        case MIB_FW_TYPE_HPOL_AGGR:
            return DFW_TYPE_HPOLICER;
        case MIB_FW_TYPE_HPOL_PREM:
            return DFW_TYPE_TYPE4;
        default:
            // An out-of-range marker for a code that is not in the table. Creation and deletion of
            // counters assert that the converted type lies below it before using it to choose a
            // legacy slot.
            return MIB_DFWC_TYPE_MAX;
    }
}

uint16_t fw_counter_int_type_to_ext_type(uint32_t int_type) {
    switch (int_type) {
        case DFW_TYPE_COUNTER:
            return MIB_FW_TYPE_COUNTER;
        case DFW_TYPE_POLICER:
            return MIB_FW_TYPE_POLICER;
        case DFW_TYPE_HPOLICER:
            return MIB_FW_TYPE_HPOL_AGGR;
        case DFW_TYPE_TYPE4:
            return MIB_FW_TYPE_HPOL_PREM;
        default:
            return 1;
    }
}

// On success the array belongs to the caller, who releases it with ducolib_msg_free, as
// fw_filter_add does. On failure the array is null and the count 0. A return of 0 with a null
// array is also possible and means an empty page.
int fw_list_counters(ducolib_handle_t *handle, ducolib_msg_list_t *list, uint8_t **array,
                     size_t *count) {
    uint32_t bytes = 0;
    *array = nullptr;
    *count = 0;
    int rc = ducolib_dfwsm_list_get_counters(handle, list, array, &bytes);
    if (rc != 0) {
        fw_read_unpack_failed(list, rc);
        *array = nullptr;
        return rc;
    }
    // The library reports a size in bytes, while callers index by entry, hence the conversion.
    // Without an array the count keeps the 0 set at the top, so no loop over the entries starts.
    if (*array != nullptr) *count = dfw_cntr_count(bytes);
    return 0;
}

/* ---- Filters ---- */

namespace {
// Moves whenever a filter or counter is created or freed or the root is re-initialised, but not
// when only values change. Code that remembers something about the store's structure can compare
// generations to learn whether it still holds.
uint64_t fw_store_changes = 1;
}  // namespace

uint64_t fw_store_generation(void) {
    return fw_store_changes;
}

// Starts both filter trees empty without freeing anything, and leaves the legacy tree and the
// filter counts as they are. To dispose of entries that are still linked, use fw_store_release.
void fw_filter_root_init(void) {
    ++fw_store_changes;
    patricia_root_init(&fw_filter_root, 1, FW_FKEY_MAX, 0);
    fw_filter_index_reset();
}

fw_filter_entry *fw_filter_first(void) {
    fw_store_ready();
    return fw_filter_of(patricia_find_next(&fw_filter_root, nullptr));
}

fw_filter_entry *fw_filter_lookup_key(const uint8_t *key, uint16_t keylen) {
    // A key of length 0 means the start of the table, not a miss, so it answers with the first
    // filter. The lookup by name has to reject a failed key build before it gets here, or an
    // overlong name would find that first filter.
    if (keylen == 0) return fw_filter_first();
    fw_store_ready();
    return fw_filter_of(patricia_get(&fw_filter_root, keylen, key));
}

fw_filter_entry *fw_filter_lookup(const char *name) {
    uint8_t key[FW_FKEY_MAX];
    int keylen = fw_filter_key_build(name, key, sizeof key);
    if (keylen == 0) return nullptr;
    return fw_filter_lookup_key(key, static_cast<uint16_t>(keylen));
}

// With include_equal set, a filter whose key equals the given one is the answer; otherwise the
// result lies strictly after it. The key need not be in the tree, so a walk can resume after its
// last filter was deleted.
fw_filter_entry *fw_filter_next_key(const uint8_t *key, uint16_t keylen, int include_equal) {
    if (keylen == 0) return fw_filter_first();
    fw_store_ready();
    return fw_filter_of(patricia_getnext(&fw_filter_root, keylen, key, include_equal));
}

fw_filter_entry *fw_filter_next_entry(fw_filter_entry *filter) {
    if (filter == nullptr) return nullptr;
    fw_store_ready();
    return fw_filter_of(patricia_find_next(&fw_filter_root, &filter->node));
}

fw_filter_entry *fw_filter_lookup_index(uint32_t index) {
    fw_store_ready();
    if (fw_index_last.valid && fw_index_last.index == index) return fw_index_last.filter;
    uint8_t key[4];
    rec_put32(key, 0, index);
    // The four index bytes alone sort before every longer key that begins with them, so this finds
    // the first filter whose index is at least the one asked for. With filters at 3 and 7, asking
    // for 5 lands on 7, and the comparison below turns that into a miss.
    fw_filter_entry *f =
        fw_filter_of_index_node(patricia_getnext(&fw_filter_index_root, sizeof key, key, 1));
    if (f != nullptr && rec_get32(f->index_key, 0) != index) f = nullptr;
    fw_index_last = {true, index, f};
    return f;
}

// Never returns null: a null filter, or one without a key, gives an empty string. The length comes
// from the node, less the length byte, so the key 02 61 62 of length 3 gives two characters.
char *fw_filter_name(const fw_filter_entry *filter) {
    size_t len = 0;
    if (filter != nullptr && filter->fkey != nullptr) {
        uint16_t keylen = patricia_length(&filter->node);
        len = keylen > 0 ? keylen - 1u : 0u;
        if (len > FW_NAME_MAX) len = FW_NAME_MAX;
        memcpy(fw_filter_name_buf, filter->fkey + 1, len);
    }
    fw_filter_name_buf[len] = '\0';
    return fw_filter_name_buf;
}

char *fw_filter_name_safe(const fw_filter_entry *filter) {
    uint32_t index = filter != nullptr ? filter->index : 0;
    fw_filter_entry *found = nullptr;
    if (filter != nullptr && filter->fkey != nullptr && index != 0) {
        // The name is taken from the entry that the index tree yields, not from the argument. If
        // several filters share the index, it is the name of the first of them in key order. Index
        // 0 is not looked up and ends in null.
        found = fw_filter_lookup_index(index);
    }
    if (found == nullptr) {
        daemon_trace(serkad_dtf_options, 7, 0, "%s : Not FOUND filter index %u",
                     "fw_filter_name_safe", index);
        return nullptr;
    }
    return fw_filter_name(found);
}

/* ---- Counters ---- */

fw_counter_entry *fw_counter_first(patroot *counters) {
    if (counters == nullptr) return nullptr;
    return fw_counter_of(patricia_find_next(counters, nullptr));
}

// The counter must still be linked, because its node is the starting point. A loop that deletes as
// it goes has to fetch the next counter before it deletes the present one.
fw_counter_entry *fw_counter_next_entry(patroot *counters, fw_counter_entry *counter) {
    if (counters == nullptr || counter == nullptr) return nullptr;
    return fw_counter_of(patricia_find_next(counters, &counter->node));
}

// Readers get one shared all-zero block when the counter has none, so reading never allocates and
// needs no null test. That block must not be written through; writers go through
// fw_counter_policer_make.
const fw_policer_counts *fw_counter_policer(const fw_counter_entry *counter) {
    static const fw_policer_counts none = {};
    return counter->policer != nullptr ? counter->policer : &none;
}

// Plain counters do without this block until something needs the further kinds. The counter owns
// it, and fw_counter_delete frees it.
fw_policer_counts *fw_counter_policer_make(fw_counter_entry *counter) {
    if (counter->policer == nullptr) {
        counter->policer = static_cast<fw_policer_counts *>(FW_CALLOC(sizeof(fw_policer_counts)));
        FW_INSIST(counter->policer != NULL);
    }
    return counter->policer;
}

// Kind 0 lives in the record itself, and kind k from 1 up lives at k - 1 in the policer block, so
// kind 2 is element 1 there. Asking for a kind above 0 allocates the block if it is missing; use
// fw_counter_halves_get for reading alone. The half must be 0 or 1.
fw_counts *fw_counter_half(fw_counter_entry *counter, int half, size_t kind) {
    FW_INSIST(kind < FW_HALF_KINDS);
    if (kind == 0) return &counter->halves[half];
    return &fw_counter_policer_make(counter)->halves[half][kind - 1];
}

void fw_counter_halves_get(const fw_counter_entry *counter, fw_counts out[2][FW_HALF_KINDS]) {
    const fw_policer_counts *p = fw_counter_policer(counter);
    for (int h = 0; h < 2; ++h) {
        out[h][0] = counter->halves[h];
        for (size_t k = 1; k < FW_HALF_KINDS; ++k) out[h][k] = p->halves[h][k - 1];
    }
}

void fw_counter_halves_set(fw_counter_entry *counter, const fw_counts in[2][FW_HALF_KINDS]) {
    // An existing block must be written even when all the incoming values are zero, or its old
    // counts would survive. Without a block, only a non-zero value of kind 1 or above justifies
    // allocating one.
    bool further = counter->policer != nullptr;
    for (int h = 0; h < 2; ++h) {
        counter->halves[h] = in[h][0];
        for (size_t k = 1; k < FW_HALF_KINDS; ++k)
            further = further || in[h][k].pkts != 0 || in[h][k].bytes != 0;
    }
    if (!further) return;
    fw_policer_counts *p = fw_counter_policer_make(counter);
    for (int h = 0; h < 2; ++h)
        for (size_t k = 1; k < FW_HALF_KINDS; ++k) p->halves[h][k - 1] = in[h][k];
}

fw_counter_entry *fw_counter_lookup_key(patroot *counters, const uint8_t *key, uint16_t keylen) {
    if (counters == nullptr) return nullptr;
    if (keylen == 0) return fw_counter_first(counters);
    return fw_counter_of(patricia_get(counters, keylen, key));
}

// The type is part of the key, so the same name under another MIB type is a different counter and
// is not found. A null or overlong name gives null.
fw_counter_entry *fw_counter_lookup_name(patroot *counters, const char *name, uint16_t mib_type) {
    if (name == nullptr) return nullptr;
    uint8_t key[FW_CKEY_MAX];
    int keylen = fw_counter_key_build(name, mib_type, key, sizeof key);
    if (keylen == 0) return nullptr;
    return fw_counter_lookup_key(counters, key, static_cast<uint16_t>(keylen));
}

fw_counter_entry *fw_counter_next_key(patroot *counters, const uint8_t *key, uint16_t keylen,
                                      int include_equal) {
    if (counters == nullptr) return nullptr;
    if (keylen == 0) return fw_counter_first(counters);
    return fw_counter_of(patricia_getnext(counters, keylen, key, include_equal));
}

namespace {
// Decides by the record's cntr_type, not by the type in its key. fw_counter_add does not write
// that field itself; it passes the new record to the seed hook.
bool fw_counter_is_policer(const fw_counter_entry *c) {
    return c->cntr_type == DFW_TYPE_POLICER || c->cntr_type == DFW_TYPE_HPOLICER ||
           c->cntr_type == DFW_TYPE_TYPE4;
}
}  // namespace

fw_counter_entry *fw_counter_first_policer_entry(patroot *counters) {
    fw_counter_entry *c = fw_counter_first(counters);
    while (c != nullptr && !fw_counter_is_policer(c)) c = fw_counter_next_entry(counters, c);
    return c;
}

fw_counter_entry *fw_counter_next_policer_entry_key(patroot *counters, const uint8_t *key,
                                                    uint16_t keylen, int include_equal) {
    // include_equal governs only the starting point. If the counter found there is not a policer,
    // the loop below moves on in key order, so the result may lie well past the key.
    fw_counter_entry *c = fw_counter_next_key(counters, key, keylen, include_equal);
    while (c != nullptr && !fw_counter_is_policer(c)) c = fw_counter_next_entry(counters, c);
    return c;
}

/*
 * The counter's name and MIB type, read back from its key through the counter table's
 * index-value context: the key is decoded as an instance with an empty filter name, the name
 * characters land in the counter-name component (after its length byte) and the type is
 * assembled from as many key bytes after the name as the type component is wide.
 */
int fw_counter_components(const fw_counter_entry *counter, char **name, uint16_t *mib_type) {
    // Clearing the outputs first means that each failure return leaves a null name and type 0,
    // which fw_counter_delete relies on when it prints the name. On success the name points into
    // the shared scratch context and lasts until the next call.
    if (name != nullptr) *name = nullptr;
    if (mib_type != nullptr) *mib_type = 0;
    if (counter == nullptr || counter->ckey == nullptr || counter->ckey[0] == 0) return 1;
    if (oevs == nullptr) {
        oevs = static_cast<snmp_oev_t *>(FW_CALLOC(sizeof(snmp_oev_t)));
        FW_INSIST_FN(oevs != NULL);
        snmpEntry_init_oev(fw_counter_oid(), oevs);
    }
    const uint8_t *ckey = counter->ckey;
    size_t len = ckey[0];
    uint8_t inst[1 + FW_CKEY_MAX];
    inst[0] = 0; /* empty filter name */
    /* No stored key is longer; a longer one is refused rather than copied. */
    int overflow = len + 3 > FW_CKEY_MAX;
    // Copies the length byte, the name and two type bytes behind the empty filter name. For "c1"
    // the key 02 63 31 00 02 becomes 00 02 63 31 00 02, which is len + 4 = 6 bytes.
    if (!overflow) memcpy(inst + 1, ckey, len + 3);
    if (overflow || key2oevalue(inst, len + 4, oevs, &overflow) != 0 || overflow != 0) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: key2oevalue failed", "fw_counter_components");
        return 1;
    }
    /* A string component holds its length byte first; the name follows it. */
    char *cname = reinterpret_cast<char *>(oevs->comp[1].bytes + 1);
    size_t n = len > FW_NAME_MAX ? FW_NAME_MAX : len;
    memcpy(cname, ckey + 1, n);
    cname[n] = '\0';
    cname[FW_NAME_MAX] = '\0';
    uint32_t width = oevs->ncomponents > 2 ? oevs->comp[2].size : 2;
    if (width == 0 || width > 2) width = 2;
    uint16_t type = 0;
    for (uint32_t i = 0; i < width; i++) {
        // Assembles the type from the high byte down, ending at the key's last byte. With a
        // two-byte name, width 2 reads key bytes 3 and 4, while width 1 starts one later and reads
        // byte 4 alone, so a narrower component keeps the low-order byte.
        type = static_cast<uint16_t>(type << 8 | ckey[1 + len + (2 - width) + i]);
    }
    if (name != nullptr) *name = cname;
    if (mib_type != nullptr) *mib_type = type;
    return 0;
}

/* ---- Legacy index entries ---- */

fw_counter_index_old_entry *fw_counter_index_old_first(void) {
    if (fw_counter_indexes_old == nullptr) return nullptr;
    return fw_old_of(patricia_find_next(fw_counter_indexes_old, nullptr));
}

fw_counter_index_old_entry *fw_counter_index_old_lookup_key(const uint8_t *key, uint16_t keylen) {
    if (fw_counter_indexes_old == nullptr) return nullptr;
    return fw_old_of(patricia_get(fw_counter_indexes_old, keylen, key));
}

fw_counter_index_old_entry *fw_counter_index_old_next_key(const uint8_t *key, uint16_t keylen,
                                                          int include_equal) {
    if (fw_counter_indexes_old == nullptr) return nullptr;
    return fw_old_of(patricia_getnext(fw_counter_indexes_old, keylen, key, include_equal));
}

void fw_counter_index_old_init_ptrs(fw_counter_index_old_entry *idx, fw_ptrs *fptr) {
    FW_INSIST(idx != NULL);
    FW_INSIST(fptr != NULL);
    fptr->filter = idx->filter;
    fptr->counter = nullptr;
    // Takes the first occupied slot, so when counters of several types share both names, the
    // lowest slot represents them. The assertions below hold because an entry is freed as soon as
    // its last slot empties.
    for (fw_counter_entry *c : idx->counters) {
        if (c != nullptr) {
            fptr->counter = c;
            break;
        }
    }
    FW_INSIST(fptr->filter != NULL);
    FW_INSIST(fptr->counter != NULL);
}

/* ---- Creation ---- */

namespace {

/* The legacy entry of a counter just created, made or shared; null when a name is too long. */
/* Legacy entries hold their key at their end, after the node's fields. */
constexpr uint8_t kOldKeyOffset = offsetof(fw_counter_index_old_entry, key) - sizeof(patnode);
// Allows nothing but padding after the key. Entries are allocated only up to the end of their
// actual key, so a member placed behind it would lie outside the block.
static_assert(offsetof(fw_counter_index_old_entry, key) + FW_OLD_KEY_MAX +
                      alignof(fw_counter_index_old_entry) >
                  sizeof(fw_counter_index_old_entry),
              "the legacy key is the entry's last member");

// Both the filter's and the counter's key must be filled in before this call, since the legacy key
// is joined from them. Filter "f" and counter "c1" give 01 66 02 63 31, a length of 1 + 2 + 2 = 5;
// the counter's type bytes are left out.
fw_counter_index_old_entry *fw_counter_index_old_add(fw_filter_entry *filter,
                                                     fw_counter_entry *counter, uint16_t snmptype) {
    uint8_t key[FW_OLD_KEY_MAX] = {};
    size_t flen = filter->fkey[0];
    size_t clen = counter->ckey[0];
    // The legacy table cannot express a longer name. Such a counter keeps a null old_entry, and
    // its deletion then skips the legacy tree.
    if (flen > FW_OLD_NAME_MAX || clen > FW_OLD_NAME_MAX) return nullptr;
    memcpy(key, filter->fkey, flen + 1);
    memcpy(key + flen + 1, counter->ckey, clen + 1);
    uint16_t keylen = static_cast<uint16_t>(flen + clen + 2);

    if (fw_counter_indexes_old == nullptr) {
        fw_counter_indexes_old = patricia_root_init(nullptr, 0, FW_OLD_KEY_MAX, kOldKeyOffset);
        FW_INSIST(fw_counter_indexes_old != NULL);
    }
    /* Most keys are new (a counter of another type rarely shares its name), so the entry is
     * made and added in one search; the add refuses a key already present, which is then
     * shared. */
    auto *entry = static_cast<fw_counter_index_old_entry *>(
        FW_CALLOC(offsetof(fw_counter_index_old_entry, key) + keylen));
    FW_INSIST(entry != NULL);
    memcpy(entry->key, key, keylen);
    patricia_node_init_length(&entry->node, keylen);
    if (!patricia_add(fw_counter_indexes_old, &entry->node)) {
        if (fw_counter_index_old_entry *shared = fw_counter_index_old_lookup_key(key, keylen)) {
            FW_FREE(entry);
            entry = shared;
        } else {
            fw_patricia_error("fw_counter_index_old_add", "add");
        }
    }
    const unsigned slot = fw_old_slot(SNMP_FW_TYPE(snmptype));
    FW_INSIST(slot < std::size(entry->counters));
    // The slot must be free: this runs only for a counter whose name and type were just missing
    // from the filter's tree, so no other live counter of the filter can hold it.
    FW_INSIST(entry->counters[slot] == NULL);
    entry->counters[slot] = counter;
    entry->filter = filter;
    return entry;
}

/* MIB counter type of an entry at a position of its page. */
uint16_t fw_counter_mib_type(uint16_t type, size_t position) {
    switch (type) {
        case DFW_TYPE_COUNTER:
            return MIB_FW_TYPE_COUNTER;
        case DFW_TYPE_POLICER:
            return MIB_FW_TYPE_POLICER;
        case DFW_TYPE_HPOLICER:
            // Entries of a hierarchical policer come in pairs, so positions 0 and 2 are the
            // aggregate and 1 and 3 the premium half. This depends on the position being counted
            // from the start of the page and on skipped entries still taking up a position.
            return position % 2 == 0 ? MIB_FW_TYPE_HPOL_AGGR : MIB_FW_TYPE_HPOL_PREM;
        default:
            return MIB_FW_TYPE_HPOL_PREM;
    }
}

/* Creates the counter of one page position if the filter lacks it, then seeds its values. */
void fw_counter_add(fw_filter_entry *filter, const char *name, uint16_t type, size_t position,
                    const uint8_t *l_cntrv, const uint8_t *r_cntrv, uint32_t filter_index,
                    const serkad_time_t *now) {
    // Reads the first three bytes of the name whatever its length, so the caller must pass at
    // least three readable bytes. The zero-filled buffer in fw_filter_add_position provides them.
    daemon_trace(serkad_dtf_options, 4, 0, ":TC counter values not adding  %s  %c %c %c", name,
                 name[0], name[1], name[2]);
    uint16_t snmptype = fw_counter_mib_type(type, position);
    uint8_t key[FW_CKEY_MAX];
    int keylen = fw_counter_key_build(name, snmptype, key, sizeof key);
    if (keylen == 0) return;
    daemon_trace(fw_dtf_options, 5, 0,
                 "%s: Adding counter %s of filter %s with type as %d Stype %u in local data",
                 "fw_counter_add", name, fw_filter_name(filter), type, snmptype);

    fw_counter_entry *c_entry =
        fw_counter_lookup_key(&filter->counters, key, static_cast<uint16_t>(keylen));
    if (c_entry == nullptr) {
        // A counter found in the tree is reused, so learning a page twice creates nothing new. For
        // a new one the block holds the record plus keylen bytes, which is why the key is not
        // freed on its own.
        c_entry = static_cast<fw_counter_entry *>(
            FW_CALLOC(sizeof(fw_counter_entry) + static_cast<size_t>(keylen)));
        FW_INSIST(c_entry != NULL);
        c_entry->ckey = fw_counter_key_tail(c_entry);
        memcpy(c_entry->ckey, key, static_cast<size_t>(keylen));
        // This is the index given by the caller, which can differ from filter->index. Deleting or
        // relearning the counters of one index selects them by this field.
        c_entry->filter_index = filter_index;
        patricia_node_init_length(&c_entry->node, static_cast<uint16_t>(keylen));
        ++fw_store_changes;
        if (!patricia_add(&filter->counters, &c_entry->node)) {
            fw_patricia_error("fw_counter_add", "add");
        }
        FW_INSIST(SNMP_FW_TYPE(snmptype) < MIB_DFWC_TYPE_MAX);
        // Has to follow the assignment of ckey, from which the legacy key is built. The entry is
        // remembered so that deletion reaches it without another search.
        c_entry->old_entry = fw_counter_index_old_add(filter, c_entry, snmptype);
        filter->ncounters++;
    }
    // Counts noted before a relearn are put back here, for a reused counter as well as a new one.
    // This comes before the seed hook, so the hook receives the record with its earlier counts in
    // place.
    if (fw_counts kept[2][FW_HALF_KINDS]; fw_kept_take(c_entry, kept))
        fw_counter_halves_set(c_entry, kept);
    fw_store_hook.seed(c_entry, nullptr, type, l_cntrv, r_cntrv, now);
}

/* Creates the filter entry of a name not in the store; null when the name does not fit. */
fw_filter_entry *fw_filter_create(const char *filter_name, uint32_t index) {
    size_t len = strlen(filter_name);
    if (len > FW_NAME_MAX) {
        // These traces name fw_filter_add, which this creation serves: the text is kept.
        daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %s, name too long", "fw_filter_add",
                     filter_name);
        return nullptr;
    }
    fw_filter_entry *f_entry = static_cast<fw_filter_entry *>(FW_CALLOC(sizeof(fw_filter_entry)));
    FW_INSIST(f_entry != NULL);
    // The key needs a length byte but no terminator, so len + 1 bytes are exactly enough.
    f_entry->fkey = static_cast<uint8_t *>(FW_MALLOC(len + 1));
    FW_INSIST(f_entry->fkey != NULL);
    int keylen = fw_filter_key_build(filter_name, f_entry->fkey, len + 1);
    if (keylen == 0) {
        fw_filter_entry_free(f_entry);
        return nullptr;
    }
    f_entry->index = index;
    patricia_root_init(&f_entry->counters, 1, FW_CKEY_MAX, 0);
    patricia_node_init_length(&f_entry->node, static_cast<uint16_t>(keylen));
    ++fw_store_changes;
    // The index is filled only after the filter tree has accepted the entry, which keeps the two
    // trees in step.
    if (patricia_add(&fw_filter_root, &f_entry->node)) {
        fw_filter_index_add(f_entry);
    } else {
        fw_patricia_error("fw_filter_add", "add");
    }
    daemon_trace(fw_dtf_options, 5, 0, "%s: Adding filter %s with index %d", "fw_filter_add",
                 filter_name, f_entry->index);
    fw_filter_count++;
    if (fw_filter_count > filter_count_max) filter_count_max = fw_filter_count;
    return f_entry;
}

/* One page position: skips unnamed, unknown and hidden tc entries, adds the rest. */
void fw_filter_add_position(fw_filter_entry *filter, size_t i, const uint8_t *l_cntrv,
                            const uint8_t *r_cntrv, uint32_t filter_index,
                            const serkad_time_t *now) {
    // The local entry decides name and type when both sides have one. The caller's loop runs to
    // the longer of the two arrays, so at least one pointer is non-null at every position.
    const uint8_t *named = l_cntrv != nullptr ? l_cntrv : r_cntrv;
    uint16_t type = dfw_cntr_type(named);
    if (!dfw_cntr_has_name(named)) {
        // These traces name fw_counter_add, which this placing serves: the text is kept.
        daemon_trace(fw_dtf_options, 4, 0, "%s: firewall %s (%s) type(%d)", "fw_counter_add",
                     "counter add failure", "empty counter name", type);
        return;
    }
    char name[DFW_CNTR_NAME_SIZE];
    fw_cntr_name_copy(named, name);
    switch (type) {
        case DFW_TYPE_COUNTER:
            // Matches the text anywhere in the name, and only for plain counters; a policer with
            // such a name is still added.
            if (fw_model_in_tc_counter() && strstr(name, "tc_cntr") != nullptr) {
                daemon_trace(serkad_dtf_options, 4, 0, ":TC counter values not adding  %s ", name);
                return;
            }
            break;
        case DFW_TYPE_POLICER:
        case DFW_TYPE_HPOLICER:
        case DFW_TYPE_TYPE4:
            break;
        default:
            daemon_trace(fw_dtf_options, 4, 0, "%s: firewall %s (%s) type(%d)", "fw_counter_add",
                         "counter add failure", "unknown counter type", type);
            return;
    }
    fw_counter_add(filter, name, type, i, l_cntrv, r_cntrv, filter_index, now);
}

}  // namespace

// Enters one page into the store, creating the filter if needed, and pairs remote and local
// entries by position. The lists stay the caller's, while the arrays unpacked from them are freed
// here. Null means that there was no name, that the filter could not be created, or that it was
// deleted after a failed read. With both lists null the call just ensures that the filter exists.
fw_filter_entry *fw_filter_add(ducolib_msg_list_t *local_list, ducolib_msg_list_t *remote_list,
                               int32_t *ncounters_out, const serkad_time_t *now,
                               uint32_t filter_index, const char *filter_name,
                               uint8_t is_remote_only) {
    const uint8_t *l_msg =
        local_list != nullptr ? ducolib_msg_list_get_by_index(local_list, 0) : nullptr;
    const uint8_t *r_msg =
        remote_list != nullptr ? ducolib_msg_list_get_by_index(remote_list, 0) : nullptr;
    if (ncounters_out != nullptr) *ncounters_out = 0;
    if (filter_name == nullptr) return nullptr;
    fw_store_ready();

    fw_filter_entry *filter = fw_filter_lookup(filter_name);
    if (filter == nullptr) {
        // For a new filter the local message's index wins over the remote one's, and that over the
        // argument. A filter already stored keeps the index it has.
        uint32_t index = filter_index;
        if (r_msg != nullptr) index = dfw_stats_msg_filter_index(r_msg);
        if (l_msg != nullptr) index = dfw_stats_msg_filter_index(l_msg);
        filter = fw_filter_create(filter_name, index);
        if (filter == nullptr) return nullptr;
    }
    filter->is_remote_only = is_remote_only;

    int status = 0;
    uint8_t *r_array = nullptr;
    uint8_t *l_array = nullptr;
    size_t n_remote = 0;
    size_t n_local = 0;
    if (remote_list != nullptr) {
        status = fw_list_counters(conv_async_cookie, remote_list, &r_array, &n_remote);
    }
    if (local_list != nullptr) {
        status = fw_list_counters(fw_cookie, local_list, &l_array, &n_local);
    }

    if (status != 0) {
        daemon_trace(fw_dtf_options, 5, 0,
                     "%s: No local & remote data available for filter %s so exiting",
                     "fw_filter_add", filter_name);
        if (r_array != nullptr) ducolib_msg_free(fw_cookie, r_array);
        if (l_array != nullptr) ducolib_msg_free(fw_cookie, l_array);
        // Removes the whole filter, including counters learnt from earlier pages, so filter
        // pointers held by others are no longer valid. The count handed out is still 0, which
        // makes a local scan's paging of this type end.
        fw_filter_delete(filter);
        return nullptr;
    }

    // Covers the longer side. With 3 remote and 2 local entries, position 2 is handled with a null
    // local entry.
    size_t npos = n_remote > n_local ? n_remote : n_local;
    daemon_trace(fw_dtf_options, 5, 0,
                 "%s: n_remote_cntrs = %d, n_local_cntrs = %d, ncntrs = %d for filter %s",
                 "fw_filter_add", static_cast<int>(n_remote), static_cast<int>(n_local),
                 static_cast<int>(npos), filter_name);
    for (size_t i = 0; i < npos; i++) {
        const uint8_t *l_cntrv = i < n_local ? dfw_cntr_at(l_array, i) : nullptr;
        const uint8_t *r_cntrv = i < n_remote ? dfw_cntr_at(r_array, i) : nullptr;
        fw_filter_add_position(filter, i, l_cntrv, r_cntrv, filter_index, now);
    }
    // Counts every position of the page, also those skipped as unnamed, unknown or hidden. The
    // scan derives its next start from this number; leaving out skipped entries would make it read
    // some of them again.
    if (ncounters_out != nullptr) *ncounters_out = static_cast<int32_t>(npos);

    if (r_array != nullptr) ducolib_msg_free(fw_cookie, r_array);
    if (l_array != nullptr) ducolib_msg_free(fw_cookie, l_array);
    return filter;
}

/* ---- Deletion ---- */

namespace {

/* Empties the counter's slot of its legacy entry; the entry goes with its last counter. */
void fw_counter_index_old_delete(fw_counter_entry *counter, uint16_t typ) {
    fw_counter_index_old_entry *entry = counter->old_entry;
    if (entry == nullptr) return;
    counter->old_entry = nullptr;
    const unsigned slot = fw_old_slot(typ);
    if (slot < std::size(entry->counters) && entry->counters[slot] == counter)
        entry->counters[slot] = nullptr;
    bool empty = true;
    // Looks at every slot, not just the one for the type, so no slot keeps pointing to a counter
    // about to be freed, even if it was stored under another type.
    for (fw_counter_entry *&slot : entry->counters) {
        if (slot == counter) slot = nullptr;
        if (slot != nullptr) empty = false;
    }
    if (!empty) return;
    // The node must leave the tree before the entry is freed, because node and key are both part
    // of that block.
    if (fw_counter_indexes_old == nullptr ||
        !patricia_delete(fw_counter_indexes_old, &entry->node)) {
        fw_patricia_error("fw_counter_index_old_delete", "delete old idx");
    }
    entry->filter = nullptr;
    FW_FREE(entry);
}

}  // namespace

// Unlinks and frees one counter, and the pointer is invalid afterwards. It does not run the
// counter_deleted hook; the bulk deletions below call that first, while the record is still whole.
void fw_counter_delete(fw_filter_entry *filter, fw_counter_entry *counter) {
    if (filter == nullptr || counter == nullptr) return;
    ++fw_store_changes;
    if (!patricia_delete(&filter->counters, &counter->node)) {
        fw_patricia_error("fw_counter_delete", "delete");
    }
    char *name = nullptr;
    uint16_t snmptype = 0;
    // Must come before the key is released, since name and type are decoded from it. The type then
    // chooses the legacy slot.
    fw_counter_components(counter, &name, &snmptype);
    daemon_trace(fw_dtf_options, 5, 0, "%s: Deleting counter %s of filter %s with type as %d",
                 "fw_counter_delete", name != nullptr ? name : "", fw_filter_name(filter),
                 snmptype);
    uint16_t typ = SNMP_FW_TYPE(snmptype);
    FW_INSIST(typ < MIB_DFWC_TYPE_MAX);
    fw_counter_index_old_delete(counter, typ);
    // A key in the record's own block goes with the record; passing its address to FW_FREE would
    // be invalid. Only a key held elsewhere is freed separately.
    if (counter->ckey != fw_counter_key_tail(counter)) FW_FREE(counter->ckey);
    counter->ckey = nullptr;
    FW_FREE(counter->policer);
    counter->policer = nullptr;
    counter->filter_index = 0;
    FW_FREE(counter);
    filter->ncounters--;
}

void fw_filter_counters_delete(fw_filter_entry *filter) {
    if (filter == nullptr) return;
    fw_counter_entry *counter;
    // Starts again from the first counter each time, so the loop never steps from a freed record.
    // It ends because each pass removes the counter it found.
    while ((counter = fw_counter_first(&filter->counters)) != nullptr) {
        fw_store_hook.counter_deleted(filter, counter);
        fw_counter_delete(filter, counter);
    }
}

void fw_filter_delete(fw_filter_entry *filter) {
    if (filter == nullptr) return;
    fw_store_ready();
    // Walks are ended by name, so this comes first, while the filter still has its key and is
    // still in the store.
    fw_store_hook.walks_end(fw_filter_name(filter), 0, 1, 0);
    fw_filter_counters_delete(filter);
    if (!patricia_delete(&fw_filter_root, &filter->node)) {
        fw_patricia_error("fw_filter_delete", "delete");
    }
    fw_filter_index_remove(filter);
    daemon_trace(fw_dtf_options, 5, 0, "%s: Deleting filter %s with index %d", "fw_filter_delete",
                 fw_filter_name(filter), filter->index);
    // Comes last because the trace above still reads the key and the index.
    fw_filter_entry_free(filter);
    fw_filter_count--;
}

void fw_filter_index_counters_delete(fw_filter_entry *filter, uint32_t index, int delete_if_empty) {
    if (filter == nullptr) return;
    fw_store_hook.walks_end(fw_filter_name(filter), index, 0, 0);
    fw_counter_entry *counter = fw_counter_first(&filter->counters);
    while (counter != nullptr) {
        // Fetched before the possible deletion, which frees the node the walk would otherwise
        // continue from.
        fw_counter_entry *next = fw_counter_next_entry(&filter->counters, counter);
        if (counter->filter_index == index) {
            fw_store_hook.counter_deleted(filter, counter);
            fw_counter_delete(filter, counter);
        }
        counter = next;
    }
    // When this applies, the filter is freed, so a caller that passes delete_if_empty must not use
    // its pointer afterwards. Counters of another index keep the filter alive.
    if (delete_if_empty && filter->ncounters == 0) fw_filter_delete(filter);
}

void fw_store_keep_all(void) {
    fw_kept_clear();
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        for (fw_counter_entry *c = fw_counter_first(&f->counters); c != nullptr;
             c = fw_counter_next_entry(&f->counters, c)) {
            // The note is storage to write into: the counts are copied straight to it. A null note
            // means that this counter's counts are not kept.
            if (auto note = fw_kept_note(c, SIZE_MAX)) fw_counter_halves_get(c, note);
        }
    }
}

void fw_filter_index_counters_relearn(fw_filter_entry *filter, uint32_t index) {
    if (filter == nullptr) return;
    // Totals the counters of all filters, not just this one, and does so before any deletion
    // lowers the number.
    size_t stored = 0;
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        stored += f->ncounters;
    }
    for (fw_counter_entry *c = fw_counter_first(&filter->counters); c != nullptr;
         c = fw_counter_next_entry(&filter->counters, c)) {
        if (c->filter_index != index) continue;
        if (auto note = fw_kept_note(c, stored)) fw_counter_halves_get(c, note);
    }
    // The notes must be complete before this, as it frees the counters they are copied from. The
    // last argument keeps the filter even when it ends up empty, so the caller's pointer stays
    // valid. Learning a counter again takes its note back in fw_counter_add.
    fw_filter_index_counters_delete(filter, index, 0);
}

// Releases the entry and its key only. The caller must already have deleted its counters and taken
// it out of the filter tree, or never have linked it, as when fw_filter_create gives up on a key.
// The index node is removed here if it is still linked.
void fw_filter_entry_free(fw_filter_entry *filter) {
    if (filter == nullptr) return;
    ++fw_store_changes;
    fw_filter_index_remove(filter);
    FW_FREE(filter->fkey);
    filter->fkey = nullptr;
    filter->index = 0;
    filter->ncounters = 0;
    FW_FREE(filter);
}

void fw_store_release_buffers(void) {
    FW_FREE(oevs);
    oevs = nullptr;
    // While legacy entries remain the root must stay, since deleting their counters later needs
    // it. Both buffers are made again on demand.
    if (fw_counter_indexes_old != nullptr && patricia_isempty(fw_counter_indexes_old)) {
        patricia_root_delete(fw_counter_indexes_old);
        fw_counter_indexes_old = nullptr;
    }
}

void fw_store_release(void) {
    while (fw_filter_entry *f = fw_filter_first()) fw_filter_delete(f);
    // Has to follow the loop: deleting the filters removes their counters and thereby the legacy
    // entries, and only an empty legacy tree is released.
    fw_store_release_buffers();
    fw_store_keep_release();
    fw_filter_count = 0;
    filter_count_max = 0;
}
