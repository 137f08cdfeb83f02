// http_engine.cpp - the HTTP front on libmicrohttpd.
//
// libmicrohttpd reads every connection from a few event threads and calls the access handler
// only once a request head is whole, then with each piece of the body; its own time-out is
// one of silence only. The whole-head and whole-body deadlines are kept here: each connection
// is known from its opening (the connection notification) and a sweep thread shuts down the
// socket of one that misses its deadline. libmicrohttpd then sees the end of the stream in its
// own thread and releases the connection as it does for any client that goes away; the
// notification of the close comes before the socket is closed, so the sweep, which holds the
// same lock, never touches a socket number that has been reused.
#include "http_engine.hpp"

#include "deadlines.hpp"
#include "head_reader.hpp"
#include "listener.hpp"
#include "mhd_response.hpp"
#include "request_head_check.hpp"
#include "tls_tickets.hpp"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace korvane::service {
namespace {

using Clock = std::chrono::steady_clock;

// How much of a refused body is read and dropped, so that a client still sending is not cut
// off by a reset before it reads the refusal; past it the connection is closed.
constexpr std::uint64_t kDrainAfterRefusal = 16u << 20;

}  // namespace

std::string HttpHead::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (same_header_name(n, name)) return v;
    return {};
}

struct HttpEngine::Impl {
    // What the engine knows of one connection, from its opening to its close.
    struct Connection {
        int fd = -1;
        ConnectionDeadlines deadlines;
        bool body_done = false;                    // the reply is being made or sent
        bool over_cap = false;
        bool shut = false;
        std::string peer_host, peer;
        std::list<Connection *>::iterator at;
        std::uint64_t body_bytes = 0;  // received so far (written under the lock)

        Connection(const HttpLimits &limits, Clock::time_point opened) : deadlines(limits, opened) {}
    };
    // One request on a connection, from its head to its reply.
    struct Exchange {
        Connection *connection = nullptr;
        std::unique_ptr<BodyReader> reader;
        std::uint64_t received = 0;
        std::uint64_t dropped = 0;
        bool dropping = false;
        bool too_large = false;
        std::optional<HttpResponse> pending;  // a delayed reply, sent when the connection resumes
    };
    // A suspended connection whose reply waits for its time.
    struct Delayed {
        Clock::time_point at;
        MHD_Connection *connection;
    };
    struct Route {
        std::string method, prefix;
        RouteHandler handler;
    };

    HttpLimits limits;
    RefusalFormatter refusal;
    std::vector<Route> routes;
    MHD_Daemon *daemon = nullptr;

    mutable std::mutex mutex;
    std::list<Connection *> open;
    std::unordered_map<std::string, unsigned> per_peer;
    Counters counters;
    std::condition_variable wake;
    std::condition_variable closed;  // a connection was closed
    bool stopping = false;
    std::thread sweeper;
    std::vector<Delayed> delayed;  // resumed by the sweeper
    // Plain http: the connections are accepted and their heads judged here, then handed to
    // libmicrohttpd; `arriving` counts those handed on that it has not yet announced.
    std::unique_ptr<HeadReader> reader;
    std::atomic<unsigned> arriving{0};
    std::optional<TicketKey> tickets;  // https only

    Impl(HttpLimits l, RefusalFormatter r) : limits(l), refusal(std::move(r)) {}

    MHD_Result refuse(MHD_Connection *connection, HttpRefusal::Kind kind, int status, std::string message,
                      const HttpHead *head) {
        HttpResponse reply = refusal(HttpRefusal{kind, status, std::move(message), head, {}, {}});
        return queue_response(connection, reply);
    }

    static HttpHead read_head(MHD_Connection *connection, const char *url, const char *method,
                              const char *version, const Connection &c) {
        HttpHead head;
        head.method = method ? method : "";
        head.path = url ? url : "";
        head.version = version ? version : "";
        head.peer = c.peer;
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void *cls, MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
                static_cast<HttpHead *>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
                return MHD_YES;
            },
            &head);
        MHD_get_connection_values(
            connection, MHD_GET_ARGUMENT_KIND,
            [](void *cls, MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
                std::string &query = *static_cast<std::string *>(cls);
                if (!query.empty()) query += '&';
                query += key ? key : "";
                if (value) query += std::string("=") + value;
                return MHD_YES;
            },
            &head.query);
        return head;
    }

    const Route *find_route(const HttpHead &head) const {
        const Route *best = nullptr;
        for (const Route &r : routes)
            if (r.method == head.method && head.path.compare(0, r.prefix.size(), r.prefix) == 0 &&
                (!best || r.prefix.size() > best->prefix.size()))
                best = &r;
        return best;
    }

    // The first call for a request: its head is whole.
    MHD_Result begin(MHD_Connection *connection, Exchange &request, const char *url, const char *method,
                     const char *version) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        Connection *c = info ? static_cast<Connection *>(info->socket_context) : nullptr;
        if (!c) return MHD_NO;
        request.connection = c;
        {
            std::lock_guard lock(mutex);
            c->deadlines.head_done(Clock::now());
        }
        const HttpHead head = read_head(connection, url, method, version, *c);
        if (c->over_cap)
            return refuse(connection, HttpRefusal::busy, 503,
                          "the service has as many connections open as it takes (" +
                              std::to_string(limits.max_connections) + " in all, " +
                              std::to_string(limits.max_connections_per_peer) + " per client address)",
                          &head);

        // Content-Length: one value however often it is sent, and within the limit (over plain
        // http the head reader has checked the first two already).
        std::optional<std::string> length;
        for (const auto &[name, value] : head.headers) {
            if (!same_header_name(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) continue;
            if (auto fault = content_length_fault(length, trim_blanks(value)))
                return refuse(connection, HttpRefusal::malformed, 400, std::move(*fault), &head);
        }
        if (length && std::stoull(*length) > limits.max_body)
            return refuse(connection, HttpRefusal::too_large, 413,
                          "the body is declared at " + *length + " bytes, more than the " +
                              std::to_string(limits.max_body) + " the service accepts",
                          &head);

        const Route *route = find_route(head);
        if (!route) {
            const bool other_method = std::any_of(routes.begin(), routes.end(), [&](const Route &r) {
                return head.path.compare(0, r.prefix.size(), r.prefix) == 0;
            });
            return refuse(connection, HttpRefusal::no_route, other_method ? 405 : 404,
                          "the service takes no " + head.method + " request for " + head.path, &head);
        }
        HttpRoute routed = route->handler(head);
        if (routed.immediate) return queue_response(connection, *routed.immediate);
        request.reader = std::move(routed.reader);
        return request.reader ? MHD_YES : MHD_NO;
    }

    MHD_Result body(Exchange &request, const char *data, std::size_t size) {
        request.received += size;
        {
            std::lock_guard lock(mutex);
            request.connection->body_bytes = request.received;
        }
        if (!request.dropping && request.received > limits.max_body) {
            request.too_large = true;
            request.dropping = true;
        }
        if (request.dropping) {
            request.dropped += size;
            return request.dropped > kDrainAfterRefusal ? MHD_NO : MHD_YES;
        }
        if (!request.reader->body(std::string_view(data, size))) request.dropping = true;
        return MHD_YES;
    }

    MHD_Result finish(MHD_Connection *connection, Exchange &request) {
        {
            std::lock_guard lock(mutex);
            request.connection->body_done = true;
        }
        HttpResponse reply = request.reader->finish(request.too_large);
        if (reply.delay.count() <= 0) return queue_response(connection, reply);
        // Held back: the connection sleeps (no thread waits) until the sweeper resumes it.
        request.pending = std::move(reply);
        MHD_suspend_connection(connection);
        {
            std::lock_guard lock(mutex);
            delayed.push_back({Clock::now() + request.pending->delay, connection});
        }
        wake.notify_all();
        return MHD_YES;
    }

    static MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
                                 const char *version, const char *upload_data, std::size_t *upload_data_size,
                                 void **request_cls) noexcept {
        Impl &self = *static_cast<Impl *>(cls);
        try {
            auto *request = static_cast<Exchange *>(*request_cls);
            if (!request) {
                request = new Exchange;
                *request_cls = request;
                const MHD_Result result = self.begin(connection, *request, url, method, version);
                if (!request->reader && request->connection) {  // answered from the head alone
                    std::lock_guard lock(self.mutex);
                    request->connection->body_done = true;
                }
                return result;
            }
            if (request->pending) {  // resumed after its delay
                const HttpResponse reply = std::move(*request->pending);
                request->pending.reset();
                return queue_response(connection, reply);
            }
            if (*upload_data_size != 0) {
                const std::size_t size = *upload_data_size;
                *upload_data_size = 0;
                return self.body(*request, upload_data, size);
            }
            return self.finish(connection, *request);
        } catch (const std::exception &e) {
            // A handler that throws: a reply naming the failure if one can still be made.
            try {
                return self.refuse(connection, HttpRefusal::malformed, 500,
                                   std::string("the request was not handled: ") + e.what(), nullptr);
            } catch (...) {
                return MHD_NO;
            }
        } catch (...) {
            return MHD_NO;
        }
    }

    static void on_completed(void *, MHD_Connection *, void **request_cls, MHD_RequestTerminationCode) noexcept {
        delete static_cast<Exchange *>(*request_cls);  // its reader cleans up after itself
        *request_cls = nullptr;
    }

    static void on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                              MHD_ConnectionNotificationCode code) noexcept {
        Impl &self = *static_cast<Impl *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            if (self.reader) --self.arriving;
            if (self.tickets) self.tickets->enable(connection);  // before its handshake begins
            try {
                auto c = std::make_unique<Connection>(self.limits, Clock::now());
                const MHD_ConnectionInfo *fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
                const MHD_ConnectionInfo *address =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
                c->fd = fd ? fd->connect_fd : -1;
                std::tie(c->peer_host, c->peer) = peer_address(address ? address->client_addr : nullptr);
                std::lock_guard lock(self.mutex);
                // Connections still waiting for their heads in the head reader count too.
                const std::size_t waiting = self.reader ? self.reader->waiting() : 0;
                const std::size_t waiting_here = self.reader ? self.reader->waiting_from(c->peer_host) : 0;
                const unsigned peers = ++self.per_peer[c->peer_host];
                c->over_cap = self.open.size() + waiting >= self.limits.max_connections ||
                              peers + waiting_here > self.limits.max_connections_per_peer;
                c->at = self.open.insert(self.open.end(), c.get());
                ++self.counters.connections;
                *socket_context = c.release();
            } catch (...) {
                *socket_context = nullptr;  // begin() then refuses the request
            }
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto *c = static_cast<Connection *>(*socket_context);
            if (!c) return;
            {
                std::lock_guard lock(self.mutex);
                self.open.erase(c->at);
                if (const auto it = self.per_peer.find(c->peer_host); it != self.per_peer.end() && --it->second == 0)
                    self.per_peer.erase(it);
                --self.counters.connections;
            }
            self.closed.notify_all();
            delete c;
            *socket_context = nullptr;
        }
    }

    // Shuts down the sockets of connections past their deadlines, and resumes delayed replies
    // when their time comes (all of them when the engine stops).
    void sweep() {
        const auto tick = ConnectionDeadlines::tick(limits);
        std::unique_lock lock(mutex);
        for (;;) {
            auto until = Clock::now() + tick;
            for (const Delayed &d : delayed) until = std::min(until, d.at);
            wake.wait_until(lock, until);
            const auto now = Clock::now();
            std::vector<MHD_Connection *> due;
            for (auto it = delayed.begin(); it != delayed.end();) {
                if (stopping || it->at <= now) {
                    due.push_back(it->connection);
                    it = delayed.erase(it);
                } else {
                    ++it;
                }
            }
            if (!due.empty()) {
                // libmicrohttpd takes its own locks here; ours is not held meanwhile.
                lock.unlock();
                for (MHD_Connection *connection : due) MHD_resume_connection(connection);
                lock.lock();
            }
            if (stopping) return;
            for (Connection *c : open) {
                if (c->shut || c->body_done) continue;
                if (!c->deadlines.late(now, c->body_bytes)) continue;
                ::shutdown(c->fd, SHUT_RDWR);
                c->shut = true;
                ++counters.dropped;
            }
        }
    }

    bool tls() const noexcept { return !limits.tls_certificate.empty(); }

    // The most connections libmicrohttpd holds. Past the caps the engine answers 503 (E005)
    // itself, to every connection that sends its head within the head deadline; libmicrohttpd's
    // own cap, which closes a connection without a word, lies only where descriptors would run out.
    unsigned connection_ceiling() const {
        rlimit files{};
        const rlim_t descriptors = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
        const unsigned spare = 256;  // for the store, attachments and kept requests
        return static_cast<unsigned>(std::max<rlim_t>(
            limits.max_connections + 1,
            std::min<rlim_t>(descriptors > spare ? descriptors - spare : 0, 4u * limits.max_connections + 1024)));
    }

    // Starts libmicrohttpd's event threads. Over https it accepts on the listener itself (the
    // heads come encrypted) and takes it over; over plain http the head reader accepts, and
    // libmicrohttpd only takes the connections handed to it.
    bool start_daemon(Listener &listener, std::string &why) {
        const unsigned idle_seconds =
            static_cast<unsigned>(std::max<long long>(1, (limits.idle_timeout.count() + 999) / 1000));
        // poll(), not epoll: with a pool of event threads, libmicrohttpd's MHD_quiesce_daemon takes
        // the listening socket out of each thread's epoll set while that thread may be taking it
        // out itself, and ends the process ("Failed to remove listen FD from epoll set") when it
        // loses that race. With poll() it only signals each thread, which stops polling the socket.
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
        if (listener.ipv6()) flags |= MHD_USE_IPv6;
        if (tls()) {
            if (!MHD_is_feature_supported(MHD_FEATURE_TLS)) {
                why = "this libmicrohttpd has no TLS";
                return false;
            }
            flags |= MHD_USE_TLS;
            try {
                tickets.emplace();
            } catch (const std::exception &e) {
                why = e.what();
                return false;
            }
        } else {
            flags |= MHD_USE_NO_LISTEN_SOCKET;
        }
        // The certificate and key, when given, as options of their own (libmicrohttpd copies
        // neither: they live in the limits, as long as the engine).
        const bool with_tls = tls();
        MHD_OptionItem tls_options[] = {
            {with_tls ? MHD_OPTION_LISTEN_SOCKET : MHD_OPTION_END, listener.fd(), nullptr},
            {with_tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char *>(limits.tls_certificate.c_str())},
            {with_tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char *>(limits.tls_key.c_str())},
            {with_tls ? MHD_OPTION_HTTPS_PRIORITIES : MHD_OPTION_END, 0, const_cast<char *>(kTlsPriorities)},
            {MHD_OPTION_END, 0, nullptr},
        };
        const unsigned threads = std::max(1u, limits.threads);
        daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Impl::on_request, this,
            MHD_OPTION_ARRAY, tls_options,
            MHD_OPTION_THREAD_POOL_SIZE, threads,
            MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds,
            MHD_OPTION_CONNECTION_LIMIT, connection_ceiling(),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(64 * 1024),
            MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, this,
            MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, this,
            MHD_OPTION_END);
        if (!daemon) {
            why = with_tls ? "the HTTP engine did not start (is the TLS certificate or key unusable?)"
                           : "the HTTP engine did not start";
            return false;
        }
        if (with_tls) listener.release();  // libmicrohttpd closes it when it stops
        return true;
    }

    // Plain http: the head reader takes the listener, accepts and judges every head, and
    // hands each connection whose head is whole to libmicrohttpd.
    bool start_head_reader(Listener &listener, std::string &why) {
        HeadReaderHooks hooks;
        hooks.hand_over = [this](int connection, const sockaddr *from, socklen_t size) {
            ++arriving;
            if (MHD_add_connection(daemon, connection, from, size) == MHD_YES) return true;
            --arriving;  // libmicrohttpd has closed it (its cap on descriptors)
            return false;
        };
        hooks.refusal = [this](int status, const std::string &message, std::string_view raw, const std::string &peer) {
            return refusal(HttpRefusal{HttpRefusal::malformed, status, message, nullptr, raw, peer});
        };
        HeadReaderLimits reader_limits;
        reader_limits.head_timeout = limits.head_timeout;
        reader_limits.most_waiting = connection_ceiling();
        reader = std::make_unique<HeadReader>(listener.release(), reader_limits, std::move(hooks));
        if (reader->start()) return true;
        MHD_stop_daemon(daemon);
        daemon = nullptr;
        reader.reset();  // closes the listening socket
        why = "the thread that reads request heads could not be started";
        return false;
    }
};

HttpEngine::HttpEngine(HttpLimits limits, RefusalFormatter refusal)
    : impl_(std::make_unique<Impl>(limits, std::move(refusal))) {}

HttpEngine::~HttpEngine() { stop(); }

void HttpEngine::route(std::string method, std::string prefix, RouteHandler handler) {
    impl_->routes.push_back({std::move(method), std::move(prefix), std::move(handler)});
}

HttpEngine::Counters HttpEngine::counters() const {
    std::lock_guard lock(impl_->mutex);
    Counters counters = impl_->counters;
    if (impl_->reader) {
        counters.connections += impl_->reader->waiting();
        counters.dropped += impl_->reader->dropped();
    }
    return counters;
}

bool HttpEngine::start(const std::string &address, int port, std::string *error) {
    if (impl_->daemon) return true;
    Listener listener(address, port, impl_->limits.backlog, error);
    if (!listener.open()) return false;
    std::string why;
    if (!impl_->start_daemon(listener, why) || (!impl_->tls() && !impl_->start_head_reader(listener, why))) {
        if (error) *error = "cannot listen on " + listener.where() + ": " + why;
        return false;
    }
    port_ = listener.port();
    impl_->stopping = false;
    impl_->sweeper = std::thread([impl = impl_.get()] { impl->sweep(); });
    return true;
}

void HttpEngine::stop_accepting() {
    if (!impl_ || !impl_->daemon) return;
    if (impl_->reader) {
        impl_->reader->stop_accepting();
        return;
    }
    const MHD_socket listening = MHD_quiesce_daemon(impl_->daemon);
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

bool HttpEngine::wait_idle(std::chrono::milliseconds grace) {
    if (!impl_ || !impl_->daemon) return true;
    const auto give_up = Clock::now() + grace;
    std::unique_lock lock(impl_->mutex);
    // Heads still on their way, and connections handed on but not yet announced, count as open.
    for (;;) {
        const bool idle = impl_->open.empty() &&
                          (!impl_->reader || (impl_->reader->waiting() == 0 && impl_->arriving == 0));
        if (idle) return true;
        if (Clock::now() >= give_up) return false;
        impl_->closed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void HttpEngine::stop() {
    if (!impl_ || !impl_->daemon) return;
    if (impl_->reader) impl_->reader->stop();  // the listening socket and waiting heads closed
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->sweeper.joinable()) impl_->sweeper.join();
    MHD_stop_daemon(impl_->daemon);  // closes the listening socket and every connection
    impl_->daemon = nullptr;
    impl_->tickets.reset();  // wiped: no connection is left to issue or take a ticket
}

}  // namespace korvane::service
