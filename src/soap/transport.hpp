// transport.hpp - what the call skeleton asks of a transport: one SOAP 1.1 POST over HTTP,
// whatever carries it (libcurl today, see curl_transport.hpp). The contract every transport
// keeps:
//   request   HttpRequest: the URL (to its first zero byte), the SOAPAction (sent quoted),
//             the time-out of the whole exchange (zero: none, but an exchange that stalls
//             for kStallSeconds fails), the content type, and the body as bytes or as a
//             BodySource pulled piece by piece; the host's TransportSettings (TLS trust,
//             proxy). Every exchange opens its own connection and leaves nothing behind.
//   response  HttpReply: the HTTP status, the content type and the body, whatever the
//             status; at most kMaxReplyBytes of body and kMaxHeaderBytes of headers. No
//             redirect is followed.
//   failure   anything that keeps a reply from arriving whole is thrown as a Failure with a
//             status of korvane/status.hpp (timed_out, cannot_connect, connection_reset,
//             reply_too_large, tls_failure, proxy_failure, invalid_server_response, ...) and
//             a detail for a person; a BodySource's own failure is thrown as it is.
//   progress  when the body is a BodySource and the request carries a progress callback, it
//             is called on the caller's thread with the bytes sent and the total; a callback
//             that throws fails the exchange.
//   trace     the transport traces nothing: the skeleton hands the host's trace the envelope
//             before post() and the reply's body after it.
#pragma once

#include "soap/failure.hpp"

#include <korvane/agent.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Settings of the transport that the host may change through agent options.
struct TransportSettings {
    std::string ca_bundle;          // "" : the system's store
    std::string proxy;              // "" : no proxy, and none taken from the environment
    std::string proxy_credentials;  // "user:password" or ""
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
    const std::optional<Failure> &failure() const noexcept { return failure_; }

    static constexpr std::size_t kReadError = static_cast<std::size_t>(-1);

protected:
    std::optional<Failure> failure_;
};

struct HttpRequest {
    std::string_view url;           // ends at its first zero byte, if it has one
    std::string_view soap_action;   // sent quoted in the SOAPAction header
    std::uint32_t timeout_ms = 0;   // limit of the whole exchange; 0 : none, but no 30 s stall
    std::string_view content_type = "text/xml; charset=utf-8";
    std::string_view body;          // the request, unless `source` is set
    BodySource *source = nullptr;
    const ProgressCallback *progress = nullptr;
};

struct HttpReply {
    long status = 0;
    std::string content_type;
    std::string body;
};

// Largest reply the agent reads; a larger or endless one fails the call.
inline constexpr std::size_t kMaxReplyBytes = 8u << 20;
// A streamed body up to this size is read whole before the exchange and sent as bytes in memory.
inline constexpr std::uint64_t kInlineBodyBytes = 64u << 10;
// Largest header block the agent reads, the headers of interim (1xx) responses included.
inline constexpr std::size_t kMaxHeaderBytes = 64u << 10;
// With no time-out, an exchange fails once nothing has moved for this long.
inline constexpr long kStallSeconds = 30;

// The HTTP side of one agent object, one exchange at a time, on the caller's thread.
class Transport {
public:
    virtual ~Transport() = default;

    // Sends the request and returns the reply whatever its HTTP status; throws Failure for
    // anything that keeps a reply from arriving whole.
    virtual HttpReply post(const HttpRequest &request, const TransportSettings &settings) = 0;
};

}  // namespace korvane
