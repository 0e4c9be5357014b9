/*
 * service_notify_test.cpp: the service manager's notification datagrams, received on sockets
 * of the test (a path and an abstract name), and the errors for NOTIFY_SOCKET values that name
 * no socket.
 */
#include "service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

namespace svc = serkad::service;

/* A datagram socket bound to `name` ('@' first: abstract). */
struct Receiver {
    int fd = -1;
    explicit Receiver(const std::string &name) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@') a.sun_path[0] = '\0';
        // A path is counted with its closing NUL, an abstract name without one, because there
        // every byte within the length belongs to the name. After the offset of sun_path, "/a"
        // counts 3 bytes and "@a" counts 2.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name[0] == '@' ? 0 : 1));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0) << std::strerror(errno);
    }
    ~Receiver() { ::close(fd); }
    // Takes one datagram without waiting, so a notification that was never sent gives "<nothing>"
    // instead of a hang.
    std::string take() {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
    }
};

class ServiceNotify : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a value left behind would reach the next
    // test.
    void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(ServiceNotify, WithoutNotifySocketNothingIsSent) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(svc::notify_wanted());
    // An empty result means no error, not that something was sent.
    EXPECT_EQ(svc::notify("READY=1"), "");
    ::setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_FALSE(svc::notify_wanted());
    EXPECT_EQ(svc::notify("READY=1"), "");
}

TEST_F(ServiceNotify, StateArrivesWholeAtAPathAndAnAbstractName) {
    char dir[] = "/tmp/serkad-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/notify.sock";
    // Abstract names have no directory to keep them apart; the process id does it for parallel
    // runs.
    const std::string abstract = "@serkad-notify-test-" + std::to_string(::getpid());
    for (const std::string &name : {path, abstract}) {
        SCOPED_TRACE(name);
        // Bound before notify is called, as a datagram needs an existing receiver, and closed at
        // the end of each pass.
        Receiver r(name);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(svc::notify_wanted());
        EXPECT_EQ(svc::notify("READY=1\nSTATUS=serving"), "");
        EXPECT_EQ(r.take(), "READY=1\nSTATUS=serving");
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST_F(ServiceNotify, ValuesThatNameNoSocketAreErrorsNamingThem) {
    // The slash makes it one byte longer than sun_path can hold.
    const std::string too_long = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
    const struct {
        std::string value, error;
    } cases[] = {
        {"relative/notify.sock", "NOTIFY_SOCKET 'relative/notify.sock' is not a socket path"},
        {too_long, "NOTIFY_SOCKET '" + too_long + "' is not a socket path"},
        {"/nonexistent/notify.sock", "notification to /nonexistent/notify.sock: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("NOTIFY_SOCKET", c.value.c_str(), 1);
        std::string e = svc::notify("READY=1");
        // Matches only at the start, because the last case ends with the system's own error text.
        EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    }
}

}  // namespace
