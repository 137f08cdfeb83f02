// tls_front.hpp - an https front for the loopback test service: it accepts TLS on 127.0.0.1
// with the certificate it is given, and hands each request on to the plain service behind
// it, so that the scripted replies and the recorded requests stay the test service's own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class TlsFront {
public:
    // Serves `certificate` (PEM, the chain to send) with `key` in front of 127.0.0.1:backend_port.
    // How connections are served: each on a thread of its own (a stalled client holds up no
    // other), or one after the other on the accepting thread (no thread started per
    // connection, for measuring what a call costs).
    enum class Serving { thread_each, one_by_one };
    TlsFront(int backend_port, const std::string &certificate, const std::string &key,
             Serving serving = Serving::thread_each);
    // The same front without TLS: the same reads and relay, to set https beside.
    TlsFront(int backend_port, Serving serving);
    ~TlsFront();
    TlsFront(const TlsFront &) = delete;
    TlsFront &operator=(const TlsFront &) = delete;

    int port() const noexcept { return port_; }
    std::string url(std::string_view path = "/korvane") const;
    // Handshakes completed, and handshakes the client broke off (a refused certificate).
    int handshakes() const noexcept { return handshakes_; }
    int refused_handshakes() const noexcept { return refused_; }
    // Completed handshakes that resumed an earlier session, and that spoke TLS 1.3.
    int resumed_handshakes() const noexcept { return resumed_; }
    int tls13_handshakes() const noexcept { return tls13_; }

private:
    void accept_loop();
    void serve(int fd);
    void relay(const std::function<long(char *, std::size_t)> &read,
                const std::function<bool(const char *, std::size_t)> &write);

    void *context_ = nullptr;  // SSL_CTX*
    int backend_port_;
    Serving serving_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> refused_{0};
    std::atomic<int> resumed_{0};
    std::atomic<int> tls13_{0};
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace korvane::test
