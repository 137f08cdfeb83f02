// posix/plain_http_transport.cpp - one HTTP/1.1 POST over a socket of its own, in four phases:
// resolve the host, connect, send the request, receive the reply. One Deadline keeps the
// waits of the call (soap/wait_rule.hpp), watching the socket's send queue while the request
// goes out, and every wait asks it how long it may last.
#include "soap/posix/plain_http_transport.hpp"

#include "soap/posix/http_reply_parser.hpp"
#include "soap/posix/resolver.hpp"
#include "soap/posix/send_watch.hpp"
#include "soap/transport_rules.hpp"
#include "soap/wait_rule.hpp"

#include <korvane/status.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>
#include <vector>

namespace korvane {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// A file goes to the socket in sendfile calls of at most this many bytes. Asked for far more
// than the socket buffer takes, a call on a non-blocking socket reads ahead into the kernel's
// pipe what the full buffer then refuses, and the next call reads it again: with the whole
// file asked for at once, a 1 GiB upload on loopback cost ten times the CPU.
constexpr std::uint64_t kSendfileBytes = 256u << 10;

// ---------------------------------------------------------------------------------------
// The limits of one call

class Deadline {
public:
    Deadline(std::uint32_t timeout_ms, const TransportSettings &settings) : rule_(timeout_ms, settings) {}

    Clock::time_point start() const noexcept { return rule_.start(); }
    // The socket whose send queue tells what the network took.
    void watch(int fd) noexcept { fd_ = fd; }
    void connected() noexcept { rule_.connected(); }
    void wrote(std::uint64_t bytes) noexcept {
        written_ += bytes;
        rule_.moved();
    }
    // Nothing more of the request will be handed to the socket.
    void request_written() noexcept { all_written_ = true; }

    // How long the next wait may last, in milliseconds for poll(); throws timed_out when the
    // current wait has run out.
    int wait_ms() {
        const Clock::time_point now = Clock::now();
        if (rule_.phase() == WaitRule::Phase::sending && fd_ >= 0)
            watch_.observe(fd_, written_, all_written_, rule_, now);
        const long long cap = rule_.phase() == WaitRule::Phase::sending ? kSendWatchSliceMs : 24 * 3600 * 1000;
        return static_cast<int>(rule_.wait_ms(cap, now));
    }

private:
    WaitRule rule_;
    SendWatch watch_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    bool all_written_ = false;
};

// Waits for `events` on `fd` within the deadline; returns the events that came.
short wait_for(int fd, short events, Deadline &deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, deadline.wait_ms());
        if (n > 0) return p.revents;
        if (n < 0 && errno != EINTR) throw Failure(status::transport_failure, std::strerror(errno));
    }
}

// A socket that closes itself.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket &operator=(Socket &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------------------
// Phase 1: the addresses of the host (posix/resolver.hpp)

// ---------------------------------------------------------------------------------------
// Phase 2: the connection. The connect is not waited for: the first write waits for it, so a
// call on a ready network costs no poll of its own.

[[noreturn]] void cannot_connect(const HttpUrl &url, int error) {
    throw Failure(status::cannot_connect, connect_failure_detail(url.host, url.port, std::strerror(error)));
}

Socket open_socket(const Address &address, int &error) {
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        error = errno;
        return socket;
    }
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address.storage), address.length) != 0 &&
        errno != EINPROGRESS) {
        error = errno;
        return Socket();
    }
    return socket;
}

// Waits until the connection is made; false with `error` when it failed.
bool wait_connected(int fd, Deadline &deadline, int &error) {
    wait_for(fd, POLLOUT, deadline);
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return false;
    deadline.connected();
    return true;
}

Socket connect_to(const HttpUrl &url, const std::vector<Address> &addresses, Deadline &deadline) {
    int error = ECONNREFUSED;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Socket socket = open_socket(addresses[i], error);
        if (socket.get() < 0) continue;
        // With more addresses to try, this one is waited for here; the last one's wait is
        // left to the first write.
        if (i + 1 < addresses.size() && !wait_connected(socket.get(), deadline, error)) continue;
        return socket;
    }
    cannot_connect(url, error);
}

// ---------------------------------------------------------------------------------------
// Phase 3: the request

bool is_connect_error(int error) {
    return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT ||
           error == EADDRNOTAVAIL || error == ENETDOWN || error == EHOSTDOWN;
}

class Sender {
public:
    Sender(int fd, const HttpUrl &url, Deadline &deadline, const HttpRequest &request, std::uint64_t total)
        : fd_(fd), url_(url), deadline_(deadline), progress_(request, total), written_(request.body_written) {}

    // Sends the bytes of `parts` whole (MSG_MORE when more is to follow).
    void send(std::span<iovec> parts, bool more) {
        std::size_t first = 0;
        while (first < parts.size()) {
            stop_if_answered();
            msghdr message{};
            message.msg_iov = parts.data() + first;
            message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
            const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    wait_writable();
                    continue;
                }
                failed(errno);
            }
            sent(static_cast<std::uint64_t>(n), true);
            std::size_t left = static_cast<std::size_t>(n);
            while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
            if (left > 0) {
                parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
            while (first < parts.size() && parts[first].iov_len == 0) ++first;
        }
    }

    // Sends `length` bytes of `file` from `offset`; returns how many went before the file
    // ended (fewer than `length` only when it ended early).
    std::uint64_t send_file(int file, std::uint64_t offset, std::uint64_t length) {
        std::uint64_t done = 0;
        while (done < length) {
            stop_if_answered();
            off_t at = static_cast<off_t>(offset + done);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kSendfileBytes));
            const ssize_t n = ::sendfile(fd_, file, &at, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    wait_writable();
                    continue;
                }
                if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || is_connect_error(errno))
                    failed(errno);
                throw Failure(status::read_fault, std::strerror(errno));
            }
            if (n == 0) break;  // the file is shorter than it was
            done += static_cast<std::uint64_t>(n);
            sent(static_cast<std::uint64_t>(n), false);
        }
        return done;
    }

    // TCP_CORK on (or off): while on, the kernel sends only full segments, so a file sent in
    // pieces does not leave a short segment at the end of each piece; off sends what is left.
    void cork(bool on) noexcept {
        const int value = on ? 1 : 0;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }

    void report_start() { progress_.sent(0); }
    bool reply_waiting() const noexcept { return reply_waiting_; }
    std::uint64_t body_sent() const noexcept { return body_sent_; }

private:
    // Between two sends of the body: a reply that has begun to arrive ends the sending (the
    // request will not be whole, and the reply answers no whole request).
    void stop_if_answered() {
        if (!connected_ || body_sent_ == 0) return;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            reply_waiting_ = true;
            throw StopSending{};
        }
    }

    void wait_writable() {
        const short events = wait_for(fd_, POLLOUT | POLLIN, deadline_);
        if (!connected_ && (events & (POLLERR | POLLHUP))) {  // the connection was not made
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
            cannot_connect(url_, error != 0 ? error : ECONNREFUSED);
        }
        if (events & POLLIN) {
            // The service answered before the request was whole (a refusal of its size, say):
            // stop sending and read what it says.
            reply_waiting_ = true;
            throw StopSending{};
        }
    }

    [[noreturn]] void failed(int error) {
        if (!connected_ && is_connect_error(error)) cannot_connect(url_, error);
        // The service may have answered and closed before taking the whole request.
        reply_waiting_ = true;
        throw StopSending{};
    }

    void sent(std::uint64_t bytes, bool from_head) {
        if (!connected_) {
            connected_ = true;
            connected_us = static_cast<std::uint64_t>(
                duration_cast<microseconds>(Clock::now() - deadline_.start()).count());
            deadline_.connected();
        }
        deadline_.wrote(bytes);
        if (from_head && head_left_ > 0) {
            const std::uint64_t head = std::min(head_left_, bytes);
            head_left_ -= head;
            bytes -= head;
        }
        body_sent_ += bytes;
        if (written_) *written_ = body_sent_;
        progress_.sent(body_sent_);
    }

    int fd_;
    const HttpUrl &url_;
    Deadline &deadline_;
    ProgressReport progress_;
    std::uint64_t body_sent_ = 0;
    std::uint64_t *written_;
    bool connected_ = false;
    bool reply_waiting_ = false;

public:
    std::uint64_t head_left_ = 0;  // bytes of the head not yet sent
    std::uint64_t connected_us = 0;  // when the first bytes went out
    struct StopSending {};
};

iovec io(std::string_view bytes) { return {const_cast<char *>(bytes.data()), bytes.size()}; }

// SIGPIPE held off this thread while sendfile writes to a socket the peer may have closed
// (sendfile has no MSG_NOSIGNAL); a SIGPIPE raised meanwhile is taken back before the mask goes.
class NoSigpipe {
public:
    NoSigpipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~NoSigpipe() {
        sigset_t pipe, pending;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
            const timespec now{0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

// A body from memory, or a streamed body up to kInlineBodyBytes read whole first: sent with the
// head in one sendmsg.
void send_whole(Sender &sender, const std::string &head, std::string_view body) {
    iovec parts[2] = {io(head), io(body)};
    sender.send(parts, false);
}

// A streamed body: memory pieces with sendmsg (MSG_MORE while more follows), file pieces with
// sendfile, each file's last byte held back until the file is checked.
void send_pieces(Sender &sender, const std::string &head, BodySource &source) {
    const std::span<const BodyPiece> pieces = source.pieces();
    NoSigpipe no_sigpipe;
    sender.cork(true);
    std::vector<iovec> pending{io(head)};
    auto flush = [&](bool more) {
        if (pending.empty()) return;
        sender.send(pending, more);
        pending.clear();
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const BodyPiece &piece = pieces[i];
        if (piece.file < 0) {
            if (!piece.bytes.empty()) pending.push_back(io(piece.bytes));
            continue;
        }
        flush(true);
        std::uint64_t sent = 0;
        if (piece.length > 0) sent = sender.send_file(piece.file, piece.offset, piece.length - 1);
        if (!source.file_piece_sent(i, sent) ||
            (piece.length > 0 && sender.send_file(piece.file, piece.offset + piece.length - 1, 1) != 1 &&
             !source.file_piece_sent(i, BodySource::kEndedEarly)))
            throw source.failure() ? *source.failure() : Failure(status::file_changed);
    }
    flush(false);
    sender.cork(false);
}

// A streamed body that can only be read: in buffers of 64 KiB.
void send_read(Sender &sender, const std::string &head, BodySource &source) {
    std::vector<char> buffer(64u << 10);
    iovec first = io(head);
    sender.send(std::span(&first, 1), true);
    for (;;) {
        const std::size_t n = source.read(buffer.data(), buffer.size());
        if (n == BodySource::kReadError) throw source.failure() ? *source.failure() : Failure(status::read_fault);
        if (n == 0) break;
        iovec part{buffer.data(), n};
        sender.send(std::span(&part, 1), false);
    }
}

// ---------------------------------------------------------------------------------------
// Phase 4: the reply

void receive(int fd, Deadline &deadline, HttpReplyParser &parser, HttpReply &times_of) {
    char buffer[16 << 10];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (!parser.started())
                times_of.first_byte_us = static_cast<std::uint64_t>(
                    duration_cast<microseconds>(Clock::now() - deadline.start()).count());
            parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (parser.complete()) return;
            continue;
        }
        if (n == 0) {
            parser.feed_end();
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(fd, POLLIN, deadline);
            continue;
        }
        // A reset: the reply is cut wherever it had got to.
        throw Failure(status::connection_reset, std::string(!parser.started() ? kClosedBeforeReply
                                                            : parser.in_head() ? kClosedInHead
                                                                               : kClosedInBody));
    }
}

// One exchange, in its four phases.
HttpReply exchange(const HttpUrl &url, const HttpRequest &request, const TransportSettings &settings) {
    Deadline deadline(request.timeout_ms, settings);
    try {
        const OutgoingBody body(request);
        const std::string head = request_head(url, request, body.length());

        const std::vector<Address> addresses =
            resolve(url.host, url.port, [&deadline] { return deadline.wait_ms(); });
        Socket socket = connect_to(url, addresses, deadline);
        deadline.watch(socket.get());

        HttpReply times;
        Sender sender(socket.get(), url, deadline, request, body.length());
        sender.head_left_ = head.size();
        bool stopped = false;
        try {
            if (request.source) sender.report_start();
            if (!body.streamed()) send_whole(sender, head, body.bytes());
            else if (!body.stream()->pieces().empty()) send_pieces(sender, head, *body.stream());
            else send_read(sender, head, *body.stream());
        } catch (const Sender::StopSending &) {
            stopped = true;
        }
        deadline.request_written();

        HttpReplyParser parser(request.traced);
        try {
            receive(socket.get(), deadline, parser, times);
        } catch (const Failure &failure) {
            // A service that stopped the upload without a reply reset the connection.
            if (stopped && !parser.started()) throw Failure(status::connection_reset, std::string(kResetWhileSending));
            throw;
        }
        HttpReply reply = parser.take();
        reply.connect_us = sender.connected_us;
        reply.first_byte_us = times.first_byte_us;
        reply.total_us = static_cast<std::uint64_t>(duration_cast<microseconds>(Clock::now() - deadline.start()).count());
        reply.body_sent = sender.body_sent();
        reply.body_length = body.length();
        return reply;
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

class PlainHttpTransport final : public Transport {
public:
    HttpReply post(const HttpRequest &request, const TransportSettings &settings) override {
        const std::optional<HttpUrl> url = parse_plain_http_url(request.url);
        if (!url) throw Failure(status::invalid_url, "not a plain http:// URL");
        return exchange(*url, request, settings);
    }
    std::string_view name() const noexcept override { return "korvane's own (plain http)"; }
    std::optional<std::string> head(const HttpRequest &request) const override {
        const std::uint64_t length = request.source ? request.source->size() : request.body.size();
        return request_head_for(request.url, request, length);
    }
};

}  // namespace

bool plain_http_takes(const HttpRequest &request, const TransportSettings &settings) {
    return settings.choice == TransportChoice::automatic && settings.proxy.empty() &&
           parse_plain_http_url(request.url).has_value();
}

std::unique_ptr<Transport> make_plain_http_transport() {
    try {
        return std::make_unique<PlainHttpTransport>();
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

}  // namespace korvane
