/*
 * daemon_settings_test.cpp: fwctl's command words as the daemon parses them, and the SNMP front
 * end's checks of the listen address and community. A command or setting that is refused
 * names what is wrong; one that is accepted carries exactly what was given. The control socket
 * stays usable whatever its peers do.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control_protocol.h"
#include "control_server.h"
#include "serkad_host.h"
#include "snmp_frontend.h"
#include "text_escape.h"

namespace {

namespace ctl = serkad::control;
namespace snmp = serkad::snmp;

// One refused command line. The id becomes the test's name through the lambda at the suite below,
// so it has to be unique in the table and made of letters, digits and underscores. The words
// exclude the program's own name.
struct Refused {
    const char *id;
    std::vector<std::string> words;
    const char *error_part;
};

class CommandRefused : public testing::TestWithParam<Refused> {};

TEST_P(CommandRefused, NamesWhatIsWrong) {
    const Refused &c = GetParam();
    ctl::ParseResult r = ctl::parse_command(c.words);
    ASSERT_FALSE(r.command.has_value());
    // Only a part of the message is compared, so its wording can grow as long as it still names
    // the offending word or the allowed range.
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
}

const Refused kRefused[] = {
    {"empty", {}, "no command"},
    {"unknown", {"frobnicate"}, "unknown command 'frobnicate'"},
    {"status_extra", {"status", "--yaml"}, "only --json"},
    {"reload_two", {"reload", "a.json", "b.json"}, "at most one"},
    {"filter_no_name", {"filter", "add"}, "NAME"},
    {"filter_bad_action", {"filter", "rename", "f"}, "unknown action 'rename'"},
    {"add_no_index", {"filter", "add", "f"}, "NAME INDEX"},
    {"add_index_zero", {"filter", "add", "f", "0"}, "1 to 4294967295"},
    {"add_index_big", {"filter", "add", "f", "4294967296"}, "1 to 4294967295"},
    {"add_index_sign", {"filter", "add", "f", "+5"}, "1 to 4294967295"},
    {"add_bad_kind", {"filter", "add", "f", "7", "c:gauge"}, "kind 'gauge'"},
    {"add_no_kind", {"filter", "add", "f", "7", "c"}, "not CNAME:KIND"},
    {"add_twice", {"filter", "add", "f", "7", "c:counter", "c:counter"}, "given twice"},
    {"add_long_name", {"filter", "add", std::string(1025, 'x'), "7"}, "1 to 1024 bytes"},
    {"add_long_counter",
     {"filter", "add", "f", "7", std::string(128, 'c') + ":counter"},
     "1 to 127 bytes"},
    {"add_empty_counter", {"filter", "add", "f", "7", ":counter"}, "1 to 127"},
    {"bad_escape", {"filter", "delete", "a\\q"}, "bad escape at byte 2"},
    {"short_escape", {"filter", "delete", "a\\x4"}, "bad escape"},
    {"trailing_backslash", {"filter", "delete", "a\\"}, "bad escape"},
    {"escaped_nul", {"filter", "delete", "a\\x00"}, "none of them NUL"},
    {"escaped_long", {"filter", "delete", "\\x41" + std::string(1024, 'x')}, "1 to 1024"},
    {"raw_control_shown_escaped", {"filter", "delete", "\x1b[2J\\q"}, "'\\x1b[2J\\\\q'"},
    {"list_bad_from", {"filter", "list", "--from", "x"}, "must be 0 to 4294967295"},
    {"list_unknown", {"filter", "list", "--sort"}, "only --from INDEX"},
    {"delete_extra", {"filter", "delete", "f", "g"}, "only NAME"},
    {"fault_no_action", {"fault"}, "set or clear"},
    {"fault_set_short", {"fault", "set", "page"}, "OP and KIND"},
    {"trace_bad", {"trace", "level", "8"}, "0 to 7"},
    {"trace_word", {"trace", "lvl", "3"}, "level N"},
};
INSTANTIATE_TEST_SUITE_P(Commands, CommandRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused> &i) { return i.param.id; });

// Uses the largest index allowed, 4294967295, which a signed 32-bit field would turn into -1.
TEST(CommandAccepted, FilterAddCarriesNameIndexAndCounters) {
    ctl::ParseResult r = ctl::parse_command(
        {"filter", "add", "lab-in", "4294967295", "http:counter", "a:b:policer", "h:type4"});
    ASSERT_TRUE(r.command.has_value()) << r.error;
    EXPECT_EQ(r.command->verb, ctl::Verb::FilterAdd);
    EXPECT_EQ(r.command->filter, "lab-in");
    EXPECT_EQ(r.command->index, 4294967295u);
    // Fatal on a mismatch, because the next lines index into the vector.
    ASSERT_EQ(r.command->counters.size(), 3u);
    EXPECT_EQ(r.command->counters[1].name, "a:b"); /* the kind follows the last colon */
    EXPECT_EQ(r.command->counters[1].kind, "policer");
    /* One name may be a counter and a policer at once. */
    EXPECT_TRUE(ctl::parse_command({"filter", "change", "f", "d:counter", "d:policer"}).command);
}

/* Names come in the escaped form the log and status show, and stand for their bytes: any byte
 * a router's name may hold, up to the profile's 1,024 bytes. */
TEST(CommandAccepted, NamesInTheirEscapedForm) {
    auto name = [](const std::string &word) {
        ctl::ParseResult r = ctl::parse_command({"filter", "delete", word});
        EXPECT_TRUE(r.command.has_value()) << r.error;
        return r.command ? r.command->filter : std::string("-");
    };
    EXPECT_EQ(name("a\\x0ab\\\\c\\x1B[31m\\xc3\\xa9"), "a\nb\\c\x1b[31m\xc3\xa9");
    EXPECT_EQ(name("with space"), "with space");
    EXPECT_EQ(name("raw\x07"
                   "bell"),
              "raw\x07"
              "bell"); /* bytes given raw stand for themselves */
    EXPECT_EQ(name(std::string(1024, 'n')), std::string(1024, 'n'));
    ctl::ParseResult r = ctl::parse_command({"filter", "add", "f", "7", "c\\x3a:d\\x0a:policer"});
    ASSERT_TRUE(r.command) << r.error;
    EXPECT_EQ(r.command->counters[0].name, "c::d\n");
    /* Every byte: its escaped form is printable ASCII and names that byte again. */
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string shown = serkad::text::escaped(all);
    for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << int(c);
    EXPECT_EQ(name(shown), all);
    EXPECT_EQ(serkad::text::escaped("plain-name_1.2"), "plain-name_1.2");
}

TEST(CommandAccepted, FilterListFromAnIndex) {
    ctl::ParseResult r = ctl::parse_command({"filter", "list"});
    ASSERT_TRUE(r.command) << r.error;
    EXPECT_EQ(r.command->verb, ctl::Verb::FilterList);
    EXPECT_EQ(r.command->index, 0u);
    r = ctl::parse_command({"filter", "list", "--from", "900", "--at", "17"});
    ASSERT_TRUE(r.command) << r.error;
    EXPECT_EQ(r.command->index, 900u);
    EXPECT_EQ(r.command->at, 17u);
}

// Optional parts may be left out: a bare reload is accepted with an empty profile, and a filter
// change without counters with an empty list.
TEST(CommandAccepted, OtherVerbs) {
    EXPECT_TRUE(ctl::parse_command({"status", "--json"}).command->json);
    EXPECT_EQ(ctl::parse_command({"reload", "r.json"}).command->profile, "r.json");
    EXPECT_TRUE(ctl::parse_command({"reload"}).command->profile.empty());
    EXPECT_EQ(ctl::parse_command({"filter", "change", "f"}).command->counters.size(), 0u);
    // The lowest level is a real value, not a missing one; 8, one past the highest, is in the
    // refused table.
    EXPECT_EQ(ctl::parse_command({"trace", "level", "0"}).command->level, 0);
    auto f = ctl::parse_command({"fault", "set", "page", "late", "late=10"});
    ASSERT_TRUE(f.command);
    // Everything after "set" is carried on in order as plain words; "late=10" is not split at its
    // '='.
    EXPECT_EQ(f.command->fault, (std::vector<std::string>{"page", "late", "late=10"}));
}

// Shared by the listen and community suites. ok says whether the check must return an empty
// string, which means accepted.
struct Setting {
    const char *id;
    const char *value;
    bool ok;
};

class Listen : public testing::TestWithParam<Setting> {};
TEST_P(Listen, OnlyUdp) {
    // Comparing emptiness with ok lets one assertion serve both outcomes; the message is printed
    // only on a mismatch.
    EXPECT_EQ(snmp::check_listen(GetParam().value).empty(), GetParam().ok)
        << snmp::check_listen(GetParam().value);
}
const Setting kListen[] = {
    {"loopback", "udp:127.0.0.1:16161", true},  {"v6", "udp6:[::1]:16161", true},
    {"wildcard", "udp:0.0.0.0:161", true},      {"tcp", "tcp:127.0.0.1:16161", false},
    {"bare", "127.0.0.1:16161", false},         {"no_port", "udp:127.0.0.1", false},
    {"port_big", "udp:127.0.0.1:65536", false}, {"port_word", "udp:127.0.0.1:snmp", false},
    {"empty_host", "udp::161", false},          {"odd_host", "udp:a/b:161", false},
};
INSTANTIATE_TEST_SUITE_P(Addresses, Listen, testing::ValuesIn(kListen),
                         [](const testing::TestParamInfo<Setting> &i) { return i.param.id; });

class Community : public testing::TestWithParam<Setting> {};
TEST_P(Community, OneConfigurationToken) {
    EXPECT_EQ(snmp::check_community(GetParam().value).empty(), GetParam().ok);
}
// The refused characters would end, quote or comment out part of a word in a configuration line.
// The C++ escapes stand for single characters: a quote, a backslash and a real tab.
const Setting kCommunity[] = {
    {"plain", "public", true},    {"symbols", "s3cr-t_!@%", true}, {"empty", "", false},
    {"blank", "a b", false},      {"quote", "a\"b", false},        {"hash", "a#b", false},
    {"backslash", "a\\b", false}, {"tab", "a\tb", false},
};
INSTANTIATE_TEST_SUITE_P(Strings, Community, testing::ValuesIn(kCommunity),
                         [](const testing::TestParamInfo<Setting> &i) { return i.param.id; });

TEST(Community, SourceIsTheListenHostOrLoopback) {
    EXPECT_EQ(snmp::community_source("udp:127.0.0.1:16161"), "127.0.0.1");
    EXPECT_EQ(snmp::community_source("udp:192.0.2.7:161"), "192.0.2.7");
    EXPECT_EQ(snmp::community_source("udp:0.0.0.0:161"), "127.0.0.1");
    EXPECT_EQ(snmp::community_source("udp6:[::]:161"), "::1");
    EXPECT_EQ(snmp::community_source("udp6:[::1]:161"), "::1");
    // Length is limited too: these 256 characters are all harmless, so only their number can
    // refuse them.
    EXPECT_EQ(snmp::check_community(std::string(256, 'c')).empty(), false);
}

/* A --snmp-conf file: its lines reach net-snmp, except those that would change what the daemon
 * owns; such a line refuses the whole file with its place. */
class ConfFile : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/serkad-conf-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique name is wanted. The file stays in place and is written again by path for
        // each text.
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // Returns the error, empty when the file is accepted. Pass null for lines when only the error
    // matters.
    std::string read(const std::string &text, std::vector<std::string> *lines) {
        // The temporary stream truncates the file, and is flushed and closed at the end of this
        // statement, before the file is read back. The text is written by its size, so a NUL
        // inside it reaches the file.
        std::ofstream(path_) << text;
        return snmp::read_conf_file(path_, lines);
    }
    std::string path_;
};

// Blanks at both ends and the '\r' of a CRLF ending are trimmed, but the quotes inside a line are
// kept for net-snmp.
TEST_F(ConfFile, LinesWithoutCommentsAndBlanks) {
    std::vector<std::string> lines;
    EXPECT_EQ(read("# users\n\n  createUser op SHA \"authpass12\"  \r\nrouser op auth\n", &lines),
              "");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"createUser op SHA \"authpass12\"", "rouser op auth"}));
}

TEST_F(ConfFile, DaemonSettingsAreRefusedWithTheirPlace) {
    // Two spellings of agentaddress are listed because the match ignores case, while the error
    // quotes the word as it was written.
    for (const char *token : {"agentaddress", "AgentAddress", "master", "agentXSocket", "smuxpeer",
                              "persistentDir", "injectHandler"}) {
        std::string e = read(std::string("rouser op\n") + token + " x\n", nullptr);
        EXPECT_NE(e.find(path_ + ":2: '" + token + "'"), std::string::npos) << e;
    }
    /* net-snmp also splits at '=' and looks the word after a "[type]" up. */
    for (const char *line : {"agentaddress=udp:127.0.0.1:1161", "[serkad] agentaddress udp:x:1",
                             "[snmp]\tpersistentDir=/tmp", "[serkad]=master agentx"}) {
        std::string e = read(std::string(line) + "\n", nullptr);
        EXPECT_NE(e.find(path_ + ":1: '"), std::string::npos) << line << ": " << e;
        EXPECT_NE(e.find("serkad's own setting"), std::string::npos) << line << ": " << e;
    }
    /* A line net-snmp would read no setting from (a bare "[type]" crashes its parser). */
    for (const char *line : {"[snmp]", "[serkad] =", "[]  rouser op", "[snmp rouser op", "= ="}) {
        std::string e = read(std::string(line) + "\n", nullptr);
        EXPECT_NE(e.find(path_ + ":1: "), std::string::npos) << line << ": " << e;
    }
    /* Arguments net-snmp's parsers run past the end of. */
    for (const char *line : {"maxGetbulkRepeats", "[snmp] disableSNMPv1 ", "noPersistentLoad="})
        EXPECT_NE(read(std::string(line) + "\n", nullptr).find("' needs a value"),
                  std::string::npos)
            << line;
    // An option's value does not count as the host: in "-tag t" the t belongs to the option, and
    // so does the address after "-s".
    for (const char *line : {"trapsink -x", "trap2sink -tag t", "informsink -s 127.0.0.1"})
        EXPECT_NE(read(std::string(line) + "\n", nullptr).find("' needs a HOST after its options"),
                  std::string::npos)
            << line;
    EXPECT_EQ(
        read("maxGetbulkRepeats 5\ntrapsink -name n 127.0.0.1\ntrap2sink 127.0.0.1 p\n", nullptr),
        "");
    /* createUser naming an authentication protocol, but no pass phrase, crashes net-snmp. */
    for (const char *line : {"createUser op SHA", "createUser -e 0x8000 op MD5",
                             "[snmp] createUser op \"\"", "createuser=op 'SHA-512'"}) {
        // The protocol is found by position after options and their values are passed over: "-e
        // 0x8000" is one option, which leaves op as the user and MD5 as the protocol.
        std::string e = read(std::string(line) + "\n", nullptr);
        EXPECT_NE(e.find(path_ + ":1: createUser: the authentication protocol '"),
                  std::string::npos)
            << line << ": " << e;
    }
    // A user without a protocol needs no pass phrase. Quoted text counts as one word, so "o p" is
    // a single user name and "a b" a single pass phrase.
    EXPECT_EQ(
        read("createUser op\ncreateUser op SHA ''\ncreateUser \"o p\" SHA \"a b\" AES\n", nullptr),
        "");
    /* net-snmp would see "[snmp] " only. */
    EXPECT_EQ(read("# users\n[snmp] " + std::string(1, '\0') + "rouser op\n", nullptr),
              path_ + ":2: NUL byte in the line");
    std::vector<std::string> lines;
    // A "[type]" before a harmless setting is allowed, and the line is handed on with it.
    EXPECT_EQ(read("[snmp] rouser op\n", &lines), "");
    EXPECT_EQ(lines, std::vector<std::string>{"[snmp] rouser op"});
    /* net-snmp keeps 1023 bytes of a line: here the "[snmp]" alone. */
    EXPECT_EQ(read("[snmp]" + std::string(1100, ' ') + "rouser op\n", nullptr),
              path_ + ":1: line longer than 1023 bytes");
    // Exactly at the limit: "rouser " is 7 bytes, and 7 + 1016 = 1023.
    EXPECT_EQ(read("rouser " + std::string(1016, 'x') + "\n", nullptr), "");
    EXPECT_NE(read(std::string(5000, 'x') + "\n", nullptr).find(":1: line longer"),
              std::string::npos);
    EXPECT_NE(snmp::read_conf_file("/nonexistent/snmp.conf", nullptr).find("No such file"),
              std::string::npos);
    /* A directory would read as an empty file, /dev/zero as one endless line. */
    for (const char *path : {"/tmp", "/dev/zero"})
        EXPECT_EQ(snmp::read_conf_file(path, nullptr),
                  "--snmp-conf " + std::string(path) + ": not a regular file");
    // One byte over the limit of 1048576. It is also a single overlong comment line, yet the size
    // is what must be reported.
    std::ofstream(path_) << std::string((1 << 20) + 1, '#');
    EXPECT_NE(snmp::read_conf_file(path_, nullptr).find(": larger than 1048576 bytes"),
              std::string::npos);
}

/* Whatever its peers do, the control socket answers at once: a new connection always gets in,
 * and peers that never read their answers neither stall the loop nor stay for good. */
class ControlSocket : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/serkad-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Virtual time starts at 100000 s, counted in microseconds, and moves only when a test
        // skips it, so a slow machine cannot make a deadline pass.
        serkad_clock_use_virtual(100000ull * 1000000);
        std::string error;
        ASSERT_TRUE(server_.open(dir_ + "/control.sock", &error)) << error;
    }
    // rmdir removes only an empty directory, so it comes after the server has closed its socket
    // there.
    void TearDown() override {
        for (int fd : held_) close(fd);
        server_.close();
        rmdir(dir_.c_str());
        serkad_clock_use_real();
    }
    // The kernel completes the connect from the listen queue, so client and server can share this
    // one thread. The caller owns the descriptor and must close it or put it in held_.
    int connect_one() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server_.path().c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        serkad_loop_run_once(0); /* accept */
        return fd;
    }
    // The daemon may already have closed the connection; MSG_NOSIGNAL turns that into an ignored
    // error instead of a SIGPIPE that ends the test program.
    static void send_text(int fd, const std::string &text) {
        (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    /* Everything the peer gets until the daemon closes, running the loop meanwhile. */
    static std::string read_all(int fd) {
        std::string got;
        // Gives up after 1000 empty reads of 1 ms each, about a second in all. Reads that bring
        // data do not count, so a long answer is not cut short.
        for (int idle = 0; idle < 1000;) {
            serkad_loop_run_once(0);
            char buf[65536];
            // Must not block: the daemon's side runs in this same thread and could never send what
            // a blocking read waits for.
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                ++idle, usleep(1000);
        }
        return got;
    }
    // One complete exchange. The newline ends the request; without it the daemon keeps waiting for
    // the rest of the line.
    std::string request(const char *verb) {
        int fd = connect_one();
        send_text(fd, std::string("{\"args\": [\"") + verb + "\"]}\n");
        std::string got = read_all(fd);
        close(fd);
        return got;
    }
    std::string dir_;
    std::string big_ = std::string(1u << 20, 'x'); /* far more than a socket buffer holds */
    // Only reload gets the big answer. The handler reads big_ through this, so big_ is declared
    // before the server and outlives it.
    ctl::Server server_{[this](const ctl::Command &c) {
        return ctl::Reply{true, c.verb == ctl::Verb::Reload ? big_ : "up", {}};
    }};
    // Peers a test leaves open, closed by TearDown. A test that closes one itself must also erase
    // it, or the number would be closed twice.
    std::vector<int> held_;
};

TEST_F(ControlSocket, NewConnectionAlwaysGetsInAndTheQuietestIsToldWhy) {
    /* Every place held by a partial line, the holders reopening before any deadline. */
    for (size_t i = 0; i < ctl::Server::kMaxClients; ++i) {
        held_.push_back(connect_one());
        send_text(held_.back(), "{\"args\": ");
        serkad_loop_run_once(0);
        // Each holder is 0.1 s younger than the one before, so the front of held_ is always the
        // quietest.
        serkad_clock_skip(100000);
    }
    // Each round begins with every place taken: the request pushes out the front holder, leaves
    // again, and a new holder at the back takes its place. The next oldest is then at the front.
    for (int round = 0; round < 3; ++round) {
        EXPECT_NE(request("status").find("\"ok\":true"), std::string::npos) << round;
        /* The one quiet longest made room, and was told so. */
        std::string told = read_all(held_.front());
        EXPECT_NE(told.find("closed: every control place was taken"), std::string::npos) << told;
        close(held_.front());
        held_.erase(held_.begin());
        held_.push_back(connect_one());
        send_text(held_.back(), "{\"args\": ");
        serkad_loop_run_once(0);
    }
    EXPECT_EQ(server_.stats().evicted, 3u);
    EXPECT_EQ(server_.stats().open, ctl::Server::kMaxClients);
    /* No whole request within the deadline: closed. */
    serkad_clock_skip(ctl::Server::kDeadlineSeconds * 1000000);
    serkad_loop_run_once(0);
    EXPECT_EQ(server_.stats().open, 0u);
    // The three evicted peers are counted apart, so only the holders still connected at the
    // deadline appear here.
    EXPECT_EQ(server_.stats().timed_out, ctl::Server::kMaxClients);
}

TEST_F(ControlSocket, PeersThatNeverReadNeitherStallNorStay) {
    // Real time is measured, since the virtual clock stands still while the loop is stuck.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        held_.push_back(connect_one());
        send_text(held_.back(), "{\"args\": [\"reload\"]}\n");
        serkad_loop_run_once(0);
    }
    EXPECT_NE(request("status").find("\"ok\":true"), std::string::npos);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    /* A blocking write takes 2 s per unread answer, 24 s in all. */
    EXPECT_LT(seconds, 10.0) << "12 unread answers held the loop";
    ctl::Server::Stats s = server_.stats();
    // The status peer was served and is gone; only the 12 that do not read are left.
    EXPECT_EQ(s.open, 12u);
    // The kernel's socket buffers take part of each answer. At least half must still wait in the
    // daemon: 12 * 524288 = 6291456 bytes.
    EXPECT_GT(s.buffered_bytes, 12 * (big_.size() / 2));

    /* A slow reader gets its whole answer. */
    std::string got = read_all(held_.front());
    // Parsing without exceptions turns a cut-off answer into a value that is no object, so the
    // assertion below fails with the size received.
    nlohmann::json j = nlohmann::json::parse(got, nullptr, false);
    ASSERT_TRUE(j.is_object()) << got.size();
    EXPECT_EQ(j["text"].get<std::string>().size(), big_.size());
    close(held_.front());
    held_.erase(held_.begin());

    /* The others made no progress for the deadline: closed, their buffers released. */
    serkad_clock_skip(ctl::Server::kDeadlineSeconds * 1000000);
    serkad_loop_run_once(0);
    s = server_.stats();
    EXPECT_EQ(s.open, 0u);
    // 12 peers less the one that read its whole answer.
    EXPECT_EQ(s.timed_out, 11u);
    EXPECT_EQ(s.buffered_bytes, 0u);
}

/* A request the peer ends without its newline is answered; an object that gives a key twice is
 * refused rather than read as its last value; a line without a newline past the limit is
 * told so. */
TEST_F(ControlSocket, RequestsWithoutNewlineOrWithARepeatedKey) {
    struct Case {
        const char *id;
        std::string request;
        bool ok;
        const char *part; /* of the text, or of the error */
    };
    const Case cases[] = {
        {"no_newline", "{\"args\": [\"status\"]}", true, "up"},
        {"repeated_key", "{\"args\": [\"reload\"], \"args\": [\"status\"]}\n", false,
         "key \"args\" given twice"},
        {"repeated_nested", "{\"args\": [\"status\", {\"a\": 1, \"a\": 2}]}\n", false,
         "key \"a\" given twice"},
        {"too_long", std::string(ctl::kMaxRequestBytes + 10, ' '), false, "request too long"},
    };
    for (const Case &c : cases) {
        int fd = connect_one();
        send_text(fd, c.request);
        shutdown(fd, SHUT_WR);
        const std::string got = read_all(fd);
        close(fd);
        nlohmann::json j = nlohmann::json::parse(got, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.id << ": " << got;
        EXPECT_EQ(j["ok"].get<bool>(), c.ok) << c.id << ": " << got;
        const std::string where = j[c.ok ? "text" : "error"].get<std::string>();
        EXPECT_NE(where.find(c.part), std::string::npos) << c.id << ": " << got;
    }
}

}  // namespace
