/*
 * control_server.cpp: serkad's control socket (see control_server.h).
 *
 * A connection reads until its first newline, or until the peer shuts down its side after some
 * bytes, then is answered: the reply is encoded into the connection's output buffer, written
 * as far as the socket takes it, and the rest waits for writability. Reading and writing never
 * block. A request object that gives a key twice is refused, not read as its last value.
 *
 * Invariants: every accepted fd is either in clients_ and watched by the loop (for reading
 * until answered, for writing after), or closed; a request is handled at most once per
 * connection; buffered_ is the sum of out.size() - sent over the clients; the sweep timer is
 * set whenever clients_ is non-empty; the listening socket file is created with mode 0600
 * and removed by close().
 */
#include "control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "serkad_host.h"
#include "text_escape.h"

namespace serkad::control {

namespace {

constexpr uint64_t kUsecPerSecond = 1000000;
constexpr size_t kAcceptsPerWakeup = 32;

/* Writes what the socket takes now. Bytes written, or -1 when the peer is gone. */
ssize_t send_some(int fd, const char *data, size_t size) {
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return -1;
        off += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(off);
}

/* A short answer to a connection that is closed at once (refused or evicted): written if the
 * socket takes it, then the request bytes already there are read, so that closing does not
 * reset the connection under a peer that has yet to read the answer. */
void tell_and_close(int fd, const std::string &error) {
    std::string line = encode_reply(Reply{false, {}, error});
    (void)send_some(fd, line.data(), line.size());
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (int i = 0; i < 16; ++i)
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    ::close(fd);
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
    if (rc < 0 || ::listen(fd, 32) < 0) {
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
    if (sweep_armed_) __evClearTimer(global_ctx, sweep_timer_);
    sweep_armed_ = false;
    if (listen_fd_ >= 0) {
        serkad_loop_remove_fd(listen_fd_);
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(path_.c_str());
    }
}

Server::Stats Server::stats() const {
    Stats s = stats_;
    s.open = clients_.size();
    s.buffered_bytes = buffered_;
    return s;
}

void Server::on_listen(int, int, void *arg) {
    static_cast<Server *>(arg)->accept_pending();
}

void Server::on_client(int fd, int revents, void *arg) {
    auto *self = static_cast<Server *>(arg);
    auto it = self->clients_.find(fd);
    if (it == self->clients_.end()) return;
    if (it->second.answered) {
        if (revents & (SERKAD_FD_WRITE | SERKAD_FD_ERROR)) self->write_client(fd, it->second);
    } else {
        self->read_client(fd, it->second);
    }
}

void Server::on_sweep(evContext, void *arg, struct timespec, struct timespec) {
    auto *self = static_cast<Server *>(arg);
    self->sweep_armed_ = false;
    self->sweep();
}

void Server::arm_sweep() {
    if (sweep_armed_ || clients_.empty()) return;
    struct timespec due = __evAddTime(__evNowTime(), __evConsTime(1, 0));
    if (__evSetTimer(global_ctx, &Server::on_sweep, this, due, __evConsTime(0, 0), &sweep_timer_) ==
        0)
        sweep_armed_ = true;
}

/* Closes connections past their deadline: no whole request since the accept, or an answer
 * that made no progress. */
void Server::sweep() {
    const uint64_t now = serkad_clock_now_usec();
    const uint64_t limit = kDeadlineSeconds * kUsecPerSecond;
    for (auto it = clients_.begin(); it != clients_.end();) {
        const int fd = it->first;
        const Client &c = it->second;
        const uint64_t since = c.answered ? c.active_usec : c.accepted_usec;
        ++it;
        if (now - since >= limit) {
            ++stats_.timed_out;
            drop_client(fd);
        }
    }
    arm_sweep();
}

void Server::accept_pending() {
    for (size_t i = 0; i < kAcceptsPerWakeup; ++i) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        /* The owner, and root (which a service's own user is not). */
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != ::geteuid() && cred.uid != 0)) {
            ++stats_.refused_peers;
            tell_and_close(fd, "refused: the control socket serves only its owner's uid and root");
            continue;
        }
        if (clients_.size() >= kMaxClients) make_room();
        if (serkad_loop_add_fd(fd, SERKAD_FD_READ, &Server::on_client, this) != 0) {
            tell_and_close(fd, "refused: cannot watch the connection");
            continue;
        }
        const uint64_t now = serkad_clock_now_usec();
        clients_[fd] = Client{{}, {}, 0, false, now, now};
        arm_sweep();
    }
}

/* Closes the connection that has been quiet longest, so that a new one always gets in. */
void Server::make_room() {
    auto quietest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (quietest == clients_.end() || it->second.active_usec < quietest->second.active_usec)
            quietest = it;
    if (quietest == clients_.end()) return;
    const int fd = quietest->first;
    ++stats_.evicted;
    if (!quietest->second.answered) {
        /* Still reading: it can be told why. */
        serkad_loop_remove_fd(fd);
        clients_.erase(quietest);
        tell_and_close(fd,
                       "closed: every control place was taken and this connection had "
                       "been quiet longest");
        return;
    }
    drop_client(fd);
}

void Server::drop_client(int fd) {
    auto it = clients_.find(fd);
    if (it != clients_.end()) {
        buffered_ -= it->second.out.size() - it->second.sent;
        clients_.erase(it);
    }
    serkad_loop_remove_fd(fd);
    ::close(fd);
}

void Server::read_client(int fd, Client &c) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        const bool ended = n == 0;
        if (n < 0 || (ended && c.received.empty())) { /* gone before any request */
            drop_client(fd);
            return;
        }
        c.active_usec = serkad_clock_now_usec();
        c.received.append(buf, static_cast<size_t>(n));
        size_t nl = c.received.find('\n');
        if (nl == std::string::npos && !ended && c.received.size() <= kMaxRequestBytes) continue;
        /* Without its newline, a request the peer ended is the bytes it sent. */
        std::string reply = nl == std::string::npos && c.received.size() > kMaxRequestBytes
                                ? encode_reply(Reply{false,
                                                     {},
                                                     "request too long: more than " +
                                                         std::to_string(kMaxRequestBytes) +
                                                         " bytes without a newline"})
                                : answer(c.received.substr(0, nl));
        if (buffered_ + reply.size() > kMaxBufferedBytes) {
            ++stats_.refused_busy;
            reply = encode_reply(Reply{
                false,
                {},
                "busy: " + std::to_string(buffered_) + " bytes of answers wait for their readers"});
        }
        c.received.clear();
        c.received.shrink_to_fit();
        c.out = std::move(reply);
        c.answered = true;
        buffered_ += c.out.size();
        write_client(fd, c);
        return;
    }
}

void Server::write_client(int fd, Client &c) {
    ssize_t n = send_some(fd, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n < 0) {
        drop_client(fd);
        return;
    }
    if (n > 0) {
        c.sent += static_cast<size_t>(n);
        buffered_ -= static_cast<size_t>(n);
        c.active_usec = serkad_clock_now_usec();
    }
    if (c.sent == c.out.size()) {
        drop_client(fd);
        return;
    }
    /* The rest waits until the peer reads: watch for room to write, not for input. */
    if (serkad_loop_add_fd(fd, SERKAD_FD_WRITE, &Server::on_client, this) != 0) drop_client(fd);
}

namespace {

/* The request's JSON (discarded when malformed), and in *repeated the first key that one of its
 * objects gives twice, at any depth. */
nlohmann::json parse_request(const std::string &request, std::optional<std::string> *repeated) {
    std::vector<std::set<std::string>> open_objects;
    nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                  nlohmann::json &parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            open_objects.emplace_back();
        } else if (event == E::object_end && !open_objects.empty()) {
            open_objects.pop_back();
        } else if (event == E::key && !open_objects.empty() && !*repeated) {
            const std::string &key = parsed.get_ref<const std::string &>();
            if (!open_objects.back().insert(key).second) *repeated = key;
        }
        return true;
    };
    return nlohmann::json::parse(request, watch, false);
}

}  // namespace

std::string Server::answer(const std::string &request) {
    std::vector<std::string> words;
    std::optional<std::string> repeated;
    nlohmann::json j = parse_request(request, &repeated);
    if (repeated)
        return encode_reply(Reply{
            false, {}, "malformed request: key \"" + text::escaped(*repeated) + "\" given twice"});
    bool shape_ok = j.is_object() && j.contains("args") && j["args"].is_array();
    if (shape_ok)
        for (const auto &w : j["args"]) {
            if (!w.is_string()) {
                shape_ok = false;
                break;
            }
            words.push_back(w.get<std::string>());
        }
    if (!shape_ok)
        return encode_reply(Reply{false, {}, "malformed request: expected {\"args\": [words]}"});
    ParseResult p = parse_command(words);
    if (!p.command) return encode_reply(Reply{false, {}, p.error + "\n" + std::string(kUsage)});
    return encode_reply(handler_(*p.command));
}

}  // namespace serkad::control
