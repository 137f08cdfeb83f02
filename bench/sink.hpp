// sink.hpp - the loopback HTTP service the benchmarks call: it reads each request by its
// Content-Length, answers one fixed SOAP reply and closes the connection.
//
// It does as little as a server can, so that what the benchmarks time is the client (a large
// body it does not keep goes to /dev/null with splice(2), without a copy). It
// counts its own CPU time, so a run can show how busy it was, and it comes in two builds
// (blocking workers, epoll) so that a run can show the clients' figures do not hang on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace korvane::bench {

// The result text the fixed reply carries. It also serves as a login reply ("0000", a
// separator, an all-digit session id).
inline constexpr std::string_view kResultText = "0000,20240601120000";

// One DIME record as it went over the wire, its data left out (except the first record's,
// the envelope): enough to send the same bytes again from the same files.
struct DimeRecordShape {
    std::string head;           // the 12-byte header and the padded options, id and type
    std::uint64_t data_length;  // unpadded
    bool chunked;               // CF: the payload goes on in the next record
};

// A request the sink was asked to keep.
struct CapturedRequest {
    std::string head;      // request line and headers, up to and with the blank line
    std::string body;      // the whole body when it is small, else empty
    std::uint64_t body_length = 0;
    bool dime = false;     // Content-Type: application/dime
    std::vector<DimeRecordShape> records;  // the DIME records, when `dime`
    std::string envelope;  // the data of the first DIME record, when `dime`
    std::string header(std::string_view name) const;  // "" when missing
};

// How the sink serves. Both read by Content-Length, answer the same bytes and close.
enum class SinkMode {
    workers,  // two threads, each accepting and serving one connection at a time, blocking
    epoll,    // one thread, non-blocking sockets under epoll
};

class Sink {
public:
    explicit Sink(SinkMode mode = SinkMode::workers);  // 127.0.0.1, a free port
    ~Sink();
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    int port() const noexcept { return port_; }
    SinkMode mode() const noexcept { return mode_; }
    std::string url() const;         // http://127.0.0.1:<port>/korvane
    std::string device_key() const;  // a key decoding to url()
    static const std::string &reply();  // the whole HTTP reply, status line to body

    // Keeps the next request that arrives; waits for it up to five seconds.
    void capture_next();
    bool wait_for_capture(CapturedRequest &out);

    // Requests answered and CPU time the serving threads have used, since start.
    std::uint64_t served() const noexcept { return served_.load(std::memory_order_relaxed); }
    double cpu_seconds() const;

    // Keeps the serving threads on one CPU (all CPUs again with -1); false when it cannot.
    bool pin_to(int cpu);

private:
    struct Connection;
    struct Serving;  // one serving thread's scratch buffer and discard pipe
    void epoll_loop();
    void worker_loop();
    // Reads what is there (all of the request, on a blocking socket); answers once it is whole.
    void on_readable(Connection &c, Serving &serving);
    void finish(Connection &c);
    void drop(Connection &c);  // closes the socket and forgets the connection

    SinkMode mode_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> served_{0};
    std::atomic<bool> capture_armed_{false};
    std::mutex mutex_;
    std::condition_variable captured_cv_;
    bool captured_ready_ = false;
    CapturedRequest captured_;
    std::unordered_set<Connection *> open_;  // epoll mode; touched by its thread only
    std::vector<std::thread> threads_;
};

}  // namespace korvane::bench
