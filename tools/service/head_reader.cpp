// head_reader.cpp - one thread that accepts, looks at each head as it grows and hands it on
// or refuses it.
//
// A head is looked at with MSG_PEEK and so stays in the socket for the engine. To wake only
// when more of it has come, the socket's SO_RCVLOWAT is set one byte past what was seen
// (poll() honours it for TCP); it is set back to 1 before the engine takes the socket. A
// refused connection gets its reply, has what it sent read and dropped (closing a socket with
// unread bytes would reset the connection and could lose the reply), is shut for writing and
// is closed once the client closes too, or after a second.
#include "head_reader.hpp"

#include "request_head_check.hpp"

#include <microhttpd.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace korvane::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLinger = 1s;         // a refused connection's time to read its reply and close
constexpr int kAcceptsPerWake = 64;  // connections taken at one wake, so the waiting ones keep their turn

void set_low_water(int fd, std::size_t bytes) {
    const int value = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
}

}  // namespace

std::string http_reply_bytes(const HttpResponse &reply) {
    std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " + MHD_get_reason_phrase_for(static_cast<unsigned>(reply.status)) + "\r\n";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char date[64];
    if (::gmtime_r(&now, &utc) && std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc))
        bytes += std::string("Date: ") + date + "\r\n";
    bytes += "Content-Type: " + reply.content_type + "\r\n";
    bytes += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    bytes += "Connection: close\r\n";
    for (const auto &[name, value] : reply.headers) bytes += name + ": " + value + "\r\n";
    return bytes + "\r\n" + reply.body;
}

HeadReader::HeadReader(int listening, HeadReaderLimits limits, HeadReaderHooks hooks)
    : listening_(listening), limits_(limits), hooks_(std::move(hooks)), buffer_(limits.most_head + 1) {}

HeadReader::~HeadReader() {
    stop();
    if (listening_ >= 0) ::close(listening_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool HeadReader::start() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void HeadReader::wake() noexcept {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void HeadReader::stop_accepting() {
    stop_accepting_ = true;
    wake();
}

void HeadReader::stop() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
}

void HeadReader::accept_all() {
    for (int i = 0; i < kAcceptsPerWake && waiting_.size() + closing_.size() < limits_.most_waiting; ++i) {
        Waiting w;
        w.size = sizeof w.address;
        w.fd = ::accept4(listening_, reinterpret_cast<sockaddr *>(&w.address), &w.size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (w.fd < 0) {
            // Out of descriptors: the connections wait in the listen queue a little while,
            // rather than the thread spinning on a socket it cannot take from.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_paused_until_ = Clock::now() + 100ms;
            return;
        }
        w.opened = Clock::now();
        w.host = peer_address(reinterpret_cast<const sockaddr *>(&w.address)).first;
        {
            std::lock_guard lock(hosts_mutex_);
            ++hosts_[w.host];
            ++waiting_count_;
        }
        waiting_.push_back(std::move(w));
    }
}

std::size_t HeadReader::waiting_from(const std::string &host) const {
    std::lock_guard lock(hosts_mutex_);
    const auto it = hosts_.find(host);
    return it == hosts_.end() ? 0 : it->second;
}

void HeadReader::forget(const Waiting &w) {
    std::lock_guard lock(hosts_mutex_);
    if (const auto it = hosts_.find(w.host); it != hosts_.end() && --it->second == 0) hosts_.erase(it);
    --waiting_count_;
}

HeadReader::Next HeadReader::judge(Waiting &w, bool peer_done) {
    const ssize_t n = ::recv(w.fd, buffer_.data(), buffer_.size(), MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Next::wait;
    if (n <= 0) {  // closed or reset before a whole head: nothing to answer
        forget(w);
        ::close(w.fd);
        return Next::gone;
    }
    const std::string_view received(buffer_.data(), static_cast<std::size_t>(n));
    const HeadVerdict verdict = check_request_head(received, limits_.most_head);
    switch (verdict.state) {
        case HeadVerdict::incomplete:
            if (peer_done) {  // the client has ended its side with half a head
                forget(w);
                ::close(w.fd);
                return Next::gone;
            }
            set_low_water(w.fd, received.size() + 1);
            return Next::wait;
        case HeadVerdict::whole:
            set_low_water(w.fd, 1);
            forget(w);
            hooks_.hand_over(w.fd, reinterpret_cast<const sockaddr *>(&w.address), w.size);
            return Next::gone;
        case HeadVerdict::refused:
            refuse(w, verdict.status, verdict.message, received);
            forget(w);
            return Next::gone;
    }
    return Next::wait;
}

void HeadReader::refuse(Waiting &w, int status, const std::string &message, std::string_view raw) {
    // Throws nothing: a reply that cannot be made (memory ran short) leaves only the close.
    std::string reply;
    try {
        reply = http_reply_bytes(hooks_.refusal(status, message, raw, peer_address(reinterpret_cast<const sockaddr *>(&w.address)).second));
    } catch (...) {
        reply.clear();
    }
    // What was looked at is read now, so that the close that follows sends no reset.
    [[maybe_unused]] const ssize_t taken = ::recv(w.fd, buffer_.data(), raw.size(), MSG_DONTWAIT);
    [[maybe_unused]] const ssize_t sent = ::send(w.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(w.fd, SHUT_WR);
    set_low_water(w.fd, 1);
    closing_.push_back({w.fd, Clock::now() + kLinger});  // room reserved by turn()
}

bool HeadReader::turn(std::vector<pollfd> &fds) {
    if (stop_accepting_ && listening_ >= 0) {
        ::close(listening_);
        listening_ = -1;
    }
    const auto now = Clock::now();
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    // Refused connections still closing count too: a flood of bad heads holds no more
    // descriptors than one of slow heads.
    const bool accepting = listening_ >= 0 && waiting_.size() + closing_.size() < limits_.most_waiting &&
                           now >= accept_paused_until_;
    fds.push_back({accepting ? listening_ : -1, POLLIN, 0});
    for (const Waiting &w : waiting_) fds.push_back({w.fd, POLLIN | POLLRDHUP, 0});
    for (const Closing &c : closing_) fds.push_back({c.fd, POLLIN, 0});

    auto until = now + 1s;
    if (listening_ >= 0 && !accepting && accept_paused_until_ > now) until = std::min(until, accept_paused_until_);
    for (const Waiting &w : waiting_) until = std::min(until, w.opened + limits_.head_timeout);
    for (const Closing &c : closing_) until = std::min(until, c.until);
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration::zero()));
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms.count())) < 0 && errno != EINTR) return false;

    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    const auto after = Clock::now();
    // Room for every refusal this turn can make, so that nothing below allocates once a
    // connection has been handed on or closed.
    closing_.reserve(closing_.size() + waiting_.size());
    // The ones waiting for their heads, then the refused ones closing, each in the order of
    // the pollfd list; a refusal made while judging joins closing_ after those polled.
    const std::size_t polled_closing = closing_.size();
    std::vector<Waiting> still_waiting;
    still_waiting.reserve(waiting_.size());
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        Waiting &w = waiting_[i];
        const short events = fds[2 + i].revents;
        // Forgotten before it is handed on, so that the engine does not count it twice.
        Next next = Next::wait;
        if (events & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
            try {
                next = judge(w, (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
            } catch (const std::exception &) {
                next = Next::wait;  // judging ran out of memory before anything changed: next turn
            }
        }
        if (next == Next::gone) continue;
        if (after - w.opened >= limits_.head_timeout) {  // no whole head in time: closed, no reply
            forget(w);
            ::shutdown(w.fd, SHUT_RDWR);
            ::close(w.fd);
            ++dropped_;
            continue;
        }
        still_waiting.push_back(std::move(w));
    }
    std::vector<Closing> still_closing;
    still_closing.reserve(closing_.size());
    for (std::size_t i = 0; i < closing_.size(); ++i) {
        Closing &c = closing_[i];
        if (i < polled_closing && fds[2 + waiting_.size() + i].revents) {
            const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ::close(c.fd);
                continue;
            }
        }
        if (after >= c.until) {
            ::close(c.fd);
            continue;
        }
        still_closing.push_back(c);
    }
    waiting_ = std::move(still_waiting);
    closing_ = std::move(still_closing);
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) accept_all();
    return true;
}

void HeadReader::run() {
    std::vector<pollfd> fds;
    while (!stop_) {
        try {
            if (!turn(fds)) break;
        } catch (const std::exception &) {
            // Memory ran short in the middle of a turn: the connections stay where they were,
            // and the next turn tries again.
            std::this_thread::sleep_for(10ms);
        }
    }
    for (const Waiting &w : waiting_) ::close(w.fd);
    for (const Closing &c : closing_) ::close(c.fd);
    waiting_.clear();
    closing_.clear();
    waiting_count_ = 0;
    std::lock_guard lock(hosts_mutex_);
    hosts_.clear();
}

}  // namespace korvane::service
