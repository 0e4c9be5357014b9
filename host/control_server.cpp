/*
 * control_server.cpp: serkad's control socket (see control_server.h).
 *
 * Invariants: every accepted fd is either in clients_ and watched by the loop, or closed; a
 * request is handled at most once per connection; the listening socket file is created with
 * mode 0600 and removed by close().
 */
#include "control_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "serkad_host.h"

namespace serkad::control {

namespace {

void write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; /* the client left; nothing to tell it */
        off += static_cast<size_t>(n);
    }
}

}  // namespace

std::string encode_reply(const Reply &r) {
    nlohmann::json j;
    j["ok"] = r.ok;
    j["text"] = r.text;
    if (!r.ok) j["error"] = r.error;
    /* Names come from the peer and the profile; replace invalid UTF-8 rather than throw. */
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Server::~Server() {
    close();
}

bool Server::open(const std::string &path, std::string *error) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        *error = "control socket path '" + path + "' is empty or longer than " +
                 std::to_string(sizeof(addr.sun_path) - 1) + " bytes";
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("control socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (rc < 0 || ::listen(fd, 8) < 0) {
        *error = "control socket " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (serkad_loop_add_fd(fd, SERKAD_FD_READ, &Server::on_listen, this) != 0) {
        *error = "control socket: cannot join the event loop";
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    listen_fd_ = fd;
    path_ = path;
    return true;
}

void Server::close() {
    while (!clients_.empty()) drop_client(clients_.begin()->first);
    if (listen_fd_ >= 0) {
        serkad_loop_remove_fd(listen_fd_);
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(path_.c_str());
    }
}

void Server::on_listen(int, int, void *arg) {
    static_cast<Server *>(arg)->accept_one();
}

void Server::on_client(int fd, int, void *arg) {
    static_cast<Server *>(arg)->read_client(fd);
}

void Server::accept_one() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ++refused_peers_;
        Reply r{false, {}, "refused: the control socket serves only its owner's uid"};
        write_all(fd, encode_reply(r));
        ::close(fd);
        return;
    }
    if (clients_.size() >= kMaxClients) { /* make room by closing idle connections */
        const uint64_t now = serkad_clock_now_usec();
        for (auto it = clients_.begin(); it != clients_.end();) {
            int idle = it->first;
            bool stale = now - it->second.since_usec >= kIdleSeconds * 1000000;
            ++it;
            if (stale) drop_client(idle);
        }
    }
    if (clients_.size() >= kMaxClients) {
        write_all(fd, encode_reply(Reply{false, {}, "busy: too many control connections"}));
        ::close(fd);
        return;
    }
    if (serkad_loop_add_fd(fd, SERKAD_FD_READ, &Server::on_client, this) != 0) {
        ::close(fd);
        return;
    }
    clients_[fd] = Client{{}, serkad_clock_now_usec()};
}

void Server::drop_client(int fd) {
    serkad_loop_remove_fd(fd);
    ::close(fd);
    clients_.erase(fd);
}

void Server::read_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) { /* closed before a whole request: nothing to do */
            drop_client(fd);
            return;
        }
        std::string &received = it->second.received;
        received.append(buf, static_cast<size_t>(n));
        size_t nl = received.find('\n');
        if (nl != std::string::npos) {
            std::string request = received.substr(0, nl);
            answer(fd, request);
            drop_client(fd);
            return;
        }
        if (received.size() > kMaxRequestBytes) {
            write_all(fd, encode_reply(Reply{false, {}, "request too long"}));
            drop_client(fd);
            return;
        }
    }
}

void Server::answer(int fd, const std::string &request) {
    Reply reply;
    std::vector<std::string> words;
    nlohmann::json j = nlohmann::json::parse(request, nullptr, false);
    bool shape_ok = j.is_object() && j.contains("args") && j["args"].is_array();
    if (shape_ok)
        for (const auto &w : j["args"]) {
            if (!w.is_string()) {
                shape_ok = false;
                break;
            }
            words.push_back(w.get<std::string>());
        }
    if (!shape_ok) {
        reply = Reply{false, {}, "malformed request: expected {\"args\": [words]}"};
    } else {
        ParseResult p = parse_command(words);
        if (!p.command)
            reply = Reply{false, {}, p.error + "\n" + std::string(kUsage)};
        else
            reply = handler_(*p.command);
    }
    /* The answer is small; let the send block briefly rather than keep state for it. */
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    write_all(fd, encode_reply(reply));
}

}  // namespace serkad::control
