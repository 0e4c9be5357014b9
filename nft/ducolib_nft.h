/*
 * ducolib_nft.h: control of libducolib.so's second backend, the Linux kernel's own firewall
 * (nftables over netlink), for the daemon and its tests.
 *
 * Once started, every call of ducolib.h is served from the kernel instead of the simulated
 * router: a filter is an nftables table, named "FAMILY/TABLE" (for example "inet/filter"), with
 * an index of the backend's own, stable while serkad runs; its counters are the table's named
 * counter objects and the rules that carry a counter and a comment (the comment is the name);
 * a rule that also carries "limit rate over" is a policer whose counts are its out-of-profile
 * packets and bytes. The kernel is the forwarding plane: its counts are the remote half, the
 * local half is zero. The backend only reads: it never sends a message that changes the ruleset.
 * Answers to asynchronous reads and the kernel's monitor events arrive on netlink sockets that
 * the host's event loop watches; monitor events become dynamic-firewall notifications, a burst
 * coalesced into one per table, an overrun answered by comparing a fresh dump with what the
 * module was told. Single-threaded, like the rest of the daemon.
 */
#ifndef TARVO_NFT_DUCOLIB_NFT_H
#define TARVO_NFT_DUCOLIB_NFT_H

#include <cstdint>
#include <map>
#include <string>

namespace ducolib_nft {

struct Options {
    /* Network namespace (a name under /run/netns) whose firewall is read; empty: serkad's own.
     * Only the netlink sockets are opened there; SNMP and the control socket stay where serkad
     * runs. */
    std::string netns;
    /* How long monitor events are gathered after the end of a kernel transaction before the
     * module is told of the tables that changed. */
    uint32_t coalesce_ms = 100;
};

/* Serves the kernel's nftables from now on: opens the netlink sockets (synchronous reads,
 * asynchronous reads, monitor), takes the first dump, watches the sockets on the host's event
 * loop, opens conv_async_cookie on global_ctx and sets the host's product record for this
 * backend. "" on success, else why it cannot (for example the missing CAP_NET_ADMIN). */
std::string start(const Options &options);
/* Closes every handle and socket; conv_async_cookie becomes null. */
void stop();
bool active();
/* "" when NAME can name a namespace under /run/netns, else what is wrong with it. */
std::string netns_name_error(const std::string &name);
/* Dumps the whole ruleset now and tells the module of every difference (a reload). "" or
 * why it could not. */
std::string resync();

/* Figures for fwctl status. */
struct Status {
    uint64_t tables = 0;
    uint64_t counters = 0;
    uint64_t dumps = 0;             /* whole-ruleset or per-table dumps taken */
    uint64_t reads_sync = 0;        /* synchronous netlink round trips */
    uint64_t reads_async = 0;       /* asynchronous reads sent */
    uint64_t answers_stale = 0;     /* answers whose sequence number matched no outstanding read */
    uint64_t monitor_events = 0;    /* monitor messages received */
    uint64_t notifications = 0;     /* notifications sent to the module */
    uint64_t overruns = 0;          /* monitor overruns (ENOBUFS), each followed by a resync */
    uint64_t names_passed_over = 0; /* counters not served: duplicate or overlong names */
    uint64_t dumps_retried = 0;     /* dumps taken again: interrupted by a change */
    uint64_t requests_refused = 0;  /* messages the read-only guard kept from the kernel */
    uint64_t reads_forgotten = 0;   /* asynchronous reads unanswered past the bound */
    uint64_t answers_lost = 0;      /* reads failed with ENOBUFS: the answer socket overran */
};
Status status();

/* Discontinuities: for each counter served now, when its counts last started again from zero
 * while serkad ran (the kernel object behind it was created anew, for example by an
 * `nft -f` that begins with `flush ruleset`), in microseconds of the host's up-time; 0 when the
 * object has existed since the backend started. Keys are in the counter table's index order:
 * filter name, then counter name (each compared by length first, then bytewise), then the MIB
 * counter type (2 counter, 3 policer). */
struct EpochKey {
    std::string filter;
    std::string counter;
    uint8_t mib_type = 2;
    bool operator==(const EpochKey &) const = default;
};
struct EpochOrder {
    bool operator()(const EpochKey &a, const EpochKey &b) const {
        if (a.filter.size() != b.filter.size()) return a.filter.size() < b.filter.size();
        if (int c = a.filter.compare(b.filter)) return c < 0;
        if (a.counter.size() != b.counter.size()) return a.counter.size() < b.counter.size();
        if (int c = a.counter.compare(b.counter)) return c < 0;
        return a.mib_type < b.mib_type;
    }
};
using Epochs = std::map<EpochKey, uint64_t, EpochOrder>;
/* Empty while the backend is not active. */
const Epochs &epochs();

}  // namespace ducolib_nft

#endif
