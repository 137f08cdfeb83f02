// forward_proxy.hpp - a small forwarding HTTP proxy on 127.0.0.1 for the tests: it takes
// requests in absolute form ("POST http://127.0.0.1:port/path HTTP/1.1") and tunnels asked
// for with CONNECT ("CONNECT 127.0.0.1:port HTTP/1.1", for https), asks for Basic credentials
// with 407 when it has some and the request lacks them, forwards to loopback targets only, and
// records what it saw. A test may have it refuse every CONNECT with an answer of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::test {

struct ProxiedRequest {
    std::string request_line;         // as received
    std::string proxy_authorization;  // the header's value, "" when absent
    bool forwarded = false;           // passed on to the target (for CONNECT: the tunnel opened)
};

class ForwardProxy {
public:
    // `credentials` "user:password" that requests must present; "" : none asked for.
    explicit ForwardProxy(std::string credentials = {});
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy &) = delete;
    ForwardProxy &operator=(const ForwardProxy &) = delete;

    // From now on, every CONNECT with the right credentials is answered with `answer` (the
    // bytes as they stand), then `repeat` over and over until the client goes away, and no
    // tunnel is opened.
    void refuse_connect_with(std::string answer, std::string repeat = {});

    int port() const noexcept { return port_; }
    std::string url() const;  // "http://127.0.0.1:port"
    std::vector<ProxiedRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd);
    void tunnel(int fd, std::string_view target, ProxiedRequest &seen);

    std::string expected_authorization_;  // "Basic ..." or ""
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<ProxiedRequest> requests_;
    std::string refusal_, refusal_repeat_;  // the answer to CONNECT, when one is set
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Base64 of `text`, as Basic authentication writes it.
std::string base64(std::string_view text);

}  // namespace korvane::test
