/*
 * service_notify.cpp: the service manager's notification datagrams (see service_notify.h).
 *
 * Each notification opens a datagram socket, sends the state to $NOTIFY_SOCKET without
 * waiting (MSG_DONTWAIT: a manager that does not read cannot stall the event loop) and closes
 * it. An abstract name ('@' first) is sent with a leading NUL and no trailing one.
 */
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace serkad::service {

namespace {

const char *notify_socket() {
    const char *s = std::getenv("NOTIFY_SOCKET");
    return s && *s ? s : nullptr;
}

}  // namespace

bool notify_wanted() {
    return notify_socket() != nullptr;
}

std::string notify(std::string_view state) {
    const char *name = notify_socket();
    if (!name) return {};
    std::string_view path(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if ((path[0] != '/' && path[0] != '@') || path.size() > sizeof addr.sun_path ||
        (path[0] == '/' && path.size() == sizeof addr.sun_path))
        return "NOTIFY_SOCKET '" + std::string(path) +
               "' is not a socket path or an abstract socket name";
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                           (path[0] == '/' ? 1 : 0));
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("notification socket: ") + std::strerror(errno);
    ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr *>(&addr), len);
    int err = errno;
    ::close(fd);
    if (n < 0) return "notification to " + std::string(path) + ": " + std::strerror(err);
    if (static_cast<size_t>(n) != state.size())
        return "notification to " + std::string(path) + ": sent in part";
    return {};
}

}  // namespace serkad::service
