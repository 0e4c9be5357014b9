/*
 * Builds the expected side of a table walk from a router profile and runs the host, router and
 * module that give the actual side. The profile is flattened into rows sorted by store key, and
 * expected_walk turns those rows into OIDs and values, one column at a time. Store keys put
 * lengths before characters and the type last, as instance OIDs do, so sorting by key also gives
 * OID order. A test calls start first; it then queries at once, or uses submit and run_until_done
 * to drive the clock itself. TearDown releases everything in a fixed order before it compares
 * allocations with the baseline.
 */
#include "tables_fixture.h"

#include <algorithm>
#include <map>
#include <memory>

namespace tables_test {

namespace {

// The leading length byte makes shorter names sort first: "zz" comes before "idle", although 'i'
// is less than 'z'.
std::string fkey_of(const std::string &name) {
    return std::string(1, static_cast<char>(name.size())) + name;
}

// The type goes in high byte first, so byte-wise comparison orders counters of one name by type
// number.
std::string ckey_of(const std::string &name, uint16_t mib) {
    return std::string(1, static_cast<char>(name.size())) + name + static_cast<char>(mib >> 8) +
           static_cast<char>(mib & 0xff);
}

/* One counter of the store as the module learns it from the router. */
struct ModelRow {
    std::string fname;
    std::string cname;
    uint16_t mib = 0;
    uint8_t subtype = 0; /* the statistics entry behind pkts and bytes */
    // Set for filters with a nonzero enhanced value; sum() then leaves out the local half.
    bool remote_only = false;
    // Points into the profile, which must outlive the rows.
    const sim::Counter *c = nullptr;
};

// With 1 packet in the local entry and 2 in the remote one the result is 3, or 2 for a remote-only
// filter.
uint64_t sum(const ModelRow &r, uint8_t subtype, bool bytes) {
    const sim::Count &l = r.c->local[subtype];
    const sim::Count &m = r.c->remote[subtype];
    uint64_t v = bytes ? m.bytes : m.packets;
    if (!r.remote_only) v += bytes ? l.bytes : l.packets;
    return v;
}

/* Counters in store key order: filters by filter key, counters by counter key. */
std::vector<ModelRow> model_rows(const sim::Profile &p) {
    std::vector<const sim::Filter *> filters;
    for (const sim::Filter &f : p.filters) filters.push_back(&f);
    std::sort(filters.begin(), filters.end(), [](const sim::Filter *a, const sim::Filter *b) {
        return fkey_of(a->name) < fkey_of(b->name);
    });
    std::vector<ModelRow> rows;
    for (const sim::Filter *f : filters) {
        std::map<std::string, ModelRow> by_key;
        for (const sim::Counter &c : f->counters) {
            auto add = [&](uint16_t mib, uint8_t st) {
                // Assignment by key keeps one row for each name and type: a later counter with the
                // same pair replaces the earlier one. A counter and a policer of one name differ
                // in type, so both stay.
                by_key[ckey_of(c.name, mib)] = {f->name, c.name, mib, st, f->enhanced != 0, &c};
            };
            switch (c.kind) {
                case sim::Kind::counter:
                    add(2, 0);
                    break;
                case sim::Kind::policer:
                    add(3, 0);
                    break;
                case sim::Kind::hpolicer:
                    // One hierarchical policer becomes two rows, type 4 from statistics entry 0
                    // and type 5 from entry 1.
                    add(4, 0);
                    add(5, 1);
                    break;
                case sim::Kind::type4: /* both entries land in one counter of type 5 */
                    add(5, 1);
                    break;
            }
        }
        for (auto &[k, r] : by_key) rows.push_back(r);
    }
    return rows;
}

agent::VarResult octets(agent::Oid o, const std::string &s) {
    agent::VarResult r;
    r.oid = std::move(o);
    r.type = agent::VarType::OctetString;
    r.octets = s;
    return r;
}

agent::VarResult integer(agent::Oid o, int32_t v) {
    agent::VarResult r;
    r.oid = std::move(o);
    r.type = agent::VarType::Integer;
    r.integer = v;
    return r;
}

agent::VarResult counter64(agent::Oid o, uint64_t v) {
    agent::VarResult r;
    r.oid = std::move(o);
    r.type = agent::VarType::Counter64;
    r.counter64 = v;
    return r;
}

agent::Oid cat(agent::Oid a, const agent::Oid &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

agent::Oid entry_oid(Table t) {
    agent::Oid o(agent::root_oid().begin(), agent::root_oid().end());
    o.push_back(static_cast<ns_oid_t>(t));
    o.push_back(1);
    return o;
}

// An unknown name is recorded as a failure but does not stop the test; the empty OID is still
// returned.
agent::Oid column(std::string_view object) {
    agent::Oid o = agent::object_oid(object);
    EXPECT_FALSE(o.empty()) << "unknown object " << object;
    return o;
}

agent::Oid instance(std::string_view filter, std::string_view counter,
                    std::optional<uint16_t> type) {
    agent::Oid o;
    o.push_back(static_cast<ns_oid_t>(filter.size()));
    // Read as unsigned, characters above 127 stay in the range 128 to 255 instead of turning
    // negative. Filter "f", counter "c" and type 2 give 1.102.1.99.2.
    for (unsigned char ch : filter) o.push_back(ch);
    o.push_back(static_cast<ns_oid_t>(counter.size()));
    for (unsigned char ch : counter) o.push_back(ch);
    if (type) o.push_back(*type);
    return o;
}

agent::Oid oid(std::string_view object, std::string_view filter, std::string_view counter,
               std::optional<uint16_t> type) {
    return cat(column(object), instance(filter, counter, type));
}

sim::Profile base_profile() {
    sim::Profile p;
    p.platform.model = kPolicerStatsModel;
    p.platform.enhanced_policer_configured = true;
    p.platform.hooks[kXTableHook] = 0;
    return p;
}

std::vector<agent::VarResult> expected_walk(const sim::Profile &profile, Table t) {
    const std::vector<ModelRow> rows = model_rows(profile);
    std::vector<agent::VarResult> out;
    // With an 11-element column OID, a 109-character filter and counter "x" need 11 + 110 + 2 + 1
    // = 124 elements and fit; a 12-character counter name needs 135 and the row is left out.
    auto fits = [](const agent::Oid &o) { return o.size() <= NS_OID_MAX; };
    const agent::Oid entry = entry_oid(t);
    auto col = [&](uint32_t c) { return cat(entry, {c}); };

    if (t == Table::legacy) {
        /* One row per name pair of names of at most 24 characters, answered from the counter
         * of the lowest type. */
        std::map<std::string, ModelRow> pairs;
        for (const ModelRow &r : rows) {
            // Two names of 24 characters make an instance of at most 50 elements, which is why
            // this branch has no fits() check.
            if (r.fname.size() > 24 || r.cname.size() > 24) continue;
            std::string k = fkey_of(r.fname) + fkey_of(r.cname);
            auto it = pairs.find(k);
            // A counter and a policer both called "shared" have types 2 and 3, so the single row
            // shows type 2 and the plain counter's values.
            if (it == pairs.end() || r.mib < it->second.mib) pairs[k] = r;
        }
        for (uint32_t c = 1; c <= 5; c++) {
            for (auto &[k, r] : pairs) {
                agent::Oid o = cat(col(c), instance(r.fname, r.cname));
                if (c == 1) out.push_back(octets(o, r.fname));
                if (c == 2) out.push_back(octets(o, r.cname));
                if (c == 3) out.push_back(integer(o, r.mib));
                if (c == 4) out.push_back(counter64(o, sum(r, r.subtype, false)));
                if (c == 5) out.push_back(counter64(o, sum(r, r.subtype, true)));
            }
        }
    } else if (t == Table::counter) {
        for (uint32_t c = 4; c <= 8; c++) {
            for (const ModelRow &r : rows) {
                agent::Oid o = cat(col(c), instance(r.fname, r.cname, r.mib));
                if (!fits(o)) continue;
                if (c == 4) out.push_back(counter64(o, sum(r, r.subtype, false)));
                if (c == 5) out.push_back(counter64(o, sum(r, r.subtype, true)));
                if (c == 6) out.push_back(octets(o, r.fname));
                if (c == 7) out.push_back(octets(o, r.cname));
                if (c == 8) out.push_back(integer(o, r.mib));
            }
        }
    } else {
        /* Plain policers only; columns: offered, out-of-profile, transmitted (packets, bytes). */
        constexpr uint8_t kSubtypeOf[] = {1, 1, 0, 0, 2, 2};
        for (uint32_t c = 1; c <= 6; c++) {
            for (const ModelRow &r : rows) {
                if (r.mib != 3) continue;
                agent::Oid o = cat(col(c), instance(r.fname, r.cname, r.mib));
                if (!fits(o)) continue;
                // Odd columns are packets and even ones bytes. For a policer with entries {4,4},
                // {5,5}, {6,6}, column 3 takes entry 0 and gives 4, while column 5 takes entry 2
                // and gives 6.
                out.push_back(counter64(o, sum(r, kSubtypeOf[c - 1], c % 2 == 0)));
            }
        }
    }
    return out;
}

sim::Fault fault(sim::Op op, sim::FaultKind kind, int code, uint32_t every, uint32_t times) {
    sim::Fault f;
    f.op = op;
    f.kind = kind;
    f.code = code;
    f.every = every;
    f.times = times;
    return f;
}

std::vector<std::string> lines(const std::vector<agent::VarResult> &rows) {
    std::vector<std::string> out;
    for (const agent::VarResult &r : rows) out.push_back(driver::to_string(r));
    return out;
}

::testing::AssertionResult strictly_increasing(const std::vector<agent::VarResult> &rows) {
    for (size_t i = 1; i < rows.size(); i++) {
        // Equal neighbours fail too, so a repeated row is caught. Lists of no rows or one row
        // pass.
        if (!(rows[i - 1].oid < rows[i].oid)) {
            return ::testing::AssertionFailure()
                   << "row " << i << " " << agent::oid_to_string(rows[i].oid) << " does not follow "
                   << agent::oid_to_string(rows[i - 1].oid);
        }
    }
    return ::testing::AssertionSuccess();
}

void TablesTest::SetUp() {
    sim::reset();
    agent::reset();
    tarvo_test::host_start(kStartUsec);
    // Taken after the resets and the host start, so what they leave allocated counts as part of
    // the baseline.
    baseline_ = tarvo_test::AllocBaseline::take();
}

void TablesTest::TearDown() {
    // The module goes first, since releasing it can resume waiting answers, which the timer run
    // below then delivers.
    tarvo_test::module_release_all();
    /* Resumed answers complete on the next loop step. */
    serkad_run_due_timers();
    for (auto &s : submitted_) {
        // Unanswered requests must be cancelled before submitted_ is cleared: their callbacks hold
        // raw pointers to its elements.
        if (!s->results) agent::cancel(s->id);
    }
    submitted_.clear();
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_stats_queue_count, 0u);
    EXPECT_EQ(agent::outstanding_requests(), 0u);
    tarvo_test::expect_router_released();
    agent::reset();
    serkad_host_reset();
    // Compared last, once the agent and host have dropped their own state.
    baseline_.expect_back();
}

void TablesTest::start(const sim::Profile &profile) {
    // A failed ASSERT leaves only this function; the calling test carries on unless it checks for
    // fatal failures itself.
    ASSERT_EQ(sim::start(profile), "");
    mib_fw_init();
    ASSERT_EQ(serkad_fire_pfeup(), 1);
    ASSERT_NE(fw_cookie, nullptr);
    settle();
    // Traces, events and router calls from the learning phase are dropped, so a test can expect
    // exact counts for its own actions.
    serkad_capture_clear();
    sim::clear_calls();
}

void TablesTest::settle() {
    // The bound ends the loop if timers keep re-arming without finishing the requests; the
    // assertions below then report what is left.
    for (int i = 0; i < 100000 && (fw_stats_request_count != 0 || fw_stats_queue_count != 0); i++) {
        uint64_t due = 0;
        uint64_t now = serkad_clock_now_usec();
        if (serkad_next_timer_due(&due) == 0) break;
        // An overdue timer gives a step of 0; the plain unsigned difference would wrap to a huge
        // advance.
        serkad_clock_advance(due > now ? due - now : 0);
    }
    serkad_run_due_timers();
    ASSERT_EQ(fw_stats_request_count, 0u) << "requests still pending";
    ASSERT_EQ(fw_stats_queue_count, 0u) << "requests still queued";
}

void TablesTest::age_cache() {
    // One second more than the lifetime, so values read just now are past it as well.
    serkad_clock_advance((serkad_cache_lifetime() + 1) * kSec);
}

TablesTest::Submitted &TablesTest::submit(agent::PduKind kind, const agent::Oid &o) {
    // Each entry has its own heap allocation, so the pointer in the callback and the returned
    // reference stay valid when the vector grows. They end when TearDown clears it.
    submitted_.push_back(std::make_unique<Submitted>());
    Submitted *s = submitted_.back().get();
    std::vector<agent::Oid> oids{o};
    s->id = agent::submit(kind, oids, [s](agent::RequestId, std::vector<agent::VarResult> &&r) {
        s->results = std::move(r);
    });
    return *s;
}

uint64_t TablesTest::run_until_done(Submitted &s, uint64_t max_usec) {
    const uint64_t t0 = serkad_clock_now_usec();
    // Work already due runs before the clock moves, so a request it completes is reported as
    // taking 0.
    serkad_run_due_timers();
    while (!s.results && serkad_clock_now_usec() - t0 < max_usec) serkad_clock_advance(kMsec);
    // Time moves in whole steps, so a limit of 2500 microseconds gives up at 3000. After a timeout
    // results is still empty, which is how a caller tells it from completion.
    return serkad_clock_now_usec() - t0;
}

}  // namespace tables_test
