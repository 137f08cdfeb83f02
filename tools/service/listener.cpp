// listener.cpp - binding and listening.
#include "listener.hpp"

#include "http_engine.hpp"

#include <arpa/inet.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane::service {

std::pair<std::string, std::string> peer_address(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address && address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address && address->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    const std::string host = text;
    return {host, (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port)};
}

Listener::Listener(const std::string &address, int port, int backlog, std::string *error)
    : where_((address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port)) {
    const std::string why = bind_and_listen(address, port, backlog);
    if (!why.empty() && error) *error = "cannot listen on " + where_ + ": " + why;
}

std::string Listener::bind_and_listen(const std::string &address, int port, int backlog) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &found); rc != 0)
        return ::gai_strerror(rc);
    const int family = found->ai_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        return std::strerror(errno);
    }
    // SO_REUSEADDR lets a restarted service bind past connections of its predecessor still in
    // TIME_WAIT; it never lets two sockets listen on one port (SO_REUSEPORT would, and is not set).
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Every reply leaves as soon as it is written: TLS's handshake reply goes out in several
    // writes, and with Nagle the later ones would wait a round trip for the client's ACK.
    // Connections accepted on the socket inherit it.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
    const int bind_error = errno;
    ::freeaddrinfo(found);
    if (bound != 0 || ::listen(fd, std::max(128, backlog)) != 0) {
        const int e = bound != 0 ? bind_error : errno;
        ::close(fd);
        if (e == EADDRINUSE) return "port " + std::to_string(port) + " is in use (another program listens there)";
        return std::strerror(e);
    }
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size);
    port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    ipv6_ = family == AF_INET6;
    fd_ = fd;
    return {};
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

int Listener::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace korvane::service
