// listener.hpp - the HTTP engine's listening TCP socket: bound to one address and port (never
// sharing a port another socket listens on), listening, owned until handed on.
#pragma once

#include <string>

namespace korvane::service {

class Listener {
public:
    // Binds and listens; on failure the listener is not open() and `error` says why, naming
    // the address and port ("cannot listen on 127.0.0.1:8086: port 8086 is in use ...").
    Listener(const std::string &address, int port, int backlog, std::string *error);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    int port() const noexcept { return port_; }  // the one bound (port 0 picks a free one)
    bool ipv6() const noexcept { return ipv6_; }
    // "ADDRESS:PORT" as asked for ("[ADDRESS]:PORT" for IPv6), for messages.
    const std::string &where() const noexcept { return where_; }

    // Gives up the socket to a new owner (libmicrohttpd or the head reader).
    int release() noexcept;

private:
    std::string bind_and_listen(const std::string &address, int port, int backlog);  // "" or why not

    int fd_ = -1;
    int port_ = 0;
    bool ipv6_ = false;
    std::string where_;
};

}  // namespace korvane::service
