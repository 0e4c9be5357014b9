/*
 * service_notify.h: state notifications to the service manager (systemd's notification
 * protocol): one datagram per state, "KEY=VALUE" lines, to the AF_UNIX socket named by
 * $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
 *
 * Without $NOTIFY_SOCKET (not started by a service manager, or by one that does not ask) every
 * call does nothing. A send never blocks the caller.
 */
#ifndef TARVO_HOST_SERVICE_NOTIFY_H
#define TARVO_HOST_SERVICE_NOTIFY_H

#include <string>
#include <string_view>

namespace serkad::service {

/* True when $NOTIFY_SOCKET names a socket to notify. */
bool notify_wanted();

/* Sends `state` (e.g. "READY=1\nSTATUS=serving"). Empty on success or when not wanted, else
 * what went wrong, naming the socket. */
std::string notify(std::string_view state);

}  // namespace serkad::service

#endif
