// Generic request 11: which callback is registered, and the private filter file.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "notify_fixture.h"

namespace notify_test {
namespace {

using Names = std::vector<std::string>;

/* Whether a filter added on the router reaches the store within 15 s (any learning mode). */
bool follows_router(uint32_t index) {
    // The index makes the name unique, so one test can probe twice, as with 300 and 301, without
    // finding the first probe's filter.
    std::string name = "probe-" + std::to_string(index);
    EXPECT_EQ(sim::add_filter(filter(name, index, {"p"}), sim::Notify::yes), "");
    serkad_run_due_timers();
    // Consistency mode refreshes ten seconds after the consistent notification, so 15 s is enough
    // for the slowest mode too.
    serkad_clock_advance(15 * kSecond);
    return fw_filter_lookup(name.c_str()) != nullptr;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // does not.
    return lstat(path.c_str(), &st) == 0;
}

struct RequestCase {
    const char *label;
    sim::Platform platform;
    // Together with `with_handle` this makes a request that must be refused: either a code other
    // than 11, or 11 with a null handle.
    uint32_t code;
    bool with_handle;
};

class Requests : public ModuleOnRouter, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, AnythingButRequest11WithAHandleRegistersNothing) {
    const RequestCase &rc = GetParam();
    // Code 0 makes bring_up send no request, so the one fired next is the first the module sees.
    ASSERT_EQ(bring_up(rc.platform, {}, 0), 0);
    EXPECT_EQ(serkad_fire_gen_request(rc.code, rc.with_handle ? handle_ : nullptr), 1);
    EXPECT_FALSE(follows_router(300));
    EXPECT_FALSE(exists(dir_ + "/serkadfilterfile.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    ByPlatform, Requests,
    ::testing::Values(RequestCase{"code_12_dynamic", dynamic_firewall_platform(), 12, true},
                      RequestCase{"code_12_gencfg", gencfg_platform(), 12, true},
                      RequestCase{"no_handle_gencfg", gencfg_platform(), 11, false},
                      RequestCase{"no_handle_switch", switch_line_platform(), 11, false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ModuleOnRouter, SwitchLineIgnoresTheDatabaseValue) {
    // With the value present this platform would learn by generic configuration; setting velseries
    // must win over it. The null cookie below rules that mode out.
    sim::Platform p = db_platform(true);
    p.velseries = true;
    ASSERT_EQ(bring_up(p, {}), 0);
    EXPECT_EQ(fw_gencfg_cookie, nullptr);
    ASSERT_EQ(sim::add_filter(filter("sw", 300, {"p"}), sim::Notify::yes), "");
    run_for(5);
    EXPECT_EQ(fw_filter_lookup("sw"), nullptr);  // consistency mode: refresh 10 s later
    // 11 s in total, just past the refresh at about ten; the check at 5 s shows that nothing was
    // learnt before it.
    run_for(6);
    EXPECT_NE(fw_filter_lookup("sw"), nullptr);
}

TEST_F(ModuleOnRouter, DatabaseValueAbsentIsLoggedAndSelectsDynamicFirewallMode) {
    ASSERT_EQ(bring_up(db_platform(false), {}), 0);
    EXPECT_EQ(serkad::syslog_containing(
                  "OMVADB: Attribute 'serkad.fw_learn_gencfg_msg' not present in Db"),
              1u);
    // The probe alone would pass in any learning mode, so the null cookie is what excludes generic
    // configuration.
    EXPECT_EQ(fw_gencfg_cookie, nullptr);
    EXPECT_TRUE(follows_router(300));
}

TEST_F(ModuleOnRouter, FilterFileExistsOnlyDuringTheRequest) {
    ASSERT_EQ(bring_up(gencfg_platform(), {}), 0);
    EXPECT_NE(fw_gencfg_cookie, nullptr);
    EXPECT_FALSE(exists(dir_ + "/serkadfilterfile.txt"));
    // The probe runs after the file is gone, which shows that the registered message filter does
    // not depend on it any more.
    EXPECT_TRUE(follows_router(300));
}

TEST_F(ModuleOnRouter, AStaleRegularFileIsReplaced) {
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before the request runs.
    std::ofstream(dir_ + "/serkadfilterfile.txt") << "garbage that does not parse";
    ASSERT_EQ(bring_up(gencfg_platform(), {}), 0);
    EXPECT_FALSE(exists(dir_ + "/serkadfilterfile.txt"));
}

TEST_F(ModuleOnRouter, ASymbolicLinkAtTheFilterFileIsNotFollowed) {
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "precious";
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/serkadfilterfile.txt").c_str()), 0);
    // The request fails instead of writing through the link. The link itself is removed, while the
    // target must keep its content.
    EXPECT_EQ(bring_up(gencfg_platform(), {}), 1);
    EXPECT_EQ(serkad::traces_containing("fw_track_gencfg_filters: Unable to create file"), 1u);
    EXPECT_FALSE(exists(dir_ + "/serkadfilterfile.txt"));
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious");
}

TEST_F(ModuleOnRouter, FilterFileThatCannotBeCreatedLeavesTheCallbackWithoutItsFilter) {
    // This replaces the directory from SetUp with one that was never made, so creating the file
    // fails whatever the user's rights.
    serkad_set_runtime_dir((dir_ + "/missing").c_str());
    EXPECT_EQ(bring_up(gencfg_platform(), {}), 1);
    EXPECT_EQ(serkad::traces_containing("fw_track_gencfg_filters: Unable to create file " + dir_ +
                                        "/missing/serkadfilterfile.txt"),
              1u);
    // The callback stays registered: without the message filter, foreign objects reach it.
    sim::ObjectMessage foreign;
    foreign.major = 16;
    sim::send_object(foreign);
    serkad_run_due_timers();
    EXPECT_EQ(serkad::traces_containing("fw_async_callback_gencfg: Ignoring object with major "
                                        "type 16"),
              1u);
}

TEST_F(ModuleOnRouter, FilterThatDoesNotParseFailsTheRequest) {
    sim::Fault fault;
    fault.op = sim::Op::filter_parse;
    // The fault must be armed before bring_up, because the request that parses the filter is sent
    // inside it.
    sim::add_fault(fault);
    EXPECT_EQ(bring_up(gencfg_platform(), {}), 1);
    EXPECT_EQ(serkad::traces_containing("fw_track_gencfg_filters : Failed to parse filter"), 1u);
    // The file is removed on the failure path too, not only after a successful request.
    EXPECT_FALSE(exists(dir_ + "/serkadfilterfile.txt"));
}

TEST_F(ModuleOnRouter, ASecondRequestReplacesTheHandleAndItsRegistration) {
    ASSERT_EQ(bring_up(gencfg_platform(), {}), 0);
    ASSERT_TRUE(follows_router(300));
    // The number of objects one probe causes, used as the unit for the comparison at the end.
    const size_t once = serkad::traces_containing("fw_async_callback_gencfg: Incoming object");
    ASSERT_GT(once, 0u);
    EXPECT_EQ(serkad_fire_gen_request(11, handle_), 0);
    EXPECT_NE(fw_gencfg_cookie, nullptr);
    // One callback still: the first handle was closed, so each object arrives once.
    EXPECT_TRUE(follows_router(301));
    // Both probes cause the same messages. If `once` were 2, one live registration gives 4 in
    // total, while a surviving first one would count the second probe twice and give 6.
    EXPECT_EQ(serkad::traces_containing("fw_async_callback_gencfg: Incoming object"), 2 * once);
}

struct SetupFailure {
    // Used as the test's name suffix, so it may hold only letters, digits and underscores.
    const char *label;
    sim::Op op;
    // The function name expected at the end of the logged failure event; it has to match the step
    // that `op` makes fail.
    const char *call;
};

class HandleSetupFails : public ModuleOnRouter,
                         public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(HandleSetupFails, TheHandleIsClosedNotLeftHalfConfigured) {
    sim::Fault fault;
    fault.op = GetParam().op;
    sim::add_fault(fault);
    EXPECT_EQ(bring_up(gencfg_platform(), {}), 1);
    EXPECT_EQ(serkad::events_containing(
                  std::string("SNMP_DUCOLIB_FAILURE: fw_register_ifstate_cb: ") + GetParam().call),
              1u);
    // A null cookie and a probe that never arrives show together that an early step's success
    // leaves no registration behind, even when a later step fails.
    EXPECT_EQ(fw_gencfg_cookie, nullptr);
    EXPECT_FALSE(follows_router(300));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HandleSetupFails,
    ::testing::Values(SetupFailure{"context", sim::Op::set_context, "ducolib_set_async_context"},
                      SetupFailure{"mode", sim::Op::set_mode, "ducolib_set_async_mode"},
                      SetupFailure{"register", sim::Op::register_gencfg,
                                   "ducolib_gencfg_async_register"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ModuleOnRouter, FilterFileShortWriteFailsTheRequest) {
    // A file-size limit below the filter's length: the write fails when the file is closed.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the saved value can be restored
    // without privilege.
    small.rlim_cur = 16;
    // By default SIGXFSZ ends the process; when it is ignored, the write past the limit returns an
    // error that the module can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only checked after the limit and the handler are restored, since both apply to
    // the whole process and would affect any file the test program writes.
    const int rc = bring_up(gencfg_platform(), {});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(serkad::traces_containing("fw_track_gencfg_filters: Unable to write file " + dir_ +
                                        "/serkadfilterfile.txt"),
              1u);
    // The request must stop at the failed write and not go on to parse a truncated filter.
    EXPECT_EQ(serkad::traces_containing("Failed to parse filter"), 0u);
    EXPECT_FALSE(exists(dir_ + "/serkadfilterfile.txt"));
}

TEST_F(ModuleOnRouter, RegistrationFailureAnswers1) {
    sim::Fault fault;
    // This platform registers for filter programs rather than generic configuration, so the fault
    // is on a different call than in HandleSetupFails.
    fault.op = sim::Op::register_dfwm;
    sim::add_fault(fault);
    EXPECT_EQ(bring_up(dynamic_firewall_platform(), {}), 1);
    EXPECT_EQ(serkad::events_containing("SNMP_DUCOLIB_FAILURE: fw_register_ifstate_cb: "
                                        "ducolib_dfwm_async_register"),
              1u);
}

}  // namespace
}  // namespace notify_test
