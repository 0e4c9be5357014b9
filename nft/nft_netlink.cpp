/*
 * nft_netlink.cpp: the backend's conversation with the kernel's nftables over netlink.
 *
 * Every message leaves through send_request, which lets only the GET requests of the nftables
 * subsystem through (never the batch framing, never a message that changes or resets
 * anything). Dumps run on the blocking socket: the whole ruleset is the tables, the counter
 * objects and the rules, taken between two generation reads; a dump flagged NLM_F_DUMP_INTR,
 * or a generation that moved between the reads, is taken again. A single counter is one
 * request and one answer: GETOBJ (table, name, type counter) or GETRULE (table, chain,
 * handle).
 */
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/gen.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "nft_internal.h"

namespace ducolib_nft::detail {
namespace {

// Size of each receive, 65536 bytes. Both receive loops answer a longer datagram with EMSGSIZE
// rather than parse a cut one.
constexpr size_t kRecvBuffer = 1 << 16;
constexpr int kSyncRcvbuf = 1 << 20;

// Holds the one-shot hook that collect() runs. It is returned by reference, so set_dump_hook() can
// fill it and collect() can empty it in place; an empty function means no hook is set.
std::function<void()> &dump_hook() {
    static std::function<void()> hook;
    return hook;
}

// A netlink type carries the subsystem in its high byte and the message in its low byte: subsystem
// 10 with NFT_MSG_GETRULE (7) gives 0x0a07. request_allowed() and event_table() take the same two
// halves apart again.
uint16_t nft_type(uint16_t msg) {
    return static_cast<uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | msg);
}

// Deleters that tie each libnftnl object to a unique_ptr, so the early returns in the parsing
// callbacks release it too.
struct TableFree {
    void operator()(nftnl_table *t) const { nftnl_table_free(t); }
};
struct ObjFree {
    void operator()(nftnl_obj *o) const { nftnl_obj_free(o); }
};
struct RuleFree {
    void operator()(nftnl_rule *r) const { nftnl_rule_free(r); }
};
struct GenFree {
    void operator()(nftnl_gen *g) const { nftnl_gen_free(g); }
};

// libnftnl getters return null for an attribute that is not set, and a std::string must not be
// built from null.
std::string str_or_empty(const char *s) {
    return s ? s : "";
}

/* Reads the answers to request `seq` until its end (NLMSG_DONE for a dump, the one answer
 * otherwise), handing each data message to `fn`. Sets `interrupted` on NLM_F_DUMP_INTR. */
int collect(Socket &s, uint32_t seq, bool dump, bool &interrupted,
            const std::function<void(const nlmsghdr *)> &fn) {
    // One buffer serves the whole answer, so a message handed to `fn` is valid only during that
    // call; callbacks copy out what they keep.
    std::vector<char> buf(kRecvBuffer);
    for (;;) {
        // With MSG_TRUNC recv returns the datagram's real length even when it exceeds the buffer,
        // which is what makes the size check below work.
        ssize_t n = recv(s.fd, buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (static_cast<size_t>(n) > buf.size()) return EMSGSIZE;
        int len = static_cast<int>(n);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buf.data()); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
            if (nlh->nlmsg_seq != seq) continue; /* left from an abandoned request */
            // The flag does not end the loop: the rest of the dump is still read, so its messages
            // are not left in the socket for the next request. Nothing here sets the flag back to
            // false, so one variable can gather the result of several dumps.
            if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            // The kernel reports errors as negative errno values; callers get them positive, so
            // -ENOENT comes back as ENOENT. An error of 0 is a plain acknowledgement and ends the
            // request with success.
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
                return err->error == 0 ? 0 : -err->error;
            }
            if (nlh->nlmsg_type == NLMSG_DONE) return 0;
            // Types below NLMSG_MIN_TYPE are netlink's own control messages and hold no nftables
            // data.
            if (nlh->nlmsg_type < NLMSG_MIN_TYPE) continue;
            // The hook is taken out of its holder before it runs, so it fires once, and a dump
            // started from inside it does not call it again.
            if (dump && dump_hook()) std::exchange(dump_hook(), nullptr)();
            fn(nlh);
            // A plain GET has one data message as its answer, and no acknowledgement was asked
            // for, so waiting for more would block.
            if (!dump) return 0;
        }
    }
}

// Sends a request on the blocking socket and reads its answer to the end. A refused or failed send
// returns before any receive, since no answer would come. The return value is 0 or a positive
// errno.
int transact(nlmsghdr *req, bool dump, bool &interrupted,
             const std::function<void(const nlmsghdr *)> &fn) {
    Backend &b = live();
    int rc = send_request(b.sync.fd, req);
    if (rc != 0) return rc;
    return collect(b.sync, req->nlmsg_seq, dump, interrupted, fn);
}

// Starts a GET request in `buf` under a fresh sequence number. The counter is shared with
// read_counter(), so collect() can tell this request's answers from older ones on the same socket.
nlmsghdr *header(char *buf, uint16_t msg, uint32_t family, uint16_t flags) {
    Backend &b = live();
    return nftnl_nlmsg_build_hdr(buf, nft_type(msg), static_cast<uint16_t>(family),
                                 static_cast<uint16_t>(NLM_F_REQUEST | flags), b.next_seq++);
}

}  // namespace

// Asks for the ruleset's generation id, which the kernel moves with each committed change. `gen`
// is written only when the answer parses.
int read_generation(uint32_t &gen) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = header(buf, NFT_MSG_GETGEN, AF_UNSPEC, 0);
    bool intr = false;
    bool got = false;
    int rc = transact(nlh, false, intr, [&](const nlmsghdr *m) {
        std::unique_ptr<nftnl_gen, GenFree> g(nftnl_gen_alloc());
        if (g && nftnl_gen_nlmsg_parse(m, g.get()) == 0) {
            gen = nftnl_gen_get_u32(g.get(), NFTNL_GEN_ID);
            got = true;
        }
    });
    // An answer arrived without error but gave no generation; without this the caller would
    // compare a value that was never read.
    if (rc == 0 && !got) rc = EPROTO;
    return rc;
}

namespace {

// What rule_expr() gathers while it walks the expressions of one rule; it must start fresh for
// each rule.
struct RuleFacts {
    bool counter = false;
    bool over_limit = false;
    uint64_t packets = 0;
    uint64_t bytes = 0;
};

int rule_expr(nftnl_expr *e, void *data) {
    auto *f = static_cast<RuleFacts *>(data);
    const char *name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    if (name == nullptr) return MNL_CB_OK;
    // Only the first counter expression is taken. In a rule with two, the later one changes
    // neither packets nor bytes.
    if (std::strcmp(name, "counter") == 0 && !f->counter) {
        f->counter = true;
        f->packets = nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_PACKETS);
        f->bytes = nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_BYTES);
    } else if (std::strcmp(name, "limit") == 0 &&
               (nftnl_expr_get_u32(e, NFTNL_EXPR_LIMIT_FLAGS) & NFT_LIMIT_F_INV)) {
        // NFT_LIMIT_F_INV marks a limit that matches traffic over the rate. A limit without it
        // leaves the flag false, and the rule stays an ordinary counter.
        f->over_limit = true;
    }
    return MNL_CB_OK;
}

// Picks the comment out of a rule's user data. Other attribute types are skipped, and MNL_CB_OK
// keeps the walk going.
int comment_attr(const nftnl_udata *attr, void *data) {
    if (nftnl_udata_type(attr) != NFTNL_UDATA_RULE_COMMENT) return MNL_CB_OK;
    auto *out = static_cast<std::string *>(data);
    // The copy stops at the first NUL or at the attribute's length, whichever comes first: the
    // four bytes "web\0" give "web", and a value without a terminator is not read past its end.
    const char *v = static_cast<const char *>(nftnl_udata_get(attr));
    *out = std::string(v, strnlen(v, nftnl_udata_len(attr)));
    return MNL_CB_OK;
}

/* A rule as the backend counts it: a counter with a comment, or nothing. */
std::optional<CounterRec> rule_counter(nftnl_rule *r) {
    // Both the full dumps and the single reads go through here, so a rule gets the same name and
    // kind from either.
    RuleFacts f;
    nftnl_expr_foreach(r, rule_expr, &f);
    if (!f.counter) return std::nullopt;
    std::string comment;
    uint32_t len = 0;
    if (nftnl_rule_is_set(r, NFTNL_RULE_USERDATA)) {
        const void *ud = nftnl_rule_get_data(r, NFTNL_RULE_USERDATA, &len);
        if (ud != nullptr) nftnl_udata_parse(ud, len, comment_attr, &comment);
    }
    // The comment serves as the counter's name, so an empty one counts as no comment at all.
    if (comment.empty()) return std::nullopt;
    CounterRec c;
    c.name = std::move(comment);
    // Policer needs both expressions in the rule: a counter, checked above, and a limit over a
    // rate.
    c.kind = f.over_limit ? CounterKind::policer : CounterKind::counter;
    c.source.object = false;
    c.source.chain = str_or_empty(nftnl_rule_get_str(r, NFTNL_RULE_CHAIN));
    c.source.handle = nftnl_rule_get_u64(r, NFTNL_RULE_HANDLE);
    c.packets = f.packets;
    c.bytes = f.bytes;
    return c;
}

// A named object has no chain, so source.chain is left unset, and its kind is never policer. The
// handle tells an object from a later one created under the same name.
CounterRec object_counter(nftnl_obj *o) {
    CounterRec c;
    c.name = str_or_empty(nftnl_obj_get_str(o, NFTNL_OBJ_NAME));
    c.kind = CounterKind::counter;
    c.source.object = true;
    c.source.handle = nftnl_obj_get_u64(o, NFTNL_OBJ_HANDLE);
    c.packets = nftnl_obj_get_u64(o, NFTNL_OBJ_CTR_PKTS);
    c.bytes = nftnl_obj_get_u64(o, NFTNL_OBJ_CTR_BYTES);
    return c;
}

using TableKey = std::pair<uint32_t, std::string>;

/* The three dumps of one table (family and name given) or of everything. */
int dump_once(const TableKey *only, std::vector<DumpedTable> &out, bool &interrupted) {
    // `found` lets the object and rule dumps look up their table; `order` remembers the kernel's
    // order, which the sorted map would lose.
    std::map<TableKey, DumpedTable> found;
    std::vector<TableKey> order;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    const uint32_t family = only ? only->first : AF_UNSPEC;

    // For one table this is a plain GET with a single answer; for everything it is a dump, with
    // AF_UNSPEC standing for all families.
    nlmsghdr *nlh = header(buf, NFT_MSG_GETTABLE, family, only ? 0 : NLM_F_DUMP);
    if (only) {
        std::unique_ptr<nftnl_table, TableFree> t(nftnl_table_alloc());
        nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, only->second.c_str());
        nftnl_table_nlmsg_build_payload(nlh, t.get());
    }
    // The table request has to come first, because the two dumps after it attach their results
    // only to tables already in `found`.
    int rc = transact(nlh, only == nullptr, interrupted, [&](const nlmsghdr *m) {
        std::unique_ptr<nftnl_table, TableFree> t(nftnl_table_alloc());
        if (!t || nftnl_table_nlmsg_parse(m, t.get()) < 0) return;
        TableKey k{nftnl_table_get_u32(t.get(), NFTNL_TABLE_FAMILY),
                   str_or_empty(nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME))};
        DumpedTable &d = found[k];
        d.family = k.first;
        d.table = k.second;
        d.handle = nftnl_table_get_u64(t.get(), NFTNL_TABLE_HANDLE);
        order.push_back(k);
    });
    if (rc != 0) return rc;
    if (only && found.empty()) return ENOENT;

    // `buf` can be used again, since the table request has been sent and answered by now.
    nlmsghdr *onl = header(buf, NFT_MSG_GETOBJ, family, NLM_F_DUMP);
    {
        std::unique_ptr<nftnl_obj, ObjFree> o(nftnl_obj_alloc());
        if (only) nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, only->second.c_str());
        nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
        nftnl_obj_nlmsg_build_payload(onl, o.get());
    }
    rc = transact(onl, true, interrupted, [&](const nlmsghdr *m) {
        std::unique_ptr<nftnl_obj, ObjFree> o(nftnl_obj_alloc());
        if (!o || nftnl_obj_nlmsg_parse(m, o.get()) < 0) return;
        // The type was already given in the request; it is checked again here because
        // object_counter() reads counter attributes.
        if (nftnl_obj_get_u32(o.get(), NFTNL_OBJ_TYPE) != NFT_OBJECT_COUNTER) return;
        TableKey k{nftnl_obj_get_u32(o.get(), NFTNL_OBJ_FAMILY),
                   str_or_empty(nftnl_obj_get_str(o.get(), NFTNL_OBJ_TABLE))};
        auto it = found.find(k);
        if (it == found.end()) {
            interrupted = true; /* a table that came after the table dump */
            return;
        }
        it->second.objects.push_back(object_counter(o.get()));
    });
    if (rc != 0) return rc;

    nlmsghdr *rnl = header(buf, NFT_MSG_GETRULE, family, NLM_F_DUMP);
    if (only) {
        std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
        nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, only->second.c_str());
        nftnl_rule_nlmsg_build_payload(rnl, r.get());
    }
    rc = transact(rnl, true, interrupted, [&](const nlmsghdr *m) {
        std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
        if (!r || nftnl_rule_nlmsg_parse(m, r.get()) < 0) return;
        TableKey k{nftnl_rule_get_u32(r.get(), NFTNL_RULE_FAMILY),
                   str_or_empty(nftnl_rule_get_str(r.get(), NFTNL_RULE_TABLE))};
        std::optional<CounterRec> c = rule_counter(r.get());
        // Rules that yield no counter are dropped before the table lookup, so such a rule in an
        // unknown table does not force another dump.
        if (!c) return;
        auto it = found.find(k);
        if (it == found.end()) {
            // As with objects, the rule's table appeared after the table dump, so the result is
            // incomplete and has to be taken again.
            interrupted = true;
            return;
        }
        it->second.rules.push_back(std::move(*c));
    });
    if (rc != 0) return rc;
    // `out` is replaced only after all three requests succeeded; on an earlier return it keeps
    // what it held.
    out.clear();
    out.reserve(order.size());
    for (const TableKey &k : order) out.push_back(std::move(found[k]));
    return 0;
}

// Repeats dump_once() until nothing changed underneath it. A generation of 41 before and 42 after
// means the three dumps may show different rulesets, so the attempt is discarded. After
// kDumpRetries such attempts the result is EAGAIN, and `out` may then hold the last inconsistent
// dump, so callers must go by the return value.
int dump_consistent(const TableKey *only, std::vector<DumpedTable> &out) {
    int rc = EAGAIN;
    for (int attempt = 0; attempt < kDumpRetries; attempt++) {
        uint32_t gen_before = 0, gen_after = 0;
        if ((rc = read_generation(gen_before)) != 0) return rc;
        bool interrupted = false;
        live().status.dumps++;
        rc = dump_once(only, out, interrupted);
        // ENOENT is not returned at once: the table may be missing only because a change was under
        // way. It is reported once the generations agree and no dump was interrupted.
        if (rc != 0 && rc != ENOENT) return rc;
        if (int g = read_generation(gen_after); g != 0) return g;
        if (!interrupted && gen_before == gen_after) {
            // Only a full dump may record the generation. resync_needed() compares it with the
            // kernel's, and a dump of one table says nothing about the others.
            if (only == nullptr && rc == 0) live().dumped_generation = gen_after;
            return rc;
        }
        live().status.dumps_retried++;
        rc = EAGAIN;
    }
    return rc;
}

}  // namespace

// The hook runs at the first data message of the next dump that delivers one, which lets a caller
// act in the middle of a dump. An empty function clears it.
void set_dump_hook(std::function<void()> hook) {
    dump_hook() = std::move(hook);
}

bool request_allowed(const nlmsghdr *nlh) {
    // The length must cover the header before its other fields mean anything.
    if (nlh == nullptr || nlh->nlmsg_len < sizeof(nlmsghdr)) return false;
    if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) return false;
    if ((nlh->nlmsg_flags & NLM_F_REQUEST) == 0) return false;
    // NLM_F_DUMP is 0x300, made of the bits of NLM_F_REPLACE (0x100) and NLM_F_EXCL (0x200). A
    // request with flags 0x301 leaves 0x300 once NLM_F_REQUEST is masked off and passes; 0x101
    // leaves 0x100 and is refused.
    if (nlh->nlmsg_flags & (NLM_F_REPLACE | NLM_F_EXCL | NLM_F_CREATE | NLM_F_APPEND)) {
        /* NLM_F_DUMP shares bits with these: only a plain dump passes. */
        if ((nlh->nlmsg_flags & ~(NLM_F_REQUEST | NLM_F_ACK)) != NLM_F_DUMP) return false;
    }
    // This is a list of what may pass, so a message type not named here is refused, including the
    // variants of GET that reset counters as they read.
    switch (nlh->nlmsg_type & 0xff) {
        case NFT_MSG_GETTABLE:
        case NFT_MSG_GETCHAIN:
        case NFT_MSG_GETRULE:
        case NFT_MSG_GETSET:
        case NFT_MSG_GETOBJ:
        case NFT_MSG_GETGEN:
            return true;
        default:
            return false;
    }
}

// The filter sits here so that synchronous requests and those on any other descriptor meet the
// same check. backend() is tested for null because a refusal has to work without a live backend
// too.
int send_request(int fd, const nlmsghdr *nlh) {
    if (!request_allowed(nlh)) {
        if (Backend *b = backend()) b->status.requests_refused++;
        return EPERM;
    }
    for (;;) {
        ssize_t n = send(fd, nlh, nlh->nlmsg_len, 0);
        // A netlink request goes out as one datagram, so a short count is an error and the
        // remainder is not sent separately.
        if (n >= 0) return static_cast<size_t>(n) == nlh->nlmsg_len ? 0 : EIO;
        if (errno == EINTR) continue;
        // Both names for a full socket come back as EAGAIN, so callers need to test for one value.
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

// Opens and binds either a request socket or, with `monitor`, one that receives change events.
// Returns an empty string on success and otherwise the error text; on failure after opening, the
// socket is closed again.
std::string open_socket(Socket &s, bool nonblocking, bool monitor) {
    const int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    s.nl = mnl_socket_open2(NETLINK_NETFILTER, flags);
    if (s.nl == nullptr) return std::string("cannot open a netlink socket: ") + strerror(errno);
    if (mnl_socket_bind(s.nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        // The text is built before close_socket(), which could change errno.
        std::string e = std::string("cannot bind a netlink socket: ") + strerror(errno);
        close_socket(s);
        return e;
    }
    s.fd = mnl_socket_get_fd(s.nl);
    s.portid = mnl_socket_get_portid(s.nl);
    if (!monitor) {
        // Gives dump answers more room to queue. The size is a request that the kernel may cap,
        // and the socket is used whatever the outcome.
        setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &kSyncRcvbuf, sizeof kSyncRcvbuf);
        /* Answers say which request failed; acks are not asked for. */
        int on = 1;
        mnl_socket_setsockopt(s.nl, NETLINK_EXT_ACK, &on, sizeof on);
    } else {
        int group = NFNLGRP_NFTABLES;
        if (mnl_socket_setsockopt(s.nl, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
            // errno is saved first because it is needed twice, and building the string in between
            // may overwrite it.
            const int err = errno;
            std::string e = std::string("cannot join the nftables monitor group: ") + strerror(err);
            if (err == EPERM || err == EACCES)
                e += ": serkad needs the capability CAP_NET_ADMIN in the network namespace it "
                     "reads";
            close_socket(s);
            return e;
        }
    }
    return "";
}

void close_socket(Socket &s) {
    if (s.nl != nullptr) mnl_socket_close(s.nl);
    // Resetting the whole struct drops the descriptor and port id along with the handle; the
    // system may give the same descriptor number to something else after the close.
    s = Socket{};
}

// Returns null for a family without a name here, so callers have to be ready for it, as
// filter_name() is.
const char *family_name(uint32_t family) {
    switch (family) {
        case NFPROTO_IPV4:
            return "ip";
        case NFPROTO_IPV6:
            return "ip6";
        case NFPROTO_INET:
            return "inet";
        case NFPROTO_ARP:
            return "arp";
        case NFPROTO_BRIDGE:
            return "bridge";
        case NFPROTO_NETDEV:
            return "netdev";
        default:
            return nullptr;
    }
}

// Every family in this list must have a name in family_name(), because a string_view cannot be
// compared with null. A new family therefore goes into the switch first and then here.
std::optional<uint32_t> family_from_name(std::string_view name) {
    for (uint32_t f :
         {NFPROTO_IPV4, NFPROTO_IPV6, NFPROTO_INET, NFPROTO_ARP, NFPROTO_BRIDGE, NFPROTO_NETDEV})
        if (name == family_name(f)) return f;
    return std::nullopt;
}

// Builds the name a table is served under: NFPROTO_IPV4 with table "filter" gives "ip/filter", and
// an unnamed family 99 gives "family99/filter". The family prefix keeps tables of the same name in
// different families apart.
std::string filter_name(uint32_t family, std::string_view table) {
    const char *f = family_name(family);
    std::string n = f ? f : "family" + std::to_string(family);
    n += '/';
    n += table;
    return n;
}

int dump_all(std::vector<DumpedTable> &out) {
    return dump_consistent(nullptr, out);
}

// Fetches one table by its kernel name, without the family prefix. `out` is written only on
// success; ENOENT means the table is not there.
int dump_table(uint32_t family, const std::string &table, DumpedTable &out) {
    TableKey k{family, table};
    std::vector<DumpedTable> v;
    int rc = dump_consistent(&k, v);
    if (rc != 0) return rc;
    if (v.empty()) return ENOENT;
    out = std::move(v.front());
    return 0;
}

// Only builds the request, leaving the sequence number and the sending to the caller, and returns
// its length. An object is asked for by name, so one created anew still answers, with a new
// handle; a rule is asked for by handle within its chain.
size_t build_counter_request(char *buf, uint32_t seq, const TableRec &t, const CounterRec &c) {
    nlmsghdr *nlh =
        nftnl_nlmsg_build_hdr(buf, nft_type(c.source.object ? NFT_MSG_GETOBJ : NFT_MSG_GETRULE),
                              static_cast<uint16_t>(t.family), NLM_F_REQUEST, seq);
    if (c.source.object) {
        std::unique_ptr<nftnl_obj, ObjFree> o(nftnl_obj_alloc());
        nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, t.table.c_str());
        nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, c.name.c_str());
        nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
        nftnl_obj_nlmsg_build_payload(nlh, o.get());
    } else {
        std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
        nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, t.table.c_str());
        nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, c.source.chain.c_str());
        nftnl_rule_set_u64(r.get(), NFTNL_RULE_HANDLE, c.source.handle);
        nftnl_rule_nlmsg_build_payload(nlh, r.get());
    }
    return nlh->nlmsg_len;
}

// Turns one answer into counts, or a positive errno. The three outputs are written only when 0 is
// returned. `handle` goes back to the caller so that take_counts() can notice an object that was
// replaced under its name.
int parse_counter_answer(const nlmsghdr *nlh, const CounterRec &c, uint64_t &packets,
                         uint64_t &bytes, uint64_t &handle) {
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
        // A bare acknowledgement carries no counts, so here, unlike in collect(), it is not a
        // success.
        return err->error == 0 ? EPROTO : -err->error;
    }
    if (c.source.object) {
        if (nlh->nlmsg_type != nft_type(NFT_MSG_NEWOBJ)) return EPROTO;
        std::unique_ptr<nftnl_obj, ObjFree> o(nftnl_obj_alloc());
        if (!o || nftnl_obj_nlmsg_parse(nlh, o.get()) < 0) return EPROTO;
        CounterRec got = object_counter(o.get());
        packets = got.packets;
        bytes = got.bytes;
        handle = got.source.handle;
        return 0;
    }
    // The kernel answers a GET with the matching NEW message, so GETRULE is answered by NEWRULE.
    if (nlh->nlmsg_type != nft_type(NFT_MSG_NEWRULE)) return EPROTO;
    std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
    if (!r || nftnl_rule_nlmsg_parse(nlh, r.get()) < 0) return EPROTO;
    std::optional<CounterRec> got = rule_counter(r.get());
    /* The rule under that handle no longer counts under this name. */
    if (!got || got->name != c.name) return ENOENT;
    packets = got->packets;
    bytes = got->bytes;
    handle = got->source.handle;
    return 0;
}

// Reads one counter on the blocking socket and waits until its answer arrives. It shares that
// socket with the dumps, so the number taken from next_seq is what separates its answer from
// theirs.
int read_counter(const TableRec &t, const CounterRec &c, uint64_t &packets, uint64_t &bytes,
                 uint64_t &handle) {
    Backend &b = live();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    const uint32_t seq = b.next_seq++;
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    build_counter_request(buf, seq, t, c);
    if (int rc = send_request(b.sync.fd, nlh); rc != 0) return rc;
    // Counted after the send, so refused and failed requests are not included.
    b.status.reads_sync++;
    std::vector<char> in(kRecvBuffer);
    for (;;) {
        ssize_t n = recv(b.sync.fd, in.data(), in.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (static_cast<size_t>(n) > in.size()) return EMSGSIZE;
        int len = static_cast<int>(n);
        for (auto *m = reinterpret_cast<const nlmsghdr *>(in.data()); mnl_nlmsg_ok(m, len);
             m = mnl_nlmsg_next(m, &len)) {
            // An answer to some earlier request is skipped, and the loop goes on to the next
            // message or receive.
            if (m->nlmsg_seq != seq) continue;
            return parse_counter_answer(m, c, packets, bytes, handle);
        }
    }
}

// Names the table a change event belongs to. It returns false for messages of other subsystems and
// for types outside the list, such as set changes. `family` may already be written when false is
// returned, so both outputs count only after true.
bool event_table(const nlmsghdr *nlh, uint32_t &family, std::string &table) {
    if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) return false;
    switch (nlh->nlmsg_type & 0xff) {
        case NFT_MSG_NEWTABLE:
        case NFT_MSG_DELTABLE:
        case NFT_MSG_NEWCHAIN:
        case NFT_MSG_DELCHAIN:
        case NFT_MSG_NEWRULE:
        case NFT_MSG_DELRULE:
        case NFT_MSG_NEWOBJ:
        case NFT_MSG_DELOBJ:
            break;
        default:
            return false;
    }
    // The family is read from the nfgenmsg in front of the attributes, so the payload must be at
    // least that long.
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nfgenmsg)) return false;
    const auto *g = static_cast<const nfgenmsg *>(mnl_nlmsg_get_payload(nlh));
    family = g->nfgen_family;
    /* The table's name is attribute 1 of tables, chains, rules and objects alike. */
    static_assert(NFTA_TABLE_NAME == 1 && NFTA_CHAIN_TABLE == 1 && NFTA_RULE_TABLE == 1 &&
                  NFTA_OBJ_TABLE == 1);
    const nlattr *found = nullptr;
    auto *attr = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
    const char *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(nlh));
    // mnl_attr_ok() checks each attribute against the bytes left before it is read, so a cut
    // message ends the walk.
    for (; mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char *>(attr)));
         attr = mnl_attr_next(attr)) {
        if (mnl_attr_get_type(attr) == 1) {
            found = attr;
            break;
        }
    }
    // The value must be a NUL-terminated string within its attribute, since mnl_attr_get_str()
    // hands back a bare pointer that is read up to the terminator.
    if (found == nullptr || mnl_attr_validate(found, MNL_TYPE_NUL_STRING) < 0) return false;
    table = mnl_attr_get_str(found);
    return true;
}

}  // namespace ducolib_nft::detail
