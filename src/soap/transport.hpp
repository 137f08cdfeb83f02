// transport.hpp - what the call skeleton asks of a transport: one SOAP 1.1 POST over HTTP,
// whatever carries it (the agent's own for plain http, posix/plain_http_transport.hpp; libcurl
// for https and proxies, posix/curl_transport.hpp; WinHTTP on Windows,
// windows/winhttp_transport.hpp), chosen in one place (transports.hpp). What every transport
// must do is written once, in transport_rules.hpp; a backend only moves the bytes.
// The contract every transport keeps:
//   request   HttpRequest: the URL (to its first zero byte), the SOAPAction (sent quoted),
//             the operation's time-out, the content type, any extra headers, and the body as
//             bytes or as a BodySource; the host's TransportSettings (TLS trust, proxy, reply
//             limit). Every exchange opens its own connection and leaves nothing behind. The
//             request line and headers are libcurl's, byte for byte, whichever transport
//             sends them (request_head.hpp).
//   limits    a time-out bounds waiting, not moving (soap/wait_rule.hpp): connecting, name
//             lookup included, within it; while the request goes out, never that long
//             without the network taking a byte; once the network has taken the request's
//             last byte, the reply whole within it. Without a time-out the same rule with
//             kConnectLimit, kStallLimit and settings.reply_limit. A wait that runs out is a
//             timed_out Failure whose detail says which wait and after how long.
//   response  HttpReply: the HTTP status, the content type and the body, whatever the
//             status; at most kMaxReplyBytes of body and kMaxHeaderBytes of headers. No
//             redirect is followed. A traced request also gets the reply's heads and timings.
//             How much of the body went out before the reply came: a reply to a request that
//             was not wholly sent is no answer to it (the skeleton fails the call).
//   failure   anything that keeps a reply from arriving whole is thrown as a Failure with a
//             status of korvane/status.hpp (timed_out, cannot_connect, connection_reset,
//             reply_too_large, tls_failure, proxy_failure, invalid_server_response, ...) and
//             a detail for a person, in the words of transport_rules.hpp where the
//             transports can meet the same situation; a BodySource's own failure is thrown
//             as it is.
//   progress  when the body is a BodySource and the request carries a progress callback, it
//             is called on the caller's thread with the bytes sent and the total; a callback
//             that throws fails the exchange.
//   trace     the transport traces nothing itself: the skeleton (soap/trace.hpp) shows the
//             request before post() and the reply after it.
#pragma once

#include "soap/failure.hpp"

#include <korvane/agent.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Which transport carries a call.
enum class TransportChoice {
    automatic,  // the agent's own for plain http without a proxy, libcurl for the rest
    curl,       // libcurl for every call
};

// Without an operation's time-out: connecting (name lookup included) within this long...
inline constexpr std::chrono::seconds kConnectLimit{30};
// ...while the request goes out, never this long without the network taking a byte...
inline constexpr std::chrono::seconds kStallLimit{30};
// ...and once the network has taken it all, the reply whole within this long.
inline constexpr std::chrono::seconds kReplyLimit{60};

// Settings of the transport that the host may change through agent options.
struct TransportSettings {
    std::string ca_bundle;          // "" : the system's store
    std::string proxy;              // "" : no proxy, and none taken from the environment
    std::string proxy_credentials;  // "user:password" or ""
    TransportChoice choice = TransportChoice::automatic;
    // kReplyLimit; the tests shorten it to see it act.
    std::chrono::milliseconds reply_limit = kReplyLimit;
};

// A stretch of a streamed body, for a transport that moves file bytes itself: bytes in
// memory, or a region of an open file (`file` is its descriptor).
struct BodyPiece {
    std::string_view bytes;
    int file = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // of the file region; bytes.size() for memory
};

// A request body pulled by the transport piece by piece, so that large files are never held whole
// in memory. Its size is known before the first byte goes out.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const noexcept = 0;
    // Copies up to `capacity` bytes to `buffer` and returns how many; 0 only at the end. On a
    // failure records it in failure() and returns kReadError.
    virtual std::size_t read(char *buffer, std::size_t capacity) noexcept = 0;
    // Starts again from the first byte (a proxy may ask for the body twice).
    virtual bool rewind() noexcept = 0;
    // The body as pieces in order, for a transport that sends files itself; empty when the
    // body can only be read().
    virtual std::span<const BodyPiece> pieces() const noexcept { return {}; }
    // Called once all but the last byte of file piece `index` has gone out, `sent` of them
    // (fewer when the file ended early), before that last byte goes: false, with failure()
    // set, when the file changed size. Holding the last byte back means a service never sees
    // a whole request that carries a changed file.
    // `sent` is kEndedEarly when the file ended before its held-back last byte.
    virtual bool file_piece_sent(std::size_t index, std::uint64_t sent) noexcept {
        (void)index;
        (void)sent;
        return true;
    }
    const std::optional<Failure> &failure() const noexcept { return failure_; }

    static constexpr std::size_t kReadError = static_cast<std::size_t>(-1);
    static constexpr std::uint64_t kEndedEarly = UINT64_MAX;

protected:
    std::optional<Failure> failure_;
};

// A request header of the caller's own, sent after SOAPAction as "name: value".
struct HeaderField {
    std::string_view name;
    std::string_view value;
};

struct HttpRequest {
    std::string_view url;           // ends at its first zero byte, if it has one
    std::string_view soap_action;   // sent quoted in the SOAPAction header
    std::uint32_t timeout_ms = 0;   // the bound of each wait; 0 : none, the 30 s / 30 s / 60 s bounds
    std::string_view content_type = "text/xml; charset=utf-8";
    std::string_view body;          // the request, unless `source` is set
    BodySource *source = nullptr;
    const ProgressCallback *progress = nullptr;
    bool traced = false;  // keep the heads of the exchange in the reply
    std::span<const HeaderField> extra_headers;  // in order, after SOAPAction; empty : none
    // Bytes of the body the network has taken so far, kept up to date by the transport while
    // it sends, so that an exchange that fails (a time-out, a reset) still tells how much went
    // out; null : not wanted.
    std::uint64_t *body_written = nullptr;
};

struct HttpReply {
    long status = 0;
    std::string content_type;
    std::string body;
    std::string heads;  // status lines and headers as received, interim ones too (traced calls)
    // Microseconds from the start of the exchange (0: not reached).
    std::uint64_t connect_us = 0, first_byte_us = 0, total_us = 0;
    // Bytes of the request's body the network took before the reply came, of how many.
    std::uint64_t body_sent = 0, body_length = 0;
    bool request_whole() const noexcept { return body_sent >= body_length; }
};

// Largest reply the agent reads; a larger or endless one fails the call.
inline constexpr std::size_t kMaxReplyBytes = 8u << 20;
// A streamed body up to this size is read whole before the exchange and sent as bytes in memory.
inline constexpr std::uint64_t kInlineBodyBytes = 64u << 10;
// Largest header block the agent reads, the headers of interim (1xx) responses included.
inline constexpr std::size_t kMaxHeaderBytes = 64u << 10;

// The HTTP side of one agent object, one exchange at a time, on the caller's thread.
class Transport {
public:
    virtual ~Transport() = default;

    // Sends the request and returns the reply whatever its HTTP status; throws Failure for
    // anything that keeps a reply from arriving whole.
    virtual HttpReply post(const HttpRequest &request, const TransportSettings &settings) = 0;

    // The transport's name, for a trace.
    virtual std::string_view name() const noexcept = 0;
    // The request line and headers it sends for `request`, for a trace; std::nullopt where the
    // system writes them.
    virtual std::optional<std::string> head(const HttpRequest &request) const = 0;
};

}  // namespace korvane
