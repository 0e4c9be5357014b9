/*
 * fw_async_batch.cpp: the stale rows of a walk read a page of their filter at a time.
 *
 * When a walk (a GET-NEXT or GETBULK row that follows the row just given) meets a stale
 * counter, its counter-name request is parked instead of sent: it is registered in the
 * pending set as a sent read would be, held the same way and bound by the same expiry, but
 * no read by name goes out. Its batch, one per filter name, index and internal type, reads the
 * filter's counters of that type page by page instead: the remote page asynchronously, the
 * local page when the answer comes, as learning does. Each page is saved (fw_save_page, by the
 * rules of a read of several entries) and resumes the parked rows whose own counters it
 * saved; the rows after them in the walk find their counters fresh and need no read at all.
 * Once the batch has no page left to send or outstanding, rows still parked are read by name,
 * one by one, as they would have been without it: a counter the router lists on no page,
 * halves that disagree, a failed or expired page.
 *
 * Pages go out at the stride of the router's page size (the most objects one page read has
 * held, fw_page_size_seen), FW_BATCH_WINDOW at a time, from position 0 up to the objects of
 * the type that the filter held when the batch began; before any page has been seen, the
 * first is sent alone and its answer sets the stride. A page that holds fewer objects than its
 * stretch, short of the end, has the rest of the stretch read by another page. An empty page
 * ends the sending.
 *
 * A batch started for a walk's row also starts batches for the other stale types of its filter
 * and of the filters after it in key order (read ahead, up to FW_BATCH_READ_AHEAD counters):
 * the walk comes to them next, and finds them fresh instead of holding its answer again.
 *
 * A batch ends from its own answers and failures; after an expiry, once the statistics timer
 * has walked the pending set (fw_batch_end_lost), since ending it changes that set.
 *
 * Invariants: a batch is a slot of a fixed table, known by its id, which is not given twice
 * while the module runs; page reads and parked rows carry it in batch_id. The slot counts
 * both, and every release of either, on any path, goes through fw_batch_member_released. A batch
 * carries new rows only while a page of it is outstanding (or its answer is being entered); its
 * slot is free again once neither pages nor parked rows are left. A row is resumed by a page only
 * when that page's save wrote the row's own counter of the row's filter.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fw_async.h"

namespace {

constexpr size_t kBatches = 64;

struct batch {
    uint32_t id; /* 0: the slot is free */
    char fname[FW_NAME_MAX + 1];
    uint32_t fidx;
    uint16_t type;         /* internal type of the rows and of the pages */
    uint32_t objects;      /* counter objects of the type the filter held at the start */
    uint32_t stride;       /* objects a page holds; 0 until the first answer tells */
    uint32_t next_start;   /* position of the next page to send */
    uint32_t pages_out;    /* page reads sent, answer outstanding */
    uint32_t parked;       /* rows waiting on it */
    uint32_t pages_read;   /* pages answered */
    uint32_t rows_carried; /* rows a page resumed */
    uint8_t failed;        /* a page failed, expired or was refused: none is sent any more */
    uint8_t busy;          /* an answer or an expiry of it is being handled */
};

batch batches[kBatches];
uint32_t last_batch_id;
/* Counters the page being entered saved; kept between pages, so no allocation per page once
 * the longest page has been seen. */
std::vector<fw_counter_entry *> saved_counters;

batch *batch_of(uint32_t id) {
    if (id == 0) return nullptr;
    for (batch &b : batches)
        if (b.id == id) return &b;
    return nullptr;
}

/* The batch that can still carry a new row of filter `fname` at `fidx`, for `type`. */
batch *carrying_batch(const char *fname, uint32_t fidx, uint16_t type) {
    for (batch &b : batches) {
        if (b.id != 0 && (b.pages_out != 0 || b.busy) && b.fidx == fidx && b.type == type &&
            strcmp(b.fname, fname) == 0)
            return &b;
    }
    return nullptr;
}

void free_slot(batch *b) {
    *b = batch{};
}

/* The filter's counters by internal type (kTypes' order): how many the store holds, and how
 * many of those are stale now. */
struct type_survey {
    uint32_t objects[4] = {};
    uint32_t stale[4] = {};
};

constexpr uint16_t kTypes[4] = {DFW_TYPE_COUNTER, DFW_TYPE_POLICER, DFW_TYPE_HPOLICER,
                                DFW_TYPE_TYPE4};

type_survey survey(fw_filter_entry *filter, const serkad_time_t *now) {
    type_survey t;
    for (fw_counter_entry *c = fw_counter_first(&filter->counters); c != nullptr;
         c = fw_counter_next_entry(&filter->counters, c)) {
        const uint16_t type = fw_counter_ext_type_to_int_type(fw_counter_key_mib_type(c));
        for (size_t i = 0; i < 4; i++) {
            if (kTypes[i] != type) continue;
            t.objects[i]++;
            if (!cache_valid(now, static_cast<uint32_t>(c->cached_at))) t.stale[i]++;
        }
    }
    return t;
}

/* Sends the remote page at `start`, whose stretch ends where the next page starts, `until`
 * (0: not known): 0, or the library's code (nothing then is outstanding). */
int send_page(batch *b, uint32_t start, uint32_t until) {
    static const char fn[] = "fw_batch_send_page";
    fw_stats_req fields{};
    fields.kind = FW_REQ_KIND_PAGE;
    fields.walk_fidx = b->fidx;
    fields.counter_type = static_cast<uint8_t>(b->type);
    fields.counter_index = start;
    fw_stats_req *page = fw_stats_req_new(&fields, nullptr, nullptr, b->fname);
    serkad_system_time_up(&page->started);
    page->stamp = page->started;

    const uint8_t send_type = static_cast<uint8_t>(fw_read_type(b->type));
    ducolib_msg_list_t *unused = nullptr;
    void *identity = reinterpret_cast<void *>(fw_stats_new_identity(page));
    int rc = ducolib_dfwsm_get_by_index_async(
        conv_async_cookie, b->fidx, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET, start, send_type,
        fw_ext_stats_flag_remote(send_type), &unused, identity);
    serkad_read_sent(SERKAD_READ_ASYNC_PAGE);
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: batch(%u) page of filter name(%s), filter index(%d), counter_index(%u), "
                 "counter_type(%u), rc(%d), request_count(%u), req(%p)",
                 fn, b->id, b->fname, static_cast<int>(b->fidx), start,
                 static_cast<unsigned>(send_type), rc,
                 static_cast<unsigned>(fw_stats_request_count), static_cast<void *>(page));
    if (rc != 0) {
        serkad_read_send_failed(SERKAD_READ_ASYNC_PAGE, rc);
        check_rtsock_rc(b->fname, rc, "dfw_batch");
        fw_stats_req_release(page);
        return rc;
    }
    page->batch_id = b->id;
    page->page_until = until;
    b->pages_out++;
    page->state = FW_REQ_STATE_SENT;
    page->timeout_cb = serkad_fwstats_async_page_timeout_cb;
    fw_stats_add(page);
    start_fw_async_stats_timer(&global_ctx);
    fw_engine_count(&fw_engine_stats_t::batch_pages);
    return 0;
}

/* Nothing is left to send: every stretch is sent, or a page failed. */
bool sending_done(const batch *b) {
    return b->failed || (b->stride != 0 && b->next_start >= b->objects);
}

/* Sends the next pages at the stride, up to the window and the objects known at the start. */
void send_more_pages(batch *b) {
    while (!sending_done(b) && b->stride != 0 && b->pages_out < FW_BATCH_WINDOW) {
        const uint32_t until = b->next_start + b->stride;
        if (send_page(b, b->next_start, until) != 0) {
            b->failed = 1;
            break;
        }
        b->next_start = until;
    }
}

/* Identities of the rows parked on the batch at hand; kept between calls, as saved_counters. */
std::vector<uintptr_t> parked_identities;

/* Calls f on every row parked on b. f may delete the row, and what f runs may delete others
 * (resuming an answer lets the agent go on with its request): the rows are taken by their
 * identities first and each is looked up again before f sees it. */
template <typename F>
void each_parked_row(const batch *b, F f) {
    if (b->parked == 0) return;
    const uint32_t id = b->id;
    parked_identities.clear();
    for (fw_stats_req *r = fw_stats_first(); r != nullptr; r = fw_stats_next_entry(r)) {
        if (r->kind == FW_REQ_KIND_CNAME && r->batch_id == id)
            parked_identities.push_back(r->pending_key);
    }
    std::vector<uintptr_t> rows = std::move(parked_identities);
    for (uintptr_t key : rows) {
        fw_stats_req *r = fw_stats_lookup_identity(reinterpret_cast<const void *>(key));
        if (r != nullptr && r->kind == FW_REQ_KIND_CNAME && r->batch_id == id) f(r);
    }
    parked_identities = std::move(rows);
}

/* Resumes the held answer of a row and deletes its request, unless resuming it deleted it. */
void resume_row(fw_stats_req *r) {
    const uintptr_t key = r->pending_key;
    if (r->oevs != nullptr) snmpEntry_continue_oev(r->oevs, r);
    if (fw_stats_req *still = fw_stats_lookup_identity(reinterpret_cast<const void *>(key)))
        fw_stats_delete_entry(still);
}

/* Once no page is outstanding or left to send: the rows still parked are read by name, and
 * the slot is freed. */
void end_if_done(batch *b) {
    static const char fn[] = "fw_batch_end";
    b->busy = 0;
    if (b->pages_out != 0 || !sending_done(b)) return;
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: batch(%u) of filter name(%s), filter index(%d), counter_type(%u) ends: "
                 "%u pages read, %u rows answered, %u rows read by name",
                 fn, b->id, b->fname, static_cast<int>(b->fidx), static_cast<unsigned>(b->type),
                 b->pages_read, b->rows_carried, b->parked);
    b->busy = 1;
    each_parked_row(b, [&](fw_stats_req *r) {
        r->batch_id = 0;
        b->parked--;
        fw_async_cname_read_alone(r);
    });
    free_slot(b);
}

void collect_saved(fw_counter_entry *counter, void *) {
    saved_counters.push_back(counter);
}

}  // namespace

namespace {

/* A new batch of filter `fname` at `fidx` for `type`, its first pages sent; null when no slot
 * is free, the pending set is full or no page could be sent. */
batch *start_batch(const char *fname, uint32_t fidx, uint16_t type, uint32_t objects,
                   const char *why) {
    /* Pages count towards the limit of outstanding reads, as learning's do. */
    if (fw_stats_request_count >= FW_ASYNC_REQUEST_MAX || objects == 0) return nullptr;
    batch *b = std::find_if(std::begin(batches), std::end(batches),
                            [](const batch &s) { return s.id == 0; });
    if (b == std::end(batches)) return nullptr;
    if (++last_batch_id == 0) ++last_batch_id;
    b->id = last_batch_id;
    snprintf(b->fname, sizeof b->fname, "%s", fname);
    b->fidx = fidx;
    b->type = type;
    b->objects = objects;
    b->stride = fw_page_size_seen();
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: batch(%u) of filter name(%s), filter index(%d), counter_type(%u) %s: %u "
                 "counter objects stored, %u a page",
                 "fw_batch_start", b->id, b->fname, static_cast<int>(b->fidx),
                 static_cast<unsigned>(b->type), why, b->objects, b->stride);
    if (b->stride == 0 ? send_page(b, 0, 0) != 0 : (send_more_pages(b), b->pages_out == 0)) {
        free_slot(b);
        return nullptr;
    }
    return b;
}

/* The walk that started a batch goes on to the filter's other types and to the next filters
 * in key order: their stale types are read ahead, up to FW_BATCH_READ_AHEAD counters past the
 * filter, so that the walk's next rows are fresh when it comes to them rather than held
 * again. */
void read_ahead(fw_filter_entry *from, const serkad_time_t *now) {
    /* Filters without counters count as one, so that a run of them ends the look too. */
    uint32_t ahead = 0;
    for (fw_filter_entry *f = from; f != nullptr && ahead < FW_BATCH_READ_AHEAD;
         f = fw_filter_next_entry(f)) {
        if (f != from) ahead += std::max<uint32_t>(f->ncounters, 1);
        /* The name from the filter's key (length byte, then the name), not the store's name
         * buffer, which the row at hand still borrows. */
        const uint16_t keylen = patricia_length(&f->node);
        if (f->fkey == nullptr || keylen < 2 || keylen - 1u > FW_NAME_MAX || f->index == 0)
            continue;
        char name[FW_NAME_MAX + 1];
        memcpy(name, f->fkey + 1, keylen - 1u);
        name[keylen - 1u] = '\0';
        const type_survey t = survey(f, now);
        for (size_t i = 0; i < 4; i++) {
            if (t.stale[i] == 0 || carrying_batch(name, f->index, kTypes[i]) != nullptr) continue;
            if (start_batch(name, f->index, kTypes[i], t.objects[i], "read ahead") == nullptr)
                return;
        }
    }
}

}  // namespace

int fw_batch_park(fw_stats_req *row) {
    static const char fn[] = "get_counter_list_async";
    if (!serkad_batch_reads() || row == nullptr || row->ptrs == nullptr ||
        row->ptrs->filter == nullptr || row->fname == nullptr || strlen(row->fname) > FW_NAME_MAX ||
        row->ctype > 255)
        return 0;
    batch *b = carrying_batch(row->fname, row->fidx, row->ctype);
    if (b == nullptr) {
        serkad_time_t now{};
        serkad_system_time_up(&now);
        fw_filter_entry *filter = row->ptrs->filter;
        const type_survey t = survey(filter, &now);
        size_t slot = 0;
        while (slot < 4 && kTypes[slot] != row->ctype) slot++;
        if (slot == 4) return 0;
        b = start_batch(row->fname, row->fidx, row->ctype, t.objects[slot], "for a walk");
        if (b == nullptr) return 0;
        const uint32_t id = b->id;
        read_ahead(filter, &now);
        b = batch_of(id);
        if (b == nullptr) return 0;
    }
    row->batch_id = b->id;
    b->parked++;
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: << parked for batch(%u): filter(%s), counter(%s), fidx(%d), counter "
                 "type(%d), req(%p), rows parked(%u)",
                 fn, b->id, row->fname, fw_text(row->cname), static_cast<int>(row->fidx),
                 static_cast<int>(row->ctype), static_cast<void *>(row), b->parked);
    return 1;
}

void fw_batch_page_answered(fw_stats_req *page, ducolib_msg_list_t *remote_list) {
    static const char fn[] = "fw_batch_page_answered";
    batch *b = batch_of(page->batch_id);
    int traced = fw_async_slow_traced();
    serkad_time_t now{};
    serkad_system_time_up(&now);
    snmp_save_fw_stats(page->tag, nullptr, 5, &page->started, &now);
    fw_async_check_slow(traced, &page->started, &now, page->tag);
    if (b == nullptr) {
        fw_stats_delete_entry(page);
        return;
    }
    b->busy = 1;
    const uintptr_t page_key = page->pending_key; /* resuming rows below may free the page */
    fw_filter_entry *filter = fw_filter_lookup(b->fname);
    if (filter == nullptr || filter->index != b->fidx) {
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: batch(%u) of filter name(%s), filter index(%d) ends: the filter is "
                     "gone or stored with another index",
                     fn, b->id, b->fname, static_cast<int>(b->fidx));
        b->failed = 1;
        fw_stats_delete_entry(page);
        end_if_done(b);
        return;
    }

    ducolib_msg_list_t *local_list = nullptr;
    if (!filter->is_remote_only) {
        serkad_time_t start{}, end{};
        serkad_system_time_up(&start);
        int rc = get_fw_list(b->fname, b->fidx, RTSTATS_WHO_LOCAL, DUCOLIB_DFWSM_GET,
                             page->counter_index, b->type, &local_list);
        serkad_system_time_up(&end);
        fw_async_check_slow(traced, &start, &end, b->fname);
        if (rc != 0) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "%s: RTSTATS_WHO_LOCAL stats error(%d), batch(%u), filter name(%s), "
                         "counter_index(%u)",
                         fn, rc, b->id, b->fname, page->counter_index);
        }
    }

    saved_counters.clear();
    const uint32_t entries = fw_save_page(filter, b->fname, b->type, local_list, remote_list,
                                          &page->stamp, collect_saved, nullptr);
    const uint32_t advance = fw_page_objects(b->type, entries, local_list != nullptr);
    if (local_list != nullptr) ducolib_msg_list_free(fw_cookie, local_list);
    b->pages_read++;
    fw_page_size_note(advance);
    const uint32_t start = page->counter_index;
    const uint32_t until = page->page_until;
    if (b->stride == 0) {
        /* The first page of a router whose page size was not known yet. */
        b->stride = advance;
        b->next_start = advance != 0 ? advance : b->objects;
    } else if (advance == 0) {
        b->next_start = std::max(b->next_start, b->objects);
    } else if (until != 0 && start + advance < until && start + advance < b->objects &&
               !b->failed && send_page(b, start + advance, until) != 0) {
        b->failed = 1;
    }

    std::sort(saved_counters.begin(), saved_counters.end());
    uint32_t carried = 0;
    each_parked_row(b, [&](fw_stats_req *r) {
        if (r->ptrs == nullptr || r->ptrs->filter != filter ||
            !std::binary_search(saved_counters.begin(), saved_counters.end(), r->ptrs->counter))
            return;
        carried++;
        fw_engine_count(&fw_engine_stats_t::rows_batched);
        resume_row(r);
    });
    b->rows_carried += carried;
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: batch(%u) page of filter name(%s) at counter_index(%u): %u entries, %zu "
                 "counters saved, %u rows answered, %u rows still parked",
                 fn, b->id, b->fname, start, entries, saved_counters.size(), carried, b->parked);
    if (fw_stats_req *still = fw_stats_lookup_identity(reinterpret_cast<const void *>(page_key)))
        fw_stats_delete_entry(still);
    send_more_pages(b);
    end_if_done(b);
}

namespace {

/* A page that failed or expired: no page of its batch is sent any more. Returns the batch, busy,
 * or null. */
batch *page_lost(const char *fn, fw_stats_req *page, const char *why) {
    batch *b = batch_of(page->batch_id);
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: batch(%u) page of filter name(%s) at counter_index(%u) %s", fn,
                 page->batch_id, fw_text(page->tag), page->counter_index, why);
    if (b != nullptr) {
        b->busy = 1;
        b->failed = 1;
    }
    fw_stats_delete_entry(page);
    return b;
}

}  // namespace

void fw_batch_page_failed(fw_stats_req *page, int rc) {
    char why[96];
    snprintf(why, sizeof why, "failed: %s", strerror(rc));
    if (batch *b = page_lost("fw_batch_page_failed", page, why)) end_if_done(b);
}

void serkad_fwstats_async_page_timeout_cb(evContext ctx, void *arg, struct timespec due,
                                          struct timespec inter) {
    (void)ctx;
    (void)due;
    (void)inter;
    fw_stats_req *page = static_cast<fw_stats_req *>(arg);
    FW_INSIST(page != NULL);
    /* Ended after the timer's walk of the pending set (fw_batch_end_lost). */
    if (batch *b = page_lost("serkad_fwstats_async_page_timeout_cb", page, "expired")) b->busy = 0;
}

void fw_batch_end_lost(void) {
    for (batch &b : batches) {
        if (b.id != 0 && b.pages_out == 0 && !b.busy) {
            b.failed = 1;
            end_if_done(&b);
        }
    }
}

void fw_batch_member_released(const fw_stats_req *req) {
    batch *b = batch_of(req->batch_id);
    if (b == nullptr) return;
    if (req->kind == FW_REQ_KIND_PAGE) {
        if (b->pages_out != 0) b->pages_out--;
    } else if (b->parked != 0) {
        b->parked--;
    }
    /* Outside its own answers (a refresh deleting every request, teardown) a batch whose
     * pages are gone sends no more; its rows expire as any would. */
    if (!b->busy && b->pages_out == 0) {
        b->failed = 1;
        if (b->parked == 0) free_slot(b);
    }
}

void fw_batch_release(void) {
    for (batch &b : batches) free_slot(&b);
    last_batch_id = 0;
    saved_counters = {};
    parked_identities = {};
}
