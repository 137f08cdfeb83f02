// test_service.hpp - a real HTTP service on 127.0.0.1 for the tests: it records every
// request (headers and raw body) and answers with a scripted reply, delay, status, raw
// bytes, a trickle or a dropped connection. It runs on POSIX sockets and on Winsock, so that
// the Windows test program scripts the same replies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::test {

struct RecordedRequest {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of a header (name compared without case), or "" when it is missing.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct Reply {
    enum class Mode {
        normal,   // status line, headers, body
        raw,      // `body` is written as it stands: status line and headers included
        drop,     // the connection is closed without a byte
        hang,     // nothing is sent until the service stops
        trickle,  // like normal, one byte per `trickle_interval`
        stall,    // `body` as it stands, then silence with the connection open until the service stops
        endless,  // `body` as it stands, then `repeat` again and again until the client goes away
    };
    int status = 200;
    std::string content_type = "text/xml; charset=utf-8";
    std::string body;
    Mode mode = Mode::normal;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds trickle_interval{100};
    std::string repeat;  // endless: the bytes sent over and over after `body`
};

// A SOAP 1.1 reply whose RPC result holds `text` (escaped here).
std::string soap_reply_body(std::string_view text, std::string_view response = "ns1:resultResponse");
Reply soap_reply(std::string_view text);
Reply soap_fault(std::string_view code, std::string_view message, int status = 500);

class TestService;

// A socket as the platform hands it out: a descriptor, or a Winsock SOCKET.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

}  // namespace korvane::test

namespace korvane {
class Agent;
}

namespace korvane::test {

// Logs `agent` in to `service` as device "dev-1" with session id "4711", with no diagnostic
// log, and leaves the service with no request recorded, answering "OK".
void start_session(Agent &agent, TestService &service);

class TestService {
public:
    TestService();  // listens on 127.0.0.1 at a free port
    ~TestService();
    TestService(const TestService &) = delete;
    TestService &operator=(const TestService &) = delete;

    int port() const noexcept { return port_; }
    std::string url(std::string_view path = "/korvane") const;
    std::string key(std::string_view path = "/korvane") const;  // device key for url(path)

    // The reply to every request from now on (default: a SOAP reply holding "OK").
    void reply_with(Reply reply);
    void reply_with(std::function<Reply(const RecordedRequest &)> script);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    RecordedRequest last_request() const;  // fails the test when there is none
    // Waits until `count` requests have arrived (for calls made on other threads).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    void clear();

private:
    void accept_loop();
    void serve(SocketHandle fd);
    bool sleep_unless_stopped(std::chrono::milliseconds duration);

    SocketHandle listen_fd_{};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::function<Reply(const RecordedRequest &)> script_;
    std::vector<RecordedRequest> requests_;
    // One thread per connection; finished ones are joined as new connections arrive, so that
    // a long run holds no more threads than it has connections open.
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Connection> connections_;
    std::thread acceptor_;
};

}  // namespace korvane::test
