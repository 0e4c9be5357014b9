/*
 * control_server.h: serkad's control socket, the daemon end of fwctl.
 *
 * A UNIX stream socket (mode 0600, normally inside the daemon's private 0700 runtime
 * directory) served from the host event loop. Each connection carries one request and one
 * answer (control_protocol.h). Peers whose uid differs from the daemon's are refused before
 * anything is read. A request that does not parse is answered with the usage text and never
 * reaches the handler.
 *
 * Nothing a peer does stalls the loop: sockets never block; an answer waits in the
 * connection's output buffer and goes out as the peer reads it. Limits:
 *  - at most kMaxClients connections; a further one always gets in: the connection that has
 *    been quiet longest (no bytes in or out) is closed to make room;
 *  - a connection that sent no whole request within kDeadlineSeconds of its accept, or whose
 *    answer made no progress for kDeadlineSeconds, is closed;
 *  - answers waiting for slow readers hold at most kMaxBufferedBytes together; an answer that
 *    would pass that is replaced by a short refusal.
 */
#ifndef TARVO_HOST_CONTROL_SERVER_H
#define TARVO_HOST_CONTROL_SERVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "control_protocol.h"
#include "evlib.h"

namespace serkad::control {

struct Reply {
    bool ok = true;
    std::string text;  /* printed on fwctl's stdout */
    std::string error; /* printed on fwctl's stderr when !ok */
};

using Handler = std::function<Reply(const Command &)>;

class Server {
  public:
    static constexpr size_t kMaxClients = 16;
    static constexpr uint64_t kDeadlineSeconds = 10;
    static constexpr size_t kMaxBufferedBytes = 64u << 20;

    explicit Server(Handler handler) : handler_(std::move(handler)) {}
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /* Binds and listens at `path` (an existing socket file there is replaced) and joins the
     * event loop. false and *error on failure. */
    bool open(const std::string &path, std::string *error);
    void close();
    const std::string &path() const { return path_; }

    struct Stats {
        unsigned long refused_peers = 0; /* foreign uid */
        unsigned long evicted = 0;       /* closed to make room for a newer connection */
        unsigned long timed_out = 0;     /* closed at the deadline */
        unsigned long refused_busy = 0;  /* answer replaced: too much already buffered */
        size_t open = 0;                 /* connections now */
        size_t buffered_bytes = 0;       /* answer bytes waiting for their readers */
    };
    Stats stats() const;

  private:
    struct Client {
        std::string received; /* request bytes so far */
        std::string out;      /* the answer, once made */
        size_t sent = 0;      /* bytes of out written */
        bool answered = false;
        uint64_t accepted_usec = 0;
        uint64_t active_usec = 0; /* last bytes in or out */
    };

    static void on_listen(int fd, int revents, void *arg);
    static void on_client(int fd, int revents, void *arg);
    static void on_sweep(evContext, void *arg, struct timespec, struct timespec);
    void accept_pending();
    void make_room();
    void read_client(int fd, Client &c);
    void write_client(int fd, Client &c);
    void drop_client(int fd);
    std::string answer(const std::string &request);
    void arm_sweep();
    void sweep();

    Handler handler_;
    std::string path_;
    int listen_fd_ = -1;
    std::map<int, Client> clients_; /* by fd */
    size_t buffered_ = 0;           /* sum of the clients' unsent answer bytes */
    bool sweep_armed_ = false;
    evTimerID sweep_timer_{};
    Stats stats_;
};

/* Encodes a reply as its wire line. */
std::string encode_reply(const Reply &r);

}  // namespace serkad::control

#endif
