// A soak of the asynchronous engine in virtual time, once per learning mode: a router of
// thousands of filters and tens of thousands of counters of all four kinds, seeded random
// faults of every kind the router has, filter churn through the mode's notifications, periodic
// refreshes, and GET, GET-NEXT and walks of the three tables through the in-process agent.
//
// Checked as it runs: every held answer completes within the engine's expiry or by the agent's
// guard, every walk is strictly increasing, index requests pending never exceed their limit.
// Checked at the end, after the churn stops and one refresh settles under faults of the page
// answers (lost, late, doubled, reordered, refused for a while): the store equals the router
// (filters, indices, counters and types); with the faults ended, a walk of each table equals
// the model built from the router; once the store is emptied every allocation and every router
// hand-out is back. A failure prints the seed and the first divergence.
//
// TARVO_SOAK sets the size for manual runs: "filters=4000,counters=80000,minutes=120,seed=7"
// (any subset; defaults below). TARVO_SOAK_SEED alone replays one seed.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tables_fixture.h"

namespace tables_test {
namespace {

struct SoakSize {
    uint32_t filters = 2000;
    uint32_t counters = 40000;
    uint32_t minutes = 30;
    uint64_t seed = 20261224;
};

SoakSize soak_size() {
    SoakSize s;
#if defined(__SANITIZE_ADDRESS__)
    s.filters = 500; /* the sanitizers run several times slower: a quarter of the router */
    s.counters = 10000;
#endif
    if (const char *seed = getenv("TARVO_SOAK_SEED")) s.seed = strtoull(seed, nullptr, 10);
    if (const char *setting = getenv("TARVO_SOAK")) {
        std::istringstream in(setting);
        std::string item;
        while (std::getline(in, item, ',')) {
            size_t eq = item.find('=');
            if (eq == std::string::npos) continue;
            std::string key = item.substr(0, eq);
            uint64_t v = strtoull(item.c_str() + eq + 1, nullptr, 10);
            if (key == "filters") s.filters = static_cast<uint32_t>(v);
            if (key == "counters") s.counters = static_cast<uint32_t>(v);
            if (key == "minutes") s.minutes = static_cast<uint32_t>(v);
            if (key == "seed") s.seed = v;
        }
    }
    return s;
}

enum class Mode { dynamic_firewall, gencfg, consistency };

struct ModeCase {
    const char *name;
    Mode mode;
};

constexpr uint32_t kFirstIndex = 17001;
constexpr uint32_t kIndexSpan = 30000; /* indices 17001 .. 47000, all learnable */

/* Figures of one run, printed last. */
struct Figures {
    uint64_t virtual_ms = 0;
    uint64_t walks = 0, gets = 0, get_nexts = 0;
    uint64_t held = 0, held_completed = 0, held_by_guard = 0;
    uint64_t max_pending = 0, max_held_ms = 0;
    uint64_t counters_compared = 0;
    std::map<std::string, uint64_t> faults; /* hits by kind */
    uint64_t churn = 0, refreshes = 0;
};

class Soak : public TablesTest, public ::testing::WithParamInterface<ModeCase> {
  protected:
    void SetUp() override {
        TablesTest::SetUp();
        fw_blocks_ = serkad_alloc_live_blocks(SERKAD_MODULE_FW);
        size_ = soak_size();
        rng_.seed(size_.seed + static_cast<uint64_t>(GetParam().mode));
    }
    void TearDown() override {
        if (handle_ != nullptr) ducolib_close(handle_);
        handle_ = nullptr;
        TablesTest::TearDown();
    }

    /* ---- The router ---- */

    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    sim::Counter make_counter(uint32_t n) {
        std::string name = "c" + std::to_string(n);
        const uint64_t v = 1 + pick(1000000);
        auto c = [&](uint64_t k) { return sim::Count{v + k, 64 * (v + k)}; };
        switch (n % 4) {
            case 0:
                return sim::counter(name, c(0), c(1));
            case 1:
                return sim::policer(name, {c(0), c(1), c(2)}, {c(3), c(4), c(5)});
            case 2:
                return sim::hpolicer(name, {c(0), c(1)}, {c(2), c(3)});
            default: /* both entries alike: the store keeps one of them */
                return sim::type4(name, {c(0), c(0)}, {c(2), c(2)});
        }
    }
    sim::Filter make_filter(uint32_t serial, uint32_t index, uint32_t ncounters) {
        sim::Filter f;
        f.name = "f" + std::to_string(serial);
        f.index = index;
        f.enhanced = chance(0.2) ? sim::kEnhancedA20 : 0;
        for (uint32_t i = 0; i < ncounters; i++) f.counters.push_back(make_counter(serial + i));
        return f;
    }
    uint32_t free_index() {
        for (;;) {
            uint32_t i = kFirstIndex + static_cast<uint32_t>(pick(kIndexSpan));
            if (!used_.count(i)) return i;
        }
    }
    uint32_t any_filter_index() {
        auto it = used_.begin();
        std::advance(it, pick(used_.size()));
        return *it;
    }

    sim::Profile initial_profile() {
        sim::Profile p = base_profile();
        switch (GetParam().mode) {
            case Mode::dynamic_firewall:
                p.platform.model = 1500;
                break;
            case Mode::gencfg:
                p.platform.model = 1000;
                break;
            case Mode::consistency:
                p.platform.model = 1500;
                p.platform.velseries = true;
                break;
        }
        p.engine.latency_ms = 900;
        p.engine.page_objects = 16;
        const uint32_t per = std::max<uint32_t>(1, size_.counters / size_.filters);
        for (uint32_t i = 0; i < size_.filters; i++) {
            uint32_t index = free_index();
            used_.insert(index);
            p.filters.push_back(make_filter(serial_++, index, per));
        }
        return p;
    }

    void bring_up() {
        ASSERT_EQ(sim::start(initial_profile()), "");
        mib_fw_init();
        ASSERT_EQ(serkad_fire_pfeup(), 1);
        handle_ = ducolib_open(DUCOLIB_OPEN_FW);
        ASSERT_EQ(serkad_fire_gen_request(11, handle_), 0);
        run_for(120 * kSec);
    }

    /* ---- Faults ---- */

    void end_faults() {
        for (const auto &[id, kind] : faults_) figures_.faults[kind] += sim::fault_hits(id);
        sim::clear_faults();
        faults_.clear();
    }
    /* Faults that cost an asynchronous read its answer, or change when or how often it comes,
     * but never end a page walk for good: the walks of the last refresh run under them. */
    void answer_faults() {
        end_faults();
        static const sim::FaultKind kKinds[] = {
            sim::FaultKind::drop,         sim::FaultKind::late,   sim::FaultKind::duplicate,
            sim::FaultKind::reorder,      sim::FaultKind::status, sim::FaultKind::error_at_read,
            sim::FaultKind::error_at_send};
        static const int kTransient[] = {ENOMEM, EAGAIN, ENOBUFS};
        for (sim::FaultKind kind : kKinds) {
            sim::Fault f;
            f.op = sim::Op::page_async;
            f.kind = kind;
            f.code = kTransient[pick(std::size(kTransient))];
            f.every = 4 + static_cast<uint32_t>(pick(12));
            f.late_ms = static_cast<uint32_t>(pick(40001));
            faults_.emplace_back(sim::add_fault(f), std::string(sim::fault_kind_name(f.kind)));
        }
    }
    void churn_faults() {
        end_faults();
        static const sim::Op kOps[] = {sim::Op::page_async, sim::Op::name_async, sim::Op::page,
                                       sim::Op::name};
        static const int kCodes[] = {ENOMEM, EAGAIN, ENOBUFS, EIO, ENOENT};
        const size_t n = 1 + pick(3);
        for (size_t i = 0; i < n; i++) {
            sim::Fault f;
            f.op = kOps[pick(std::size(kOps))];
            const bool async = f.op == sim::Op::page_async || f.op == sim::Op::name_async;
            f.kind = static_cast<sim::FaultKind>(pick(async ? 7 : 2));
            f.code = kCodes[pick(std::size(kCodes))];
            /* A failed synchronous read of a table rebuilds the whole store: those are rare. */
            f.every = async ? 5 + static_cast<uint32_t>(pick(40))
                            : 500 + static_cast<uint32_t>(pick(2000));
            f.late_ms = static_cast<uint32_t>(pick(40001));
            f.status = static_cast<uint16_t>(1 + pick(0xfffe));
            faults_.emplace_back(sim::add_fault(f), std::string(sim::fault_kind_name(f.kind)));
        }
    }

    /* ---- Churn through the notifications ---- */

    void churn_filter() {
        figures_.churn++;
        const uint32_t per = std::max<uint32_t>(1, size_.counters / size_.filters);
        switch (pick(4)) {
            case 0: { /* add */
                uint32_t index = free_index();
                ASSERT_EQ(sim::add_filter(make_filter(serial_++, index, per), sim::Notify::yes),
                          "");
                used_.insert(index);
                break;
            }
            case 1: { /* change its counters */
                uint32_t index = any_filter_index();
                std::vector<sim::Counter> counters;
                for (uint32_t i = 0; i < 1 + pick(2 * per); i++)
                    counters.push_back(make_counter(serial_++));
                ASSERT_EQ(sim::change_filter(index, counters), "");
                break;
            }
            case 2: { /* delete, and one added in its place */
                uint32_t index = any_filter_index();
                ASSERT_EQ(sim::delete_filter(index), "");
                used_.erase(index);
                uint32_t added = free_index();
                ASSERT_EQ(sim::add_filter(make_filter(serial_++, added, per), sim::Notify::yes),
                          "");
                used_.insert(added);
                break;
            }
            default: { /* move to another index */
                uint32_t index = any_filter_index();
                sim::Filter moved;
                for (const sim::Filter &f : sim::current().filters)
                    if (f.index == index) moved = f;
                ASSERT_EQ(sim::delete_filter(index), "");
                used_.erase(index);
                moved.index = free_index();
                ASSERT_EQ(sim::add_filter(moved, sim::Notify::yes), "");
                used_.insert(moved.index);
                break;
            }
        }
    }

    /* ---- Time ---- */

    void check_pending() {
        const uint64_t index_requests = fw_stats_request_count - fw_stats_cname_request_count();
        figures_.max_pending = std::max(figures_.max_pending, index_requests);
        if (index_requests > FW_ASYNC_REQUEST_MAX)
            diverge("index requests pending: " + std::to_string(index_requests));
    }
    void run_for(uint64_t usec) {
        const uint64_t end = serkad_clock_now_usec() + usec;
        while (serkad_clock_now_usec() < end) {
            uint64_t due = 0, now = serkad_clock_now_usec();
            uint64_t step = end - now;
            if (serkad_next_timer_due(&due) && due > now) step = std::min(step, due - now);
            if (serkad_next_timer_due(&due) && due <= now) step = 0;
            serkad_clock_advance(step);
            serkad_run_due_timers();
            check_pending();
        }
    }
    /* TablesTest::settle, checking the pending limit at every step. */
    void settle_watching() {
        for (int i = 0; i < 1000000 && (fw_stats_request_count != 0 || fw_stats_queue_count != 0);
             i++) {
            uint64_t due = 0, now = serkad_clock_now_usec();
            if (serkad_next_timer_due(&due) == 0) break;
            serkad_clock_advance(due > now ? due - now : 0);
            check_pending();
        }
        serkad_run_due_timers();
    }

    /* ---- SNMP through the agent ---- */

    /* Times one driver call; a held answer must come within the expiry (a tick late at most)
     * or by the guard. */
    template <typename F>
    auto timed(F f) {
        const uint64_t t0 = serkad_clock_now_usec();
        auto r = f();
        const uint64_t ms = (serkad_clock_now_usec() - t0) / 1000;
        figures_.max_held_ms = std::max(figures_.max_held_ms, ms);
        if (ms > 0) {
            figures_.held++;
            if (ms <= (FW_ASYNC_TIMEOUT_SEC + 1) * 1000ull)
                figures_.held_completed++;
            else if (ms <= agent::guard_seconds() * 1000ull + 1000)
                figures_.held_by_guard++;
            else
                diverge("a held answer took " + std::to_string(ms) + " ms");
        }
        check_pending();
        return r;
    }
    agent::Oid random_row(Table t) {
        const sim::Profile &p = router_;
        const sim::Filter &f = p.filters[pick(p.filters.size())];
        if (f.counters.empty()) return entry_oid(t);
        const sim::Counter &c = f.counters[pick(f.counters.size())];
        static const uint16_t kMib[] = {2, 3, 4, 5, 5};
        agent::Oid o = entry_oid(t);
        o.push_back(t == Table::legacy ? 4 : t == Table::counter ? 4 : 2);
        agent::Oid inst = t == Table::legacy
                              ? instance(f.name, c.name)
                              : instance(f.name, c.name, kMib[static_cast<int>(c.kind)]);
        o.insert(o.end(), inst.begin(), inst.end());
        return o;
    }
    void random_reads() {
        const Table t = static_cast<Table>(1 + pick(3));
        if (chance(0.5)) {
            figures_.gets++;
            timed([&] { return driver::get(random_row(t)); });
            return;
        }
        /* A run of GET-NEXTs from a random row, which must rise. */
        agent::Oid o = random_row(t);
        std::vector<agent::VarResult> rows;
        for (int i = 0; i < 20; i++) {
            figures_.get_nexts++;
            agent::VarResult r = timed([&] { return driver::get_next(o); });
            if (r.type == agent::VarType::EndOfTable || r.type == agent::VarType::GenErr) break;
            rows.push_back(r);
            o = r.oid;
        }
        if (auto ok = strictly_increasing(rows); !ok) diverge(ok.message());
    }
    std::vector<agent::VarResult> walk(Table t) {
        figures_.walks++;
        std::vector<agent::VarResult> rows = timed([&] { return driver::walk(entry_oid(t)); });
        if (auto ok = strictly_increasing(rows); !ok) diverge(ok.message());
        return rows;
    }

    /* ---- The end ---- */

    /* The store against the router: every filter at its index, every counter with its type
     * under that index, nothing else. */
    void compare_store() {
        std::map<std::string, std::pair<uint32_t, std::set<std::pair<std::string, uint16_t>>>> want;
        for (const sim::Filter &f : sim::current().filters) {
            auto &w = want[f.name];
            w.first = f.index;
            for (const sim::Counter &c : f.counters) {
                switch (c.kind) {
                    case sim::Kind::counter:
                        w.second.insert({c.name, 2});
                        break;
                    case sim::Kind::policer:
                        w.second.insert({c.name, 3});
                        break;
                    case sim::Kind::hpolicer:
                        w.second.insert({c.name, 4});
                        w.second.insert({c.name, 5});
                        break;
                    case sim::Kind::type4:
                        w.second.insert({c.name, 5});
                        break;
                }
            }
        }
        std::set<std::string> seen;
        for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
            std::string name = fw_filter_name(f);
            seen.insert(name);
            auto it = want.find(name);
            if (it == want.end()) return diverge("store has filter " + name + " the router lacks");
            if (f->index != it->second.first)
                return diverge("filter " + name + " stored at index " + std::to_string(f->index) +
                               ", the router has " + std::to_string(it->second.first));
            std::set<std::pair<std::string, uint16_t>> got;
            for (fw_counter_entry *c = fw_counter_first(&f->counters); c != nullptr;
                 c = fw_counter_next_entry(&f->counters, c)) {
                char *cname = nullptr;
                uint16_t mib = 0;
                fw_counter_components(c, &cname, &mib);
                got.insert({cname != nullptr ? cname : "", mib});
                if (c->filter_index != f->index)
                    return diverge("counter " + name + "/" + cname + " under index " +
                                   std::to_string(c->filter_index));
                figures_.counters_compared++;
            }
            if (got != it->second.second) {
                std::vector<std::pair<std::string, uint16_t>> missing, extra;
                std::set_difference(it->second.second.begin(), it->second.second.end(), got.begin(),
                                    got.end(), std::back_inserter(missing));
                std::set_difference(got.begin(), got.end(), it->second.second.begin(),
                                    it->second.second.end(), std::back_inserter(extra));
                std::string m = "filter " + name + ": " + std::to_string(missing.size()) +
                                " counters missing, " + std::to_string(extra.size()) + " extra";
                if (!missing.empty()) m += "; first missing " + missing[0].first;
                if (!extra.empty()) m += "; first extra " + extra[0].first;
                return diverge(m);
            }
        }
        for (const auto &[name, w] : want)
            if (!seen.count(name)) return diverge("filter " + name + " is not stored");
    }
    void compare_walk(Table t) {
        const std::vector<agent::VarResult> got = walk(t);
        std::vector<agent::VarResult> want = expected_walk(sim::current(), t);
        /* Only the generic-configuration platforms (1000-1019) have enhanced policer
         * statistics; elsewhere the policer extension table answers 0. */
        if (t == Table::policer && GetParam().mode != Mode::gencfg)
            for (agent::VarResult &r : want) r.counter64 = 0;
        const std::vector<std::string> g = lines(got), w = lines(want);
        for (size_t i = 0; i < std::max(g.size(), w.size()); i++) {
            const std::string a = i < g.size() ? g[i] : "(end)", b = i < w.size() ? w[i] : "(end)";
            if (a != b)
                return diverge("table " + std::to_string(static_cast<int>(t)) + " row " +
                               std::to_string(i) + ": walk " + a + ", model " + b);
        }
    }

    void diverge(const std::string &what) {
        if (!diverged_)
            ADD_FAILURE() << "soak " << GetParam().name << " seed " << size_.seed
                          << ": first divergence at " << serkad_clock_now_usec() / 1000
                          << " ms: " << what;
        diverged_ = true;
    }

    void print_figures() {
        const sim::Stats st = sim::stats();
        std::ostringstream o;
        o << "soak " << GetParam().name << " seed " << size_.seed << ": " << size_.filters
          << " filters, " << size_.counters << " counters\n"
          << "  virtual minutes " << figures_.virtual_ms / 60000 << ", requests sent "
          << st.answers_sent - st.answers_duplicated << ", churn " << figures_.churn
          << ", refreshes " << figures_.refreshes << "\n  faults injected:";
        for (const auto &[kind, hits] : figures_.faults) o << " " << kind << " " << hits;
        o << "\n  reads: " << figures_.gets << " GET, " << figures_.get_nexts << " GET-NEXT, "
          << figures_.walks << " whole walks; answers held " << figures_.held << ", completed "
          << figures_.held_completed << " within the expiry, " << figures_.held_by_guard
          << " by the guard (longest " << figures_.max_held_ms << " ms)\n"
          << "  engine: stale answers dropped " << engine_.stale_answers << ", unknown identities "
          << engine_.unknown_identities << ", walks ended " << engine_.walks_ended << ", restarted "
          << engine_.walks_restarted << ", retries " << engine_.retries << ", expiries "
          << engine_.expiries << "\n  maximum pending index requests " << figures_.max_pending
          << ", counters compared " << figures_.counters_compared << ", allocations outstanding "
          << serkad_alloc_live_blocks(SERKAD_MODULE_FW) - fw_blocks_ << "\n";
        printf("%s", o.str().c_str());
        fflush(stdout);
    }

    SoakSize size_;
    std::mt19937_64 rng_;
    std::set<uint32_t> used_;
    sim::Profile router_; /* the router's configuration as of the last change */
    uint32_t serial_ = 0;
    std::vector<std::pair<int, std::string>> faults_;
    Figures figures_;
    serkad_engine_figures engine_{};
    bool diverged_ = false;
    ducolib_handle_t *handle_ = nullptr;
    int64_t fw_blocks_ = 0; /* the module's live blocks before the router came up */
};

TEST_P(Soak, EngineKeepsTheStoreAndTablesRightUnderFaultsAndChurn) {
    bring_up();
    ASSERT_FALSE(HasFatalFailure());
    router_ = sim::current();
    const uint64_t t0 = serkad_clock_now_usec();
    const uint64_t end = t0 + size_.minutes * 60 * kSec;
    uint64_t next_faults = 0, next_refresh = t0 + 180 * kSec, next_walk = t0 + 60 * kSec;
    Table walk_table = Table::legacy;
    while (serkad_clock_now_usec() < end && !diverged_) {
        const uint64_t now = serkad_clock_now_usec();
        if (now >= next_faults) {
            churn_faults();
            next_faults = now + (5 + pick(25)) * kSec;
        }
        if (chance(0.3)) {
            churn_filter();
            router_ = sim::current(); /* a copy: current() builds the profile anew each call */
        }
        if (now >= next_refresh) {
            periodic_check_arm(); /* the delayed refresh, ten seconds on */
            figures_.refreshes++;
            next_refresh = now + (120 + pick(120)) * kSec;
        }
        if (now >= next_walk) {
            /* Whole walks of the tables that read at once; the counter table holds a read per
             * stale row, so its whole walk comes once the faults are off (below). */
            walk(walk_table);
            walk_table = walk_table == Table::legacy ? Table::policer : Table::legacy;
            next_walk = now + (180 + pick(180)) * kSec;
        }
        for (int i = 0; i < 2; i++) random_reads();
        run_for((500 + pick(1500)) * kMsec);
        ASSERT_FALSE(HasFatalFailure());
    }

    /* The churn stops; one refresh learns the router again while page answers are lost, late,
     * doubled, reordered or refused for a while; once its walks settle the store must equal
     * the router. Then the faults end, the last copies drain, and each table is walked. */
    answer_faults();
    run_for(100 * kSec);
    fw_refresh();
    figures_.refreshes++;
    settle_watching();
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_stats_queue_count, 0u);
    compare_store();
    end_faults();
    run_for(100 * kSec);
    for (Table t : {Table::legacy, Table::counter, Table::policer}) compare_walk(t);
    figures_.virtual_ms = (serkad_clock_now_usec() - t0) / 1000;
    engine_ = fw_engine_figures();

    /* Emptied store: every allocation of the module and every router hand-out back. */
    if (handle_ != nullptr) ducolib_close(handle_);
    handle_ = nullptr;
    tarvo_test::module_release_all();
    serkad_run_due_timers();
    EXPECT_EQ(serkad_alloc_live_blocks(SERKAD_MODULE_FW), fw_blocks_);
    print_figures();
}

INSTANTIATE_TEST_SUITE_P(Modes, Soak,
                         ::testing::Values(ModeCase{"dynamic_firewall", Mode::dynamic_firewall},
                                           ModeCase{"gencfg", Mode::gencfg},
                                           ModeCase{"consistency", Mode::consistency}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tables_test
