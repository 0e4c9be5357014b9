/*
 * profile_test.cpp: router profiles: defaults, the embedded default router, the platform
 * section applied to the host, bad profiles refused with file, line, JSON path and reason, name
 * limits, and reloads (difference to the running router, refused reloads keep it).
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "router_fixture.h"
#include "sim_profile_reader.h"

namespace {

// Feeds router profiles as text, files and structs built in code to the simulated router, and
// checks the resulting state or the refusal message. Parsing yields a ParseResult that holds
// either a profile or an error, while start, reload, add_filter and the load functions return an
// empty string on success and the reason for a refusal otherwise. The router is shared state
// reached through free functions: a load starts it when stopped and reloads it when running, so
// the order of load, stop and current() calls within a test matters. Refusal tests therefore check
// the message and also what is running afterwards. Later tests run the same text through two
// readers and demand equal results, down to the wording of errors.
class ProfileTest : public RouterTest {};

TEST_F(ProfileTest, DefaultsOfAnEmptyProfile) {
    // An object without keys is a valid profile, so the values below are what a file gets for the
    // settings it leaves out. The second argument names the source and would open an error
    // message, as "p.json" does in the refusal cases further down.
    sim::ParseResult r = sim::parse_profile("{}", "t");
    ASSERT_TRUE(r.profile) << r.error;
    const sim::Profile &p = *r.profile;
    EXPECT_EQ(p.platform.model, 1000);
    EXPECT_FALSE(p.platform.velseries);
    EXPECT_FALSE(p.platform.routing_sub_model);
    EXPECT_FALSE(p.platform.enhanced_policer_configured);
    EXPECT_EQ(p.platform.sync_counter_names_from_kernel, 1);
    EXPECT_TRUE(p.platform.hooks.empty());
    EXPECT_TRUE(p.platform.db.empty());
    EXPECT_EQ(p.engine.latency_ms, 5u);
    EXPECT_EQ(p.engine.page_objects, 16u);
    EXPECT_EQ(p.engine.sync_read_ms, 0u);
    EXPECT_TRUE(p.filters.empty());
}

TEST_F(ProfileTest, ExampleShapeWithCommentsParses) {
    // The // note after the model is part of the input, so the reader has to accept comments. The
    // four counters of the first filter cover the four kinds, and some leave out a side, an entry
    // or a field on purpose to show that gaps are filled with zeros.
    const char *text = R"({ "platform": { "model": 2200,            // product model code
                "velseries": true, "routing_sub_model": false,
                "enhanced_policer_configured": true,
                "sync_counter_names_from_kernel": 0,
                "hooks": { "snmp_ph_is_qirFWCntrXTable_supported": 1 },
                "db": { "serkad.fw_learn_gencfg_msg": 1, "serkad.gone": null } },
  "engine":   { "latency_ms": 7, "page_objects": 4, "sync_read_ms": 1500 },
  "filters": [
    { "name": "protect-re", "index": 12, "enhanced": false, "template_index": 0,
      "counters": [
        { "name": "ssh", "type": "counter",
          "local":  { "packets": 10, "bytes": 640, "pps": 1, "bps": 64 },
          "remote": { "packets": 5, "bytes": 320 } },
        { "name": "icmp-police", "type": "policer",
          "local":  { "out_of_spec": {"packets": 1, "bytes": 64}, "transmitted": {"packets": 3} } },
        { "name": "hp", "type": "hierarchical-policer",
          "remote": { "aggregate": {"packets": 8}, "premium": {"bytes": 9} } },
        { "name": "t4", "type": "type4", "local": { "second": {"packets": 4} } } ] },
    { "name": "enh", "index": 65030, "enhanced": true,
      "counters": [ { "name": "c", "type": "counter", "local": {"packets": 99},
                      "remote": {"packets": 3} } ] } ] })";
    sim::ParseResult r = sim::parse_profile(text, "t");
    ASSERT_TRUE(r.profile) << r.error;
    const sim::Profile &p = *r.profile;
    EXPECT_EQ(p.platform.model, 2200);
    EXPECT_TRUE(p.platform.velseries);
    EXPECT_EQ(p.platform.sync_counter_names_from_kernel, 0);
    EXPECT_EQ(p.platform.hooks.at("snmp_ph_is_qirFWCntrXTable_supported"), 1);
    // A JSON integer in the db section is stored as a 32-bit value, hence 4 bytes here and a
    // 4-byte read into an int32_t once the router is started.
    EXPECT_EQ(p.platform.db.at("serkad.fw_learn_gencfg_msg").bytes.size(), 4u);
    // A null entry is stored with a result code of its own. After the start, reading it gives
    // OMVADB_MISSING, whereas a key the profile does not mention ("serkad.other") gives
    // OMVADB_NOT_PRESENT.
    EXPECT_EQ(p.platform.db.at("serkad.gone").result, OMVADB_MISSING);
    EXPECT_EQ(p.engine.latency_ms, 7u);
    EXPECT_EQ(p.engine.page_objects, 4u);
    EXPECT_EQ(p.engine.sync_read_ms, 1500u);
    ASSERT_EQ(p.filters.size(), 2u);
    const sim::Filter &f = p.filters[0];
    ASSERT_EQ(f.counters.size(), 4u);
    EXPECT_EQ(f.counters[0].local[0], (sim::Count{10, 640, 1, 64}));
    // The remote side in the text has packets and bytes but no rates, so pps and bps come out as
    // 0.
    EXPECT_EQ(f.counters[0].remote[0], (sim::Count{5, 320, 0, 0}));
    EXPECT_EQ(f.counters[1].kind, sim::Kind::policer);
    // Named entries map to fixed slots whatever the text leaves out: for a policer out_of_spec is
    // 0, offered is 1 and transmitted is 2. The text skips offered, so slot 1 stays empty and the
    // 3 transmitted packets land in slot 2 instead of moving up.
    EXPECT_EQ(f.counters[1].local[1], sim::Count{}) << "missing entry counts 0";
    EXPECT_EQ(f.counters[1].local[2].packets, 3u);
    EXPECT_EQ(f.counters[2].kind, sim::Kind::hpolicer);
    // A hierarchical policer has aggregate in slot 0 and premium in slot 1, so the 9 premium bytes
    // are found at remote[1].
    EXPECT_EQ(f.counters[2].remote[1].bytes, 9u);
    EXPECT_EQ(f.counters[3].kind, sim::Kind::type4);
    EXPECT_EQ(f.counters[3].local[1].packets, 4u);
    EXPECT_NE(p.filters[1].enhanced, 0);
    // The text gives this counter 99 local packets, but its filter is enhanced, so they are
    // dropped without an error and the 3 remote packets remain.
    EXPECT_EQ(p.filters[1].counters[0].local[0], sim::Count{}) << "enhanced: local ignored";
    EXPECT_EQ(p.filters[1].counters[0].remote[0].packets, 3u);

    // Started, the platform section reaches the host.
    ASSERT_EQ(sim::start(p), "");
    EXPECT_TRUE(product_is_velseries());
    ASSERT_NE(product_info_data(), nullptr);
    EXPECT_EQ(platform_hook_vcall("snmp_ph_is_qirFWCntrXTable_supported", 0, 0), 1);
    int32_t v = 0;
    EXPECT_EQ(omvadb_get_value("serkad.fw_learn_gencfg_msg", &v, 4), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(omvadb_get_value("serkad.gone", &v, 4), OMVADB_MISSING);
    EXPECT_EQ(omvadb_get_value("serkad.other", &v, 4), OMVADB_NOT_PRESENT);
    EXPECT_EQ(dfwlib_sync_counter_names_from_kernel(), 0);
}

TEST_F(ProfileTest, ModelNullMeansNoProductRecord) {
    // Null is a value of its own for the model: leaving the key out gives model 1000, while null
    // takes the product record away altogether.
    ASSERT_EQ(sim::load_text(R"({"platform": {"model": null}})"), "");
    EXPECT_EQ(product_info_data(), nullptr);
}

TEST_F(ProfileTest, BadProfilesAreRefusedWithFilePathAndReason) {
    struct Case {
        const char *name;
        std::string text;
        // The start of the expected message, not all of it. An entry can stop early where the text
        // goes on with parser wording or a list of keys, as after "JSON syntax: " or "expected one
        // of: latency_ms".
        std::string error;
    };
    // Opens a filter and its counters array and leaves both unclosed. A case appends its counters
    // and then "]}]}", which closes the counters, the filter, the filters array and the top
    // object.
    const std::string f0 = R"({"filters": [{"name": "a", "index": 1, "counters": [)";
    const std::vector<Case> cases = {
        {"syntax error", "{\"filters\": [\n  {\"name\": \"a\",, }]}", "p.json:2:16: JSON syntax: "},
        {"not an object", "[]", "p.json:1: (top level): must be an object, not an array"},
        {"wrong type", R"({"engine": {"latency_ms": "5"}})",
         "p.json:1: engine.latency_ms: must be a non-negative integer, not a string"},
        {"negative", R"({"engine": {"page_objects": -1}})",
         "p.json:1: engine.page_objects: must not be negative"},
        {"zero page", R"({"engine": {"page_objects": 0}})",
         "p.json:1: engine.page_objects: must be at least 1"},
        {"flag type", R"({"platform": {"velseries": 1}})",
         "p.json:1: platform.velseries: must be true or false, not a number"},
        {"missing filter name", "{\"filters\": [{\"index\": 3},\n {\"index\": 4}]}",
         "p.json:1: filters[0]: missing key \"name\""},
        {"missing index", "{\"filters\": [{\"name\": \"x\"},\n {\"name\": \"y\"}]}",
         "p.json:1: filters[0]: missing key \"index\""},
        {"missing counter type", f0 + R"({"name": "c"}]}]})",
         "p.json:1: filters[0].counters[0]: missing key \"type\""},
        {"unknown counter type", f0 + "\n" + R"({"name": "c", "type": "meter"}]}]})",
         "p.json:2: filters[0].counters[0].type: unknown counter type \"meter\""},
        {"duplicate filter index",
         "{\"filters\": [{\"name\": \"a\", \"index\": 7},\n{\"name\": \"b\", \"index\": 7}]}",
         "p.json:2: filters[1].index: duplicate filter index 7 (also filters[0])"},
        {"duplicate filter name",
         "{\"filters\": [{\"name\": \"a\", \"index\": 7},\n{\"index\": 8,\n \"name\": \"a\"}]}",
         "p.json:3: filters[1].name: duplicate filter name \"a\" (also filters[0])"},
        {"duplicate counter name",
         f0 + "{\"name\": \"c\", \"type\": \"counter\"},\n{\"name\": \"d\", \"type\": " +
             "\"counter\"},\n{\"name\": \"c\", \"type\": \"counter\"}]}]}",
         "p.json:3: filters[0].counters[2].name: duplicate counter name \"c\" (also "
         "counters[0])"},
        {"hierarchical policer and type4 of one name",
         f0 +
             R"({"name": "h", "type": "hierarchical-policer"}, {"name": "h", "type": "type4"}]}]})",
         "p.json:1: filters[0].counters[1].name: duplicate counter name \"h\" (also "
         "counters[0])"},
        {"index 0", R"({"filters": [{"name": "a", "index": 0}]})",
         "p.json:1: filters[0].index: filter index 0 is reserved"},
        {"unknown key", R"({"engine": {"latency": 5}})",
         "p.json:1: engine.latency: unknown key (expected one of: latency_ms"},
        {"unknown policer entry",
         f0 + R"({"name": "c", "type": "policer", "local": {"offerd": {}}}]}]})",
         "p.json:1: filters[0].counters[0].local.offerd: unknown entry (this kind has: "
         "out_of_spec, offered, transmitted)"},
        {"count too big", f0 + R"({"name": "c", "type": "counter", "local": {"packets": 1.5}}]}]})",
         "p.json:1: filters[0].counters[0].local.packets: must be a non-negative integer, not a "
         "fraction"},
        {"counter name too long",
         f0 + "{\"name\": \"" + std::string(128, 'c') + "\", \"type\": \"counter\"}]}]}",
         "p.json:1: filters[0].counters[0].name: a counter name has 128 characters, at most 127 "
         "are allowed"},
        {"filter name too long",
         "{\"filters\": [{\"name\": \"" + std::string(1025, 'f') + "\", \"index\": 1}]}",
         "p.json:1: filters[0].name: a filter name has 1025 characters, at most 1024 are "
         "allowed"},
        {"empty counter name", f0 + R"({"name": "", "type": "counter"}]}]})",
         "p.json:1: filters[0].counters[0].name: a counter name must not be empty"},
        {"hook result beyond 64 bits signed",
         R"({"platform": {"hooks": {"h": 18446744073709551615}}})",
         "p.json:1: platform.hooks.h: hook result out of range"},
        {"database integer beyond 64 bits signed",
         R"({"platform": {"db": {"k": 18446744071562067968}}})",
         "p.json:1: platform.db.k: database integers are 32-bit"},
        {"index 2^64", R"({"filters": [{"name": "a", "index": 18446744073709551616}]})",
         "p.json:1: filters[0].index: must be at most 4294967295"},
        {"latency 10^30", R"({"engine": {"latency_ms": 1000000000000000000000000000000}})",
         "p.json:1: engine.latency_ms: must be at most 3600000"},
        {"count 1e30", f0 + R"({"name": "c", "type": "counter", "local": {"bytes": 1e30}}]}]})",
         "p.json:1: filters[0].counters[0].local.bytes: must be at most 18446744073709551615"},
        {"negative beyond 64 bits", R"({"engine": {"page_objects": -1e30}})",
         "p.json:1: engine.page_objects: must not be negative"},
        {"hook result 2^64", R"({"platform": {"hooks": {"h": 18446744073709551616}}})",
         "p.json:1: platform.hooks.h: hook result out of range"},
        {"database integer -1e30", R"({"platform": {"db": {"k": -1e30}}})",
         "p.json:1: platform.db.k: database integers are 32-bit"},
        {"fault without kind", R"({"faults": [{"op": "page_async"}]})",
         "p.json:1: faults[0]: missing key \"kind\""},
        {"unknown fault kind", R"({"faults": [{"op": "page_async", "kind": "twice"}]})",
         "p.json:1: faults[0].kind: unknown fault kind 'twice'"},
        {"unknown fault op", R"({"faults": [{"op": "pages", "kind": "drop"}]})",
         "p.json:1: faults[0].op: unknown operation 'pages'"},
        {"answer fault of a synchronous read",
         R"({"faults": [{"op": "page", "kind": "duplicate"}]})",
         "p.json:1: faults[0].kind: a duplicate fault is one of an asynchronous read"},
        {"fault every 0", R"({"faults": [{"op": "page", "kind": "error_at_send", "every": 0}]})",
         "p.json:1: faults[0].every: must be at least 1"},
    };
    for (const Case &c : cases) {
        // Puts the case name into the failure output; without it a failed check in this loop would
        // not say which entry it belongs to.
        SCOPED_TRACE(c.name);
        sim::ParseResult r = sim::parse_profile(c.text, "p.json");
        EXPECT_FALSE(r.profile);
        // Compares as many characters as the expected text has. If the real error is shorter,
        // substr returns what there is and the comparison fails, so a cut-off message does not
        // pass.
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
    }
}

TEST_F(ProfileTest, NameLimits) {
    sim::Profile p;
    p.apply_platform = false;
    // Both names have the greatest length allowed, 1024 for the filter and 127 for the counter, so
    // this start must succeed. The refusals at the end of the test use names one character longer.
    p.filters.push_back(
        {std::string(1024, 'f'), 1, 0, 0, {sim::counter(std::string(127, 'c'), {})}});
    ASSERT_EQ(sim::start(p), "");
    EXPECT_EQ(sim::filter_index_of(std::string(1024, 'f')), 1u);
    ducolib_handle_t *h = ducolib_open(DUCOLIB_OPEN_FW);
    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(ducolib_dfwsm_get_by_filter_index_counter_name(h, 1, std::string(127, 'c').c_str(), 1,
                                                             0, &list, 0, 0, 0),
              0);
    // The read by name must find the counter at full length and return exactly one entry for it.
    auto entries = take_entries(h, list);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(dfw_cntr_name_len(entries[0].data()), 127u);
    // The 127 characters fill bytes 0 to 126 and the terminator takes byte 127, the last of the
    // field. This is what sets the counter name limit at 127: a 128th character would leave no
    // room for the NUL.
    EXPECT_EQ(entries[0][127], 0) << "NUL-terminated within the 128 bytes";
    ducolib_close(h);
    // These additions go to the running router. Index 3 can be used twice because the first
    // attempt is refused and takes nothing. The last one has a new name but index 1, which the
    // filter started above already holds, so the index alone is the reason for the refusal.
    EXPECT_NE(sim::add_filter({"x", 2, 0, 0, {sim::counter(std::string(128, 'c'), {})}}), "");
    EXPECT_NE(sim::add_filter({std::string(1025, 'f'), 3, 0, 0, {}}), "");
    EXPECT_NE(sim::add_filter({"", 3, 0, 0, {}}), "");
    EXPECT_NE(sim::add_filter({"dup", 1, 0, 0, {}}), "");
}

TEST_F(ProfileTest, FilesNameThemselvesInErrors) {
    // The process id keeps test processes that run at the same time and share the temporary
    // directory from writing over each other's file.
    std::string path = testing::TempDir() + "router_profile_" + std::to_string(getpid()) + ".json";
    {
        // The inner block ends the stream's life, which flushes and closes the file before
        // load_file reads it. The wrong value stands on the third line, the line number expected
        // in the error.
        std::ofstream out(path);
        out << "{\n  \"engine\": {\n    \"latency_ms\": true\n  }\n}\n";
    }
    EXPECT_EQ(sim::load_file(path),
              path + ":3: engine.latency_ms: must be a non-negative integer, not a boolean");
    std::remove(path.c_str());
    // The path has just been removed, so opening it fails. The check covers the message up to
    // "cannot open: " and leaves out the reason after it, which depends on the system.
    std::string missing = sim::load_file(path);
    EXPECT_EQ(missing.rfind(path + ": cannot open: ", 0), 0u) << missing;
    // Reading /dev/zero would not come to an end, so the kind of file has to be checked before its
    // content is read. A directory gets the same answer.
    EXPECT_EQ(sim::load_file("/dev/zero"), "/dev/zero: not a regular file");
    EXPECT_EQ(sim::load_file(testing::TempDir()), testing::TempDir() + ": not a regular file");
    EXPECT_FALSE(sim::running());
}

// A stopped router started from a file takes the filters as they are read: it must run what
// parsing the file and starting on the result runs, counts and clock origins included, also
// when the fast reading gives up part way (a \u escape) and the filters are read again, and
// it must refuse what that refuses.
TEST_F(ProfileTest, StartFromAFileRunsWhatParseAndStartRun) {
    // One path serves the whole test. The lambda below opens it with truncation, so a later
    // profile replaces the earlier one completely, and the stream is closed when the lambda
    // returns.
    const std::string path =
        testing::TempDir() + "router_install_" + std::to_string(getpid()) + ".json";
    auto write = [&](const std::string &text) {
        std::ofstream out(path);
        out << text;
    };
    // The filters are out of index order (9, 3, then 5), and filter 9 has a counter and a policer
    // that are both named "c". The text ends after a comma, so one more filter and the closing
    // brackets must be appended.
    const std::string head = R"({"engine": {"latency_ms": 3, "page_objects": 2}, "filters": [
        {"name": "nine", "index": 9, "counters": [
            {"name": "c", "type": "counter", "local": {"packets": 5, "pps": 2}},
            {"name": "c", "type": "policer",
             "local": {"out_of_spec": {"packets": 1}, "transmitted": {"packets": 3}}}]},
        {"name": "three", "index": 3, "template_index": 7, "counters": [
            {"name": "h", "type": "hierarchical-policer", "remote": {"premium": {"bytes": 8}}},
            {"name": "t", "type": "type4"}]},)";
    for (const std::string last :
         {R"({"name": "five", "index": 5}]})", R"({"name": "fiv\u0065", "index": 5}]})"}) {
        SCOPED_TRACE(last);
        write(head + last);
        sim::ParseResult parsed = sim::parse_profile_file(path);
        ASSERT_TRUE(parsed.profile) << parsed.error;
        ASSERT_EQ(sim::start(std::move(*parsed.profile)), "");
        // A copy, since the router is stopped and loaded again before the comparison. A reference
        // would follow the running router and compare it with itself.
        const sim::Profile want = sim::current();
        const size_t want_counters = sim::counter_count();
        // The load has to find a stopped router, otherwise it would be a reload and the direct
        // start from a file would not be exercised.
        sim::stop();
        ASSERT_EQ(sim::load_file(path), "");
        EXPECT_EQ(sim::current().filters, want.filters);
        EXPECT_TRUE(sim::current().engine == want.engine);
        EXPECT_EQ(sim::filter_count(), 3u);
        EXPECT_EQ(sim::counter_count(), want_counters);
        // Two seconds of router time. The counter starts at 5 packets and gains 2 a second, so 5 +
        // 2 * 2 = 9. A clock origin that was wrong after the direct start would give another
        // number. The policer also named "c" has no rate and could not reach 9.
        serkad_clock_advance(2000000);
        auto c = sim::counts(9, "c", false);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->packets, 9u) << "counts run from the start";
        sim::stop();
    }
    // The repeated counter is in the last filter, so the refusal comes after "nine" and "three"
    // were read without error. Nothing of them may stay behind: the message must equal the one
    // from parsing and the router must still be stopped.
    write(head + R"({"name": "five", "index": 5, "counters": [
        {"name": "x", "type": "counter"}, {"name": "x", "type": "counter"}]}]})");
    const sim::ParseResult refused = sim::parse_profile_file(path);
    ASSERT_FALSE(refused.profile);
    EXPECT_EQ(sim::load_file(path), refused.error);
    EXPECT_FALSE(sim::running());
    std::remove(path.c_str());
}

TEST_F(ProfileTest, DefaultRouterIsASmallEdgeRouter) {
    // The embedded text is the example file.
    std::ifstream in(TARVO_DEFAULT_PROFILE);
    // The extra parentheses around the first argument are needed; without them the line would
    // declare a function instead of a string. The comparison below is byte for byte, so a change
    // of white space or comments in the example file counts too.
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sim::default_profile_text(), file);
    ASSERT_EQ(sim::load_default(), "");
    const sim::Profile &p = sim::current();
    size_t counters = 0, enhanced = 0, instances = 0;
    std::set<sim::Kind> kinds;
    for (const sim::Filter &f : p.filters) {
        counters += f.counters.size();
        // The comparison yields 0 or 1, so this counts filters and does not add up their enhanced
        // values; the next line does the same for template_index.
        enhanced += f.enhanced != 0;
        instances += f.template_index != 0;
        for (const sim::Counter &c : f.counters) kinds.insert(c.kind);
    }
    // A range and not an exact number leaves room to edit the example profile by a few counters
    // without touching this test.
    EXPECT_GE(counters, 50u);
    EXPECT_LE(counters, 70u);
    EXPECT_GE(enhanced, 1u);
    EXPECT_GE(instances, 2u);
    EXPECT_EQ(kinds.size(), 4u);
    EXPECT_TRUE(sim::filter_index_of("protect-re").has_value());
}

TEST_F(ProfileTest, RefusedReloadKeepsTheRunningRouter) {
    ASSERT_EQ(sim::load_default(), "");
    // Remembered to show that a refused reload leaves the asynchronous handle alone: the same
    // pointer must be there afterwards, not a newly opened one.
    ducolib_handle_t *cookie = conv_async_cookie;
    size_t filters = sim::current().filters.size();
    std::string err = sim::load_text(R"({"filters": [{"name": "x"}]})", "bad.json");
    EXPECT_EQ(err, "bad.json:1: filters[0]: missing key \"index\"");
    EXPECT_TRUE(sim::running());
    EXPECT_EQ(conv_async_cookie, cookie);
    EXPECT_EQ(sim::current().filters.size(), filters);
    // A profile built in code is held to the engine limits a parsed one has.
    sim::Profile p = sim::current();
    // The parser would refuse this value with file and path, but a struct does not pass through
    // the parser, so reload checks it again. Its message opens with "engine:" as there is no
    // source to name.
    p.engine.page_objects = 0;
    EXPECT_EQ(sim::reload(p), "engine: page_objects must be at least 1");
    EXPECT_EQ(sim::current().engine.page_objects, 16u);
    // Put back to a valid value so that entries_per_message is the one fault left for the next
    // refusal.
    p.engine.page_objects = 16;
    p.engine.entries_per_message = 0;
    EXPECT_EQ(sim::reload(p), "engine: entries_per_message must be at least 1");
    // The same check must hold on the way in through start, with no running router to fall back
    // on; after the refusal the router stays stopped.
    sim::stop();
    p.engine.entries_per_message = 8;
    p.engine.page_objects = 0;
    EXPECT_EQ(sim::start(p), "engine: page_objects must be at least 1");
    EXPECT_FALSE(sim::running());
}

// A reload refused for its filters changes nothing else either: the engine settings and the
// faults it brings are not applied.
TEST_F(ProfileTest, RefusedReloadKeepsTheEngineSettingsAndFaults) {
    ASSERT_EQ(sim::load_default(), "");
    // Makes the list of active faults non-empty, so that a wrongly applied empty list would show
    // up as a difference.
    sim::add_fault({.op = sim::Op::page, .kind = sim::FaultKind::error_at_send, .code = 11});
    const sim::Profile before = sim::current();
    const std::vector<std::string> faults = sim::describe_faults();

    sim::Profile p = before;
    p.engine.latency_ms = before.engine.latency_ms + 700;
    // An empty list that is present, which asks for the active faults to be cleared. Leaving
    // p.faults unset would mean "keep them", and the check at the end would pass without proving
    // anything.
    p.faults = std::vector<sim::Fault>{};
    // Repeats the first filter's name under index 4000. This is the single reason for the refusal;
    // the engine and fault changes above are valid and would be applied if the filters were not
    // checked first.
    p.filters.push_back(p.filters.front());
    p.filters.back().index = 4000;
    EXPECT_NE(sim::reload(p), "");
    EXPECT_TRUE(sim::current().engine == before.engine) << "engine settings applied";
    EXPECT_EQ(sim::describe_faults(), faults) << "faults replaced";
}

TEST_F(ProfileTest, DuplicateNamesAreRefusedAtStartAndReload) {
    const std::string dup_filters =
        "{\"filters\": [\n{\"name\": \"a\", \"index\": 1},\n{\"name\": \"a\", \"index\": 2}]}";
    const std::string dup_counters =
        R"({"filters": [{"name": "a", "index": 1, "counters": [)"
        "\n{\"name\": \"c\", \"type\": \"policer\"},\n{\"name\": \"c\", \"type\": \"policer\"}]}]}";
    // Loaded with the router stopped, so a refusal has to leave it stopped. The second text is
    // loaded over a running router, which has to survive.
    EXPECT_EQ(sim::load_text(dup_filters, "f.json"),
              "f.json:3: filters[1].name: duplicate filter name \"a\" (also filters[0])");
    EXPECT_FALSE(sim::running());
    ASSERT_EQ(sim::load_default(), "");
    const sim::Profile before = sim::current();
    EXPECT_EQ(sim::load_text(dup_counters, "c.json"),
              "c.json:3: filters[0].counters[1].name: duplicate counter name \"c\" (also "
              "counters[0])");
    EXPECT_EQ(sim::current().filters.size(), before.filters.size()) << "running router kept";

    // Built in code, the same profiles are refused too.
    sim::Profile p = before;
    p.filters.push_back(p.filters.front());
    p.filters.back().index = 4000;
    // Without a source text a refusal points to the filter by its index, 4000, instead of a file,
    // line and JSON path.
    EXPECT_EQ(sim::reload(p), "filter 4000: duplicate filter name \"" + p.filters[0].name + "\"");
    // The edits build on one another in p, so the last one is undone before the next is tried. A
    // leftover duplicate filter would be a second reason for refusal.
    p.filters.pop_back();
    p.filters[0].counters.push_back(sim::counter("x", {}));
    p.filters[0].counters.push_back(sim::counter("x", {}));
    EXPECT_EQ(sim::reload(p),
              "filter " + std::to_string(p.filters[0].index) + ": duplicate counter name \"x\"");
    EXPECT_EQ(sim::current().filters[0].counters.size(), before.filters[0].counters.size());
    // A counter and a policer may share a name: reads by name tell them apart by type.
    p.filters[0].counters.pop_back();
    // One "x" counter is left and a policer "x" joins it. The reload is accepted, so from here on
    // the router runs this changed profile and no longer the default one.
    p.filters[0].counters.push_back(sim::policer("x", {}));
    EXPECT_EQ(sim::reload(p), "");
    // Of several faults the first in profile order is named: here a hierarchical policer and a
    // type-4 object of one name (one read type) before a later filter's repeated index.
    p.filters[0].counters.push_back(sim::hpolicer("y", {}, {}));
    p.filters[0].counters.push_back(sim::type4("y", {}, {}));
    // The copy gets a new name, so its one clash with the first filter is the index. The expected
    // message shows that the counters of an earlier filter are judged before a later filter's
    // index.
    p.filters.push_back(p.filters.back());
    p.filters.back().name = "another";
    p.filters.back().index = p.filters[0].index;
    EXPECT_EQ(sim::reload(p),
              "filter " + std::to_string(p.filters[0].index) + ": duplicate counter name \"y\"");
}

}  // namespace

namespace {

TEST_F(ProfileTest, DeepNestingIsPassedOverNotFollowed) {
    // With 100000 levels, a reader that calls itself once per level could run out of stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{\"_note\": " + deep + ",\n \"engine\": {\"latency_ms\": \"x\"}}",
         "d.json:2: engine.latency_ms: must be a non-negative integer, not a string"},
        {"{\"filters\": [" + deep + "]}", "d.json:1: filters[0]: must be an object, not an array"},
        {"{\"filters\": " + std::string(100000, '['), "d.json:1:100013: JSON syntax: "},
    };
    for (const Case &c : cases) {
        sim::ParseResult r = sim::parse_profile(c.text, "d.json");
        EXPECT_FALSE(r.profile);
        // The printed error is cut to 200 characters so that a failure does not flood the output
        // if the message carries part of the input.
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error.substr(0, 200);
    }
}

}  // namespace

namespace {

// Damaged copies of the default profile: each is a profile or an error naming the source.
TEST_F(ProfileTest, DamagedProfilesGiveAProfileOrAnError) {
    const std::string base(sim::default_profile_text());
    // The fixed seed makes the damage the same on each run, so a failing round can be repeated.
    // Adding or reordering rng() calls changes all the texts that follow.
    std::mt19937 rng(20261222);
    // Mostly characters with a meaning in JSON, so that edits break structure, numbers, strings
    // and escapes and not just names. The uses below subtract 1 from the size to leave out the
    // terminating NUL.
    const char junk[] = "{}[],:\"0-9.ae/ \n\\";
    for (int round = 0; round < 1000; round++) {
        std::string text = base;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; e++) {
            // The remainder needs a non-empty text. A round makes at most 4 edits that remove at
            // most 8 characters each, 32 in total, far less than the default profile holds.
            size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0:
                    text[at] = junk[rng() % (sizeof junk - 1)];
                    break;
                case 1:
                    // Removes 1 to 8 characters; near the end erase stops at the last one, so the
                    // count needs no check.
                    text.erase(at, 1 + rng() % 8);
                    break;
                default:
                    text.insert(at, 1, junk[rng() % (sizeof junk - 1)]);
                    break;
            }
        }
        sim::ParseResult r = sim::parse_profile(text, "dmg.json");
        // Damage may leave a valid profile, for example after an edit inside a comment or a name,
        // so both outcomes are accepted. A refusal must at least begin with the source name.
        if (!r.profile) {
            ASSERT_EQ(r.error.rfind("dmg.json:", 0), 0u) << r.error;
        }
    }
}

}  // namespace

namespace {

TEST_F(ProfileTest, NumbersBeyondAnyTypeAreAnError) {
    // This exponent is beyond what a double can hold, so the number fails while it is being read,
    // before its key is looked at. That is why the message has a line but no JSON path.
    sim::ParseResult r = sim::parse_profile(R"({"engine": {"latency_ms": 2e646000}})", "n.json");
    EXPECT_FALSE(r.profile);
    EXPECT_EQ(r.error.rfind("n.json:1: JSON value: number overflow", 0), 0u) << r.error;
    // 1e3 equals 1000 and is within the range, yet it is refused because of the way it is written:
    // an integer setting does not take an exponent. The 20 nines below are plain digits and too
    // large for 64 bits, so they must get the range message.
    r = sim::parse_profile(R"({"engine": {"latency_ms": 1e3}})", "n.json");
    EXPECT_EQ(r.error,
              "n.json:1: engine.latency_ms: must be a non-negative integer, not a fraction");
    r = sim::parse_profile(R"({"engine": {"latency_ms": 99999999999999999999}})", "n.json");
    EXPECT_EQ(r.error, "n.json:1: engine.latency_ms: must be at most 3600000")
        << "a whole number above 2^64 is out of range, not a fraction";
}

}  // namespace

TEST_F(ProfileTest, FaultsOfAProfileReplaceTheActiveOnesAtStartAndReload) {
    const std::string with_faults = R"({"faults": [
        {"op": "page_async", "kind": "duplicate", "late_ms": 3000, "every": 4},
        {"op": "name_async", "kind": "reorder", "late_ms": 900, "filter": 12, "who": 2},
        {"op": "page", "kind": "error_at_send", "code": 11, "times": 2}]})";
    // Active before the profile is loaded. If the load added its faults instead of replacing the
    // list, there would be 4 descriptions and not 3.
    sim::add_fault({.op = sim::Op::fheader, .kind = sim::FaultKind::error_at_send});
    ASSERT_EQ(sim::load_text(with_faults), "");
    // Parts of the descriptions, in profile order. They are searched for within the full text, so
    // a description may say more, such as the "times" of the third fault.
    const std::vector<std::string> want = {"page_async duplicate 3000 ms every 4",
                                           "name_async reorder 900 ms filter 12 who 2",
                                           "page error_at_send code 11"};
    std::vector<std::string> got = sim::describe_faults();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NE(got[i].find(want[i]), std::string::npos) << got[i];
    ASSERT_EQ(sim::load_text("{}"), "") << "a reload without faults keeps them";
    EXPECT_EQ(sim::describe_faults().size(), 3u);
    // Here the key is present with an empty list, which clears the faults, unlike the "{}" above,
    // where the key is absent.
    ASSERT_EQ(sim::load_text(R"({"faults": []})"), "");
    EXPECT_TRUE(sim::describe_faults().empty());
}

namespace {

/* Two readings of `text` give the same profile or the same refusal. */
void expect_same(const sim::ParseResult &a, const sim::ParseResult &b, const std::string &text) {
    SCOPED_TRACE(text.substr(0, 300));
    // A fatal check in a helper returns from the helper, not from the test, so the caller goes on
    // with its next text.
    ASSERT_EQ(a.error, b.error);
    ASSERT_EQ(a.profile.has_value(), b.profile.has_value());
    // Both are refusals with equal messages at this point, and there is no profile to compare.
    if (!a.profile) return;
    EXPECT_EQ(a.profile->platform, b.profile->platform);
    EXPECT_EQ(a.profile->engine, b.profile->engine);
    EXPECT_EQ(a.profile->filters, b.profile->filters);
    // Equality of vectors ignores capacity, so it is compared separately: the two readers should
    // also leave the same amount of room behind. Both sizes bound the loop because the filter
    // comparison above does not stop the function when it fails.
    for (size_t i = 0; i < a.profile->filters.size() && i < b.profile->filters.size(); i++)
        EXPECT_EQ(a.profile->filters[i].counters.capacity(),
                  b.profile->filters[i].counters.capacity());
    // An absent fault list and an empty one behave differently at a reload, so presence is
    // compared before the content.
    ASSERT_EQ(a.profile->faults.has_value(), b.profile->faults.has_value());
    if (!a.profile->faults) return;
    ASSERT_EQ(a.profile->faults->size(), b.profile->faults->size());
    for (size_t i = 0; i < a.profile->faults->size(); i++) {
        const sim::Fault &x = (*a.profile->faults)[i], &y = (*b.profile->faults)[i];
        EXPECT_TRUE(x.op == y.op && x.kind == y.kind && x.code == y.code && x.every == y.every &&
                    x.times == y.times && x.status == y.status && x.late_ms == y.late_ms &&
                    x.filter_index == y.filter_index && x.who == y.who)
            << "faults[" << i << "]";
    }
}

// Plain JSON is read by the module's own fast reader; anything else (here a \u escape) by
// nlohmann-json's parser. Both give the same profile.
TEST_F(ProfileTest, FastAndGeneralReadersAgree) {
    // Gathers values at the edges of their types, escapes, an inline comment and two repeated
    // keys, "a" and "filters". The numbers under "_x" include 2^64 and a fraction that no setting
    // would take; both readers must pass over them without complaint.
    const std::string numbers = R"({"platform": {"model": 0, "hooks": {"h": -2147483648, "g": true},
        "db": {"a": -1, "b": 4294967295, "c": "x\"\\\/\b\f\n\r\t", "d": null, "e": {"result": 7},
               "a": 5}},
      "engine": {"latency_ms": 0, "page_objects": 1, /* c */ "slow_read_ms": 3600000},
      "filters": [{"name": "f", "index": 4294967295, "enhanced": 15, "template_index": 0,
                   "counters": [{"name": "p", "type": "policer", "remote": {"offered":
                       {"packets": 18446744073709551615, "bytes": 0, "pps": 1000000000000}}},
                                {"name": "q", "type": "type4", "local": {}}]}],
      "filters": [{"name": "g", "index": 1, "counters": []}],
      "faults": [{"op": "page_async", "kind": "late", "late_ms": 30, "who": 2}],
      "_x": [[], {}, -0, 1.5e3, -9223372036854775808, 18446744073709551616]})";
    for (const std::string &text : {std::string(sim::default_profile_text()), numbers}) {
        const std::string general = "{\"_force\": \"\\u0041\"," + text.substr(1);
        sim::ParseResult fast = sim::parse_profile(text, "a.json");
        sim::ParseResult slow = sim::parse_profile(general, "a.json");
        ASSERT_TRUE(fast.profile) << fast.error;
        ASSERT_TRUE(slow.profile) << slow.error;
        expect_same(fast, slow, text);
    }
    sim::ParseResult r = sim::parse_profile(numbers, "a.json");
    ASSERT_TRUE(r.profile);
    // The value 5 as four bytes, lowest first. The first "a" was -1 and would have given four
    // bytes of 255.
    EXPECT_EQ(r.profile->platform.db.at("a").bytes, (std::vector<uint8_t>{5, 0, 0, 0}))
        << "of a repeated key the last value counts";
    // The second "filters" array replaces the first and is not appended to it, so "g" is left and
    // "f" is gone.
    ASSERT_EQ(r.profile->filters.size(), 1u);
    EXPECT_EQ(r.profile->filters[0].name, "g");
}

}  // namespace

namespace {

// Filters read straight from the text, or declined to the tree reading, give what
// nlohmann-json's parser and the tree reading give: the profile or the refusal, word for word.
TEST_F(ProfileTest, DirectFilterReadingAgreesWithTheGeneralReader) {
    auto both = [](const std::string &text, const std::string &source) {
        namespace rd = sim::reading;
        // The third argument switches the direct reading of filters on or off, with text and
        // source the same. No expected result is written down, so a new text can be added below
        // without working out its message.
        expect_same(rd::ProfileReader(text, source, true).run(),
                    rd::ProfileReader(text, source, false).run(), text);
    };
    const std::filesystem::path root(TARVO_SOURCE_DIR);
    std::vector<std::filesystem::path> files = {root / "examples/default-router.json"};
    for (const char *dir : {"tests/fuzz/corpus/profile", "tests/e2e/profiles"})
        for (const auto &e : std::filesystem::directory_iterator(root / dir))
            files.push_back(e.path());
    // Guards against a run that proves nothing: with empty corpus directories the loop below would
    // pass having compared hardly any files.
    ASSERT_GT(files.size(), 8u);
    for (const auto &file : files) {
        std::ifstream in(file, std::ios::binary);
        both(std::string(std::istreambuf_iterator<char>(in), {}), file.filename().string());
    }

    const std::string full = R"({"name":"a","type":"counter","local":{"packets":1,"bytes":2,)"
                             R"("pps":3,"bps":4},"remote":{"packets":5}})";
    const std::string c127(127, 'c'), f1024(1024, 'f');
    // What goes between the brackets of a filters array: mostly one filter, but also two or three,
    // values that are not objects, and text that breaks off. Limits appear as neighbours one
    // apart, such as names of 1024 and 1025 characters, or packets of 18446744073709551615 and one
    // more. Entries with several faults check that both ways of reading name the same one first.
    const std::vector<std::string> filters = {
        R"({"name":"f","index":1,"counters":[)" + full + "]}",
        // enhanced after the counters still drops their local counts
        R"({"counters":[)" + full + R"(],"enhanced":true,"name":"f","index":2})",
        R"({"name":"f","index":3,"enhanced":3,"counters":[)" + full + "]}",
        R"({"name":"f","index":3,"enhanced":false,"template_index":4294967295,"counters":[]})",
        R"({"name":"f","index":1,"counters":[{"local":{"packets":1},"name":"a","type":"counter"}]})",
        R"({"name":"f","name":"g","index":1})",
        R"({"_c":[1,{}],"name":"f","index":1})",
        R"({"name":"a\"b","index":1})",
        R"({ /* c */ "name" : "f" // x
            , "index":1 })",
        R"({"name":"f","index":0})",
        R"({"name":"f","index":4294967296})",
        R"({"name":"f","index":"1"})",
        R"({"name":"f","index":1.0})",
        R"({"name":"f","index":-1})",
        R"({"name":"f","index":01})",
        R"({"name":"f","index":1,"enhanced":16})",
        R"({"name":"f","index":1,"enhanced":trueX})",
        R"({"index":1})",
        R"({"name":"f"})",
        R"({"name":"","index":1})",
        R"({"name":")" + f1024 + R"(","index":1})",
        R"({"name":")" + f1024 + R"(f","index":1})",
        R"({"name":"f","index":1,"counters":[{"name":")" + c127 + R"(","type":"counter"}]})",
        R"({"name":"f","index":1,"counters":[{"name":")" + c127 + R"(c","type":"counter"}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"counter"},)"
        R"({"name":"a","type":"counter"}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"counter"},)"
        R"({"name":"a","type":"policer"}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"hierarchical-policer"},)"
        R"({"name":"a","type":"type4"}]})",
        R"({"name":"f","index":1,"counters":[{"name":"p","type":"policer","local":)"
        R"({"out_of_spec":{"packets":1},"transmitted":{}},"remote":{"offered":{"bps":2}}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"p","type":"policer","local":{"first":{}}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"p","type":"policer","local":5}]})",
        R"({"name":"f","index":1,"counters":[{"name":"h","type":"hierarchical-policer",)"
        R"("remote":{"premium":{"packets":7},"aggregate":{"bytes":8}}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"t","type":"type4","local":{"second":{}}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"counter","local":{"pps":1000000000000}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"counter","local":{"pps":1000000000001}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"counter","local":{"packets":18446744073709551615}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"counter","local":{"packets":18446744073709551616}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"counter","local":{"packets":1,"packets":2}}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":"foo"}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a","type":1}]})",
        R"({"name":"f","index":1,"counters":[{"name":"a"}]})",
        R"({"name":"f","index":1,"counters":[{}]})",
        R"({"name":"f","index":1,"counters":{}})",
        R"({})",
        "5",
        "null",
        "[]",
        R"({"name":"a","_c":0,"index":1},{"name":"b","index":1})",
        R"({"name":"a","index":1},{"name":"a","index":2,"_c":0})",
        R"({"name":"a","index":0},{"name":"b","index":"x"})",
        R"({"name":"a","index":1},{"name":"b","index":1},{"name":"c","index":0})",
        R"({"name":"f","index":1,"counters":[)",
    };
    for (const std::string &f : filters) {
        both(R"({"engine":{"latency_ms":1},"filters":[)" + f + "]}", "d.json");
        // With the text given twice, a filter that is valid alone becomes a duplicate of itself.
        // The line breaks put the copies on different lines, so a wrong line number in the refusal
        // shows up as well.
        both("{\"filters\":[\n" + f + ",\n" + f + "]}", "d.json");
    }
    // The same filter in two arrays is no duplicate, because the later array replaces the earlier
    // one. A reader that stores filters as it goes must drop the first array's names and indexes,
    // and in the next text also cope with a replacement that is not an array.
    both(R"({"filters":[{"name":"a","index":1}],"filters":[{"name":"a","index":1}]})", "d.json");
    both(R"({"filters":[{"name":"a","index":1}],"filters":5})", "d.json");
    // Two faults in different sections. Filters taken straight from the text could be judged
    // before the platform section, so this checks that the order in which faults are reported does
    // not depend on the way of reading.
    both(R"({"platform":{"velseries":1},"filters":[{"name":"a","index":0}]})", "d.json");
}

}  // namespace

namespace {

TEST_F(ProfileTest, FilesBeyondTheSizeLimitAreRefused) {
    const std::string path =
        testing::TempDir() + "router_limit_" + std::to_string(getpid()) + ".json";
    {
        std::ofstream out(path);
        out << "{\"engine\": {\"latency_ms\": 7}}\n";  // 30 bytes
    }
    EXPECT_EQ(sim::profile_limit(), sim::kDefaultProfileLimit);
    // One byte less than the file, whose 30 bytes include the newline at the end. With the limit
    // at exactly 30 the same file loads, so the limit is the largest size still accepted.
    sim::set_profile_limit(29);
    EXPECT_EQ(sim::load_file(path), path + ": larger than 29 bytes (the profile size limit)");
    EXPECT_FALSE(sim::running());
    sim::set_profile_limit(30);
    EXPECT_EQ(sim::load_file(path), "");
    EXPECT_EQ(sim::current().engine.latency_ms, 7u);
    // The limit is set apart from any profile and outlasts this load, so it is put back for tests
    // that run later in the same process. The checks above are non-fatal, so this line is reached
    // even when one of them fails.
    sim::set_profile_limit(sim::kDefaultProfileLimit);
    std::remove(path.c_str());
}

}  // namespace
