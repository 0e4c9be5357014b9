// Host services a module uses: tracked allocation and the low arena, traces and logs with
// their captures, settings and the product-variable database, callbacks, read statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "host_internal.h"
#include "serkad.h"
#include "serkad_host.h"
#include "zurn.h"

namespace {

// Gives each test freshly reset services and a virtual clock, and checks afterwards that no
// tracked block is left over. A test must free what it allocates unless serkad_host_reset releases
// it.
class Services : public testing::Test {
  protected:
    void SetUp() override {
        serkad_host_reset();
        serkad_clock_use_virtual(100000ull * 1000000);
        // Taken after the reset, because TearDown also resets before it compares. Blocks that
        // survive a reset are then in both numbers and do not count as a leak.
        blocks_ = serkad_alloc_live_blocks(-1);
        zblocks_ = serkad_zurn_live_blocks(-1);
    }
    void TearDown() override {
        serkad_host_reset();
        EXPECT_EQ(serkad_alloc_live_blocks(-1), blocks_);
        EXPECT_EQ(serkad_zurn_live_blocks(-1), zblocks_);
    }
    int64_t blocks_ = 0, zblocks_ = 0;
};

TEST_F(Services, AllocationCountsPerModule) {
    void *a = serkad_malloc(SERKAD_MODULE_FW, 100, __FILE__, __LINE__);
    auto *b = static_cast<uint8_t *>(serkad_calloc(SERKAD_MODULE_FW, 40, __FILE__, __LINE__));
    char *s = serkad_strdup(7, "abc", __FILE__, __LINE__);
    ASSERT_TRUE(a && b && s);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 40), std::vector<uint8_t>(40, 0));
    EXPECT_STREQ(s, "abc");
    // The counts are kept per module: 100 + 40 bytes in two blocks for the firewall module, and 4
    // bytes for module 7, since the copy of "abc" includes its terminator.
    EXPECT_EQ(serkad_alloc_live_blocks(SERKAD_MODULE_FW), 2);
    EXPECT_EQ(serkad_alloc_live_bytes(SERKAD_MODULE_FW), 140);
    EXPECT_EQ(serkad_alloc_live_bytes(7), 4);
    serkad_free(SERKAD_MODULE_FW, a);
    serkad_free(SERKAD_MODULE_FW, b);
    serkad_free(7, s);
    // Freeing null is allowed and must leave module 7 at zero.
    serkad_free(7, nullptr);
    EXPECT_EQ(serkad_alloc_live_blocks(SERKAD_MODULE_FW), 0);
    EXPECT_EQ(serkad_alloc_live_bytes(7), 0);
    EXPECT_EQ(serkad_strdup(7, nullptr, __FILE__, __LINE__), nullptr);
}

TEST_F(Services, UnknownFreesAreReportedNotPerformed) {
    int local = 0;
    // Differences are compared because the counter may not start at zero. Of the four frees below,
    // the first one of z is valid; the other three are each counted and logged.
    const uint64_t bad = serkad_alloc_bad_frees();
    serkad_free(SERKAD_MODULE_FW, &local);
    zurn_free(&local, 0);
    void *z = zurn_malloc(1, 0, 0, 8, __FILE__, __LINE__);
    zurn_free(z, 0);
    zurn_free(z, 0);  // twice
    EXPECT_EQ(serkad_alloc_bad_frees(), bad + 3);
    EXPECT_EQ(serkad::syslog_containing("unknown block"), 3u);
}

TEST_F(Services, ZurnBlocksAreLowZeroedAndReused) {
    std::vector<void *> blocks;
    // The sizes sit on and just past 16 and 65536, with an empty block, a single byte and a
    // megabyte around them. Even size 0 must yield a pointer of its own that can be freed.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{4000}, size_t{65536},
                        size_t{65537}, size_t{1} << 20}) {
        auto *p = static_cast<uint8_t *>(zurn_malloc(2, 0, 0, size, __FILE__, __LINE__));
        ASSERT_NE(p, nullptr) << size;
        // The whole block has to lie below 4 GiB, not just its start, so that an address within it
        // fits in 32 bits. The next check takes the pointer through that 32-bit form and back.
        EXPECT_LT(reinterpret_cast<uint64_t>(p) + size, uint64_t{1} << 32) << size;
        EXPECT_EQ(zurn_ptr(zurn_ptr32(p)), p);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size;
        // Dirties the block so that leftovers would be visible if its memory is handed out again
        // below.
        std::memset(p, 0xab, size);
        blocks.push_back(p);
    }
    EXPECT_EQ(serkad_zurn_live_blocks(2), 8);
    // Bytes are counted as requested, without rounding, so the 17-byte block adds 17 and the empty
    // one adds nothing although it counts as a block.
    EXPECT_EQ(serkad_zurn_live_bytes(2), 0 + 1 + 16 + 17 + 4000 + 65536 + 65537 + (1 << 20));
    for (void *p : blocks) zurn_free(p, 0);
    EXPECT_EQ(serkad_zurn_live_blocks(2), 0);
    // A freed block comes back zeroed.
    auto *again = static_cast<uint8_t *>(zurn_malloc(3, 0, 0, 4000, __FILE__, __LINE__));
    ASSERT_NE(again, nullptr);
    // If the arena reuses the 4000-byte block freed above, that memory last held 0xab, so the
    // zeros cannot come from fresh pages. The new block belongs to another module, which must make
    // no difference.
    for (size_t i = 0; i < 4000; ++i) ASSERT_EQ(again[i], 0);
    zurn_free(again, 0);
}

TEST_F(Services, TracesAreCapturedWithLevelFlagsAndHandle) {
    trace_handle_t fw = serkad_get_trace_handle();
    ASSERT_NE(fw, nullptr);
    // The two handles must differ, or the later checks that each line and each flag belongs to one
    // handle would prove nothing.
    ASSERT_NE(fw, serkad_dtf_options);
    daemon_trace(fw, 4, 0, "%s: read failed %d", "get_fw_counter", 12);
    daemon_trace(serkad_dtf_options, 7, 0, "%s : Not FOUND filter index %u", "x", 3u);
    // Both lines are captured although no trace flag has been set yet: capturing does not depend
    // on the flags checked further down.
    const auto lines = serkad::captured_traces();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].handle, fw);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].text, "get_fw_counter: read failed 12");
    EXPECT_EQ(lines[1].handle, serkad_dtf_options);
    EXPECT_STREQ(serkad_capture_trace_text(1), "x : Not FOUND filter index 3");
    // One past the last captured line gives null, so a caller can loop until then.
    EXPECT_EQ(serkad_capture_trace_text(2), nullptr);

    EXPECT_EQ(daemon_trace_flag_is_set(fw, 4), 0);
    // Sets the flag on one handle only. The other handle must stay clear, and a null handle reads
    // as not set.
    serkad_trace_set_flags(fw, 4);
    EXPECT_NE(daemon_trace_flag_is_set(fw, 4), 0);
    EXPECT_EQ(daemon_trace_flag_is_set(serkad_dtf_options, 4), 0);
    EXPECT_EQ(daemon_trace_flag_is_set(nullptr, 4), 0);

    // Long enough to show up a short fixed formatting buffer: the captured text must hold all 1000
    // characters.
    const std::string big(1000, 'q');
    daemon_trace(fw, 5, 0, "%s", big.c_str());
    EXPECT_EQ(serkad::captured_traces().back().text, big);
    serkad_capture_clear();
    EXPECT_EQ(serkad_capture_trace_count(), 0u);
}

TEST_F(Services, EventAndSyslogLines) {
    logging_event(SERKAD_LOG_EMERG, "SNMP_PATRICIA_ERROR", 0,
                  "SNMP_PATRICIA_ERROR: %s: patricia %s failure", "fw_filter_add", "add");
    logging(SERKAD_LOG_DEBUG, "OMVADB: Attribute '%s' not present in Db\n", "serkad.k");
    const auto events = serkad::captured_events();
    // One line in each capture shows that events and syslog lines do not mix. The syslog text
    // keeps its trailing newline because captures store the formatted text unchanged.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].priority, SERKAD_LOG_EMERG);
    EXPECT_EQ(events[0].tag, "SNMP_PATRICIA_ERROR");
    EXPECT_EQ(events[0].text, "SNMP_PATRICIA_ERROR: fw_filter_add: patricia add failure");
    const auto sys = serkad::captured_syslog();
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].priority, SERKAD_LOG_DEBUG);
    EXPECT_EQ(sys[0].text, "OMVADB: Attribute 'serkad.k' not present in Db\n");
}

TEST_F(Services, TraceFileKeepsLinesUpToItsLevel) {
    // mkstemp writes the generated name into the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/serkad_trace_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(serkad_trace_set_file(path), 0);
    // Level 5 is the highest that still reaches the file, so the trace at 4 is kept and the one at
    // 7 is dropped.
    serkad_trace_set_level(5);
    daemon_trace(serkad_get_trace_handle(), 4, 0, "kept %d", 1);
    daemon_trace(serkad_get_trace_handle(), 7, 0, "dropped");
    logging(SERKAD_LOG_CRIT, "syslog line\n");
    // Detaches the file before it is read back, so that the test sees its finished contents.
    ASSERT_EQ(serkad_trace_set_file(nullptr), 0);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::remove(path);
    EXPECT_NE(all.str().find("kept 1\n"), std::string::npos);
    EXPECT_EQ(all.str().find("dropped"), std::string::npos);
    EXPECT_NE(all.str().find("syslog line\n"), std::string::npos);
    EXPECT_EQ(serkad_capture_trace_count(), 2u);  // captures keep every level
    // A path that cannot be opened is reported through the return value.
    EXPECT_EQ(serkad_trace_set_file("/nonexistent-dir/trace"), -1);
}

// Standard error as a file while `fn` runs; what was written to it.
template <typename Fn>
std::string stderr_of(Fn fn) {
    char path[] = "/tmp/serkad_stderr_XXXXXX";
    const int fd = mkstemp(path);
    // Text already buffered for the real standard error has to go out before the descriptor is
    // switched, or it would land in the temporary file.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    // Flushes what fn wrote while descriptor 2 still points at the file; after the dup2 below it
    // would go to the real standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::remove(path);
    return all.str();
}

// The log output takes every event-log, syslog and daemon line at its priority and the
// failure traces, also while a trace file takes the detail; the trace file takes them all.
TEST_F(Services, LogOutputKeepsItsLinesBesideTheTraceFile) {
    char path[] = "/tmp/serkad_trace_XXXXXX";
    close(mkstemp(path));
    ASSERT_EQ(serkad_trace_set_file(path), 0);
    serkad_trace_set_level(7);
    // One line for every kind of source: event, syslog, daemon, a failure trace and a detail
    // trace. The same five are sent under each output setting, so the expectations can be compared
    // directly.
    auto lines = [] {
        logging_event(SERKAD_LOG_ERR, "SNMP_GET_ERROR2", 0, "SNMP_GET_ERROR2: %s", "x");
        logging(SERKAD_LOG_CRIT, "OMVADB: %s\n", "y");
        serkad_log(SERKAD_LOG_NOTICE, "profile reloaded from %s", "<default>");
        daemon_trace(serkad_get_trace_handle(), 3, 0, "failure %d", 3);
        daemon_trace(serkad_get_trace_handle(), 7, 0, "detail %d", 7);
    };
    serkad_log_set_output(SERKAD_LOG_OUT_STDERR);
    const std::string ts =
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
        "[+-][0-9]{2}:[0-9]{2} ";
    const std::string out = stderr_of(lines);
    // MatchesRegex has to match the entire text, so this also proves that the level 7 detail line
    // is absent and that nothing follows the fourth line.
    EXPECT_THAT(out, testing::MatchesRegex(ts + "err event: SNMP_GET_ERROR2: x\n" + ts +
                                           "crit syslog: OMVADB: y\n" + ts +
                                           "notice serkad: profile reloaded from <default>\n" + ts +
                                           "err mib\\[3\\]: failure 3\n"));
    serkad_log_set_output(SERKAD_LOG_OUT_JOURNAL);
    // The journal form has no timestamp and puts the priority as a number in angle brackets at the
    // start of the line, so err is <3>, crit is <2> and notice is <5>.
    EXPECT_EQ(stderr_of(lines),
              "<3>event: SNMP_GET_ERROR2: x\n<2>syslog: OMVADB: y\n"
              "<5>profile reloaded from <default>\n<3>mib[3]: failure 3\n");
    serkad_log_set_output(SERKAD_LOG_OUT_NONE);
    EXPECT_EQ(stderr_of(lines), "");
    ASSERT_EQ(serkad_trace_set_file(nullptr), 0);
    std::ifstream in(path);
    std::stringstream file;
    file << in.rdbuf();
    std::remove(path);
    const std::string text = file.str();
    for (const char *part : {"event[3] SNMP_GET_ERROR2: x", "syslog[2] OMVADB: y",
                             "serkad[5] profile reloaded", "mib[3] failure 3", "mib[7] detail 7"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    // Five lines for each of the three output settings. The file therefore gets them all even when
    // the log output is switched off.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
    // The daemon line is captured once per run, also under SERKAD_LOG_OUT_NONE.
    EXPECT_EQ(serkad::log_containing("profile reloaded"), 3u);
    // Daemon lines have their own capture; the module's syslog capture stays its own.
    EXPECT_EQ(serkad::syslog_containing("profile reloaded"), 0u);
}

// A hostile name reaches every sink as one line in the escaped form: no forged line, journal
// entry or priority, no terminal control byte, the escape character itself escaped.
TEST_F(Services, SinksEscapeEveryByteOutsidePrintableAscii) {
    char path[] = "/tmp/serkad_trace_XXXXXX";
    close(mkstemp(path));
    ASSERT_EQ(serkad_trace_set_file(path), 0);
    serkad_trace_set_level(7);
    // Mixes newlines followed by a plausible log line, a terminal clear sequence, bell, backspace,
    // 0x01, DEL, a backslash and a two-byte UTF-8 letter.
    const std::string name =
        "a\nb\n2026-01-01T00:00:00 crit serkad: FORGED\x1b[2J\a\b\x01\x7f\\\xc3\xa9";
    // Each byte outside printable ASCII becomes a backslash, x and two lowercase hex digits, so
    // the UTF-8 letter turns into two escapes. The backslash is doubled, which keeps a literal
    // \x0a in a name distinct from an escaped newline.
    const std::string want =
        "a\\x0ab\\x0a2026-01-01T00:00:00 crit serkad: "
        "FORGED\\x1b[2J\\x07\\x08\\x01\\x7f\\\\\\xc3\\xa9";
    auto lines = [&] {
        // This format ends in a newline and the other two do not. Each call must still produce
        // exactly one line, which the line counts passed to check() confirm.
        serkad_log(SERKAD_LOG_NOTICE, "filter %s added\n", name.c_str());
        logging_event(SERKAD_LOG_ERR, "T", 0, "event %s", name.c_str());
        daemon_trace(serkad_get_trace_handle(), 3, 0, "trace %s", name.c_str());
    };
    auto check = [&](const std::string &out, const char *sink, long lines_written) {
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), lines_written) << sink << ": " << out;
        // The unsigned type makes a raw byte such as 0xc3 show up in the failure message as 195
        // and not as a negative number.
        for (unsigned char c : out)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7e)) << sink << ": byte " << int(c);
        for (const char *what : {"filter ", "event ", "trace "})
            EXPECT_NE(out.find(what + want), std::string::npos) << sink << ": " << out;
    };
    serkad_log_set_output(SERKAD_LOG_OUT_STDERR);
    check(stderr_of(lines), "stderr", 3);
    serkad_log_set_output(SERKAD_LOG_OUT_JOURNAL);
    const std::string journal = stderr_of(lines);
    check(journal, "journal", 3);
    // The three lines start with <5>, <3> and <3>, so the first newline followed by an angle
    // bracket must be the one before the event line. A priority forged inside the first line would
    // be found earlier.
    EXPECT_EQ(journal.find("\n<"), journal.find("\n<3>")) << "no line starts a priority of its own";
    serkad_log_set_output(SERKAD_LOG_OUT_NONE);
    ASSERT_EQ(serkad_trace_set_file(nullptr), 0);
    std::ifstream in(path);
    std::stringstream file;
    file << in.rdbuf();
    std::remove(path);
    // Three lines from the stderr run and three from the journal run, both written while the trace
    // file was attached.
    check(file.str(), "trace file", 6);
    // Captures keep the text as given.
    EXPECT_EQ(serkad::log_containing("filter " + name + " added"), 2u);
}

TEST_F(Services, TraceFileIsCreatedForItsOwnerAlone) {
    // A new directory guarantees that the trace file does not exist yet; opening an existing file
    // would keep its old mode and test nothing.
    char dir[] = "/tmp/serkad_tracedir_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trace";
    // With the mask at 0 the resulting mode is just what the creating call asked for. Under a
    // common mask such as 077 even a file requested as 0666 would come out as 0600. The old mask
    // returns before any assertion can leave the test.
    const mode_t old = umask(0);
    const int rc = serkad_trace_set_file(path.c_str());
    umask(old);
    ASSERT_EQ(rc, 0);
    daemon_trace(serkad_get_trace_handle(), 3, 0, "line");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(serkad_trace_set_file(nullptr), 0);
    std::remove(path.c_str());
    rmdir(dir);
}

TEST_F(Services, LogLimitHoldsBackABurstAndCountsIt) {
    // Admits 3 lines per window of 60 million clock units. Starting left_out at 99 shows that
    // allow() really writes the 0.
    serkad::internal::LogLimit limit{3, 60ull * 1000000};
    uint64_t left_out = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limit.allow(&left_out));
        EXPECT_EQ(left_out, 0u);
    }
    EXPECT_FALSE(limit.allow(&left_out));
    EXPECT_FALSE(limit.allow(&left_out));
    serkad_clock_advance(59ull * 1000000);
    // One second short of the window the line is still refused, and this refusal counts too. The
    // first line admitted afterwards therefore reports 3 held back: two before the clock moved and
    // this one.
    EXPECT_FALSE(limit.allow(&left_out));
    serkad_clock_advance(1ull * 1000000);
    EXPECT_TRUE(limit.allow(&left_out));
    EXPECT_EQ(left_out, 3u);
}

// A limiter that says its count in a line of its own: roll() gives the window's held-back lines
// once, when the window has passed, and the next window admits a full burst again.
TEST_F(Services, LogLimitRollSaysTheHeldBackCountOnceTheWindowEnds) {
    serkad::internal::LogLimit limit{2, 60ull * 1000000};
    uint64_t left_out = 0;
    EXPECT_EQ(limit.roll(), 0u);  // starts the first window
    // Two of the five calls use up the burst and three are held back. The roll() that follows
    // still gives 0 because the window has not ended.
    for (int i = 0; i < 5; ++i) limit.allow(&left_out);
    EXPECT_EQ(limit.roll(), 0u);
    serkad_clock_advance(59ull * 1000000);
    EXPECT_EQ(limit.roll(), 0u);
    serkad_clock_advance(1ull * 1000000);
    EXPECT_EQ(limit.roll(), 3u);
    // The count was handed over by the previous call, so it is not reported twice; for the same
    // reason allow() below gives a left_out of 0.
    EXPECT_EQ(limit.roll(), 0u);
    EXPECT_TRUE(limit.allow(&left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_TRUE(limit.allow(&left_out));
    EXPECT_FALSE(limit.allow(&left_out));
}

TEST_F(Services, ProductVariableDatabaseResultCodes) {
    const uint32_t four = 0x01020304;
    serkad_omvadb_set("serkad.fw_learn_gencfg_msg", &four, sizeof four);
    // Forces a result code for a key without storing a value, so the lookup codes can be tested
    // apart from real data.
    serkad_omvadb_set_result("serkad.missing", OMVADB_MISSING);
    serkad_omvadb_set_result("serkad.broken", 1);
    struct Case {
        const char *key;
        size_t size;
        int result;
        uint32_t value;  // buffer starts at 0xffffffff
    };
    // A shorter size copies only the first bytes and still succeeds: one byte of 0x01020304 is
    // 0x04 on a little-endian host, which turns 0xffffffff into 0xffffff04. Lookups that fail must
    // leave the buffer as it was.
    const Case cases[] = {
        {"serkad.fw_learn_gencfg_msg", 4, OMVADB_OK, four},
        {"serkad.fw_learn_gencfg_msg", 1, OMVADB_OK, 0xffffff04},
        {"serkad.unknown", 4, OMVADB_NOT_PRESENT, 0xffffffff},
        {"serkad.missing", 4, OMVADB_MISSING, 0xffffffff},
        {"serkad.broken", 4, 1, 0xffffffff},
    };
    for (const auto &c : cases) {
        uint32_t buf = 0xffffffff;
        EXPECT_EQ(omvadb_get_value(c.key, &buf, c.size), c.result) << c.key << " " << c.size;
        EXPECT_EQ(buf, c.value) << c.key << " " << c.size;
    }
    // Removing the key also drops its forced result, so it now reads like a key that was not set
    // at all.
    serkad_omvadb_remove("serkad.missing");
    uint32_t buf = 0;
    EXPECT_EQ(omvadb_get_value("serkad.missing", &buf, 4), OMVADB_NOT_PRESENT);
    EXPECT_NE(omvadb_get_value(nullptr, &buf, 4), OMVADB_OK);
}

TEST_F(Services, ProductRecordFlagsAndHooks) {
    EXPECT_EQ(product_infop, nullptr);
    EXPECT_EQ(product_info_data(), nullptr);
    serkad_set_product(0x2a1, "m1");
    ASSERT_NE(product_infop, nullptr);
    EXPECT_EQ(product_infop->model, 0x2a1);
    // Hides only the global pointer. The record itself remains and product_info_data() still
    // returns it, until serkad_clear_product() removes it.
    serkad_set_product_infop_visible(0);
    EXPECT_EQ(product_infop, nullptr);
    ASSERT_NE(product_info_data(), nullptr);
    EXPECT_EQ(product_info_data()->model, 0x2a1);
    serkad_clear_product();
    EXPECT_EQ(product_info_data(), nullptr);

    EXPECT_EQ(product_is_velseries(), 0);
    serkad_set_velseries(1);
    serkad_set_routing_sub_model(1);
    serkad_set_enhanced_policer_configured(1);
    serkad_set_config_check(1);
    EXPECT_NE(product_is_velseries(), 0);
    EXPECT_NE(quro_sub_model_is_routing(), 0);
    EXPECT_EQ(enhanced_policer_configured, 1);
    EXPECT_NE(serkad_config_check(), 0);

    const char *hook = "snmp_ph_is_qirFWCntrXTable_supported";
    // A hook that has not been set answers 0. The call is counted all the same, which is why the
    // total below is 3: before setting, while set and after clearing.
    EXPECT_EQ(platform_hook_vcall(hook, 0, 0), 0);
    serkad_set_platform_hook(hook, 1);
    EXPECT_EQ(platform_hook_vcall(hook, 0, 0), 1);
    serkad_clear_platform_hook(hook);
    EXPECT_EQ(platform_hook_vcall(hook, 0, 0), 0);
    EXPECT_EQ(serkad_platform_hook_calls(hook), 3u);

    // The switches set above must fall back to their defaults, or they would carry over into later
    // tests in the same process.
    serkad_host_reset();
    EXPECT_EQ(product_is_velseries(), 0);
    EXPECT_EQ(enhanced_policer_configured, 0);
    EXPECT_EQ(serkad_config_check(), 0);
    EXPECT_EQ(serkad_cache_lifetime(), 5u);
}

// The callbacks are plain functions without access to the fixture, so their results go into
// globals. These outlive a test, which is why the counters are cleared at the start of the one
// that uses them.
int g_pfeup = 0, g_disconnect = 0;
serkad_gen_request_t g_last_request{};
void on_pfeup(void *arg) {
    // Adding 100 for a non-null argument lets one comparison with 1 prove both a single call and a
    // null argument.
    g_pfeup += arg == nullptr ? 1 : 100;
}
void on_disconnect(void) {
    ++g_disconnect;
}
uint8_t on_request(serkad_gen_request_t *r) {
    // Copies the request, so the test does not rely on the pointer staying valid after the
    // callback returns.
    g_last_request = *r;
    return 7;
}

TEST_F(Services, RegisteredCallbacksFire) {
    g_pfeup = g_disconnect = 0;
    // With no callback registered the request fails with -1, which cannot be confused with the 7
    // that on_request returns.
    EXPECT_EQ(serkad_fire_gen_request(11, nullptr), -1);
    ASSERT_EQ(serkad_register_pfeup_callback(SERKAD_MODULE_FW, on_pfeup), 0);
    ASSERT_EQ(serkad_register_disconnect_cb(SERKAD_MODULE_FW, on_disconnect), 0);
    ASSERT_EQ(serkad_register_gen_request_cb(SERKAD_MODULE_FW, on_request), 0);
    EXPECT_EQ(serkad_fire_pfeup(), 1);
    EXPECT_EQ(serkad_fire_disconnect(), 1);
    int handle = 0;
    EXPECT_EQ(serkad_fire_gen_request(11, &handle), 7);
    EXPECT_EQ(g_last_request.code, 11u);
    EXPECT_EQ(g_last_request.handle, &handle);
    EXPECT_EQ(g_pfeup, 1);
    EXPECT_EQ(g_disconnect, 1);
    serkad_callbacks_reset();
    EXPECT_EQ(serkad_fire_pfeup(), 0);
}

TEST_F(Services, ReadStatisticsPerRecord) {
    const snmp_stats_rec_t by_name{"f1", "c1", 2};
    const snmp_stats_rec_t no_counter{"f1", nullptr, 2};
    const serkad_time_t t0{100, 900000}, t1{101, 100000}, t2{101, 50000};
    // From 100.9 s to 101.1 s is 200000 microseconds, and the next read takes 150000. That gives
    // the total of 350000 and the maximum of 200000 below, and it needs a borrow from the seconds.
    snmp_save_stats(SNMP_STATS_CATEGORY_FW, &by_name, &t0, &t1);     // 200 ms
    snmp_save_stats(SNMP_STATS_CATEGORY_FW, &by_name, &t0, &t2);     // 150 ms
    snmp_save_stats(SNMP_STATS_CATEGORY_FW, &no_counter, &t1, &t0);  // end before start
    serkad_read_stats_t st{};
    ASSERT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f1", "c1", 2, &st), 0);
    EXPECT_EQ(st.count, 2u);
    EXPECT_EQ(st.total_usec, 350000u);
    EXPECT_EQ(st.max_usec, 200000u);
    // A null counter name is a record of its own beside "c1". Its read ended before it began, so
    // it is counted but adds no time instead of wrapping to a huge unsigned value.
    ASSERT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f1", nullptr, 2, &st), 0);
    EXPECT_EQ(st.count, 1u);
    EXPECT_EQ(st.max_usec, 0u);
    // The number in the record is part of the key too: the same names with 3 in place of 2 find
    // nothing.
    EXPECT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f1", "c1", 3, &st), -1);
    EXPECT_EQ(serkad_read_stats_size(), 2u);

    mib2_stats[MIB2_STATS_RESOURCE] = 3;
    serkad_host_reset();
    EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], 0u);
    EXPECT_EQ(serkad_read_stats_size(), 0u);
}

// Names that come and go: the table stays at its limit, the records read most recently are
// kept, and a record read again moves ahead of the older ones.
TEST_F(Services, ReadStatisticsStayWithinTheirLimitUnderChurn) {
    const size_t limit = 100;
    serkad_read_stats_set_limit(limit);
    const serkad_time_t t0{100, 0}, t1{100, 1000};
    const snmp_stats_rec_t keep{"kept", "c", 2};
    for (int round = 0; round < 200; ++round) {
        // Read once per round with 40 other records in between. That is fewer than the limit of
        // 100, so this record is never among the oldest when one has to go.
        snmp_save_stats(SNMP_STATS_CATEGORY_FW, &keep, &t0, &t1);
        for (int i = 0; i < 20; ++i) {
            // The string ends with each iteration, so the lookups by name after the loop need the
            // table to hold its own copy.
            const std::string f = "f-" + std::to_string(round) + "-" + std::to_string(i);
            const snmp_stats_rec_t by_name{f.c_str(), "c", 2}, whole{f.c_str(), nullptr, 5};
            snmp_save_stats(SNMP_STATS_CATEGORY_FW, &by_name, &t0, &t1);
            snmp_save_stats(SNMP_STATS_CATEGORY_FW, &whole, &t0, &t1);
        }
        ASSERT_LE(serkad_read_stats_size(), limit) << round;
    }
    EXPECT_EQ(serkad_read_stats_size(), limit);
    // There are 200 * 40 short-lived records plus the kept one, 8001 in all, and 100 remain, so
    // 7901 were dropped. Had "kept" been dropped and entered again, this number would be higher
    // and its count below 200.
    EXPECT_EQ(serkad_read_stats_dropped(), 200u * 40 + 1 - limit);
    serkad_read_stats_t st{};
    ASSERT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "kept", "c", 2, &st), 0);
    EXPECT_EQ(st.count, 200u);
    EXPECT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f-199-19", nullptr, 5, &st), 0);
    EXPECT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f-0-0", "c", 2, &st), -1);
    // A lower limit drops the oldest at once.
    serkad_read_stats_set_limit(10);
    EXPECT_EQ(serkad_read_stats_size(), 10u);
    // The ten newest records are the two kinds for each of f-199-15 to f-199-19, so this one
    // survives the cut.
    EXPECT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f-199-19", "c", 2, &st), 0);
    serkad_host_reset();
    // The reset restores the default limit as well as emptying the table, so a small limit does
    // not carry over into other tests.
    EXPECT_EQ(serkad_read_stats_limit(), size_t{SERKAD_READ_STATS_LIMIT});
}

}  // namespace
