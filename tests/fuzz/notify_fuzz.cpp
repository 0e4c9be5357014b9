// notify_fuzz.cpp: the module on a simulated router, driven by a sequence of router events that
// the input chooses: configuration objects (well formed or not, any operation, type, index,
// state, header), filter-program messages, foreign messages, filters added, changed and deleted
// on the router, read faults, and time passing. The input's first byte picks one of the four
// learning modes.
//
// Checked after every input: the store walks in strictly increasing key order and finds each
// filter by its name; after the module is emptied, the router has every message, list and
// header back and no allocation of the module or the low arena is left, and nothing was freed
// that the allocator did not give out. The kernel-firewall backend, linked in with the library,
// is checked to be inactive before and after every input: the target reads and changes no
// ruleset and opens no netlink socket, in any network namespace.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ducolib_nft.h"
#include "ducolib_sim.h"
#include "fuzz_check.h"
#include "fw_module.h"
#include "serkad_host.h"

namespace {

namespace sim = ducolib_sim;

constexpr uint64_t kSecond = 1000000;
constexpr uint32_t kTemplate = 5000000;
constexpr size_t kMaxEvents = 48;

/* Filter indexes the events pick from: the profile's, new ones, 0 and extreme values. */
constexpr uint32_t kIndexes[] = {300, 301, 302, 303, 304, 0, 1, 0x7fffffff, 0xffffffff, kTemplate};

/* The directory of the filter-tracking file: one per process, removed at exit. */
struct FilterDir {
    std::string path;
    FilterDir() {
        char tmpl[] = "/tmp/tarvo-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
        path = tmpl;
    }
    ~FilterDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const char *filter_dir() {
    static const FilterDir dir;
    return dir.path.c_str();
}

sim::Platform platform(uint8_t mode) {
    sim::Platform p;
    switch (mode % 4) {
        case 0: /* dynamic-firewall notifications */
            p.model = 1500;
            break;
        case 1: /* generic-configuration messages */
            p.model = 1000;
            break;
        case 2: /* consistency notifications */
            p.model = 1200;
            break;
        default: /* the database decides */
            p.model = 700;
            p.db["serkad.fw_learn_gencfg_msg"] = sim::DbValue{{0, 0, 0, 1}, 0};
            break;
    }
    return p;
}

std::string name(fuzz::Input &in) {
    static const char *const kNames[] = {"acl-in", "acl-in-ge0", "acl-in-ge1", "edge", "x"};
    const uint8_t b = in.byte();
    if (b < 0xf0) return kNames[b % 5];
    std::string s(1 + in.byte() % 40, 'n');
    for (char &c : s) c = static_cast<char>(1 + in.byte() % 255); /* no NUL */
    return s;
}

uint32_t index(fuzz::Input &in) {
    const uint8_t b = in.byte();
    return b < 0xf0 ? kIndexes[b % std::size(kIndexes)] : in.u32();
}

sim::Filter filter(fuzz::Input &in, uint32_t idx) {
    sim::Filter f;
    f.name = name(in);
    f.index = idx;
    f.enhanced = in.byte() % 16;
    f.template_index = in.byte() % 2 ? kTemplate : 0;
    for (size_t n = in.byte() % 4; n > 0; n--) {
        const std::string c = "c" + std::to_string(in.byte() % 8);
        switch (in.byte() % 4) {
            case 0:
                f.counters.push_back(sim::counter(c, {10, 640}, {1, 64}));
                break;
            case 1:
                f.counters.push_back(sim::policer(c, {{{1, 2}, {3, 4}, {5, 6}}}));
                break;
            case 2:
                f.counters.push_back(sim::hpolicer(c, {{{1, 2}, {3, 4}}}, {{{5, 6}, {7, 8}}}));
                break;
            default:
                f.counters.push_back(sim::type4(c, {{{1, 2}, {3, 4}}}));
                break;
        }
    }
    return f;
}

sim::ObjectMessage object(fuzz::Input &in) {
    sim::ObjectMessage m;
    const uint8_t flags = in.byte();
    m.op = flags & 0x80 ? in.byte() : static_cast<uint8_t>(1 + in.byte() % 3);
    m.major = flags & 0x40 ? in.byte() : IDL_MAJOR_FIREWALL;
    m.minor =
        flags & 0x20 ? in.byte() : (in.byte() % 2 ? IDL_MINOR_FILTER : IDL_MINOR_FILTER_STATE);
    m.has_state = !(flags & 0x10);
    m.state_index = index(in);
    m.state = in.byte() % 3;
    if (flags & 0x08) m.msg_filter_index = index(in);
    m.corrupt_blob = flags & 0x04;
    if (!(flags & 0x02)) {
        sim::HeaderFields h;
        if (!(flags & 0x01)) h.name = name(in);
        h.index = in.byte() % 4 ? m.state_index : index(in);
        h.enhanced = in.byte() % 16;
        h.template_index = in.byte() % 2 ? kTemplate : 0;
        m.header = h;
    }
    return m;
}

void fault(fuzz::Input &in) {
    static const sim::Op kOps[] = {sim::Op::fheader,      sim::Op::page,       sim::Op::page_async,
                                   sim::Op::name,         sim::Op::fhm_decode, sim::Op::fsm_decode,
                                   sim::Op::list_counters};
    static const int kCodes[] = {ENOENT, ENOMEM, EAGAIN, ENOBUFS, EIO};
    sim::Fault f;
    f.op = kOps[in.byte() % std::size(kOps)];
    f.kind = static_cast<sim::FaultKind>(in.byte() % 5);
    f.code = kCodes[in.byte() % std::size(kCodes)];
    f.every = 1 + in.byte() % 3;
    f.times = in.byte() % 4;
    (void)sim::add_fault(f);
}

void check_store() {
    const fw_filter_entry *prev = nullptr;
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        if (prev != nullptr) {
            const size_t a = prev->fkey[0] + 1u, b = f->fkey[0] + 1u;
            const int c = std::memcmp(prev->fkey, f->fkey, std::min(a, b));
            FUZZ_CHECK(c < 0 || (c == 0 && a < b));
        }
        FUZZ_CHECK(fw_filter_lookup(fw_filter_name(f)) == f);
        prev = f;
    }
}

/* Empties the module: pending and queued requests, filters, templates, buffers and roots,
 * timers and handles, so that every allocation of the module is returned. */
void teardown(ducolib_handle_t *&handle) {
    fw_module_release();
    if (handle != nullptr) ducolib_close(handle);
    handle = nullptr;
    serkad_run_due_timers();
    FUZZ_CHECK(fw_stats_request_count == 0 && fw_stats_queue_count == 0);
    FUZZ_CHECK(!ducolib_nft::active());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    FUZZ_CHECK(!ducolib_nft::active());
    serkad_host_reset();
    serkad_clock_use_virtual(100000 * kSecond);
    serkad_capture_set_enabled(0);
    const int64_t fw_blocks = serkad_alloc_live_blocks(SERKAD_MODULE_FW);
    const int64_t fw_bytes = serkad_alloc_live_bytes(SERKAD_MODULE_FW);
    const uint64_t bad_frees = serkad_alloc_bad_frees();
    const int64_t zurn_blocks = serkad_zurn_live_blocks(-1);
    serkad_set_runtime_dir(filter_dir());

    sim::Profile profile;
    profile.platform = platform(in.byte());
    profile.filters = {
        sim::Filter{"acl-in", 300, 0, 0, {sim::counter("in-a", {10, 640})}},
        sim::Filter{
            "acl-in-ge0", 301, 0, kTemplate, {sim::policer("p", {{{1, 2}, {3, 4}, {5, 6}}})}},
        sim::Filter{"edge", 302, 1, 0, {sim::counter("e", {}, {7, 8})}}};
    FUZZ_CHECK(sim::start(profile).empty());
    mib_fw_init();
    FUZZ_CHECK(serkad_fire_pfeup() >= 1);
    ducolib_handle_t *handle = ducolib_open(DUCOLIB_OPEN_FW);
    FUZZ_CHECK(handle != nullptr);
    (void)serkad_fire_gen_request(11, handle);
    serkad_run_due_timers();

    for (size_t n = 0; n < kMaxEvents && !in.empty(); n++) {
        switch (in.byte() % 9) {
            case 0:
            case 1:
                sim::send_object(object(in));
                break;
            case 2: {
                const uint8_t op = 1 + in.byte() % 3;
                const uint32_t idx = index(in);
                const std::string nm = name(in);
                sim::send_filter_message(op, idx, in.byte() % 4 ? nm.c_str() : nullptr);
                break;
            }
            case 3: {
                const uint8_t kind = in.byte();
                sim::send_raw_kind(kind, in.byte());
                break;
            }
            case 4: {
                const uint32_t idx = index(in);
                const sim::Filter f = filter(in, idx); /* before the notify byte */
                (void)sim::add_filter(f, in.byte() % 2 ? sim::Notify::yes : sim::Notify::no);
                break;
            }
            case 5:
                (void)sim::delete_filter(index(in));
                break;
            case 6: {
                const uint32_t idx = index(in);
                (void)sim::change_filter(idx, filter(in, idx).counters);
                break;
            }
            case 7:
                in.byte() % 4 ? fault(in) : sim::clear_faults();
                break;
            default:
                serkad_clock_advance((in.byte() % 32) * kSecond / 2);
                break;
        }
        serkad_run_due_timers();
        check_store();
    }
    sim::clear_faults();
    serkad_clock_advance(30 * kSecond);
    check_store();

    teardown(handle);
    FUZZ_CHECK(sim::check_released().empty());
    FUZZ_CHECK(sim::reports().empty());
    sim::reset();
    FUZZ_CHECK(serkad_alloc_live_blocks(SERKAD_MODULE_FW) == fw_blocks);
    FUZZ_CHECK(serkad_alloc_live_bytes(SERKAD_MODULE_FW) == fw_bytes);
    FUZZ_CHECK(serkad_alloc_bad_frees() == bad_frees);
    FUZZ_CHECK(serkad_zurn_live_blocks(-1) == zurn_blocks);
    serkad_set_runtime_dir(nullptr);
    serkad_host_reset();
    return 0;
}
