// Router edge of the store tests while the simulated router library is not built: the few
// message-list calls the store makes, over lists held in memory. A list is one statistics
// message (filter index at its fixed offset) and its entries; unpacking hands out a counter
// array that must come back through ducolib_msg_free exactly once.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "store_router.h"

struct ducolib_handle {
    int client;
};

// The list owns both buffers, so a message pointer taken from it is good only until the list is
// freed.
struct ducolib_msg_list {
    std::vector<uint8_t> msg;
    std::vector<uint8_t> entries;
    // Zero lets the unpacking succeed; another value is returned by it as the error code.
    int unpack_error = 0;
};

ducolib_handle_t *conv_async_cookie;

namespace {

// These sets hold what is handed out and not yet given back; an entry leaves its set on release,
// so a second release is noticed and leftovers can be counted.
std::set<ducolib_msg_list *> lists;
std::set<void *> arrays;
std::set<ducolib_handle *> handles;
std::string misuse;

// The message is all zeros but for the filter index, and the list is registered so that known()
// accepts it.
ducolib_msg_list *new_list(uint32_t filter_index) {
    auto *l = new ducolib_msg_list;
    l->msg.assign(DFW_STATS_MSG_MIN_SIZE, 0);
    rec_put32(l->msg.data(), DFW_STATS_MSG_FILTER_INDEX_OFF, filter_index);
    lists.insert(l);
    return l;
}

bool known(ducolib_msg_list_t *list, const char *op) {
    if (lists.count(list) != 0) return true;
    misuse += std::string(op) + ": unknown list; ";
    return false;
}

}  // namespace

extern "C" {

ducolib_handle_t *ducolib_open(int client) {
    auto *h = new ducolib_handle{client};
    handles.insert(h);
    return h;
}

void ducolib_close(ducolib_handle_t *h) {
    if (h == nullptr) return;
    if (handles.erase(h) == 0) {
        misuse += "ducolib_close: unknown handle; ";
        return;
    }
    delete h;
}

uint8_t *ducolib_msg_list_get_by_index(ducolib_msg_list_t *list, int position) {
    if (!known(list, "ducolib_msg_list_get_by_index") || position != 0) return nullptr;
    return list->msg.data();
}

int ducolib_dfwsm_list_get_counters(ducolib_handle_t *, ducolib_msg_list_t *list, uint8_t **array,
                                    uint32_t *bytes) {
    // Both outputs are cleared before the checks, so a failed call leaves null and 0 behind, not
    // stale values.
    if (array != nullptr) *array = nullptr;
    if (bytes != nullptr) *bytes = 0;
    if (array == nullptr || bytes == nullptr || !known(list, "ducolib_dfwsm_list_get_counters")) {
        return EINVAL;
    }
    if (list->unpack_error != 0) return list->unpack_error;
    // An empty list still gets a one-byte block: the caller receives a non-null array with 0
    // bytes, which must be released like the others.
    auto *a = static_cast<uint8_t *>(std::malloc(list->entries.empty() ? 1 : list->entries.size()));
    if (!list->entries.empty()) std::memcpy(a, list->entries.data(), list->entries.size());
    arrays.insert(a);
    *array = a;
    *bytes = static_cast<uint32_t>(list->entries.size());
    return 0;
}

void ducolib_msg_free(ducolib_handle_t *, void *array) {
    if (array == nullptr) return;
    // An untracked pointer is recorded and left alone, since freeing it again would corrupt the
    // heap before the test could report it.
    if (arrays.erase(array) == 0) {
        misuse += "ducolib_msg_free: array unknown or released twice; ";
        return;
    }
    std::free(array);
}

void ducolib_msg_list_free(ducolib_handle_t *, ducolib_msg_list_t *list) {
    if (list == nullptr || !known(list, "ducolib_msg_list_free")) return;
    lists.erase(list);
    delete list;
}

}  // extern "C"

namespace store_router {

void start() {
    stop();
    conv_async_cookie = ducolib_open(0);
}

// Gives the recorded misuse followed by what is still outstanding, and changes nothing. Open
// handles are not counted. Call it before stop(), which empties the sets and the misuse text.
std::string check_released() {
    std::string out = misuse;
    if (!arrays.empty()) out += std::to_string(arrays.size()) + " counter arrays not released; ";
    if (!lists.empty()) out += std::to_string(lists.size()) + " lists not released; ";
    return out;
}

void stop() {
    // Leftovers are freed directly, not through the library calls, so cleaning up records no
    // misuse.
    for (void *a : arrays) std::free(a);
    arrays.clear();
    for (ducolib_msg_list *l : lists) delete l;
    lists.clear();
    for (ducolib_handle *h : handles) delete h;
    handles.clear();
    conv_async_cookie = nullptr;
    misuse.clear();
}

ducolib_msg_list_t *make_list(uint32_t filter_index, std::span<const uint8_t> entries) {
    ducolib_msg_list *l = new_list(filter_index);
    // Integer division drops a trailing partial entry: with 156-byte entries, 400 bytes give 2 *
    // 156 = 312.
    size_t whole = entries.size() / DFW_CNTR_STATS_SIZE * DFW_CNTR_STATS_SIZE;
    l->entries.assign(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(whole));
    return l;
}

// The entries stay empty; a code of 0 would make this an ordinary empty list.
ducolib_msg_list_t *make_failing_list(uint32_t filter_index, int code) {
    ducolib_msg_list *l = new_list(filter_index);
    l->unpack_error = code;
    return l;
}

}  // namespace store_router
