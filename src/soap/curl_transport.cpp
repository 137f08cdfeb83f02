// curl_transport.cpp - the transport over libcurl. One exchange runs in named phases: the
// connection (URL, headers, TLS, proxy), the limits (the waits of soap/wait_rule.hpp), the body (in
// memory or pulled from a BodySource), perform, and the ending (a failure translated into a
// status, or the reply).
#include "soap/curl_transport.hpp"

#include "soap/plain_http_transport.hpp"
#include "soap/send_watch_posix.hpp"
#include "soap/wait_rule.hpp"

#include <korvane/status.hpp>

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <memory>
#include <string_view>
#include <strings.h>
#include <mutex>
#include <vector>

namespace korvane {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees a header list on every path out of post().
struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string &line) {
        curl_slist *next = curl_slist_append(list, line.c_str());
        if (!next) throw Failure(status::out_of_memory);
        list = next;
    }
};

struct Exchange {
    HttpReply reply;
    bool too_large = false;
    std::size_t header_bytes = 0;    // of every response in the exchange, interim ones too
    bool headers_complete = false;   // the last response's header block has ended
    std::string content_length;      // of the response being read, as its first header said
    bool two_lengths = false;        // a second Content-Length disagreed with the first
    BodySource *source = nullptr;
    const ProgressCallback *progress = nullptr;
    std::uint64_t total = 0;           // bytes of the request's body
    std::uint64_t last_reported = UINT64_MAX;
    bool callback_failed = false;
    std::optional<WaitRule> waits;  // the waits of the exchange, kept by perform()
    // The sockets libcurl has open for the exchange, to read their send queue: libcurl names
    // its active socket only once a transfer is over.
    std::vector<curl_socket_t> sockets;
    bool waited_out = false;        // perform() gave up: the current wait ran out
    bool traced = false;  // keep the heads of the reply
};

std::size_t on_write(char *data, std::size_t size, std::size_t count, void *user) {
    auto *exchange = static_cast<Exchange *>(user);
    const std::size_t n = size * count;
    if (exchange->reply.body.size() + n > kMaxReplyBytes) {
        exchange->too_large = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    try {
        exchange->reply.body.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

// Counts the header bytes against their cap and notes whether the last header block ended,
// since libcurl takes a connection closed in mid-headers for a complete, empty reply.
std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    auto *exchange = static_cast<Exchange *>(user);
    const std::size_t n = size * count;
    exchange->header_bytes += n;
    if (exchange->header_bytes > kMaxHeaderBytes) {
        exchange->too_large = true;
        return 0;
    }
    const std::string_view line(data, n);
    if (exchange->traced) exchange->reply.heads.append(line);
    if (line.starts_with("HTTP/")) {
        exchange->headers_complete = false;
        exchange->content_length.clear();
    } else if (line == "\r\n" || line == "\n") {
        exchange->headers_complete = true;
    } else if (line.size() > 15 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
        // Two different lengths leave the end of the body unknown (RFC 9112, 6.3): libcurl
        // would believe the last one. The same length said twice is one length.
        std::string_view value = line.substr(15);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                                  value.back() == '\n'))
            value.remove_suffix(1);
        while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
        if (exchange->content_length.empty()) {
            exchange->content_length.assign(value.empty() ? std::string_view("-") : value);
        } else if (exchange->content_length != value) {
            exchange->two_lengths = true;
            return 0;
        }
    }
    return n;
}

std::size_t on_read(char *buffer, std::size_t size, std::size_t count, void *user) {
    auto *exchange = static_cast<Exchange *>(user);
    const std::size_t n = exchange->source->read(buffer, size * count);
    return n == BodySource::kReadError ? CURL_READFUNC_ABORT : n;
}

int on_seek(void *user, curl_off_t offset, int origin) {
    auto *exchange = static_cast<Exchange *>(user);
    if (offset == 0 && origin == SEEK_SET && exchange->source->rewind()) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

// Notes each socket libcurl opens for the exchange, and forgets it when libcurl closes it.
int on_socket_open(void *user, curl_socket_t socket, curlsocktype) {
    try {
        static_cast<Exchange *>(user)->sockets.push_back(socket);
    } catch (...) {  // without it, the waits count what libcurl wrote as taken
    }
    return CURL_SOCKOPT_OK;
}

int on_socket_close(void *user, curl_socket_t socket) {
    std::erase(static_cast<Exchange *>(user)->sockets, socket);
    return ::close(socket);
}

// Reports an upload's progress.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto *exchange = static_cast<Exchange *>(user);
    if (!exchange->progress || !*exchange->progress) return 0;
    const auto sent = static_cast<std::uint64_t>(uploaded);
    if (sent == exchange->last_reported) return 0;
    exchange->last_reported = sent;
    try {
        (*exchange->progress)(sent, exchange->total);
    } catch (...) {
        exchange->callback_failed = true;
        return 1;
    }
    return 0;
}

std::uint32_t status_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL: return status::unsupported_scheme;
        case CURLE_URL_MALFORMAT: return status::invalid_url;
        case CURLE_COULDNT_RESOLVE_HOST: return status::name_not_resolved;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY: return status::proxy_failure;
        case CURLE_COULDNT_CONNECT: return status::cannot_connect;
        case CURLE_OPERATION_TIMEDOUT: return status::timed_out;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return status::connection_reset;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED: return status::tls_failure;
        case CURLE_OUT_OF_MEMORY: return status::out_of_memory;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_BAD_FUNCTION_ARGUMENT: return status::invalid_server_response;
        default: return status::transport_failure;
    }
}

bool is_http_url(std::string_view url) {
    return (url.size() >= 7 && strncasecmp(url.data(), "http://", 7) == 0) ||
           (url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0);
}

// The words both transports use for the situations both can meet; libcurl's own text for
// the rest (TLS, proxies, its own limits).
std::string shared_detail(CURLcode code, CURL *curl, const std::string &url, const Exchange &exchange,
                          std::string curl_text) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return exchange.waits ? exchange.waits->failure().detail() : curl_text;
        case CURLE_COULDNT_CONNECT: {
            long error = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &error);
            if (const std::optional<PlainHttpUrl> plain = parse_plain_http_url(url); plain && error != 0)
                return connect_failure_detail(plain->host, plain->port, std::strerror(static_cast<int>(error)));
            return curl_text;
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            if (const std::optional<PlainHttpUrl> plain = parse_plain_http_url(url))
                return unresolved_detail(plain->host);
            return curl_text;
        case CURLE_GOT_NOTHING: return std::string(kClosedBeforeReply);
        case CURLE_PARTIAL_FILE: return std::string(kClosedInBody);
        case CURLE_SEND_ERROR: return std::string(kResetWhileSending);
        case CURLE_RECV_ERROR:
            if (curl_text.find("chunk") != std::string::npos) return std::string(kBadChunks);
            if (exchange.header_bytes == 0) return std::string(kClosedBeforeReply);
            return std::string(exchange.headers_complete ? kClosedInBody : kClosedInHead);
        // libcurl files two unreadable replies under codes meant for its caller's mistakes: a
        // reply without a status line (HTTP/0.9) as an unsupported protocol, and a folded
        // header line with no header to fold into as a bad argument.
        case CURLE_UNSUPPORTED_PROTOCOL: return is_http_url(url) ? std::string(kNoStatusLine) : curl_text;
        case CURLE_BAD_FUNCTION_ARGUMENT: return std::string(kFoldedLineFirst);
        default: return curl_text;
    }
}

// Sets one option; a refusal (an option this libcurl lacks, memory) fails the call.
template <typename Value>
void set(CURL *curl, CURLoption option, Value value, const char *name) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK)
        throw Failure(status::transport_failure, std::string("cannot set ") + name);
}
#define SET(option, value) set(curl, option, value, #option)

// One easy handle with what it points at for the length of one exchange.
struct Call {
    std::string url;  // the request's URL up to its first zero byte, as a C string has it
    HeaderList headers;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string small_body;  // a small streamed body, read whole before the exchange
    Exchange exchange;
    // Last, so that it is cleaned up before anything it points at.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{nullptr, &curl_easy_cleanup};
};

// Phase 1, the connection: where to, with which headers, over what TLS and which proxy.
void set_connection(Call &call, const HttpRequest &request, const TransportSettings &settings) {
    CURL *curl = call.handle.get();
    call.url.assign(request.url.data(), strnlen(request.url.data(), request.url.size()));
    call.headers.add("Content-Type: " + std::string(request.content_type));
    call.headers.add("SOAPAction: \"" + std::string(request.soap_action) + "\"");
    call.headers.add("Expect:");
    for (const HeaderField &field : request.extra_headers)
        call.headers.add(std::string(field.name) + ": " + std::string(field.value));

    SET(CURLOPT_ERRORBUFFER, call.error_buffer);
    SET(CURLOPT_NOSIGNAL, 1L);
    SET(CURLOPT_URL, call.url.c_str());
    SET(CURLOPT_PROTOCOLS_STR, "http,https");
    SET(CURLOPT_FOLLOWLOCATION, 0L);
    SET(CURLOPT_HTTPHEADER, call.headers.list);
    SET(CURLOPT_USERAGENT, "korvane");
    SET(CURLOPT_POST, 1L);
    // Every call opens its own connection and leaves nothing behind for the next.
    SET(CURLOPT_FRESH_CONNECT, 1L);
    SET(CURLOPT_FORBID_REUSE, 1L);
    SET(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // TLS 1.2 or later (1.3 where the service offers it), verified always; a private CA bundle
    // when the host names one. The CA store is read once and kept by the transport's multi
    // handle (read again when the bundle's name changes), and TLS sessions are kept in the
    // transport's share, so the next call of the same agent object resumes the session on its
    // own new connection instead of a full handshake.
    SET(CURLOPT_CA_CACHE_TIMEOUT, -1L);
    SET(CURLOPT_SSL_VERIFYPEER, 1L);
    SET(CURLOPT_SSL_VERIFYHOST, 2L);
    SET(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!settings.ca_bundle.empty()) SET(CURLOPT_CAINFO, settings.ca_bundle.c_str());
    // The store is one PEM file, never a directory besides it: the private bundle holds the
    // CAs to trust, and the system's bundle holds what its hashed directory holds. libcurl
    // keeps no store that has a directory beside its file, so with one every call read the
    // whole bundle again.
    SET(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    // An empty proxy turns off libcurl's reading of proxy variables from the environment.
    SET(CURLOPT_PROXY, settings.proxy.c_str());
    if (!settings.proxy.empty()) {
        SET(CURLOPT_NOPROXY, "");
        if (!settings.proxy_credentials.empty()) {
            SET(CURLOPT_PROXYUSERPWD, settings.proxy_credentials.c_str());
            SET(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        }
    } else {
        SET(CURLOPT_NOPROXY, "*");
    }
}

// Phase 2, the limits: the waits of the exchange are kept by perform(), not by libcurl's
// time-outs (a total time-out would cut an upload that keeps moving); the caps on the reply
// are kept by the write and header callbacks.
void set_limits(Call &call, const HttpRequest &request, const TransportSettings &settings) {
    CURL *curl = call.handle.get();
    call.exchange.traced = request.traced;
    call.exchange.waits.emplace(request.timeout_ms, settings);
    SET(CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    SET(CURLOPT_SOCKOPTDATA, &call.exchange);
    SET(CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
    SET(CURLOPT_CLOSESOCKETDATA, &call.exchange);
    SET(CURLOPT_WRITEFUNCTION, on_write);
    SET(CURLOPT_WRITEDATA, &call.exchange);
    SET(CURLOPT_HEADERFUNCTION, on_header);
    SET(CURLOPT_HEADERDATA, &call.exchange);
}

// Phase 3, the body: bytes in memory, or pulled from the source while libcurl sends. A small
// streamed body is read whole first and sent from memory: libcurl then writes it with the
// headers at once, where a read callback costs a second round of polling.
void set_body(Call &call, const HttpRequest &request) {
    CURL *curl = call.handle.get();
    Exchange &exchange = call.exchange;
    std::string_view body = request.body;
    const bool streamed = request.source && request.source->size() > kInlineBodyBytes;
    if (request.source && !streamed) {
        call.small_body = read_small_body(*request.source);
        body = call.small_body;
    }
    exchange.total = request.source ? request.source->size() : body.size();
    if (request.source) {
        if (request.progress && *request.progress) {
            SET(CURLOPT_XFERINFOFUNCTION, on_progress);
            SET(CURLOPT_XFERINFODATA, &exchange);
            SET(CURLOPT_NOPROGRESS, 0L);
        }
    }
    if (streamed) {
        SET(CURLOPT_READFUNCTION, on_read);
        SET(CURLOPT_READDATA, &exchange);
        SET(CURLOPT_SEEKFUNCTION, on_seek);
        SET(CURLOPT_SEEKDATA, &exchange);
        SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.total));
    } else {
        SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        SET(CURLOPT_POSTFIELDS, body.data());
    }
}

#undef SET

// Tells the waits what the network did since the last look: the connection made, bytes of
// the request taken (what libcurl handed to the socket, and the socket's send queue going
// down), the whole request taken.
void observe(CURL *curl, Exchange &exchange, SendWatch &watch) {
    WaitRule &waits = *exchange.waits;
    if (waits.phase() == WaitRule::Phase::connecting) {
        curl_off_t connect_us = 0;
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
        if (connect_us <= 0) return;
        waits.connected();
    }
    if (waits.phase() != WaitRule::Phase::sending) return;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // Once the connection is made, its socket is the one left open.
    const int socket = exchange.sockets.size() == 1 ? static_cast<int>(exchange.sockets.front()) : -1;
    const auto written = static_cast<std::uint64_t>(uploaded > 0 ? uploaded : 0);
    watch.observe(socket, written, written >= exchange.total, waits);
}

// Phase 4, perform: curl_easy_perform, but on the transport's kept multi handle rather than
// one made for the call, with the waits of the exchange kept between the polls: a wait that
// runs out ends the transfer.
CURLcode perform(CURLM *multi, Call &call) {
    CURL *curl = call.handle.get();
    Exchange &exchange = call.exchange;
    const CURLMcode added = curl_multi_add_handle(multi, curl);
    if (added != CURLM_OK) return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    SendWatch watch;
    CURLMcode state = CURLM_OK;
    int running = 1;
    while ((state = curl_multi_perform(multi, &running)) == CURLM_OK && running > 0) {
        observe(curl, exchange, watch);
        const auto now = WaitRule::Clock::now();
        if (exchange.waits->expired(now)) {
            exchange.waited_out = true;
            break;
        }
        const long long cap = exchange.waits->phase() == WaitRule::Phase::sending ? kSendWatchSliceMs : 1000;
        // Waits for the socket, the transfer's next time-out or the wait's end, whichever comes first.
        state = curl_multi_poll(multi, nullptr, 0, static_cast<int>(exchange.waits->wait_ms(cap, now)), nullptr);
        if (state != CURLM_OK) break;
    }
    CURLcode result = state == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    if (exchange.waited_out) result = CURLE_OPERATION_TIMEDOUT;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
    curl_multi_remove_handle(multi, curl);
    // Drop what libcurl holds on to from this call (the header list belongs to us).
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    return result;
}

// Phase 5a, a failed exchange: the failure that says best what went wrong.
[[noreturn]] void fail(const Call &call, CURLcode code, const HttpRequest &request,
                       const TransportSettings &settings) {
    const Exchange &exchange = call.exchange;
    if (exchange.too_large) throw Failure(status::reply_too_large);
    if (exchange.two_lengths) throw Failure(status::invalid_server_response, std::string(kTwoLengths));
    if (request.source && request.source->failure()) throw *request.source->failure();
    if (exchange.waited_out) throw exchange.waits->failure();
    if (exchange.callback_failed) throw Failure(status::transport_failure, "the progress callback failed");
    std::string detail = call.error_buffer[0] ? call.error_buffer : curl_easy_strerror(code);
    // Through a proxy, the only connection libcurl makes is the one to the proxy.
    if (code == CURLE_COULDNT_CONNECT && !settings.proxy.empty())
        throw Failure(status::proxy_failure, std::move(detail));
    const std::uint32_t status = code == CURLE_UNSUPPORTED_PROTOCOL && is_http_url(call.url)
                                     ? std::uint32_t(status::invalid_server_response)
                                     : status_of(code);
    throw Failure(status, shared_detail(code, call.handle.get(), call.url, exchange, std::move(detail)));
}

// Phase 5b, a completed exchange: the reply, unless its headers were cut or a proxy refused.
HttpReply reply_of(Call &call, const TransportSettings &settings) {
    Exchange &exchange = call.exchange;
    if (!exchange.headers_complete)
        throw Failure(status::connection_reset, "the connection closed in the middle of the reply's headers");
    curl_easy_getinfo(call.handle.get(), CURLINFO_RESPONSE_CODE, &exchange.reply.status);
    if (exchange.reply.status == 407 && !settings.proxy.empty())
        throw Failure(status::proxy_failure, "the proxy asks for credentials it accepts (HTTP 407)");
    const char *content_type = nullptr;
    if (curl_easy_getinfo(call.handle.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        exchange.reply.content_type = content_type;
    curl_off_t connect_us = 0, first_byte_us = 0, total_us = 0;
    curl_easy_getinfo(call.handle.get(), CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(call.handle.get(), CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us);
    curl_easy_getinfo(call.handle.get(), CURLINFO_TOTAL_TIME_T, &total_us);
    exchange.reply.connect_us = static_cast<std::uint64_t>(connect_us);
    exchange.reply.first_byte_us = static_cast<std::uint64_t>(first_byte_us);
    exchange.reply.total_us = static_cast<std::uint64_t>(total_us);
    return std::move(exchange.reply);
}

class CurlTransport final : public Transport {
public:
    HttpReply post(const HttpRequest &request, const TransportSettings &settings) override {
        global_init();
        if (!multi_) {
            multi_.reset(curl_multi_init());
            if (!multi_) throw Failure(status::out_of_memory);
        }
        // A fresh handle for every call, never a reset one: libcurl 7.88 keeps a pointer into
        // the freed header list of the handle's previous exchange, and a reply whose header
        // block starts with a folded line then makes it read freed memory.
        if (!share_) {
            share_.reset(curl_share_init());
            if (!share_ || curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
                throw Failure(status::out_of_memory);
        }
        Call call;
        call.handle.reset(curl_easy_init());
        if (!call.handle) throw Failure(status::out_of_memory);
        if (curl_easy_setopt(call.handle.get(), CURLOPT_SHARE, share_.get()) != CURLE_OK)
            throw Failure(status::transport_failure, "cannot set CURLOPT_SHARE");
        call.exchange.source = request.source;
        call.exchange.progress = request.progress;
        set_connection(call, request, settings);
        set_limits(call, request, settings);
        set_body(call, request);
        const CURLcode code = perform(multi_.get(), call);
        if (code != CURLE_OK) fail(call, code, request, settings);
        return reply_of(call, settings);
    }

private:
    // The multi handle each call's own easy handle runs on, made at the first call. It holds no
    // connection or DNS entry between calls, only the CA store; keeping it spares every call
    // the socket pair and signal set-up of a multi handle of its own.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, &curl_multi_cleanup};
    // The TLS sessions of this agent object's calls, made at the first call; every call's
    // easy handle is gone before it is cleaned up.
    std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share_{nullptr, &curl_share_cleanup};
};

}  // namespace

std::unique_ptr<Transport> make_curl_transport() {
    try {
        return std::make_unique<CurlTransport>();
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

}  // namespace korvane
