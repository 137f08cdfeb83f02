// head_reader.hpp - the accepting side of the plain-http service: it takes every connection,
// watches its request head arrive without reading it (the bytes stay in the socket, looked at
// with MSG_PEEK), and judges it line by line (request_head_check.hpp). A connection whose head
// it takes goes to the HTTP engine, which reads the head as if it had accepted the connection
// itself; one whose head it refuses gets the service's own reply at once, the raw bytes go to
// the refusal hook, and the connection is closed. A head that does not come whole within the
// head deadline is closed without a reply, as the engine closes a late body.
//
//   HeadReader reader(listening_fd, limits, {hand_over, refusal});   // takes the socket
//   reader.start();
//   ...
//   reader.stop_accepting();   // no new connection; heads on their way still judged
//   reader.stop();             // every connection still waiting closed
#pragma once

#include "http_engine.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvane::service {

struct HeadReaderLimits {
    std::chrono::milliseconds head_timeout{10000};  // accept to the end of the head
    std::size_t most_head = 32u << 10;              // a longer head is refused (431)
    std::size_t most_waiting = 4096;                // connections waiting for their heads or closing after a
                                                    // refusal; beyond, none is taken
};

struct HeadReaderHooks {
    // The connection's head is whole and taken: the engine owns the socket from here on,
    // whether it takes it (true) or closes it (false).
    std::function<bool(int fd, const sockaddr *address, socklen_t size)> hand_over;
    // The head is refused: the reply to send. `raw` is what the connection sent so far.
    std::function<HttpResponse(int status, const std::string &message, std::string_view raw, const std::string &peer)> refusal;
};

class HeadReader {
public:
    HeadReader(int listening, HeadReaderLimits limits, HeadReaderHooks hooks);
    ~HeadReader();
    HeadReader(const HeadReader &) = delete;
    HeadReader &operator=(const HeadReader &) = delete;

    // Starts the thread that accepts and judges. False when it cannot be made.
    bool start();
    // The listening socket is closed (by the reader's own thread); heads on their way still count.
    void stop_accepting();
    // The thread ends; the listening socket and every connection still waiting are closed.
    void stop();

    std::size_t waiting() const noexcept { return waiting_count_.load(); }
    // Connections from `host` ("ADDRESS") waiting for their heads: they count against the
    // engine's caps as its own connections do.
    std::size_t waiting_from(const std::string &host) const;
    std::uint64_t dropped() const noexcept { return dropped_.load(); }

private:
    struct Waiting {
        int fd = -1;
        sockaddr_storage address{};
        socklen_t size = 0;
        std::chrono::steady_clock::time_point opened;
        std::string host;      // the client's address
    };
    struct Closing {
        int fd = -1;
        std::chrono::steady_clock::time_point until;
    };
    enum class Next { wait, gone };

    void run();
    bool turn(std::vector<pollfd> &fds);  // one wait and what it brought; false: poll() failed
    void accept_all();
    Next judge(Waiting &w, bool peer_done);
    void refuse(Waiting &w, int status, const std::string &message, std::string_view raw);
    void wake() noexcept;
    void forget(const Waiting &w);

    int listening_;
    HeadReaderLimits limits_;
    HeadReaderHooks hooks_;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_accepting_{false}, stop_{false};
    std::atomic<std::size_t> waiting_count_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::chrono::steady_clock::time_point accept_paused_until_{};
    std::vector<Waiting> waiting_;
    std::vector<Closing> closing_;
    std::vector<char> buffer_;
    mutable std::mutex hosts_mutex_;
    std::unordered_map<std::string, std::size_t> hosts_;  // waiting connections per client address
};

// The bytes of a whole HTTP/1.1 reply that closes its connection, for one written outside the
// engine.
std::string http_reply_bytes(const HttpResponse &reply);

}  // namespace korvane::service
