/*
 * control_server.h: serkad's control socket, the daemon end of fwctl.
 *
 * A UNIX stream socket (mode 0600, normally inside the daemon's private 0700 runtime
 * directory) served from the host event loop. Each connection carries one request and one
 * answer (control_protocol.h). Peers whose uid differs from the daemon's are refused before
 * anything is read. A request that does not parse is answered with the usage text and never
 * reaches the handler. At most kMaxClients connections are open; when a further one comes,
 * connections that have sent no whole request within kIdleSeconds are closed to make room,
 * else it is refused.
 */
#ifndef TARVO_HOST_CONTROL_SERVER_H
#define TARVO_HOST_CONTROL_SERVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "control_protocol.h"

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
    static constexpr uint64_t kIdleSeconds = 10;

    explicit Server(Handler handler) : handler_(std::move(handler)) {}
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /* Binds and listens at `path` (an existing socket file there is replaced) and joins the
     * event loop. false and *error on failure. */
    bool open(const std::string &path, std::string *error);
    void close();
    const std::string &path() const { return path_; }
    /* Requests refused for a foreign uid (for status and tests). */
    unsigned long refused_peers() const { return refused_peers_; }

  private:
    static void on_listen(int fd, int revents, void *arg);
    static void on_client(int fd, int revents, void *arg);
    void accept_one();
    void read_client(int fd);
    void drop_client(int fd);
    void answer(int fd, const std::string &request);

    Handler handler_;
    std::string path_;
    int listen_fd_ = -1;
    struct Client {
        std::string received; /* bytes received so far */
        uint64_t since_usec;  /* host clock at accept */
    };
    std::map<int, Client> clients_; /* by fd */
    unsigned long refused_peers_ = 0;
};

/* Encodes a reply as its wire line. */
std::string encode_reply(const Reply &r);

}  // namespace serkad::control

#endif
