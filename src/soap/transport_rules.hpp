// transport_rules.hpp - what every transport must do, written once: the body it sends (a small
// streamed body read whole first), the progress it reports, the checks a reply's head must
// pass, what a proxy's refusal and a reply to a request not wholly sent read as, and the words
// for each way an exchange can break. A backend moves bytes and hands what it sees to these.
#pragma once

#include "soap/failure.hpp"
#include "soap/transport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// --- The words for a broken exchange, the same whichever transport saw it -------------------

inline constexpr std::string_view kClosedBeforeReply = "the connection closed before any reply";
inline constexpr std::string_view kClosedInHead = "the connection closed in the middle of the reply's headers";
inline constexpr std::string_view kClosedInBody = "the connection closed before the reply's body was whole";
inline constexpr std::string_view kFoldedLineFirst = "a folded header line with no header before it";
inline constexpr std::string_view kResetWhileSending =
    "the connection was closed or reset while the request was being sent";
inline constexpr std::string_view kNoStatusLine = "the reply does not begin with an HTTP status line";
inline constexpr std::string_view kBadChunks = "the reply's chunked body is malformed";
inline constexpr std::string_view kTwoLengths = "two different Content-Length headers";
inline constexpr std::string_view kLengthAndChunked =
    "the reply's Content-Length is repeated or contradicts its Transfer-Encoding";
inline constexpr std::string_view kSwitchedProtocols = "the service switched protocols";
inline constexpr std::string_view kBodyNotAllowed = "a reply whose status allows no body announces one";
inline constexpr std::string_view kProgressFailed = "the progress callback failed";
inline constexpr std::string_view kProxyCredentials = "the proxy asks for credentials it accepts (HTTP 407)";
inline constexpr std::string_view kBodyEndedEarly = "the request body ended before its announced size";

std::string connect_failure_detail(std::string_view host, unsigned port, std::string_view reason);
std::string unresolved_detail(std::string_view host);

// --- The body -------------------------------------------------------------------------------

// The body of one exchange as it goes out: bytes in memory (the request's own, or a streamed
// body of up to kInlineBodyBytes read whole here, so that the source checks its files before
// anything is sent), or the source itself, pulled while the request goes out.
class OutgoingBody {
public:
    // Throws the source's failure, or transport_failure when it ends short.
    explicit OutgoingBody(const HttpRequest &request);
    OutgoingBody(const OutgoingBody &) = delete;
    OutgoingBody &operator=(const OutgoingBody &) = delete;

    bool streamed() const noexcept { return stream_ != nullptr; }
    BodySource *stream() const noexcept { return stream_; }   // when streamed()
    std::string_view bytes() const noexcept { return bytes_; }  // when not streamed()
    std::uint64_t length() const noexcept { return length_; }

private:
    std::string small_;
    std::string_view bytes_;
    BodySource *stream_ = nullptr;
    std::uint64_t length_ = 0;
};

// A small streamed body read whole, to its end. Throws the source's failure, or
// transport_failure when it ends short.
std::string read_small_body(BodySource &source);

// --- Progress -------------------------------------------------------------------------------

// The host's progress callback for a streamed (BodySource) body: told the bytes of the body
// sent and the total, once per new count, on the caller's thread.
class ProgressReport {
public:
    ProgressReport(const HttpRequest &request, std::uint64_t total) noexcept;
    bool wanted() const noexcept { return callback_ != nullptr; }
    // Throws Failure(transport_failure, kProgressFailed) when the callback throws.
    void sent(std::uint64_t bytes);
    // The same for a transport that cannot throw where it learns the count: false when the
    // callback failed; failure() then says so.
    bool sent_noexcept(std::uint64_t bytes) noexcept;
    static Failure failure();

private:
    const ProgressCallback *callback_ = nullptr;
    std::uint64_t total_ = 0;
    std::uint64_t reported_ = UINT64_MAX;
};

// --- The reply's head -----------------------------------------------------------------------

// The checks every response head of a reply passes, interim ones included: fed the framing
// headers as they come, and the status once the head has ended.
class ReplyHeadRules {
public:
    // A new head begins (its status line).
    void begin() noexcept;
    // A header of the head, its value without the line end. Returns the failure of a second
    // Content-Length that differs from the first (the same length said twice is one length).
    std::optional<Failure> header(std::string_view name, std::string_view value);
    // The head has ended with `status`: the failure when its framing cannot be trusted (both a
    // Transfer-Encoding and a Content-Length, a switch of protocols, a body announced by a
    // status that has none).
    std::optional<Failure> head_ended(long status) const;

private:
    std::string length_;  // the first Content-Length, its blanks and leading zeros gone
    bool has_length_ = false;
    bool chunked_ = false;
    bool announces_body_ = false;
};

// --- Proxies and whole requests -------------------------------------------------------------

// A reply through a proxy: a 407 is the proxy's refusal (proxy_failure, kProxyCredentials).
void check_proxy_reply(long status, const TransportSettings &settings);
// The proxy answered a tunnel's CONNECT with `status`, not a 2xx: proxy_failure, its status.
Failure tunnel_refused(long status);

// A reply that came before the request's last byte went out: no answer to the request.
// `answer` is what the reply says (its result text, or why it cannot be read).
Failure request_not_whole(const HttpReply &reply, std::string_view answer);

}  // namespace korvane
