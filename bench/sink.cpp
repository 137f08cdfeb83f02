// sink.cpp - the benchmark sink: accept, read by Content-Length, one write, close; all on one
// epoll thread with non-blocking sockets.
#include "sink.hpp"

#include <korvane/device_key.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <strings.h>
#include <utility>

namespace korvane::bench {
namespace {

// Bodies up to this size are kept whole by a capture.
constexpr std::size_t kCaptureBodyLimit = 64u << 20;
constexpr std::size_t kScratchBytes = 256u << 10;
// A body not kept is moved from the socket to /dev/null through a pipe of this size with
// splice(2), so the sink neither copies it nor shares the cores for a copy while uploads are
// timed: what the upload figures show is then the clients' own cost.
constexpr std::size_t kDiscardPipeBytes = 1u << 20;

// The pipe and /dev/null a serving thread discards through; when the system has no splice from
// a socket, none, and the body is read as before.
class Discard {
public:
    Discard() {
        null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_ < 0 || ::pipe2(pipe_, O_CLOEXEC) != 0) {
            close_all();
            return;
        }
        ::fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kDiscardPipeBytes));
    }
    ~Discard() { close_all(); }
    Discard(const Discard &) = delete;
    Discard &operator=(const Discard &) = delete;

    // Moves up to `most` bytes of `socket` to /dev/null: how many left the socket (0 at the
    // end of the stream), -1 with errno when the socket has none now or failed, -2 when splice
    // cannot be used here at all.
    ssize_t drain(int socket, std::uint64_t most) {
        if (null_ < 0) return -2;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(most, kDiscardPipeBytes));
        const ssize_t in = ::splice(socket, nullptr, pipe_[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (in < 0 && errno == EINVAL) {
            close_all();
            return -2;
        }
        if (in <= 0) return in;
        // The bytes have left the socket whatever happens next: `in` is what the request
        // has moved on by. Should they stick in the pipe, the pipe is given up.
        for (ssize_t out = 0; out < in;) {
            const ssize_t n = ::splice(pipe_[0], nullptr, null_, nullptr, static_cast<std::size_t>(in - out), SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close_all();
                break;
            }
            out += n;
        }
        return in;
    }

private:
    void close_all() {
        for (int &fd : pipe_) if (fd >= 0) ::close(std::exchange(fd, -1));
        if (null_ >= 0) ::close(std::exchange(null_, -1));
    }
    int pipe_[2] = {-1, -1};
    int null_ = -1;
};

std::string make_reply() {
    // Shaped like a real service's RPC reply, and readable by both the agent and the gSOAP
    // client (the response element lies in the namespace the gSOAP client is generated for).
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
        " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
        " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
        " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
        " xmlns:ns1=\"urn:korvane\""
        " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<SOAP-ENV:Body><ns1:queryLimitSpeedResponse>"
        "<result xsi:type=\"xsd:string\">";
    body += kResultText;
    body += "</result></ns1:queryLimitSpeedResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return "HTTP/1.1 200 OK\r\nServer: korvane-bench-sink\r\n"
           "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::uint64_t padded(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

unsigned be16(const std::string &s, std::size_t at) {
    return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

std::uint64_t be32(const std::string &s, std::size_t at) {
    return (std::uint64_t{static_cast<unsigned char>(s[at])} << 24) |
           (std::uint64_t{static_cast<unsigned char>(s[at + 1])} << 16) |
           (std::uint64_t{static_cast<unsigned char>(s[at + 2])} << 8) |
           std::uint64_t{static_cast<unsigned char>(s[at + 3])};
}

// Follows a DIME message as it streams past and keeps the shape of its records.
class DimeShapeReader {
public:
    explicit DimeShapeReader(CapturedRequest &out) : out_(out) {}

    void feed(const char *p, std::size_t n) {
        while (n > 0) {
            std::size_t take = 0;
            switch (phase_) {
                case Phase::header:
                    take = std::min<std::size_t>(n, 12 - head_.size());
                    head_.append(p, take);
                    if (head_.size() == 12) {
                        meta_left_ = padded(be16(head_, 2)) + padded(be16(head_, 4)) +
                                     padded(be16(head_, 6));
                        data_length_ = be32(head_, 8);
                        phase_ = Phase::meta;
                        if (meta_left_ == 0) end_meta();
                    }
                    break;
                case Phase::meta:
                    take = static_cast<std::size_t>(std::min<std::uint64_t>(n, meta_left_));
                    head_.append(p, take);
                    meta_left_ -= take;
                    if (meta_left_ == 0) end_meta();
                    break;
                case Phase::data:
                    take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
                    if (out_.records.size() == 1) out_.envelope.append(p, take);
                    left_ -= take;
                    if (left_ == 0) {
                        left_ = padded(data_length_) - data_length_;
                        phase_ = Phase::pad;
                        if (left_ == 0) phase_ = Phase::header;
                    }
                    break;
                case Phase::pad:
                    take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
                    left_ -= take;
                    if (left_ == 0) phase_ = Phase::header;
                    break;
            }
            p += take;
            n -= take;
        }
    }

private:
    enum class Phase { header, meta, data, pad };
    void end_meta() {
        out_.records.push_back({head_, data_length_, (head_[0] & 1) != 0});
        head_.clear();
        left_ = data_length_;
        phase_ = Phase::data;
        if (left_ == 0) {
            left_ = 0;
            phase_ = Phase::header;
        }
    }

    CapturedRequest &out_;
    Phase phase_ = Phase::header;
    std::string head_;
    std::uint64_t meta_left_ = 0, data_length_ = 0, left_ = 0;
};

}  // namespace

std::string CapturedRequest::header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        const std::string_view line(head.data() + start, end - start);
        const auto colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return {};
}

struct Sink::Serving {
    std::vector<char> scratch = std::vector<char>(kScratchBytes);
    Discard discard;
};

struct Sink::Connection {
    explicit Connection(int socket) : fd(socket) {}
    int fd;
    std::string head;
    bool head_done = false;
    std::uint64_t body_left = 0;
    std::unique_ptr<CapturedRequest> capture;
    std::unique_ptr<DimeShapeReader> dime;
};

const std::string &Sink::reply() {
    static const std::string reply = make_reply();
    return reply;
}

Sink::Sink(SinkMode mode) : mode_(mode) {
    const int nonblocking = mode == SinkMode::epoll ? SOCK_NONBLOCK : 0;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | nonblocking, 0);
    if (listen_fd_ < 0) throw std::runtime_error("sink: socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 4096) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("sink: bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);

    if (mode == SinkMode::workers) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { worker_loop(); });
        return;
    }
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("sink: epoll/eventfd");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the listening socket
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event);
    event.data.ptr = this;  // the wake-up
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
    threads_.emplace_back([this] { epoll_loop(); });
}

Sink::~Sink() {
    stopping_ = true;
    if (mode_ == SinkMode::workers) {
        ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the workers out of accept()
    } else {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    for (std::thread &t : threads_) t.join();
    for (Connection *c : open_) {
        ::close(c->fd);
        delete c;
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    ::close(listen_fd_);
}

std::string Sink::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/korvane"; }

std::string Sink::device_key() const { return encode_device_key(url(), 0x3C); }

void Sink::capture_next() {
    std::lock_guard lock(mutex_);
    captured_ready_ = false;
    capture_armed_ = true;
}

bool Sink::wait_for_capture(CapturedRequest &out) {
    std::unique_lock lock(mutex_);
    if (!captured_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return captured_ready_; }))
        return false;
    out = std::move(captured_);
    captured_ready_ = false;
    return true;
}

double Sink::cpu_seconds() const {
    double seconds = 0;
    for (const std::thread &t : threads_) {
        clockid_t clock;
        timespec used{};
        if (pthread_getcpuclockid(const_cast<std::thread &>(t).native_handle(), &clock) == 0 &&
            clock_gettime(clock, &used) == 0)
            seconds += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
    }
    return seconds;
}

bool Sink::pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) {
        CPU_SET(cpu, &set);
    } else {
        for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    }
    bool ok = true;
    for (std::thread &t : threads_) ok = pthread_setaffinity_np(t.native_handle(), sizeof set, &set) == 0 && ok;
    return ok;
}

void Sink::worker_loop() {
    Serving serving;
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // EINTR, or the listening socket shut down to stop
        auto *c = new Connection(fd);
        if (capture_armed_.exchange(false)) c->capture = std::make_unique<CapturedRequest>();
        on_readable(*c, serving);  // blocking: returns with the connection answered or dropped
    }
}

void Sink::epoll_loop() {
    Serving serving;
    epoll_event events[64];
    while (!stopping_) {
        const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == this) continue;  // woken to stop
            if (tag != nullptr) {
                on_readable(*static_cast<Connection *>(tag), serving);
                continue;
            }
            for (;;) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                auto *c = new Connection(fd);
                open_.insert(c);
                if (capture_armed_.exchange(false)) c->capture = std::make_unique<CapturedRequest>();
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.ptr = c;
                ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
                // The request is often there already: read it without waiting for epoll.
                on_readable(*c, serving);
            }
        }
    }
}

void Sink::on_readable(Connection &c, Serving &serving) {
    std::vector<char> &scratch = serving.scratch;
    for (;;) {
        if (c.head_done && !c.capture && c.body_left > kScratchBytes) {
            const ssize_t moved = serving.discard.drain(c.fd, c.body_left);
            if (moved > 0) {
                c.body_left -= static_cast<std::uint64_t>(moved);
                if (c.body_left == 0) {  // all of it came through the pipe
                    finish(c);
                    return;
                }
                continue;
            }
            if (moved == -1 && errno == EINTR) continue;
            if (moved == -1 && errno == EAGAIN) {
                if (mode_ == SinkMode::epoll) return;
                pollfd p{c.fd, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (moved != -2) {  // the client went away (0), or the socket failed
                drop(c);
                return;
            }
            // -2: no splice here; read it
        }
        const ssize_t n = ::read(c.fd, scratch.data(), scratch.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {  // the client went away
            drop(c);
            return;
        }
        const char *p = scratch.data();
        std::size_t left = static_cast<std::size_t>(n);
        if (!c.head_done) {
            const std::size_t searched = c.head.size() >= 3 ? c.head.size() - 3 : 0;
            c.head.append(p, left);
            const std::size_t end = c.head.find("\r\n\r\n", searched);
            if (end == std::string::npos) {
                if (c.head.size() > 65536) {
                    drop(c);
                    return;
                }
                continue;
            }
            c.head_done = true;
            const std::size_t body_start = end + 4;
            left = c.head.size() - body_start;
            CapturedRequest parsed;
            parsed.head = c.head.substr(0, body_start);
            c.body_left = std::strtoull(parsed.header("Content-Length").c_str(), nullptr, 10);
            if (c.capture) {
                c.capture->head = parsed.head;
                c.capture->body_length = c.body_left;
                c.capture->dime = parsed.header("Content-Type").starts_with("application/dime");
                if (c.capture->dime) c.dime = std::make_unique<DimeShapeReader>(*c.capture);
            }
            // What came after the blank line is body: move it where the loop below takes it.
            std::memcpy(scratch.data(), c.head.data() + body_start, left);
            c.head.resize(body_start);
            p = scratch.data();
        }
        const std::size_t body = static_cast<std::size_t>(std::min<std::uint64_t>(left, c.body_left));
        if (c.capture) {
            if (c.capture->body_length <= kCaptureBodyLimit) c.capture->body.append(p, body);
            if (c.dime) c.dime->feed(p, body);
        }
        c.body_left -= body;
        if (c.body_left == 0) {
            finish(c);
            return;
        }
    }
}

void Sink::finish(Connection &c) {
    const std::string &r = reply();
    // The reply is far smaller than a socket buffer: one send takes it whole.
    [[maybe_unused]] const ssize_t sent = ::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL);
    served_.fetch_add(1, std::memory_order_relaxed);
    if (c.capture) {
        std::lock_guard lock(mutex_);
        captured_ = std::move(*c.capture);
        captured_ready_ = true;
        captured_cv_.notify_all();
    }
    drop(c);
}

void Sink::drop(Connection &c) {
    ::close(c.fd);
    if (mode_ == SinkMode::epoll) open_.erase(&c);
    delete &c;
}

}  // namespace korvane::bench
