/*
 * fw_read_stats.cpp: what the module tells the host about its router reads (serkad_stats.h).
 *
 * The read functions report each read as it is sent and as it ends; a synchronous read's
 * list is remembered with its kind, so that a list that then fails to unpack (the router's
 * answer was unusable) counts as a failed read of that kind. Only the last kListOrigins lists
 * are remembered: a synchronous list is unpacked, and released, before the next read; the
 * newest entry of an address is the list that address is now.
 */
#include "fw_read_stats.h"

#include <array>

namespace {

constexpr size_t kListOrigins = 8;

struct ListOrigin {
    const ducolib_msg_list_t *list = nullptr;
    int kind = 0;
};

std::array<ListOrigin, kListOrigins> fw_list_origins;
size_t fw_list_origin_next;

}  // namespace

void fw_read_sync_done(int kind, int rc, const serkad_time_t *start, const serkad_time_t *end,
                       const ducolib_msg_list_t *list) {
    serkad_read_sent(kind);
    if (rc != 0) {
        serkad_read_send_failed(kind, rc);
        return;
    }
    serkad_read_answered(kind, start, end);
    if (list == nullptr) return;
    fw_list_origins[fw_list_origin_next] = {list, kind};
    fw_list_origin_next = (fw_list_origin_next + 1) % kListOrigins;
}

void fw_read_unpack_failed(const ducolib_msg_list_t *list, int rc) {
    if (list == nullptr) return;
    /* Newest first: a released list's address comes back with the next read. */
    for (size_t n = 1; n <= kListOrigins; n++) {
        ListOrigin &o = fw_list_origins[(fw_list_origin_next + kListOrigins - n) % kListOrigins];
        if (o.list == list) {
            serkad_read_failed(o.kind, rc);
            o = {};
            return;
        }
    }
}

int fw_read_kind_of(const fw_stats_req *req) {
    return req->kind == FW_REQ_KIND_CNAME ? SERKAD_READ_ASYNC_NAME : SERKAD_READ_ASYNC_PAGE;
}

void fw_read_stats_release(void) {
    fw_list_origins = {};
    fw_list_origin_next = 0;
}
