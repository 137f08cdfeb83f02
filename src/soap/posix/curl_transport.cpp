// posix/curl_transport.cpp - the transport over libcurl. One exchange runs in named phases: the
// connection (URL, headers, TLS, proxy), the limits (the waits of soap/wait_rule.hpp), the body (in
// memory or pulled from a BodySource), perform, and the ending (a failure translated into a
// status, or the reply).
#include "soap/posix/curl_transport.hpp"

#include "soap/posix/send_watch.hpp"
#include "soap/request_head.hpp"
#include "soap/transport_rules.hpp"
#include "soap/wait_rule.hpp"

#include <korvane/status.hpp>

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <charconv>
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
    CURL *curl = nullptr;
    HttpReply reply;
    bool too_large = false;
    bool out_of_memory = false;      // the reply's body found no room
    std::size_t header_bytes = 0;    // of every response in the exchange, interim ones too
    bool headers_complete = false;   // the last response's header block has ended
    long head_status = 0;            // of the response whose head is being read
    ReplyHeadRules rules;            // the checks of the service's response heads
    std::optional<Failure> refused;  // what they found
    // Through a proxy to an https endpoint, the heads before the tunnel stands are the
    // proxy's answer to CONNECT.
    bool tunnel_pending = false;
    long proxy_status = 0;           // the status of the proxy's last answer to CONNECT
    bool reply_begun = false;        // a response of the service has begun
    std::uint64_t sent_at_reply = 0; // bytes of the body sent when the last one began
    // The final response began before the request was whole: once its body is whole (by its
    // Content-Length), the transfer is ended, since libcurl would go on sending into a
    // service that may no longer read.
    bool answered_early = false;
    std::optional<std::uint64_t> reply_length;  // the final response's Content-Length
    bool ended_after_reply = false;
    BodySource *source = nullptr;
    std::optional<ProgressReport> progress;
    bool callback_failed = false;
    std::uint64_t total = 0;         // bytes of the request's body
    std::optional<WaitRule> waits;  // the waits of the exchange, kept by perform()
    // The sockets libcurl has open for the exchange, to read their send queue: libcurl names
    // its active socket only once a transfer is over.
    std::vector<curl_socket_t> sockets;
    bool waited_out = false;        // perform() gave up: the current wait ran out
    bool traced = false;  // keep the heads of the reply
};

// True, and the transfer to be ended, when an early final response is whole.
bool reply_whole_early(Exchange &exchange) noexcept {
    if (!exchange.answered_early || !exchange.reply_length || exchange.reply.body.size() < *exchange.reply_length)
        return false;
    exchange.ended_after_reply = true;
    return true;
}

std::size_t on_write(char *data, std::size_t size, std::size_t count, void *user) {
    auto *exchange = static_cast<Exchange *>(user);
    const std::size_t n = size * count;
    if (exchange->reply.body.size() + n > kMaxReplyBytes) {
        exchange->too_large = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    try {
        // A body whose length the head told gets its room at once instead of by doubling.
        const std::optional<std::uint64_t> &told = exchange->reply_length;
        if (exchange->reply.body.empty() && told && *told <= kMaxReplyBytes)
            exchange->reply.body.reserve(static_cast<std::size_t>(*told));
        exchange->reply.body.append(data, n);
    } catch (...) {
        exchange->out_of_memory = true;
        return 0;  // CURLE_WRITE_ERROR, reported as what it is
    }
    return reply_whole_early(*exchange) ? 0 : n;
}

long status_of_line(std::string_view line) {
    const std::size_t space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos)
        std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    return status;
}

// Counts the header bytes against their cap, hands the framing headers to the rules, tells
// the proxy's answers to CONNECT from the service's heads, and notes whether the last header
// block ended, since libcurl takes a connection closed in mid-headers for a complete, empty
// reply.
std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    auto *exchange = static_cast<Exchange *>(user);
    const std::size_t n = size * count;
    exchange->header_bytes += n;
    if (exchange->header_bytes > kMaxHeaderBytes) {
        exchange->too_large = true;
        return 0;
    }
    const std::string_view line(data, n);
    try {
        if (exchange->traced) exchange->reply.heads.append(line);
        if (line.starts_with("HTTP/")) {
            exchange->headers_complete = false;
            exchange->head_status = status_of_line(line);
            if (exchange->tunnel_pending) {
                exchange->proxy_status = exchange->head_status;
            } else {
                exchange->rules.begin();
                // The last response's is what counts: a proxy's 407 may come before the body
                // is sent again, whole.
                exchange->reply_begun = true;
                curl_off_t uploaded = 0;
                curl_easy_getinfo(exchange->curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
                exchange->sent_at_reply = static_cast<std::uint64_t>(uploaded > 0 ? uploaded : 0);
                // (A proxy's 407 is libcurl's to answer with the credentials, sending again.)
                exchange->answered_early = exchange->head_status / 100 != 1 && exchange->head_status != 407 &&
                                           exchange->sent_at_reply < exchange->total;
                exchange->reply_length.reset();
            }
        } else if (line == "\r\n" || line == "\n") {
            exchange->headers_complete = true;
            if (exchange->tunnel_pending) {
                if (exchange->head_status / 100 == 2) exchange->tunnel_pending = false;
            } else if ((exchange->refused = exchange->rules.head_ended(exchange->head_status))) {
                return 0;
            } else if (reply_whole_early(*exchange)) {
                return 0;
            }
        } else if (!exchange->tunnel_pending) {
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return n;
            const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
            if ((exchange->refused = exchange->rules.header(name, value))) return 0;
            if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
                std::uint64_t length = 0;
                const std::size_t start = value.find_first_not_of(" \t");
                const std::string_view digits = start == std::string_view::npos ? "" : value.substr(start);
                if (std::from_chars(digits.data(), digits.data() + digits.size(), length).ec == std::errc())
                    exchange->reply_length = length;
            }
        }
    } catch (...) {
        return 0;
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
    if (exchange->progress->sent_noexcept(static_cast<std::uint64_t>(uploaded))) return 0;
    exchange->callback_failed = true;
    return 1;
}

// The words a libcurl code is given: those the other transports use for the same event, or
// libcurl's own text where only libcurl meets it (TLS, proxies, its own limits).
enum class Words {
    libcurl,
    wait,            // the wait of soap/wait_rule.hpp that ran out
    connect,         // connect_failure_detail
    resolve,         // unresolved_detail
    closed_before,   // kClosedBeforeReply
    closed_in_body,  // kClosedInBody
    reset_sending,   // kResetWhileSending
    cut,             // a reply cut short: before it began, in its head, in its body or its chunks
    // libcurl files two unreadable replies under codes meant for its caller's mistakes: a
    // reply without a status line (HTTP/0.9) as an unsupported protocol, and a folded header
    // line with no header to fold into as a bad argument.
    no_status_line,
    folded_line,
};

struct CurlCode {
    CURLcode code;
    std::uint32_t status;
    Words words;
};

// libcurl's codes as the agent's statuses: the one table. A code not listed is a
// transport_failure in libcurl's words.
constexpr CurlCode kCurlCodes[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, status::unsupported_scheme, Words::no_status_line},
    {CURLE_URL_MALFORMAT, status::invalid_url, Words::libcurl},
    {CURLE_COULDNT_RESOLVE_HOST, status::name_not_resolved, Words::resolve},
    {CURLE_COULDNT_RESOLVE_PROXY, status::proxy_failure, Words::libcurl},
    {CURLE_PROXY, status::proxy_failure, Words::libcurl},
    {CURLE_COULDNT_CONNECT, status::cannot_connect, Words::connect},
    {CURLE_OPERATION_TIMEDOUT, status::timed_out, Words::wait},
    {CURLE_SEND_ERROR, status::connection_reset, Words::reset_sending},
    {CURLE_RECV_ERROR, status::connection_reset, Words::cut},
    {CURLE_GOT_NOTHING, status::connection_reset, Words::closed_before},
    {CURLE_PARTIAL_FILE, status::connection_reset, Words::closed_in_body},
    {CURLE_SSL_CONNECT_ERROR, status::tls_failure, Words::libcurl},
    {CURLE_PEER_FAILED_VERIFICATION, status::tls_failure, Words::libcurl},
    {CURLE_SSL_CERTPROBLEM, status::tls_failure, Words::libcurl},
    {CURLE_SSL_CIPHER, status::tls_failure, Words::libcurl},
    {CURLE_SSL_CACERT_BADFILE, status::tls_failure, Words::libcurl},
    {CURLE_SSL_ENGINE_NOTFOUND, status::tls_failure, Words::libcurl},
    {CURLE_SSL_ENGINE_SETFAILED, status::tls_failure, Words::libcurl},
    {CURLE_SSL_ENGINE_INITFAILED, status::tls_failure, Words::libcurl},
    {CURLE_SSL_CRL_BADFILE, status::tls_failure, Words::libcurl},
    {CURLE_SSL_ISSUER_ERROR, status::tls_failure, Words::libcurl},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, status::tls_failure, Words::libcurl},
    {CURLE_SSL_INVALIDCERTSTATUS, status::tls_failure, Words::libcurl},
    {CURLE_SSL_SHUTDOWN_FAILED, status::tls_failure, Words::libcurl},
    {CURLE_USE_SSL_FAILED, status::tls_failure, Words::libcurl},
    {CURLE_OUT_OF_MEMORY, status::out_of_memory, Words::libcurl},
    {CURLE_WEIRD_SERVER_REPLY, status::invalid_server_response, Words::libcurl},
    {CURLE_BAD_CONTENT_ENCODING, status::invalid_server_response, Words::libcurl},
    {CURLE_HTTP2, status::invalid_server_response, Words::libcurl},
    {CURLE_HTTP2_STREAM, status::invalid_server_response, Words::libcurl},
    {CURLE_TOO_MANY_REDIRECTS, status::invalid_server_response, Words::libcurl},
    {CURLE_BAD_FUNCTION_ARGUMENT, status::invalid_server_response, Words::folded_line},
};

constexpr CurlCode row_of(CURLcode code) {
    for (const CurlCode &row : kCurlCodes)
        if (row.code == code) return row;
    return {code, status::transport_failure, Words::libcurl};
}

bool is_http_url(std::string_view url) {
    return (url.size() >= 7 && strncasecmp(url.data(), "http://", 7) == 0) ||
           (url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0);
}

// True when memory can still be had: libcurl reports its own cap on one header line (100 KiB)
// as running out of memory.
bool memory_to_spare() noexcept {
    void *block = std::malloc(1u << 20);
    asm volatile("" : : "g"(block) : "memory");  // the block is really asked for
    std::free(block);
    return block != nullptr;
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
    std::optional<OutgoingBody> body;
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
    for (const HeaderField &field : request.extra_headers) {
        check_extra_header(field);
        call.headers.add(std::string(field.name) + ": " + std::string(field.value));
    }
    call.headers.add("Expect:");
    call.exchange.tunnel_pending =
        !settings.proxy.empty() && call.url.size() >= 8 && strncasecmp(call.url.data(), "https://", 8) == 0;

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
    const OutgoingBody &body = call.body.emplace(request);
    exchange.total = body.length();
    exchange.progress.emplace(request, body.length());
    if (exchange.progress->wanted()) {
        SET(CURLOPT_XFERINFOFUNCTION, on_progress);
        SET(CURLOPT_XFERINFODATA, &exchange);
        SET(CURLOPT_NOPROGRESS, 0L);
    }
    SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.length()));
    if (body.streamed()) {
        SET(CURLOPT_READFUNCTION, on_read);
        SET(CURLOPT_READDATA, &exchange);
        SET(CURLOPT_SEEKFUNCTION, on_seek);
        SET(CURLOPT_SEEKDATA, &exchange);
    } else {
        SET(CURLOPT_POSTFIELDS, body.bytes().data());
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

// The words of the table's row for a failed exchange.
std::string words_of(Words words, CURL *curl, const std::string &url, const Exchange &exchange,
                     std::string curl_text) {
    switch (words) {
        case Words::libcurl: return curl_text;
        case Words::wait: return exchange.waits ? exchange.waits->failure().detail() : curl_text;
        case Words::connect: {
            long error = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &error);
            if (const std::optional<HttpUrl> parts = parse_http_url(url); parts && error != 0)
                return connect_failure_detail(parts->host, parts->port, std::strerror(static_cast<int>(error)));
            return curl_text;
        }
        case Words::resolve:
            if (const std::optional<HttpUrl> parts = parse_http_url(url)) return unresolved_detail(parts->host);
            return curl_text;
        case Words::closed_in_body: return std::string(kClosedInBody);
        case Words::reset_sending: return std::string(kResetWhileSending);
        case Words::closed_before:
        case Words::cut: {
            if (curl_text.find("chunk") != std::string::npos) return std::string(kBadChunks);
            if (exchange.header_bytes > 0) return std::string(exchange.headers_complete ? kClosedInBody : kClosedInHead);
            // Nothing of a reply: cut while the request went out, or after.
            curl_off_t uploaded = 0;
            curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
            return std::string(uploaded >= 0 && static_cast<std::uint64_t>(uploaded) < exchange.total
                                   ? kResetWhileSending
                                   : kClosedBeforeReply);
        }
        case Words::no_status_line: return is_http_url(url) ? std::string(kNoStatusLine) : curl_text;
        case Words::folded_line: return std::string(kFoldedLineFirst);
    }
    return curl_text;
}

// Phase 5a, a failed exchange: the failure that says best what went wrong.
[[noreturn]] void fail(const Call &call, CURLcode code, const HttpRequest &request,
                       const TransportSettings &settings) {
    const Exchange &exchange = call.exchange;
    CURL *curl = call.handle.get();
    if (request.body_written) {
        curl_off_t uploaded = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        *request.body_written = static_cast<std::uint64_t>(uploaded > 0 ? uploaded : 0);
    }
    // The proxy's answer to CONNECT was no tunnel: its refusal, whatever libcurl made of it.
    if (exchange.tunnel_pending) {
        long proxy_status = exchange.proxy_status;
        if (proxy_status == 0) curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
        if (proxy_status != 0 && proxy_status / 100 != 2) throw tunnel_refused(proxy_status);
    }
    if (exchange.too_large) throw Failure(status::reply_too_large);
    if (exchange.refused) throw *exchange.refused;
    if (exchange.out_of_memory) throw Failure(status::out_of_memory);
    if (request.source && request.source->failure()) throw *request.source->failure();
    if (exchange.waited_out) throw exchange.waits->failure();
    if (exchange.callback_failed) throw ProgressReport::failure();
    std::string detail = call.error_buffer[0] ? call.error_buffer : curl_easy_strerror(code);
    // Through a proxy, the only connection libcurl makes is the one to the proxy.
    if (code == CURLE_COULDNT_CONNECT && !settings.proxy.empty())
        throw Failure(status::proxy_failure, std::move(detail));
    // A header line past libcurl's own cap, which it reports as memory running out.
    curl_off_t first_byte_us = 0;
    curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us);
    if (code == CURLE_OUT_OF_MEMORY && first_byte_us > 0 && !exchange.headers_complete && memory_to_spare())
        throw Failure(status::reply_too_large);
    const CurlCode row = row_of(code);
    const std::uint32_t status = row.words == Words::no_status_line && is_http_url(call.url)
                                     ? std::uint32_t(status::invalid_server_response)
                                     : row.status;
    throw Failure(status, words_of(row.words, curl, call.url, exchange, std::move(detail)));
}

// Phase 5b, a completed exchange: the reply, unless its headers were cut or a proxy refused.
HttpReply reply_of(Call &call, const TransportSettings &settings) {
    Exchange &exchange = call.exchange;
    if (!exchange.headers_complete) throw Failure(status::connection_reset, std::string(kClosedInHead));
    curl_easy_getinfo(call.handle.get(), CURLINFO_RESPONSE_CODE, &exchange.reply.status);
    check_proxy_reply(exchange.reply.status, settings);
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
    exchange.reply.body_length = exchange.total;
    exchange.reply.body_sent = exchange.reply_begun ? exchange.sent_at_reply : exchange.total;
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
        call.exchange.curl = call.handle.get();
        call.exchange.source = request.source;
        set_connection(call, request, settings);
        set_limits(call, request, settings);
        set_body(call, request);
        const CURLcode code = perform(multi_.get(), call);
        if (code != CURLE_OK && !call.exchange.ended_after_reply) fail(call, code, request, settings);
        return reply_of(call, settings);
    }

    std::string_view name() const noexcept override { return "libcurl"; }
    std::optional<std::string> head(const HttpRequest &request) const override {
        const std::uint64_t length = request.source ? request.source->size() : request.body.size();
        return request_head_for(request.url, request, length);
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
