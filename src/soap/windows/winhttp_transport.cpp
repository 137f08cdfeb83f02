// windows/winhttp_transport.cpp - the HTTP side of a call on Windows: one POST through WinHTTP,
// keeping the contract of every transport (soap/transport.hpp).
//
// - Every call opens its own WinHTTP session, so no connection, DNS entry or TLS session
//   outlives it; no redirect is followed; no proxy is taken from the machine's settings (only
//   the "proxy" option names one); certificates are verified by the system, TLS 1.2 or later.
// - The waits of the exchange are the rule of every transport (soap/wait_rule.hpp): connecting,
//   the request never standing still, the reply whole once the request is out. WinHTTP's own
//   time-outs are per operation (resolve, connect, send, receive), and under Wine the receive
//   time-out bounds each read of the headers alone, so headers that trickle in could outlast any
//   bound. The request therefore runs in WinHTTP's asynchronous mode: every step is started and
//   then waited for with what is left of the current wait, and a step past it ends the call
//   with the time-out and closes the request. WinHTTP's own time-outs are still set before each
//   step, so that the system, too, gives up on a socket that stays silent.
// - The reply is capped at kMaxReplyBytes, its headers at kMaxHeaderBytes. A body shorter than
//   its Content-Length was cut by a close. The body sent, the progress reported, the checks of
//   the reply's head and a proxy's refusal are the rules of every transport
//   (soap/transport_rules.hpp), fed with what WinHTTP shows.
#include "soap/windows/winhttp_transport.hpp"

#include "soap/request_head.hpp"
#include "soap/transport_rules.hpp"
#include "soap/wait_rule.hpp"
#include "soap/windows/winhttp_failure.hpp"

#include <korvane/status.hpp>

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HINTERNET handle) noexcept : handle_(handle) {}
    Handle(Handle &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Handle &operator=(Handle &&) = delete;
    ~Handle() {
        if (handle_) WinHttpCloseHandle(handle_);
    }
    HINTERNET get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    HINTERNET handle_ = nullptr;
};

// A step of WinHTTP that failed: turned into the call's failure, in the words of the other
// transports, where the exchange it belongs to is known (WinHttpTransport::post).
struct StepFailed {
    const char *step;
    DWORD error;
};

[[noreturn]] void fail(const char *step, DWORD error = GetLastError()) { throw StepFailed{step, error}; }

std::wstring widen(std::string_view text, UINT code_page) {
    if (text.empty()) return {};
    if (text.size() > 0x7FFFFFFF) throw Failure(status::invalid_url);
    const int n = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw Failure(status::invalid_url);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

bool starts_with_nocase(std::wstring_view text, std::wstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (towlower(text[i]) != towlower(prefix[i])) return false;
    return true;
}

// The waits of the exchange (soap/wait_rule.hpp), as WinHTTP lets them be seen: the connection
// made when WinHTTP says so, bytes taken when a write of the body completes, the request taken
// when WinHTTP says it is sent.
class ExchangeWaits {
public:
    ExchangeWaits(std::uint32_t timeout_ms, const TransportSettings &settings) : rule_(timeout_ms, settings) {}

    void connected() noexcept { rule_.connected(); }
    void moved() noexcept { rule_.moved(); }
    void request_sent() noexcept {
        rule_.connected();
        rule_.request_taken();
    }

    // Milliseconds left of the current wait; throws timed_out once it has run out.
    int next_step() const { return static_cast<int>(rule_.wait_ms(24 * 3600 * 1000)); }

    // How long to wait for a step WinHTTP has begun.
    DWORD wait_ms() const { return static_cast<DWORD>(next_step()); }

    // Sets WinHTTP's own time-outs of `request` from the waits, so that the system, too, gives
    // up on a socket that stays silent: resolving and connecting within what is left of the
    // connection's wait, each send within the sending's bound, each receive within what is left
    // of the reply's.
    void apply(HINTERNET request) const {
        const int left = next_step();
        const auto bound = [this](WaitRule::Phase phase) { return static_cast<int>(rule_.limit(phase).count()); };
        const WaitRule::Phase phase = rule_.phase();
        const int connect = phase == WaitRule::Phase::connecting ? left : bound(WaitRule::Phase::connecting);
        const int receive = phase == WaitRule::Phase::replying ? left : bound(WaitRule::Phase::replying);
        if (!WinHttpSetTimeouts(request, connect, connect, bound(WaitRule::Phase::sending), receive))
            fail("WinHttpSetTimeouts");
        DWORD value = static_cast<DWORD>(receive);
        // The wait for the headers, which the receive time-out does not bound everywhere.
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
    }

    // A step that failed with a time-out, or ran past its wait, is the call's time-out.
    [[noreturn]] void fail_step(const char *step, DWORD error = GetLastError()) const {
        next_step();  // throws timed_out when the wait has run out
        if (error == ERROR_WINHTTP_TIMEOUT) throw rule_.failure();
        fail(step, error);
    }

    // The time-out of the wait that is running, in the words that name it.
    Failure timed_out() const { return rule_.failure(); }

private:
    WaitRule rule_;
};

// --- Steps in asynchronous mode ---------------------------------------------------------------

// Requests whose closing WinHTTP has yet to report: the module stays loaded while there are any,
// since WinHTTP calls back into it until then.
std::atomic<long> g_open_requests{0};

// What WinHTTP reports a request's steps into. WinHTTP may still be at a step the call has given
// up on (Wine's finishes a read it has begun) and calls back when it ends; so this state, and the
// buffers WinHTTP reads into and sends from, belong to WinHTTP from the moment the callback is
// set until it reports the handle closing, and are freed then.
struct Completion {
    HANDLE done = nullptr;     // set at each completion
    HANDLE sent = nullptr;     // set when the request (its head, and a body sent with it) is out
    HANDLE connected = nullptr;  // set when the connection is made
    DWORD status = 0;          // the WINHTTP_CALLBACK_STATUS_ of the last completion
    DWORD error = 0;           // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
    DWORD bytes = 0;           // with DATA_AVAILABLE, READ_COMPLETE and WRITE_COMPLETE
    std::string body;          // a small body, sent with the headers
    std::vector<char> buffer;  // what WinHttpWriteData sends and WinHttpReadData fills

    ~Completion() {
        if (done) CloseHandle(done);
        if (sent) CloseHandle(sent);
        if (connected) CloseHandle(connected);
    }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void *info, DWORD length) {
    auto *c = reinterpret_cast<Completion *>(context);
    if (!c) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            delete c;
            g_open_requests.fetch_sub(1);
            return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: SetEvent(c->sent); return;
        case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: SetEvent(c->connected); return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            c->error = static_cast<const WINHTTP_ASYNC_RESULT *>(info)->dwError;
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: c->bytes = *static_cast<const DWORD *>(info); break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: c->bytes = length; break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: break;
        default: return;
    }
    c->status = status;
    SetEvent(c->done);
}

// The request handle and what its steps report into.
class RequestHandle {
public:
    // Takes `handle` (a request of an asynchronous session) and sets its callback.
    explicit RequestHandle(HINTERNET handle) : handle_(handle) {
        if (!handle) fail("WinHttpOpenRequest");
        auto completion = std::make_unique<Completion>();
        completion->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        completion->sent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        completion->connected = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!completion->done || !completion->sent || !completion->connected) fail("CreateEvent");
        completion->buffer.resize(64u << 10);
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(completion.get());
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) fail("WinHttpSetOption");
        if (WinHttpSetStatusCallback(handle, on_status,
                                     WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                         WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK)
            fail("WinHttpSetStatusCallback");
        g_open_requests.fetch_add(1);
        completion_ = completion.release();  // WinHTTP's now, freed at its closing
    }

    HINTERNET get() const noexcept { return handle_.get(); }
    Completion &completion() const noexcept { return *completion_; }
    DWORD_PTR context() const noexcept { return reinterpret_cast<DWORD_PTR>(completion_); }

    // Starts a step with `start` (false: it failed at once) and waits for its completion, for
    // what is left of the current wait; the error WinHTTP reported for it, or 0. `last_byte`:
    // the step sends the request's last byte, so the reply bound runs from the moment WinHTTP
    // says the request is out (Wine's WinHTTP reads the reply's headers within this step). The
    // connection made during a step starts the sending's wait.
    template <typename Start>
    DWORD step(ExchangeWaits &waits, const char *name, Start start, bool last_byte = false) const {
        ResetEvent(completion_->done);
        ResetEvent(completion_->sent);
        completion_->status = completion_->error = completion_->bytes = 0;
        waits.apply(handle_.get());
        if (!start()) waits.fail_step(name);
        const HANDLE events[3] = {completion_->done, completion_->connected, completion_->sent};
        for (;;) {
            const DWORD waited = WaitForMultipleObjects(last_byte ? 3 : 2, events, FALSE, waits.wait_ms());
            if (waited == WAIT_OBJECT_0) break;
            if (waited == WAIT_OBJECT_0 + 1) {
                waits.connected();
                continue;
            }
            if (waited == WAIT_OBJECT_0 + 2) {
                waits.request_sent();
                continue;
            }
            if (waited != WAIT_TIMEOUT) fail("WaitForMultipleObjects");
        }
        return completion_->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR ? completion_->error : 0;
    }

private:
    Handle handle_;  // WinHTTP frees the completion once it reports this handle closed
    Completion *completion_ = nullptr;
};

struct Target {
    std::wstring host;
    std::wstring path;  // with the query
    INTERNET_PORT port = 0;
    bool secure = false;
};

Target crack(std::string_view url_bytes) {
    // The URL ends at its first zero byte, as a C string does; its bytes are the host's.
    url_bytes = url_bytes.substr(0, url_bytes.find('\0'));
    if (url_bytes.empty()) throw Failure(status::invalid_url, bad_url_detail());
    std::wstring url = widen(url_bytes, CP_ACP);
    // Without a scheme the URL is taken as http, as libcurl takes it.
    if (url.find(L"://") == std::wstring::npos) url = L"http://" + url;
    if (!starts_with_nocase(url, L"http://") && !starts_with_nocase(url, L"https://"))
        throw Failure(status::unsupported_scheme, std::string(url_bytes));
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        const DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) throw Failure(status::unsupported_scheme, std::string(url_bytes));
        throw Failure(status::invalid_url, bad_url_detail());
    }
    Target target;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty()) target.path = L"/";
    target.port = parts.nPort;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    // WinHTTP takes a host from a malformed IPv6 literal too ("http://[::1/" gives "[").
    const std::size_t bracket = target.host.find_first_of(L"[]");
    const bool whole_literal = target.host.size() > 2 && target.host.front() == L'[' &&
                               target.host.find_first_of(L"[]", 1) == target.host.size() - 1;
    if (target.host.empty() || (bracket != std::wstring::npos && !whole_literal))
        throw Failure(status::invalid_url, bad_url_detail());
    return target;
}

// --- Phases of one exchange -------------------------------------------------------------------

// The session: its own, asynchronous, with no proxy unless the settings name one.
Handle open_session(const TransportSettings &settings) {
    std::wstring proxy;
    if (!settings.proxy.empty()) {
        proxy = widen(settings.proxy, CP_UTF8);
        // WinHTTP names a proxy "host:port", or "http=host:port".
        if (starts_with_nocase(proxy, L"http://")) proxy.erase(0, 7);
        while (!proxy.empty() && proxy.back() == L'/') proxy.pop_back();
    }
    Handle session(WinHttpOpen(L"korvane",
                               proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                               proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                               proxy.empty() ? WINHTTP_NO_PROXY_BYPASS : L"", WINHTTP_FLAG_ASYNC));
    if (!session) fail("WinHttpOpen");
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system that knows no TLS 1.3
        WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return session;
}

// The request with its headers, limits and credentials; nothing is sent yet.
std::unique_ptr<RequestHandle> open_request(HINTERNET connection, const Target &target, const HttpRequest &request,
                                     const TransportSettings &settings) {
    auto handle = std::make_unique<RequestHandle>(WinHttpOpenRequest(connection, L"POST", target.path.c_str(), nullptr,
                                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                               target.secure ? WINHTTP_FLAG_SECURE : 0));
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(handle->get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD header_cap = static_cast<DWORD>(kMaxHeaderBytes);
    WinHttpSetOption(handle->get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_cap, sizeof header_cap);
    if (!settings.proxy.empty() && !settings.proxy_credentials.empty()) {
        const auto colon = settings.proxy_credentials.find(':');
        const std::wstring user = widen(settings.proxy_credentials.substr(0, colon), CP_UTF8);
        const std::wstring password =
            colon == std::string::npos ? std::wstring() : widen(settings.proxy_credentials.substr(colon + 1), CP_UTF8);
        WinHttpSetOption(handle->get(), WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t *>(user.c_str()),
                         static_cast<DWORD>(user.size()));
        WinHttpSetOption(handle->get(), WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t *>(password.c_str()),
                         static_cast<DWORD>(password.size()));
    }
    const std::wstring headers = L"Content-Type: " + widen(request.content_type, CP_UTF8) +
                                 L"\r\nSOAPAction: \"" + widen(request.soap_action, CP_UTF8) + L"\"\r\n" +
                                 widen(extra_header_lines(request), CP_UTF8);
    if (!WinHttpAddRequestHeaders(handle->get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        fail("WinHttpAddRequestHeaders");
    return handle;
}

// Sends the request line, the headers and the body; returns the body's length.
std::uint64_t send(const RequestHandle &handle, const HttpRequest &request, ExchangeWaits &waits) {
    Completion &c = handle.completion();
    const OutgoingBody body(request);
    // What goes with the headers lies in the completion, which outlives the call if it must.
    if (!body.streamed()) c.body.assign(body.bytes());
    const std::uint64_t total = body.length();
    if (total > 0xFFFFFFFEu) throw Failure(status::transport_failure, "a request body of 4 GiB or more");
    ProgressReport progress(request, total);
    const DWORD with_headers = body.streamed() ? 0 : static_cast<DWORD>(c.body.size());
    if (const DWORD error = handle.step(waits, "WinHttpSendRequest", [&] {
            return WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      with_headers ? c.body.data() : WINHTTP_NO_REQUEST_DATA, with_headers,
                                      static_cast<DWORD>(total), handle.context());
        }, !body.streamed()))
        waits.fail_step("WinHttpSendRequest", error);
    if (!body.streamed()) {
        if (request.body_written) *request.body_written = total;
        progress.sent(total);
        return total;
    }
    std::uint64_t sent = 0;
    progress.sent(0);
    for (;;) {
        const std::size_t n = body.stream()->read(c.buffer.data(), c.buffer.size());
        if (n == BodySource::kReadError)
            throw body.stream()->failure() ? *body.stream()->failure() : Failure(status::read_fault);
        if (n == 0) break;
        if (const DWORD error = handle.step(waits, "WinHttpWriteData", [&] {
                return WinHttpWriteData(handle.get(), c.buffer.data(), static_cast<DWORD>(n), nullptr);
            }))
            waits.fail_step("WinHttpWriteData", error);
        if (c.bytes != n) throw Failure(status::connection_reset, "the request body was cut short");
        waits.moved();
        sent += n;
        if (request.body_written) *request.body_written = sent;
        progress.sent(sent);
    }
    if (sent != total) throw Failure(status::transport_failure, std::string(kBodyEndedEarly));
    return total;
}

std::wstring query_text(HINTERNET handle, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(handle, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(handle, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    text.resize(size / sizeof(wchar_t));
    return text;
}

// Every value of the reply's header `what`, in order.
std::vector<std::wstring> all_values(HINTERNET handle, DWORD what) {
    std::vector<std::wstring> values;
    for (DWORD index = 0;;) {
        DWORD size = 0;
        const DWORD at = index;
        WinHttpQueryHeaders(handle, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, &index);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) break;
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        if (!WinHttpQueryHeaders(handle, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, &index)) break;
        text.resize(size / sizeof(wchar_t));
        values.push_back(std::move(text));
        if (index == at) break;
    }
    return values;
}

std::string narrow(std::wstring_view text) {
    std::string out;
    for (const wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The framing headers of the reply's head through the rules of every transport; its
// Content-Length, when it has one that is a number.
std::optional<std::uint64_t> check_head(HINTERNET handle, long status) {
    ReplyHeadRules rules;
    rules.begin();
    for (const std::wstring &value : all_values(handle, WINHTTP_QUERY_TRANSFER_ENCODING))
        if (std::optional<Failure> refused = rules.header("Transfer-Encoding", narrow(value))) throw *refused;
    std::optional<std::uint64_t> length;
    for (const std::wstring &value : all_values(handle, WINHTTP_QUERY_CONTENT_LENGTH)) {
        const std::string text = narrow(value);
        if (std::optional<Failure> refused = rules.header("Content-Length", text)) throw *refused;
        std::string_view digits = text;
        while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
        if (!digits.empty() && digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string_view::npos)
            length = std::stoull(std::string(digits));
    }
    if (std::optional<Failure> refused = rules.head_ended(status)) throw *refused;
    return length;
}

// Waits for the reply's headers and reads its body, capped.
HttpReply receive(const RequestHandle &request, const TransportSettings &settings, ExchangeWaits &waits) {
    const HINTERNET handle = request.get();
    if (const DWORD error = request.step(waits, "WinHttpReceiveResponse",
                                         [&] { return WinHttpReceiveResponse(handle, nullptr); })) {
        if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) throw Failure(status::reply_too_large);
        waits.fail_step("WinHttpReceiveResponse", error);
    }
    HttpReply reply;
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &size, WINHTTP_NO_HEADER_INDEX))
        throw Failure(status::invalid_server_response, "the reply has no status line");
    reply.status = static_cast<long>(code);
    check_proxy_reply(reply.status, settings);
    reply.content_type = narrow(query_text(handle, WINHTTP_QUERY_CONTENT_TYPE));
    const std::optional<std::uint64_t> length = check_head(handle, reply.status);
    if (length && *length > kMaxReplyBytes) throw Failure(status::reply_too_large);
    // WinHTTP (Wine's, at least) ends a body that a closed connection cut short as if it were
    // whole; its announced length tells. A chunked body's own framing outranks the length.
    const bool length_holds = length && query_text(handle, WINHTTP_QUERY_TRANSFER_ENCODING).empty();

    // Each read asks only for what has arrived, into the completion's buffer.
    Completion &c = request.completion();
    for (;;) {
        if (const DWORD error = request.step(waits, "WinHttpQueryDataAvailable",
                                             [&] { return WinHttpQueryDataAvailable(handle, nullptr); }))
            waits.fail_step("WinHttpQueryDataAvailable", error);
        DWORD available = c.bytes;
        if (available == 0) break;
        if (available > c.buffer.size()) available = static_cast<DWORD>(c.buffer.size());
        if (const DWORD error = request.step(waits, "WinHttpReadData", [&] {
                return WinHttpReadData(handle, c.buffer.data(), available, nullptr);
            }))
            waits.fail_step("WinHttpReadData", error);
        const DWORD read = c.bytes;
        if (read == 0) break;
        if (reply.body.size() + read > kMaxReplyBytes) throw Failure(status::reply_too_large);
        reply.body.append(c.buffer.data(), read);
    }
    if (length_holds && reply.body.size() < *length)
        throw Failure(status::connection_reset, std::string(kClosedInBody));
    return reply;
}

class WinHttpTransport final : public Transport {
public:
    HttpReply post(const HttpRequest &request, const TransportSettings &settings) override;
    std::string_view name() const noexcept override { return "WinHTTP"; }
    // WinHTTP writes its own head.
    std::optional<std::string> head(const HttpRequest &) const override { return std::nullopt; }
};

HttpReply WinHttpTransport::post(const HttpRequest &request, const TransportSettings &settings) {
    try {
        ExchangeWaits waits(request.timeout_ms, settings);
        const Target target = crack(request.url);
        if (!settings.ca_bundle.empty())
            throw Failure(status::tls_failure,
                          "a private CA bundle is not read on Windows; add the authority to the system's store");
        try {
            const Handle session = open_session(settings);
            waits.apply(session.get());
            const Handle connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
            if (!connection) fail("WinHttpConnect");
            const std::unique_ptr<RequestHandle> handle = open_request(connection.get(), target, request, settings);
            const std::uint64_t length = send(*handle, request, waits);
            waits.request_sent();
            HttpReply reply = receive(*handle, settings, waits);
            // WinHTTP reads the reply only once the request is out.
            reply.body_sent = reply.body_length = length;
            return reply;
        } catch (const StepFailed &failed) {
            // A socket that the system timed out is the wait that was running.
            if (winhttp_status(failed.error) == status::timed_out) throw waits.timed_out();
            WinHttpExchange exchange;
            exchange.host = narrow(target.host);
            exchange.port = target.port;
            throw winhttp_failure(failed.step, failed.error, exchange);
        }
    } catch (const Failure &failure) {
        // Through a proxy, the only connection made is the one to the proxy.
        if (!settings.proxy.empty() &&
            (failure.status() == status::cannot_connect || failure.status() == status::name_not_resolved))
            throw Failure(status::proxy_failure, failure.detail());
        throw;
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

}  // namespace

long winhttp_requests_open() noexcept { return g_open_requests.load(); }

std::unique_ptr<Transport> make_winhttp_transport() {
    try {
        return std::make_unique<WinHttpTransport>();
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

}  // namespace korvane
