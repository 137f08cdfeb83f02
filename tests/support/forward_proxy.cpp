// forward_proxy.cpp - one thread accepts; one thread per connection checks the credentials,
// then forwards the request in origin form to its loopback target and relays the reply, or
// opens the tunnel a CONNECT asks for and relays both ways until one side closes.
#include "forward_proxy.hpp"

#include "loopback_io.hpp"

#include <openssl/evp.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace korvane::test {
namespace {

// Relays bytes between `a` and `b`, both ways, until either side closes or fails.
void relay_both_ways(int a, int b) {
    char chunk[16384];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // Ten seconds without an event on either side, or a failed poll, ends the relay, so an
        // idle tunnel does not hold its thread.
        if (::poll(fds, 2, 10000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // A hang-up or socket error is read like data: recv still hands over bytes that
            // arrived before it, then returns 0 or -1, which ends the relay in both directions.
            const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
        }
    }
}

}  // namespace

std::string base64(std::string_view text) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9; the call returns 8, and
    // the resize below drops the NUL. Empty text gives an empty string.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The thread starts last because it uses the socket, and the connections it serves read
// expected_authorization_ without a lock; that string must not change afterwards.
ForwardProxy::ForwardProxy(std::string credentials) {
    if (!credentials.empty()) expected_authorization_ = "Basic " + base64(credentials);
    listen_fd_ = listen_loopback(port_);
    if (listen_fd_ < 0) throw std::runtime_error("listen");
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag ends the accept loop and any repeated refusal in tunnel(), and once
// the acceptor is joined nothing adds to connections_, so that vector can be walked without the
// mutex. The listening socket is closed only when the acceptor no longer uses it.
ForwardProxy::~ForwardProxy() {
    stopping_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    for (std::thread &t : connections_) t.join();
}

std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ForwardProxy::refuse_connect_with(std::string answer, std::string repeat) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(answer);
    refusal_repeat_ = std::move(repeat);
}

// Returns a copy made under the lock, since connection threads may still be appending.
std::vector<ProxiedRequest> ForwardProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ForwardProxy::accept_loop() {
    accept_until_stopped(listen_fd_, stopping_, mutex_, connections_, [this](int fd) { serve(fd); });
}

// Handles one request per connection. It may return at any point without closing fd, because
// accept_until_stopped closes it afterwards.
void ForwardProxy::serve(int fd) {
    std::string request;
    const std::size_t head_size = read_request(
        [fd](char *buffer, std::size_t capacity) { return static_cast<long>(::recv(fd, buffer, capacity, 0)); },
        request);
    if (head_size == 0) return;
    const std::string_view head(request.data(), head_size);
    const std::size_t line_end = head.find("\r\n");
    ProxiedRequest seen;
    seen.request_line = std::string(head.substr(0, line_end));
    seen.proxy_authorization = header_value(head, "Proxy-Authorization");

    // Stores a copy of `seen` as it is at the call, so `forwarded` has to be set before.
    auto record = [&] {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
    };
    if (!expected_authorization_.empty() && seen.proxy_authorization != expected_authorization_) {
        record();
        send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"korvane-test\"\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // "METHOD http://127.0.0.1:PORT/path HTTP/1.1": loopback targets only.
    const std::string_view line = seen.request_line;
    const std::size_t target_at = line.find(' ') + 1;
    const std::size_t version_at = line.rfind(' ');
    const std::string_view target = line.substr(target_at, version_at - target_at);
    if (line.starts_with("CONNECT ")) {
        tunnel(fd, target, seen);
        return;
    }
    constexpr std::string_view kLoopback = "http://127.0.0.1:";
    if (!target.starts_with(kLoopback)) {
        record();
        send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string_view rest = target.substr(kLoopback.size());
    // "8080/a" splits into port 8080 and path "/a"; a target without a slash, such as "8080", gets
    // the path "/".
    const std::size_t slash = rest.find('/');
    const int port = std::atoi(std::string(rest.substr(0, slash)).c_str());
    const std::string path(slash == std::string_view::npos ? "/" : rest.substr(slash));

    // The request again in origin form, without the headers meant for the proxy.
    std::string forwarded = std::string(line.substr(0, target_at)) + path + std::string(line.substr(version_at)) + "\r\n";
    std::size_t at = line_end + 2;
    // The last two bytes of the head are the empty line, so the loop stops before them; the empty
    // line is added again after the kept headers.
    while (at < head_size - 2) {
        const std::size_t end = head.find("\r\n", at);
        const std::string_view header = head.substr(at, end - at);
        if (!header.starts_with("Proxy-") && !header.starts_with("proxy-")) {
            forwarded += header;
            forwarded += "\r\n";
        }
        at = end + 2;
    }
    forwarded += "\r\n";
    // Appends everything from head_size on, which is the body already read with the head.
    forwarded.append(request, head_size);

    const int backend = connect_loopback(port);
    seen.forwarded = backend >= 0;
    // Recorded before any byte of the answer goes out, so a test that has its reply also finds the
    // request in requests().
    record();
    if (backend < 0) {
        send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    limit_waits(backend);
    if (send_all(backend, forwarded)) {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(backend, chunk, sizeof chunk, 0);
            if (n <= 0 || !send_all(fd, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
        }
    }
    ::close(backend);
}

// "CONNECT 127.0.0.1:PORT HTTP/1.1": the answer set for CONNECT, or a tunnel to a loopback port.
void ForwardProxy::tunnel(int fd, std::string_view target, ProxiedRequest &seen) {
    // Copied under the lock and sent without it: a repeated refusal can last long and must not
    // block requests() or other connections.
    std::string refusal, repeat;
    {
        std::lock_guard lock(mutex_);
        refusal = refusal_;
        repeat = refusal_repeat_;
    }
    auto record = [&] {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
    };
    if (!refusal.empty()) {
        record();
        if (send_all(fd, refusal) && !repeat.empty())
            while (!stopping_ && send_all(fd, repeat)) {
            }
        return;
    }
    constexpr std::string_view kLoopback = "127.0.0.1:";
    // A target outside loopback becomes -1 like a failed connection, and both are answered with
    // 502.
    const int backend = target.starts_with(kLoopback)
                            ? connect_loopback(std::atoi(std::string(target.substr(kLoopback.size())).c_str()))
                            : -1;
    seen.forwarded = backend >= 0;
    record();
    if (backend < 0) {
        send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    limit_waits(backend);
    if (send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) relay_both_ways(fd, backend);
    ::close(backend);
}

}  // namespace korvane::test
