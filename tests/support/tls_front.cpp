// tls_front.cpp - one thread accepts; one thread per connection (or the accepting thread, one
// connection after the other) shakes hands unless the front is plain, reads the request,
// passes it to the plain service and relays the reply until the service closes.
#include "tls_front.hpp"

#include "loopback_io.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>

namespace korvane::test {
namespace {

SSL_CTX *context(void *p) { return static_cast<SSL_CTX *>(p); }

}  // namespace

TlsFront::TlsFront(int backend_port, const std::string &certificate, const std::string &key, Serving serving)
    : backend_port_(backend_port), serving_(serving) {
    // OpenSSL writes with write(2), which raises SIGPIPE once a client that refused the
    // certificate has gone; the test program takes that as the error return it also is.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("SSL_CTX_new");
    context_ = ctx;
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot load " + certificate + " or " + key);
    }
    listen_fd_ = listen_loopback(port_);
    if (listen_fd_ < 0) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("listen");
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::TlsFront(int backend_port, Serving serving) : backend_port_(backend_port), serving_(serving) {
    listen_fd_ = listen_loopback(port_);
    if (listen_fd_ < 0) throw std::runtime_error("listen");
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
    stopping_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    for (std::thread &t : connections_) t.join();
    SSL_CTX_free(context(context_));
}

std::string TlsFront::url(std::string_view path) const {
    return (context_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

void TlsFront::accept_loop() {
    if (serving_ == Serving::thread_each) {
        accept_until_stopped(listen_fd_, stopping_, mutex_, connections_, [this](int fd) { serve(fd); });
        return;
    }
    while (!stopping_) {
        if (!wait_readable(listen_fd_, 50)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        limit_waits(fd);
        serve(fd);
        ::close(fd);
    }
}

void TlsFront::serve(int fd) {
    // The handshake's flights, the tickets after it and the relayed reply go out as they are
    // written, not held back for the client's acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!context_) {
        relay(
            [&](char *buffer, std::size_t capacity) { return static_cast<long>(::recv(fd, buffer, capacity, 0)); },
            [&](const char *data, std::size_t size) { return send_all(fd, std::string_view(data, size)); });
        return;
    }
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context(context_)), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        ++refused_;
        return;
    }
    ++handshakes_;
    if (SSL_session_reused(ssl.get())) ++resumed_;
    if (SSL_version(ssl.get()) == TLS1_3_VERSION) ++tls13_;
    relay(
        [&](char *buffer, std::size_t capacity) {
            return static_cast<long>(SSL_read(ssl.get(), buffer, static_cast<int>(capacity)));
        },
        [&](const char *data, std::size_t size) { return SSL_write(ssl.get(), data, static_cast<int>(size)) > 0; });
    SSL_shutdown(ssl.get());
    ERR_clear_error();
}

void TlsFront::relay(const std::function<long(char *, std::size_t)> &read,
                     const std::function<bool(const char *, std::size_t)> &write) {
    std::string request;
    const std::size_t head = read_request(read, request);
    if (head == 0) return;

    const int backend = connect_loopback(backend_port_);
    if (backend < 0) return;
    limit_waits(backend);
    if (send_all(backend, request)) {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(backend, chunk, sizeof chunk, 0);
            if (n <= 0 || !write(chunk, static_cast<std::size_t>(n))) break;
        }
    }
    ::close(backend);
}

}  // namespace korvane::test
