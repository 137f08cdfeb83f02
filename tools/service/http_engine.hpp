// http_engine.hpp - the embedded service's HTTP front, on libmicrohttpd: event threads that
// read every connection as its bytes come (no thread waits on a slow client), a deadline for
// the whole request head, a floor under the rate a body comes at (and, if set, a deadline for
// the whole body), idle connections closed, connections
// capped in total and per peer, and request bodies handed on in pieces as they arrive.
//
// Routes are looked up by method and longest path prefix. A route sees the request head and
// either answers at once (nothing of a body is read) or returns a BodyReader that is fed the
// body and gives the reply when it is whole:
//
//   HttpEngine engine(limits, refusal_formatter);
//   engine.route("GET", "/", [](const HttpHead &) { return HttpRoute::reply({200, "text/plain", "hi"}); });
//   engine.route("POST", "/", [](const HttpHead &head) { return HttpRoute::read(std::make_unique<Upload>(head)); });
//   if (!engine.start("127.0.0.1", 0, &error)) ...;   // engine.port()
//
// Every reply closes its connection (one request per connection, as the agent sends them).
// Over plain http the heads are judged before libmicrohttpd reads them (head_reader.hpp), so
// that every refusal of a malformed head is the service's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace korvane::service {

struct HttpLimits {
    std::chrono::milliseconds head_timeout{10000};  // accept to the end of the request head
    std::chrono::milliseconds body_timeout{0};      // end of the head to the end of the body; 0: none
    // A body must come at `min_rate` bytes a second on average over every `rate_window` (the
    // first window counted from the end of the head); else its connection is closed. 0: no floor.
    std::uint64_t min_rate = 1024;
    std::chrono::milliseconds rate_window{30000};
    std::chrono::milliseconds idle_timeout{10000};  // silence on a connection (whole seconds)
    std::uint64_t max_body = 64u << 20;             // a longer body is refused (413)
    unsigned max_connections = 1000;                // beyond: 503 (and a little further, closed)
    unsigned max_connections_per_peer = 100;        // per client address
    unsigned threads = 4;                           // event threads
    int backlog = 1024;                             // listen queue
    std::string tls_certificate;                    // PEM chain: serve https; "" : plain http
    std::string tls_key;                            // PEM private key of the certificate
};

// The TLS versions and suites a https service offers (a GnuTLS priority string): TLS 1.2 and
// 1.3 only, key exchanges with forward secrecy only (ECDHE, DHE; no static RSA), AEAD ciphers.
// The device's order of preference decides among them: a device sends a key share for the group
// it prefers, and a service that preferred another group it also offers would answer with a
// HelloRetryRequest, one more round trip on every call.
inline constexpr const char *kTlsPriorities =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-PSK:-DHE-PSK:-ECDHE-PSK:-RSA-PSK:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AES-256-CCM:+AES-128-CCM";

struct HttpHead {
    std::string method, path, version;
    std::string query;  // after the '?' ("a=1&wsdl"), its values decoded; "" : none
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string peer;                                          // "ADDRESS:PORT"

    // The first value of a header (names compare without case), or "".
    std::string header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
    std::filesystem::path file;          // when set, the body is this file's contents, streamed
    bool drop = false;                   // close the connection without a reply
    std::chrono::milliseconds delay{0};  // send the reply (or drop) this much later; no thread waits
};

// Why the engine refuses a request by itself; the owner turns it into a reply.
struct HttpRefusal {
    enum Kind { busy, too_large, malformed, no_route } kind;
    int status;           // 503, 413, 400 (431, 501, 505 for a head refused as it came), 405
    std::string message;
    const HttpHead *head; // nullptr when the head was not read
    std::string_view raw; // a head refused as it came (head is nullptr): the bytes received
    std::string peer;     // then: "ADDRESS:PORT" of the client
};

// Takes a request body as it arrives.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next piece of the body. False: the request is refused already; the rest of the body is
    // read and dropped (up to a bound, past which the connection is closed) and finish() still
    // gives the reply.
    virtual bool body(std::string_view bytes) = 0;
    // The whole body has arrived (`too_large`: it grew past the limit and was dropped from
    // there on); the reply.
    virtual HttpResponse finish(bool too_large) = 0;
};

class HttpRoute {
public:
    static HttpRoute reply(HttpResponse reply) { return HttpRoute(std::move(reply), nullptr); }
    static HttpRoute read(std::unique_ptr<BodyReader> reader) { return HttpRoute({}, std::move(reader)); }

    std::optional<HttpResponse> immediate;
    std::unique_ptr<BodyReader> reader;

private:
    HttpRoute(std::optional<HttpResponse> r, std::unique_ptr<BodyReader> b) : immediate(std::move(r)), reader(std::move(b)) {}
};

using RouteHandler = std::function<HttpRoute(const HttpHead &)>;
using RefusalFormatter = std::function<HttpResponse(const HttpRefusal &)>;

// "ADDRESS" and "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6) of a peer.
std::pair<std::string, std::string> peer_address(const ::sockaddr *address);

class HttpEngine {
public:
    HttpEngine(HttpLimits limits, RefusalFormatter refusal);
    ~HttpEngine();
    HttpEngine(const HttpEngine &) = delete;
    HttpEngine &operator=(const HttpEngine &) = delete;

    // Before start(): answer METHOD requests whose path begins with `prefix`.
    void route(std::string method, std::string prefix, RouteHandler handler);

    // Binds (never sharing a port another socket listens on) and starts the event threads.
    // False with a reason naming the address and port when it cannot.
    bool start(const std::string &address, int port, std::string *error);
    // Closes the listening socket: no connection is taken any more, those open go on.
    void stop_accepting();
    // Waits until no connection is open, or `grace` has passed; true when none is open.
    bool wait_idle(std::chrono::milliseconds grace);
    // Closes the listening socket and every connection, and returns. Safe to call twice.
    void stop();
    int port() const noexcept { return port_; }

    struct Counters {
        std::uint64_t connections = 0;  // open now
        std::uint64_t refused_busy = 0; // 503s given
        std::uint64_t dropped = 0;      // connections closed for a missed deadline or a body too slow
    };
    Counters counters() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace korvane::service
