// loopback_io.cpp - sockets for the tests' small servers, bounded by 10 s of silence.
#include "loopback_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

namespace korvane::test {

// Returns an open socket that the caller must close and writes the chosen port into `port`, which
// is left untouched on failure.
int listen_loopback(int &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Small writes go out at once instead of being held back to be joined with later ones.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // An error from poll (-1) counts as not readable, just like a time-out (0).
    return ::poll(&p, 1, ms) > 0;
}

void limit_waits(int fd) {
    // The limit applies to each blocking call, not to the whole exchange, so a peer that keeps
    // sending a little can take longer than 10 s in all.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void accept_until_stopped(int listen_fd, const std::atomic<bool> &stopping, std::mutex &mutex,
                          std::vector<std::thread> &threads, std::function<void(int fd)> serve) {
    while (!stopping) {
        // The 50 ms bound is what lets the loop notice `stopping` when nobody connects; a plain
        // accept would block the owner's join.
        if (!wait_readable(listen_fd, 50)) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        // The thread owns copies of `serve` and `fd`, because both locals are gone or reused by
        // the next round. `serve` must not close `fd` itself.
        threads.emplace_back([serve, fd] {
            limit_waits(fd);
            serve(fd);
            ::close(fd);
        });
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take fewer bytes than offered, so the rest is offered again. MSG_NOSIGNAL turns
        // a vanished peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string header_value(std::string_view head, std::string_view name) {
    // The search starts at the first line break, which skips the request line.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        at += 2;
        const std::size_t end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, end == std::string_view::npos ? end : end - at);
        const std::size_t colon = line.find(':');
        // The colon must sit exactly where the name ends: for "Content-Length: 5" that is index
        // 14, the length of the name. This also keeps the comparison inside the line.
        if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return {};
}

std::size_t read_request(const Receive &receive, std::string &buffer) {
    char chunk[16384];
    std::size_t head_end;
    // The buffer is searched before anything is received, so bytes already in it count.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const long n = receive(chunk, sizeof chunk);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t head = head_end + 4;
    // A missing header gives "", which strtoull reads as 0, so the request ends with its head.
    // With "POST / HTTP/1.1" and "Content-Length: 5", head is 38 and the loop below waits for 43
    // bytes.
    const std::size_t length =
        std::strtoull(header_value(std::string_view(buffer).substr(0, head), "Content-Length").c_str(), nullptr, 10);
    while (buffer.size() < head + length) {
        const long n = receive(chunk, sizeof chunk);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return head;
}

}  // namespace korvane::test
