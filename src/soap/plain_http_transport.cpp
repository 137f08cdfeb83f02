// plain_http_transport.cpp - one HTTP/1.1 POST over a socket of its own, in four phases:
// resolve the host, connect, send the request, receive the reply. One Deadline keeps the
// waits of the call (soap/wait_rule.hpp), watching the socket's send queue while the request
// goes out, and every wait asks it how long it may last.
#include "soap/plain_http_transport.hpp"

#include "soap/http_reply_parser.hpp"
#include "soap/send_watch_posix.hpp"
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

// ---------------------------------------------------------------------------------------
// The URL

namespace {

std::optional<PlainHttpUrl> parse_url(std::string_view url, std::string_view scheme, std::uint16_t default_port) {
    // The URL ends at its first zero byte, as a C string does.
    if (const auto zero = url.find('\0'); zero != std::string_view::npos) url = url.substr(0, zero);
    if (url.size() <= scheme.size() || strncasecmp(url.data(), scheme.data(), scheme.size()) != 0)
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    for (const char c : target)  // what libcurl would escape or refuse is left to it
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;

    PlainHttpUrl parts;
    parts.port = default_port;
    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        in6_addr address{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return std::nullopt;
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.empty()) return std::nullopt;
        for (const char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return std::nullopt;
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        parts.port = static_cast<std::uint16_t>(value);
    }
    parts.host = host;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + text + "]".
    if (authority.front() == '[') parts.host_header.append(1, '[').append(parts.host).append(1, ']');
    else parts.host_header = parts.host;
    if (parts.port != default_port) parts.host_header.append(1, ':').append(std::to_string(parts.port));
    if (target.empty() || target.front() != '/') parts.target.assign(1, '/');
    parts.target.append(target);
    return parts;
}

}  // namespace

std::optional<PlainHttpUrl> parse_plain_http_url(std::string_view url) { return parse_url(url, "http://", 80); }

std::string request_head(const PlainHttpUrl &url, const HttpRequest &request, std::uint64_t length) {
    std::string head;
    head.reserve(160 + url.target.size() + url.host_header.size() + request.soap_action.size());
    head += "POST ";
    head += url.target;
    head += " HTTP/1.1\r\nHost: ";
    head += url.host_header;
    head += "\r\nUser-Agent: korvane\r\nAccept: */*\r\nContent-Type: ";
    head += request.content_type;
    head += "\r\nSOAPAction: \"";
    head += request.soap_action;
    head += "\"\r\n";
    for (const HeaderField &field : request.extra_headers) (((head += field.name) += ": ") += field.value) += "\r\n";
    head += "Content-Length: ";
    char digits[24];
    head.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
    head += "\r\n\r\n";
    return head;
}

std::optional<std::string> request_head_for(std::string_view url, const HttpRequest &request, std::uint64_t length) {
    std::optional<PlainHttpUrl> parts = parse_url(url, "http://", 80);
    if (!parts) parts = parse_url(url, "https://", 443);
    if (!parts) return std::nullopt;
    return request_head(*parts, request, length);
}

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
// Phase 1: the addresses of the host

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Lookups that outlived their call: glibc still writes into them, so they are freed only
// once it has finished with them.
class AbandonedLookups {
public:
    void add(gaicb *lookup) {
        std::lock_guard lock(mutex_);
        sweep();
        lookups_.push_back(lookup);
    }

private:
    void sweep() {
        std::erase_if(lookups_, [](gaicb *lookup) {
            if (gai_error(lookup) == EAI_INPROGRESS) return false;
            release(lookup);
            return true;
        });
    }
    std::mutex mutex_;
    std::vector<gaicb *> lookups_;

public:
    static void release(gaicb *lookup) {
        if (lookup->ar_result) freeaddrinfo(lookup->ar_result);
        delete[] lookup->ar_name;
        delete lookup->ar_request;
        delete lookup;
    }
};

AbandonedLookups &abandoned() {
    static AbandonedLookups *lookups = new AbandonedLookups;  // never destroyed: glibc may still hold some
    return *lookups;
}

std::vector<Address> resolve(const PlainHttpUrl &url, Deadline &deadline) {
    Address numeric;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&numeric.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&numeric.storage);
    if (inet_pton(AF_INET, url.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(url.port);
        numeric.length = sizeof *v4;
        return {numeric};
    }
    if (inet_pton(AF_INET6, url.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(url.port);
        numeric.length = sizeof *v6;
        return {numeric};
    }

    // A name: looked up by glibc on a thread of its own, so that the deadline holds.
    auto *lookup = new gaicb{};
    lookup->ar_name = [&] {
        char *name = new char[url.host.size() + 1];
        std::memcpy(name, url.host.c_str(), url.host.size() + 1);
        return name;
    }();
    auto *hints = new addrinfo{};
    hints->ai_family = AF_UNSPEC;
    hints->ai_socktype = SOCK_STREAM;
    hints->ai_flags = AI_ADDRCONFIG;
    lookup->ar_request = hints;
    gaicb *list[] = {lookup};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        AbandonedLookups::release(lookup);
        throw Failure(status::name_not_resolved, unresolved_detail(url.host));
    }
    for (;;) {
        int wait_ms;
        try {
            wait_ms = deadline.wait_ms();
        } catch (...) {
            if (gai_cancel(lookup) == EAI_CANCELED) AbandonedLookups::release(lookup);
            else abandoned().add(lookup);
            throw;
        }
        const timespec limit{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
        gai_suspend(list, 1, &limit);
        if (gai_error(lookup) != EAI_INPROGRESS) break;
    }
    std::vector<Address> addresses;
    if (gai_error(lookup) == 0) {
        for (const addrinfo *a = lookup->ar_result; a; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            Address address;
            std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
            address.length = a->ai_addrlen;
            if (a->ai_family == AF_INET) reinterpret_cast<sockaddr_in *>(&address.storage)->sin_port = htons(url.port);
            else if (a->ai_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&address.storage)->sin6_port = htons(url.port);
            else continue;
            addresses.push_back(address);
        }
    }
    AbandonedLookups::release(lookup);
    if (addresses.empty()) throw Failure(status::name_not_resolved, unresolved_detail(url.host));
    return addresses;
}

// ---------------------------------------------------------------------------------------
// Phase 2: the connection. The connect is not waited for: the first write waits for it, so a
// call on a ready network costs no poll of its own.

[[noreturn]] void cannot_connect(const PlainHttpUrl &url, int error) {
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

Socket connect_to(const PlainHttpUrl &url, const std::vector<Address> &addresses, Deadline &deadline) {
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
    Sender(int fd, const PlainHttpUrl &url, Deadline &deadline, const HttpRequest &request, std::uint64_t total)
        : fd_(fd), url_(url), deadline_(deadline), request_(request), total_(total) {}

    // Sends the bytes of `parts` whole (MSG_MORE when more is to follow).
    void send(std::span<iovec> parts, bool more) {
        std::size_t first = 0;
        while (first < parts.size()) {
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

    void report_start() { report(); }
    bool reply_waiting() const noexcept { return reply_waiting_; }

private:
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
        report();
    }

    void report() {
        if (!request_.progress || !*request_.progress || body_sent_ == reported_) return;
        reported_ = body_sent_;
        try {
            (*request_.progress)(body_sent_, total_);
        } catch (...) {
            throw Failure(status::transport_failure, "the progress callback failed");
        }
    }

    int fd_;
    const PlainHttpUrl &url_;
    Deadline &deadline_;
    const HttpRequest &request_;
    std::uint64_t total_;
    std::uint64_t body_sent_ = 0;
    std::uint64_t reported_ = UINT64_MAX;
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

void receive(int fd, Deadline &deadline, HttpReplyParser &parser, HttpReply &times_of, bool sending_stopped) {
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
        (void)sending_stopped;
        throw Failure(status::connection_reset, std::string(!parser.started() ? kClosedBeforeReply
                                                            : parser.in_head() ? kClosedInHead
                                                                               : kClosedInBody));
    }
}

// One exchange, in its four phases.
HttpReply exchange(const PlainHttpUrl &url, const HttpRequest &request, const TransportSettings &settings) {
    Deadline deadline(request.timeout_ms, settings);
    try {
        // A small streamed body is read (and its files checked) before anything is sent.
        std::string_view body = request.body;
        std::string small_body;
        const bool streamed = request.source && request.source->size() > kInlineBodyBytes;
        if (request.source && !streamed) {
            small_body = read_small_body(*request.source);
            body = small_body;
        }
        const std::uint64_t length = request.source ? request.source->size() : body.size();
        const std::string head = request_head(url, request, length);

        const std::vector<Address> addresses = resolve(url, deadline);
        Socket socket = connect_to(url, addresses, deadline);
        deadline.watch(socket.get());

        HttpReply times;
        Sender sender(socket.get(), url, deadline, request, length);
        sender.head_left_ = head.size();
        bool stopped = false;
        try {
            if (request.source) sender.report_start();
            if (!streamed) send_whole(sender, head, body);
            else if (!request.source->pieces().empty()) send_pieces(sender, head, *request.source);
            else send_read(sender, head, *request.source);
        } catch (const Sender::StopSending &) {
            stopped = true;
        }
        deadline.request_written();

        HttpReplyParser parser(request.traced);
        try {
            receive(socket.get(), deadline, parser, times, stopped);
        } catch (const Failure &failure) {
            // A service that stopped the upload without a reply reset the connection.
            if (stopped && !parser.started()) throw Failure(status::connection_reset, std::string(kResetWhileSending));
            throw;
        }
        HttpReply reply = parser.take();
        reply.connect_us = sender.connected_us;
        reply.first_byte_us = times.first_byte_us;
        reply.total_us = static_cast<std::uint64_t>(duration_cast<microseconds>(Clock::now() - deadline.start()).count());
        return reply;
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

class PlainHttpTransport final : public Transport {
public:
    HttpReply post(const HttpRequest &request, const TransportSettings &settings) override {
        const std::optional<PlainHttpUrl> url = parse_plain_http_url(request.url);
        if (!url) throw Failure(status::invalid_url, "not a plain http:// URL");
        return exchange(*url, request, settings);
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
