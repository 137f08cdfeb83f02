// test_service.cpp - one thread accepts, one thread per connection reads and answers.
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#ifndef _WIN32
#include <strings.h>
#endif

namespace korvane::test {
namespace {

// --- The few socket calls the service makes, on POSIX and on Winsock ----------------------------
#ifdef _WIN32
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed peer
constexpr int kShutWrite = SD_SEND;

// Winsock is started once for the test program and left running until it exits.
void start_sockets() {
    // A function-local static is initialised once even when threads race for it, and the result is
    // kept, so a failed start throws on each later call too.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup");
}
void close_socket(SocketHandle s) { ::closesocket(s); }
int poll_one(SocketHandle s, int timeout_ms) {
    WSAPOLLFD p{s, POLLIN, 0};
    return ::WSAPoll(&p, 1, timeout_ms);
}
SocketHandle accept_one(SocketHandle s) { return ::accept(s, nullptr, nullptr); }
void set_send_timeout(SocketHandle s, int seconds) {
    // Winsock takes this time-out as a DWORD of milliseconds, where POSIX takes a timeval: 10 s
    // becomes 10000.
    const DWORD ms = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
}
int names_compare(const char *a, const char *b, std::size_t n) { return ::_strnicmp(a, b, n); }
#else
constexpr SocketHandle kNoSocket = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;

void start_sockets() {}
void close_socket(SocketHandle s) { ::close(s); }
// Positive when the socket is readable or closed by the peer, 0 on time-out, negative on error;
// callers treat the last two alike.
int poll_one(SocketHandle s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}
SocketHandle accept_one(SocketHandle s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
void set_send_timeout(SocketHandle s, int seconds) {
    const timeval limit{seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
int names_compare(const char *a, const char *b, std::size_t n) { return ::strncasecmp(a, b, n); }
#endif

void set_option(SocketHandle s, int level, int name) {
    const int one = 1;
    ::setsockopt(s, level, name, reinterpret_cast<const char *>(&one), sizeof one);
}

// Makes `text` fit for element content, where quotes may stand as they are. A carriage return
// needs a character reference because an XML parser turns a literal one into a line feed.
std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

bool send_all(SocketHandle fd, std::string_view data) {
    while (!data.empty()) {
        // Winsock takes the length as an int, so each call is offered 1 MiB at most; a 3 MiB body
        // needs at least three rounds.
        const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 20));
        const auto n = ::send(fd, data.data(), piece, kNoSignal);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends what arrives next to `buffer`; false on close, error or 10 s of silence.
bool read_more(SocketHandle fd, std::string &buffer) {
    // A closed connection also counts as readable, and recv then returns 0, which ends the read
    // below.
    if (poll_one(fd, 10000) <= 0) return false;
    char chunk[65536];
    const auto n = ::recv(fd, chunk, static_cast<int>(sizeof chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

const char *reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

// The first match wins when a header is repeated. An empty result can also mean a header sent with
// an empty value; has_header tells the two apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto &[key, value] : headers)
        if (key.size() == name.size() && names_compare(key.data(), name.data(), name.size()) == 0)
            return value;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    for (const auto &[key, value] : headers)
        if (key.size() == name.size() && names_compare(key.data(), name.data(), name.size()) == 0)
            return true;
    return false;
}

// `response` goes into the opening and closing tags unescaped, so it must be a valid element name;
// a prefix other than `ns1` would have no declaration in this envelope.
std::string soap_reply_body(std::string_view text, std::string_view response) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:ns1=\"urn:korvane-test\"><soap:Body><" +
           std::string(response) + "><return>" + escape(text) + "</return></" +
           std::string(response) + "></soap:Body></soap:Envelope>";
}

Reply soap_reply(std::string_view text) {
    Reply reply;
    reply.body = soap_reply_body(text);
    return reply;
}

// `status` sets the HTTP status line only, while `code` and `message` travel inside the body.
Reply soap_fault(std::string_view code, std::string_view message, int status) {
    Reply reply;
    reply.status = status;
    reply.body = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
                 "\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><SOAP-ENV:Fault>"
                 "<faultcode>" + escape(code) + "</faultcode><faultstring>" + escape(message) +
                 "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return reply;
}

TestService::TestService() {
    // The script and the socket must be in place before the acceptor thread starts at the end,
    // since that thread and those it spawns use them at once.
    script_ = [](const RecordedRequest &) { return soap_reply("OK"); };
    start_sockets();
#ifdef _WIN32
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    if (listen_fd_ == kNoSocket) throw std::runtime_error("socket");
#ifndef _WIN32
    // (On Windows the option would let another program bind the same port.)
    set_option(listen_fd_, SOL_SOCKET, SO_REUSEADDR);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
        // The destructor does not run when a constructor throws, so the socket has to be closed by
        // hand here.
        close_socket(listen_fd_);
        throw std::runtime_error("bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
    // Port 0 asked the system for a free port; this is the one it chose, and url() builds on it.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestService::~TestService() {
    // The order matters. The flag and the notify end delayed and held replies, which could
    // otherwise keep a join waiting for up to an hour. Joining the acceptor next means the
    // listening socket is no longer polled when it closes, and that `connections_` no longer
    // changes while it is walked without the lock.
    stopping_ = true;
    changed_.notify_all();
    acceptor_.join();
    close_socket(listen_fd_);
    for (Connection &c : connections_) c.thread.join();
}

std::string TestService::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TestService::key(std::string_view path) const { return encode_device_key(url(path), 0x3C); }

void TestService::reply_with(Reply reply) {
    // A fixed reply is a script that ignores its request and returns a copy each time.
    reply_with([reply](const RecordedRequest &) { return reply; });
}

void TestService::reply_with(std::function<Reply(const RecordedRequest &)> script) {
    // A request already recorded keeps the copy of the script it took, so the change affects those
    // recorded afterwards.
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<RecordedRequest> TestService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestService::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

RecordedRequest TestService::last_request() const {
    std::lock_guard lock(mutex_);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The test is
    // marked as failed and an empty request is returned.
    EXPECT_FALSE(requests_.empty()) << "the service received no request";
    return requests_.empty() ? RecordedRequest{} : requests_.back();
}

bool TestService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so requests that are already there return true at
    // once. The count starts again after clear(), and a request counts as soon as it is recorded,
    // before its reply is sent.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void TestService::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// True when the whole duration has passed, false when the service is stopping. `changed_` is also
// notified for each recorded request; the condition makes the wait carry on after those.
bool TestService::sleep_unless_stopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void TestService::accept_loop() {
    while (!stopping_) {
        // Waking every 50 ms lets the loop see `stopping_` without needing a connection to arrive.
        if (poll_one(listen_fd_, 50) <= 0) continue;
        const SocketHandle fd = accept_one(listen_fd_);
        if (fd == kNoSocket) continue;
        set_option(fd, IPPROTO_TCP, TCP_NODELAY);
        // A client that stops reading without closing (WinHTTP under Wine, once it has given up
        // on a reply) holds a send for 10 s at most, as silence holds a read.
        set_send_timeout(fd, 10);
        std::lock_guard lock(mutex_);
        // Joining under the lock cannot deadlock: a thread sets `done` as its last act, when it
        // has no further need of `mutex_`.
        std::erase_if(connections_, [](Connection &c) {
            if (!c.done->load()) return false;
            c.thread.join();
            return true;
        });
        // The flag is shared between the thread and its entry in `connections_`, so it stays valid
        // when the vector moves or erases that entry.
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back({std::thread([this, fd, done] {
                                    serve(fd);
                                    close_socket(fd);
                                    *done = true;
                                }),
                                done});
    }
}

// Handles one request per connection. A plain return lets the calling thread close the socket at
// once, while a break out of the switch goes through the orderly shutdown at the end.
void TestService::serve(SocketHandle fd) {
    std::string buffer;
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return;

    RecordedRequest request;
    // This view points into `buffer`, which may move when the body is read, so everything needed
    // from the head is copied into `request` first.
    std::string_view head(buffer.data(), header_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto space = request_line.find(' ');
    request.method = std::string(request_line.substr(0, space));
    // The target lies between the first and the last space. In "POST /korvane HTTP/1.1" these are
    // at 4 and 13, so 8 characters are taken from index 5.
    request.target = std::string(request_line.substr(space + 1, request_line.rfind(' ') - space - 1));
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        auto next = head.find("\r\n", at);
        if (next == std::string_view::npos) next = head.size();
        const std::string_view line = head.substr(at, next - at);
        const auto colon = line.find(':');
        // A line without a colon is skipped instead of failing the request.
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        at = next + 2;
    }
    // Without the header the text is "", the length 0 and the body empty.
    const std::size_t length = std::strtoull(request.header("Content-Length").c_str(), nullptr, 10);
    const std::size_t body_start = header_end + 4;
    // A client that leaves before its announced body is complete gets no reply, and its request is
    // not recorded.
    while (buffer.size() < body_start + length)
        if (!read_more(fd, buffer)) return;
    request.body = buffer.substr(body_start, length);

    std::function<Reply(const RecordedRequest &)> script;
    {
        // Recording the request and copying the script under one lock ties each request to the
        // script in force at that moment. The copy is called after the lock is released, so a
        // script may take its time or call the service's own methods without deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        script = script_;
    }
    // Waiters are told before the reply is made, so a test can act while the reply is still
    // delayed or held.
    changed_.notify_all();
    const Reply reply = script(request);
    // The delay comes before any mode is applied, and a stop during it ends the connection without
    // a byte sent.
    if (reply.delay.count() > 0 && !sleep_unless_stopped(reply.delay)) return;

    switch (reply.mode) {
        case Reply::Mode::drop: return;
        case Reply::Mode::hang: sleep_unless_stopped(std::chrono::hours(1)); return;
        case Reply::Mode::raw: send_all(fd, reply.body); break;
        case Reply::Mode::stall:
            if (send_all(fd, reply.body)) sleep_unless_stopped(std::chrono::hours(1));
            return;
        case Reply::Mode::endless:
            // Sending an empty `repeat` would succeed at once each time, and the loop below would
            // spin without output.
            if (!send_all(fd, reply.body) || reply.repeat.empty()) break;
            while (!stopping_ && send_all(fd, reply.repeat)) {
            }
            break;
        case Reply::Mode::normal:
        case Reply::Mode::trickle: {
            // Content-Length counts the bytes of the body, and "Connection: close" tells the
            // client that no second request is served here.
            const std::string message = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                        reason(reply.status) + "\r\nContent-Type: " + reply.content_type +
                                        "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + reply.body;
            if (reply.mode == Reply::Mode::normal) {
                send_all(fd, message);
            } else {
                // The status line and headers trickle too. At the default 100 ms a message of 200
                // bytes takes about 20 s, and a stop or a failed send cuts it short.
                for (char c : message) {
                    if (!send_all(fd, std::string_view(&c, 1))) break;
                    if (!sleep_unless_stopped(reply.trickle_interval)) break;
                }
            }
            break;
        }
    }
    ::shutdown(fd, kShutWrite);
    // Let the client read everything before the socket closes.
    std::string rest;
    // Closing a socket with unread input can reset the connection and lose reply bytes still on
    // their way. The drain ends when the client closes, after 10 s of silence, or at 1 MiB.
    while (read_more(fd, rest) && rest.size() < (1u << 20)) {
    }
}

void start_session(Agent &agent, TestService &service) {
    agent.set_option("diagnostic_log", "");
    // The login reply must be scripted before InitTrans, which fetches it from the service.
    service.reply_with(soap_reply("0000^4711"));
    // A failed ASSERT leaves only this function: the caller carries on, with the login request
    // still recorded and the login reply still scripted.
    ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^4711");
    service.clear();
    service.reply_with(soap_reply("OK"));
}

}  // namespace korvane::test
