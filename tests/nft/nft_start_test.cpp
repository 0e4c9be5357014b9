// Starting the backend: the capability it needs, the network namespace it reads, and serkad's
// options for it.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nft_fixture.h"
#include "nft_internal.h"

namespace nft_test {
namespace {

/* The parent's half of a child writing to pipe `p`: everything it wrote, appended to `text`,
 * then its exit status (-1 when it did not exit). */
int collect_child(pid_t pid, int p[2], std::string &text) {
    // The parent must drop its copy of the write end first: read reports end of file only once no
    // write end is open, so the loop below would otherwise hang after the child exits.
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    // Reaping comes after the pipe is drained. A child that writes more than the pipe holds blocks
    // until someone reads, so waiting first could deadlock.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs fn in a child process without CAP_NET_ADMIN (bounding, effective, permitted); its exit
 * status, and what it wrote to `out`. */
int without_net_admin(const std::function<int(int out)> &fn, std::string &text) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // For a root user, execve computes the permitted set again from the bounding set. Clearing
        // only the process's own sets would hand the capability back to an executed serkad.
        prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0);
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        syscall(SYS_capget, &hdr, data);
        // CAP_NET_ADMIN is 12, so the bit is 0x1000. It lies in data[0], which covers capabilities
        // 0 to 31; data[1] goes back as it was read.
        const uint32_t bit = 1u << CAP_NET_ADMIN;
        data[0].effective &= ~bit;
        data[0].permitted &= ~bit;
        data[0].inheritable &= ~bit;
        // 99 marks a failed set-up, apart from the callbacks' own 97 and 98.
        if (syscall(SYS_capset, &hdr, data) != 0) _exit(99);
        // _exit keeps the forked copy of the test program from running on into further tests or
        // flushing stdio buffers it shares with the parent.
        _exit(fn(p[1]));
    }
    return collect_child(pid, p, text);
}

class NftStartTest : public NftTest {};

TEST_F(NftStartTest, WithoutCapNetAdminStartFailsNamingIt) {
    ASSERT_EQ(nft_load("table ip t {\n counter c {\n }\n}\n"), "");
    std::string text;
    int rc = without_net_admin(
        [](int out) {
            std::string e = ducolib_nft::start({});
            if (write(out, e.data(), e.size()) < 0) return 98;
            // active() has to be asked in the child: after the fork, a start there changes nothing
            // in the parent's memory.
            return ducolib_nft::active() ? 1 : 0;
        },
        text);
    EXPECT_EQ(rc, 0) << "the backend must not be active";
    EXPECT_NE(text.find("CAP_NET_ADMIN"), std::string::npos) << text;
}

TEST_F(NftStartTest, SerkadWithoutTheCapabilityExitsOne) {
    std::string text;
    int rc = without_net_admin(
        [](int out) {
            // With "--log stderr" the daemon's messages go to descriptor 2, which stays on the
            // pipe across the exec.
            dup2(out, 2);
            execl(TARVO_SERKAD, "serkad", "--firewall", "nftables", "--log", "stderr", "--listen",
                  "udp:127.0.0.1:0", "--module", TARVO_MODULE, nullptr);
            return 97;
        },
        text);
    EXPECT_EQ(rc, 1) << text;
    EXPECT_NE(text.find("CAP_NET_ADMIN"), std::string::npos) << text;
}

TEST_F(NftStartTest, SerkadRefusesOptionsThatDoNotGoTogether) {
    struct Case {
        const char *what;
        std::vector<const char *> args;
        // Matched as a substring, so "--router" also accepts a message that names
        // "--router-limit".
        const char *says;
    } cases[] = {
        {"a router profile with nftables",
         {"--firewall", "nftables", "--router", "x.json"},
         "--router"},
        {"a profile limit with nftables",
         {"--router-limit", "5", "--firewall", "nftables"},
         "--router"},
        {"a namespace without nftables", {"--netns", "blue"}, "--netns needs --firewall nftables"},
        {"a namespace path", {"--firewall", "nftables", "--netns", "../blue"}, "no namespace name"},
        {"a dot", {"--firewall", "nftables", "--netns", "."}, "no namespace name"},
        {"an empty namespace", {"--firewall", "nftables", "--netns", ""}, "no namespace name"},
        {"an unknown firewall", {"--firewall", "iptables"}, "must be simulated or nftables"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 2);
            std::vector<const char *> argv{"serkad"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            // execv finds the end of the arguments by this null pointer, so nothing may be
            // appended after it.
            argv.push_back(nullptr);
            execv(TARVO_SERKAD, const_cast<char *const *>(argv.data()));
            _exit(97);
        }
        std::string text;
        // 2 is the status for refused options; the missing capability above gives 1, and 97 would
        // mean that serkad could not be executed.
        EXPECT_EQ(collect_child(pid, p, text), 2) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

TEST_F(NftStartTest, TheNamespaceOptionReadsThatNamespacesRuleset) {
    EXPECT_NE(ducolib_nft::start({.netns = "../x"}), "");
    // This name is well formed, so start gets as far as the namespace's path and names it in the
    // error, unlike "../x" above.
    EXPECT_NE(ducolib_nft::start({.netns = "tarvo-no-such-namespace"}).find("/run/netns/"),
              std::string::npos);
    EXPECT_FALSE(ducolib_nft::active());

    ASSERT_EQ(nft_load("table ip mine {\n counter here {\n }\n}\n"), "");
    // The process id keeps runs at the same time from sharing a namespace or a ruleset file.
    const std::string ns = "tarvo-nft-" + std::to_string(getpid());
    ASSERT_EQ(sh("ip netns add " + ns), 0);
    const std::string ruleset = "/tmp/" + ns + ".nft";
    sh("printf 'table ip other {\\n counter there {\\n packets 4 bytes 40\\n }\\n}\\n' >" +
       ruleset);
    const int loaded = sh("ip netns exec " + ns + " nft -f " + ruleset);
    std::remove(ruleset.c_str());
    // From here to the namespace's deletion, failures are kept in variables. A fatal assertion
    // returns from the test at once and would leave the namespace on the machine.
    std::string err = loaded == 0 ? ducolib_nft::start({.netns = ns}) : "nft failed there";
    std::vector<Header> walk;
    if (err.empty()) walk = walk_headers(conv_async_cookie);
    ducolib_nft::stop();
    sh("ip netns del " + ns);
    ASSERT_EQ(err, "");
    // One header proves the choice of namespace: "mine", loaded in the test's own namespace, must
    // not show up beside "other".
    ASSERT_EQ(walk.size(), 1u);
    EXPECT_EQ(walk[0].name, "ip/other");
}

}  // namespace
}  // namespace nft_test
