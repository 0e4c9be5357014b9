/*
 * fw_async_engine.cpp: the asynchronous engine's one record and its requests' life.
 *
 * The record holds the two indexes of the requests, each a tree through a link of its own in
 * fw_stats_req, with its count:
 *
 *   pending set     pending_node, keyed at full pointer width by the identity of the latest
 *                   send (pending_key); the count is fw_stats_request_count
 *   deferred queue  queue_node, keyed by qid most significant byte first, so the lowest id is
 *                   the oldest; the count is fw_stats_queue_count
 *
 * (fw_stats_cname_count counts the counter-name requests of the pending set, and
 * fw_stats_batch_page_count its batches' page reads.)
 *
 * and beside them the identities given so far, the last queue id, both timers and the
 * statistics. Identities count up from 1 for the module's life and are never given twice, so
 * an answer finds its request only while its send is the request's latest. Queue ids count up
 * from 1 and, after 2^32 of them, start again at 1, never 0 nor an id still queued.
 *
 * Invariants: `linked` is exactly the set of indexes holding a record, and each count is the
 * number of records with its bit; a request is made by fw_stats_req_new, owns its texts and
 * pair (in its own block), and is freed by fw_stats_req_release alone, which first takes it out
 * of both indexes.
 * Every change of a count or a statistic is reported to the host (serkad_engine_now).
 */
#include <cstddef>
#include <cstring>

#include "fw_async.h"

uint32_t fw_stats_request_count;
uint32_t fw_stats_queue_count;
uint32_t fw_stats_cname_count;
uint32_t fw_stats_batch_page_count;

namespace {

struct engine_index {
    patroot *root;
    uint32_t *count;
    uint16_t key_bytes;
    size_t node_offset;
    uint8_t link; /* its FW_REQ_IN_* bit */
    const char *root_text;
};

struct engine_timer {
    uint8_t on; /* true while id is set */
    evTimerID id;
};

struct engine_record {
    engine_index index[2];
    uintptr_t last_identity;
    uint32_t last_qid;
    engine_timer timer[2];
    fw_engine_stats_t stats;
};

engine_record engine = {
    {{nullptr, &fw_stats_request_count, sizeof(uintptr_t), offsetof(fw_stats_req, pending_node),
      FW_REQ_IN_PENDING, "fw_stats_root != NULL"},
     {nullptr, &fw_stats_queue_count, 4, offsetof(fw_stats_req, queue_node), FW_REQ_IN_QUEUE,
      "fw_stats_queue_root != NULL"}},
    0,
    0,
    {},
    {},
};

fw_stats_req *record_of(const engine_index &ix, patnode *node) {
    return node != nullptr
               ? reinterpret_cast<fw_stats_req *>(reinterpret_cast<char *>(node) - ix.node_offset)
               : nullptr;
}

patnode *node_of(const engine_index &ix, fw_stats_req *req) {
    return reinterpret_cast<patnode *>(reinterpret_cast<char *>(req) + ix.node_offset);
}

void report(void) {
    const serkad_engine_figures f = fw_engine_figures();
    serkad_engine_now(&f);
}

}  // namespace

namespace {

/* Copies text (with its end) to `at` and returns it there. */
char *place_text(char *&at, const char *text, size_t bytes) {
    char *placed = at;
    memcpy(placed, text, bytes);
    at += bytes;
    return placed;
}

}  // namespace

fw_stats_req *fw_stats_req_new(const fw_stats_req *fields, const char *fname, const char *cname,
                               const char *tag) {
    /* One block: the record, then its pair and its texts, so that a request costs one
     * allocation however many of them it owns. */
    const size_t pair = fields->ptrs != nullptr ? sizeof(fw_ptrs) : 0;
    const size_t fname_bytes = fname != nullptr ? strlen(fname) + 1 : 0;
    const size_t cname_bytes = cname != nullptr ? strlen(cname) + 1 : 0;
    const size_t tag_bytes = tag != nullptr ? strlen(tag) + 1 : 0;
    static_assert(sizeof(fw_stats_req) % alignof(fw_ptrs) == 0, "the pair follows the record");
    char *block = static_cast<char *>(
        FW_CALLOC(sizeof(fw_stats_req) + pair + fname_bytes + cname_bytes + tag_bytes));
    fw_stats_req *req = reinterpret_cast<fw_stats_req *>(block);
    FW_INSIST(req != NULL);
    char *at = block + sizeof(fw_stats_req);
    req->kind = fields->kind;
    req->state = fields->state;
    req->retries = fields->retries;
    req->wantsflag = fields->wantsflag;
    req->column = fields->column;
    req->oevs = fields->oevs;
    req->fidx = fields->fidx;
    req->started = fields->started;
    req->timeout_cb = fields->timeout_cb;
    req->reqflag = fields->reqflag;
    req->ctype = fields->ctype;
    req->wants_fn = fields->wants_fn;
    req->walk_fidx = fields->walk_fidx;
    req->counter_type = fields->counter_type;
    req->counter_index = fields->counter_index;
    req->stamp = fields->stamp;
    req->is_remote_only = fields->is_remote_only;
    req->walk_step = fields->walk_step;
    if (pair != 0) {
        req->ptrs = reinterpret_cast<fw_ptrs *>(at);
        *req->ptrs = *fields->ptrs;
        at += pair;
    }
    if (fname != nullptr) req->fname = place_text(at, fname, fname_bytes);
    if (cname != nullptr) req->cname = place_text(at, cname, cname_bytes);
    if (tag != nullptr) req->tag = place_text(at, tag, tag_bytes);
    return req;
}

void fw_stats_req_release(fw_stats_req *req) {
    if (req == nullptr) return;
    if (req->linked & FW_REQ_IN_PENDING) fw_engine_unlink(FW_INDEX_PENDING, req);
    if (req->linked & FW_REQ_IN_QUEUE) fw_engine_unlink(FW_INDEX_QUEUE, req);
    if (req->batch_id != 0) fw_batch_member_released(req);
    FW_FREE(req);
}

int fw_engine_link(fw_engine_index which, fw_stats_req *req) {
    engine_index &ix = engine.index[which];
    if (ix.root == nullptr) {
        ix.root = patricia_root_init(nullptr, 0, ix.key_bytes, 0);
        if (ix.root == nullptr) fw_insist_failed(__FILE__, __LINE__, ix.root_text);
    }
    patnode *node = node_of(ix, req);
    patricia_node_init_length(node, ix.key_bytes);
    if (!patricia_add(ix.root, node)) return 0;
    req->linked |= ix.link;
    ++*ix.count;
    if (which == FW_INDEX_PENDING && req->kind == FW_REQ_KIND_CNAME) fw_stats_cname_count++;
    if (which == FW_INDEX_PENDING && req->kind == FW_REQ_KIND_PAGE) fw_stats_batch_page_count++;
    report();
    return 1;
}

int fw_engine_unlink(fw_engine_index which, fw_stats_req *req) {
    engine_index &ix = engine.index[which];
    if (ix.root == nullptr) return -1;
    if (!(req->linked & ix.link)) return 0;
    if (!patricia_delete(ix.root, node_of(ix, req))) return 0;
    req->linked &= static_cast<uint8_t>(~ix.link);
    --*ix.count;
    if (which == FW_INDEX_PENDING && req->kind == FW_REQ_KIND_CNAME) fw_stats_cname_count--;
    if (which == FW_INDEX_PENDING && req->kind == FW_REQ_KIND_PAGE) fw_stats_batch_page_count--;
    report();
    return 1;
}

fw_stats_req *fw_engine_find(fw_engine_index which, const void *key) {
    const engine_index &ix = engine.index[which];
    if (ix.root == nullptr) return nullptr;
    return record_of(ix, patricia_lookup(ix.root, key));
}

fw_stats_req *fw_engine_first(fw_engine_index which) {
    const engine_index &ix = engine.index[which];
    if (ix.root == nullptr) return nullptr;
    return record_of(ix, patricia_find_next(ix.root, nullptr));
}

fw_stats_req *fw_engine_next(fw_engine_index which, fw_stats_req *req) {
    const engine_index &ix = engine.index[which];
    if (ix.root == nullptr || req == nullptr) return nullptr;
    return record_of(ix, patricia_find_next(ix.root, node_of(ix, req)));
}

uintptr_t fw_stats_new_identity(fw_stats_req *req) {
    if (++engine.last_identity == 0) ++engine.last_identity;
    req->pending_key = engine.last_identity;
    return req->pending_key;
}

int fw_stats_identity_was_sent(const void *identity) {
    uintptr_t id = reinterpret_cast<uintptr_t>(identity);
    return id != 0 && id <= engine.last_identity;
}

uint32_t fw_engine_next_qid(void) {
    /* After 2^32 ids: 0 means never queued, and an id still in use belongs to a record
     * queued long ago; both are passed over (the queue holds far fewer than 2^32). */
    uint32_t qid;
    uint8_t key[4];
    do {
        qid = ++engine.last_qid;
        rec_put32(key, 0, qid);
    } while (qid == 0 || fw_engine_find(FW_INDEX_QUEUE, key) != nullptr);
    return qid;
}

void fw_stats_queue_set_last_id(uint32_t last) {
    engine.last_qid = last;
}

int fw_engine_timer_on(fw_engine_timer timer) {
    return engine.timer[timer].on;
}

int fw_engine_timer_set(fw_engine_timer timer, evContext ctx, evTimerFunc handler, time_t seconds) {
    engine_timer &t = engine.timer[timer];
    struct timespec due = __evAddTime(__evNowTime(), __evConsTime(seconds, 0));
    if (__evSetTimer(ctx, handler, nullptr, due, __evConsTime(0, 0), &t.id) != 0) return -1;
    t.on = 1;
    return 0;
}

void fw_engine_timer_fired(fw_engine_timer timer) {
    engine.timer[timer].on = 0;
}

int fw_engine_timer_clear(fw_engine_timer timer, evContext ctx) {
    engine_timer &t = engine.timer[timer];
    if (!t.on || __evClearTimer(ctx, t.id) != 0) return -1;
    t.on = 0;
    return 0;
}

void fw_engine_count(uint64_t fw_engine_stats_t::*counter, uint64_t n) {
    if (n == 0) return;
    engine.stats.*counter += n;
    report();
}

serkad_engine_figures fw_engine_figures(void) {
    const fw_engine_stats_t &s = engine.stats;
    serkad_engine_figures f{};
    f.pending = fw_stats_request_count;
    f.pending_pages = fw_stats_request_count - fw_stats_cname_count - fw_stats_batch_page_count;
    f.queued = fw_stats_queue_count;
    f.stale_answers = s.stale_answers;
    f.unknown_identities = s.unknown_identities;
    f.walks_ended = s.walks_ended;
    f.walks_restarted = s.walks_restarted;
    f.retries = s.retries;
    f.expiries = s.expiries;
    f.batch_pages = s.batch_pages;
    f.rows_batched = s.rows_batched;
    f.rows_read_alone = s.rows_read_alone;
    return f;
}

void fw_engine_release(void) {
    for (engine_index &ix : engine.index) {
        if (ix.root != nullptr && patricia_isempty(ix.root)) {
            patricia_root_delete(ix.root);
            ix.root = nullptr;
        }
    }
    if (engine.index[FW_INDEX_QUEUE].root == nullptr) engine.last_qid = 0;
    for (engine_timer &t : engine.timer) {
        if (t.on) (void)__evClearTimer(global_ctx, t.id);
        t.on = 0;
    }
    engine.stats = {};
    report();
}
