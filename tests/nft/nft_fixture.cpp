/*
 * Drives the real nft tool and the kernel's firewall for the tests, with sh() as the single gate
 * through which commands run. private_netns() moves the process into its namespace once and keeps
 * the verdict, which decides whether SetUp skips. A test then starts the backend on a loaded
 * ruleset and the module after it; run_until() drives the event loop for both settle() and walk().
 * TearDown undoes this in reverse and looks for leftovers while the backend is still active.
 */
#include "nft_fixture.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fw_async.h"
#include "fw_module.h"
#include "nft_internal.h"
#include "serkad_host.h"

namespace nft_test {

namespace {

/* A network namespace, by its inode. */
struct NetnsId {
    dev_t dev = 0;
    ino_t ino = 0;
    // Stays false when stat fails, so in_private_netns() refuses rather than taking a failed
    // lookup for a different namespace.
    bool known = false;
};

NetnsId current_netns() {
    struct stat st {};
    if (stat("/proc/self/ns/net", &st) != 0) return {};
    return {st.st_dev, st.st_ino, true};
}

/* The namespace this process started in: this machine's own, or the one it was run in. */
const NetnsId &starting_netns() {
    // Fixed at the first call, so that call must come before unshare; afterwards it would record
    // the private namespace as the starting one.
    static const NetnsId id = current_netns();
    return id;
}

}  // namespace

// The lambda runs once and a failure is kept too, so later tests skip with the same reason. sh()
// must not call this function: it runs inside the lambda and would re-enter the initialisation of
// `why`.
std::string private_netns() {
    static const std::string why = [] {
        if (geteuid() != 0)
            return std::string(
                "needs root: the test makes a private network namespace and loads nftables "
                "rulesets in it");
        (void)starting_netns();  // noted before it is left
        // Moves only the calling thread, while /proc/self shows the main thread's namespace, so
        // this has to run on the main thread.
        if (unshare(CLONE_NEWNET) != 0)
            return std::string("cannot make a private network namespace: ") + std::strerror(errno);
        // Loopback starts down in a new network namespace.
        if (sh("ip link set lo up") != 0) return std::string("cannot bring lo up");
        if (sh("nft list ruleset >/dev/null") != 0) return std::string("nft does not run");
        return std::string();
    }();
    return why;
}

bool in_private_netns() {
    const NetnsId &start = starting_netns();
    const NetnsId now = current_netns();
    return start.known && now.known && (now.dev != start.dev || now.ino != start.ino);
}

int sh(const std::string &command) {
    if (!in_private_netns()) {
        ADD_FAILURE() << "refused outside the test's private network namespace: " << command;
        return -1;
    }
    // A command exiting with 2 gives 2; one killed by a signal, or a failed std::system, gives -1,
    // the same as a refusal.
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

namespace {

std::string temp_path(const char *tag) {
    return "/tmp/nft_test_" + std::to_string(getpid()) + "_" + tag;
}

// A missing file reads as "", just like an empty one.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string nft_load(const std::string &ruleset) {
    const std::string in = temp_path("ruleset.nft"), err = temp_path("err");
    {
        // The inner scope closes the stream, so the whole text is on disk before nft opens the
        // file.
        std::ofstream f(in);
        f << ruleset;
    }
    int rc = sh("nft -f " + in + " 2>" + err);
    // The fixed prefix keeps a failure distinct from "" even when nft wrote nothing to stderr or
    // never ran.
    std::string complaint = rc == 0 ? "" : "nft -f failed: " + slurp(err);
    std::remove(in.c_str());
    std::remove(err.c_str());
    return complaint;
}

std::string nft_output(const std::string &args) {
    const std::string out = temp_path("out");
    // The exit status is dropped: when nft fails, its error text becomes the result.
    sh("nft " + args + " >" + out + " 2>&1");
    std::string text = slurp(out);
    std::remove(out.c_str());
    return text;
}

Header fetch_header(ducolib_handle_t *h, uint32_t after) {
    uint8_t hdr[DFW_FHDR_SIZE] = {};
    Header out;
    out.rc = ducolib_dfw_get_fheader_by_index(h, after, DUCOLIB_FHDR_NEXT, hdr);
    if (out.rc == 0) {
        out.index = dfw_fhdr_index(hdr);
        if (const char *n = dfw_fhdr_name(hdr)) out.name = n;
    }
    // Runs after a failed fetch as well, and only once the name has been copied into `out`.
    ducolib_free_dfh_var(hdr);
    return out;
}

// With filters 3 and 7 the fetches ask after 0, 3 and 7, and the last one fails. Any non-zero rc
// ends the walk, an error as much as the end of the filters.
std::vector<Header> walk_headers(ducolib_handle_t *h) {
    std::vector<Header> all;
    uint32_t at = 0;
    for (;;) {
        Header x = fetch_header(h, at);
        if (x.rc != 0) break;
        all.push_back(x);
        at = x.index;
    }
    return all;
}

std::ostream &operator<<(std::ostream &os, const Row &r) {
    // Without int{} the uint8_t subtype would print as a character.
    return os << "{" << r.name << " type " << r.type << " sub " << int{r.subtype} << " "
              << r.packets << "/" << r.bytes << "}";
}

// Takes over `list`: the caller must not use or free it afterwards. The rows own copies of the
// names, so they outlive the array.
std::vector<Row> rows_of(ducolib_handle_t *h, ducolib_msg_list_t *list) {
    std::vector<Row> rows;
    if (list == nullptr) return rows;
    uint8_t *array = nullptr;
    uint32_t bytes = 0;
    EXPECT_EQ(ducolib_dfwsm_list_get_counters(h, list, &array, &bytes), 0);
    for (size_t i = 0; i < dfw_cntr_count(bytes); i++) {
        const uint8_t *e = dfw_cntr_at(array, i);
        rows.push_back(Row{std::string(dfw_cntr_name(e), dfw_cntr_name_len(e)), dfw_cntr_type(e),
                           dfw_cntr_subtype(e), dfw_cntr_packets(e), dfw_cntr_bytes(e)});
    }
    ducolib_msg_free(h, array);
    ducolib_msg_list_free(h, list);
    return rows;
}

void NftTest::SetUp() {
    if (std::string why = private_netns(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(sh("nft flush ruleset"), 0);
    agent::reset();
    tarvo_test::host_start();
    serkad_capture_set_enabled(1);
    baseline_ = tarvo_test::AllocBaseline::take();
}

void NftTest::TearDown() {
    // GoogleTest calls TearDown even after SetUp skipped, and then there is nothing to undo.
    if (!private_netns().empty()) return;
    if (module_loaded_) {
        tarvo_test::module_release_all();
        serkad_run_due_timers();
    }
    // Checked apart from module_loaded_, because start_module() can fail after opening the handle
    // and before setting that flag.
    if (gen_handle_ != nullptr) ducolib_close(gen_handle_);
    gen_handle_ = nullptr;
    if (ducolib_nft::active()) {
        EXPECT_EQ(ducolib_nft::detail::live().reports, std::vector<std::string>{});
        EXPECT_TRUE(ducolib_nft::detail::live().lists.empty()) << "lists not released";
        EXPECT_TRUE(ducolib_nft::detail::live().arrays.empty()) << "arrays not released";
        EXPECT_TRUE(ducolib_nft::detail::live().header_names.empty()) << "header names kept";
        EXPECT_TRUE(ducolib_nft::detail::live().messages.empty()) << "notifications kept";
    }
    ducolib_nft::stop();
    EXPECT_FALSE(ducolib_nft::active());
    EXPECT_EQ(conv_async_cookie, nullptr);
    agent::reset();
    serkad_host_reset();
    // Comes after the resets, so that what the agent and host release there no longer counts
    // against the test.
    baseline_.expect_back();
    sh("nft flush ruleset");
}

// A failed ASSERT leaves only this function; a test that must stop there has to wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void NftTest::start_backend(const std::string &ruleset, ducolib_nft::Options options) {
    ASSERT_EQ(nft_load(ruleset), "");
    ASSERT_EQ(ducolib_nft::start(options), "");
    ASSERT_TRUE(ducolib_nft::active());
    ASSERT_NE(conv_async_cookie, nullptr);
}

void NftTest::start_module() {
    mib_fw_init();
    ASSERT_EQ(serkad_fire_pfeup(), 1);
    gen_handle_ = ducolib_open(DUCOLIB_OPEN_FW);
    ASSERT_NE(gen_handle_, nullptr);
    ducolib_set_async_context(gen_handle_, global_ctx);
    ducolib_set_async_mode(gen_handle_, DUCOLIB_ASYNC_MODE_IDL);
    ASSERT_EQ(serkad_fire_gen_request(11, gen_handle_), 0);
    // Set before settle(), so TearDown releases the module even if requests stay pending.
    module_loaded_ = true;
    settle();
}

// The limit is in real time while timers follow the virtual clock: one due in 50 ms needs about 50
// steps, however long those take. `done` is tested before the limit, so a condition met by the
// last step still counts.
bool NftTest::run_until(const std::function<bool()> &done, int real_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        serkad_loop_run_once(1);
        serkad_clock_advance(tarvo_test::kMsec);
    }
    return true;
}

void NftTest::settle() {
    EXPECT_TRUE(run_until([] { return fw_stats_request_count == 0 && fw_stats_queue_count == 0; }))
        << "statistics requests still pending";
}

std::vector<agent::VarResult> NftTest::walk(int table) {
    agent::Oid entry(agent::root_oid().begin(), agent::root_oid().end());
    entry.push_back(static_cast<ns_oid_t>(table));
    entry.push_back(1);
    std::vector<agent::VarResult> rows;
    agent::Oid at = entry;
    // Bounds the walk should the answers stop advancing.
    for (int guard = 0; guard < 100000; guard++) {
        std::optional<std::vector<agent::VarResult>> got;
        std::vector<agent::Oid> oids{at};
        agent::RequestId id =
            agent::submit(agent::PduKind::GetNext, oids,
                          [&](agent::RequestId, std::vector<agent::VarResult> &&r) { got = r; });
        if (!run_until([&] { return got.has_value(); })) {
            // The callback holds a reference to `got`, so the request is cancelled before `got`
            // goes out of scope.
            agent::cancel(id);
            ADD_FAILURE() << "GET-NEXT never answered";
            break;
        }
        if (got->empty()) break;
        const agent::VarResult &v = got->front();
        if (v.type == agent::VarType::EndOfTable || v.type == agent::VarType::GenErr) break;
        // GET-NEXT runs on past the table's last row: for table 2, an answer under table 3 ends
        // the walk. The size test keeps std::equal from reading beyond a shorter OID.
        if (v.oid.size() < entry.size() || !std::equal(entry.begin(), entry.end(), v.oid.begin()))
            break;
        rows.push_back(v);
        at = v.oid;
    }
    return rows;
}

}  // namespace nft_test
