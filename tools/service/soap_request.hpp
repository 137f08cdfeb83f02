// soap_request.hpp - the service side of the wire: reading a request (plain SOAP or DIME),
// checking it against its operation's row, and writing the reply envelopes.
#pragma once

#include "operation_table.hpp"
#include "reply_codes.hpp"
#include "store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::service {

// A request the service refuses: its code, the message, and the HTTP status of the reply.
struct Refusal {
    std::string_view code;
    std::string message;
    int http_status = 200;

    std::string text() const { return std::string(code) + '^' + message; }
};

struct ReceivedAttachment {
    std::string type;                // DIME type of the payload
    std::unique_ptr<PartFile> file;  // its bytes, received into the store's folder
};

// A request that matched its operation's row.
struct SoapRequest {
    const Operation *operation = nullptr;
    std::string session;                                      // the session element's text
    std::vector<std::pair<std::string, std::string>> fields;  // element, text; session excluded
    std::vector<ReceivedAttachment> attachments;

    // The text of a field by element name, or nullptr.
    const std::string *field(std::string_view element) const noexcept;
};

struct ReadResult {
    std::optional<SoapRequest> request;  // set when the request passed every check
    std::optional<Refusal> refusal;  // otherwise why not
    std::string method_element;      // of the request, once found (names the reply's element)
};

// What a Content-Type announces: a plain SOAP body (text/xml, application/soap+xml or none), a
// DIME message, or something the service does not take.
enum class BodyKind : std::uint8_t { plain, dime, unsupported };
BodyKind body_kind(std::string_view content_type);

// Checks a received request: the envelope must be UTF-8, well-formed XML 1.0 (no character,
// literal or referenced, that XML 1.0 forbids) and a SOAP 1.1 Envelope with a Body; then the
// SOAPAction (the header's value as sent), the method element, the session element and every
// element name in order must be those of one operation, numbers must be decimal, and the
// attachments (the DIME payloads after the envelope) must match the operation's non-empty
// path elements. The first deviation found is the one named.
ReadResult read_request(std::string_view soap_action, std::string envelope,
                        std::vector<ReceivedAttachment> attachments, bool dime);

// The reply envelope carrying a result text in the response element of `method_element`.
std::string reply_envelope(std::string_view method_element, std::string_view text);
// A SOAP 1.1 Fault whose faultstring is the refusal's text.
std::string fault_envelope(const Refusal &refusal);
// A SOAP 1.1 Fault with the faultcode (a QName, e.g. "SOAP-ENV:Server") and faultstring given.
std::string fault_envelope(std::string_view faultcode, std::string_view faultstring);

}  // namespace korvane::service
