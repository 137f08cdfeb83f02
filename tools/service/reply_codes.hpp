// reply_codes.hpp - the embedded service's own reply texts ("code^message"): the one table of
// its codes, with the HTTP status each comes with and what it means. `korvane serve --help`
// prints it and a test holds the documentation's table to it.
#pragma once

#include <array>
#include <string_view>

namespace korvane::service {

// The codes, by what they say.
namespace code {
inline constexpr std::string_view ok = "0000";
inline constexpr std::string_view not_soap = "E001";           // not a SOAP 1.1 request
inline constexpr std::string_view bad_dime = "E002";           // malformed DIME message
inline constexpr std::string_view too_large = "E003";          // body over the size limit
inline constexpr std::string_view busy = "E005";               // too many connections open
inline constexpr std::string_view unknown_operation = "E010";  // SOAPAction and element name nothing
inline constexpr std::string_view deviation = "E011";          // request deviates from its operation
inline constexpr std::string_view attachments = "E012";        // attachments do not match the paths
inline constexpr std::string_view unknown_device = "E020";     // login of a device not allowed
inline constexpr std::string_view no_session = "E021";         // session id not live
inline constexpr std::string_view not_stored = "E090";         // the record could not be stored
}  // namespace code

// One form of reply text.
struct ReplyCode {
    std::string_view code;
    std::string_view rest;     // what follows the caret: "OK", "<value>", "..." (a message)
    std::string_view http;     // the HTTP status; ", Fault" when the text comes as a SOAP Fault
    std::string_view meaning;
};

inline constexpr std::array<ReplyCode, 13> kReplyCodes = {{
    {code::ok, "<session id>", "200", "InitTrans accepted; the session lives until CloseTrans"},
    {code::ok, "OK", "200", "an upload, a status report or CloseTrans was stored"},
    {code::ok, "<value>", "200", "the answer of QuerySyncTime, QueryLimitSpeed, QueryViolateSpeed"},
    {code::not_soap, "...", "400/415, Fault (431, 501, 505 for a malformed head)",
     "the body is not a SOAP 1.1 request (not XML, not UTF-8, no Envelope or Body, an unknown "
     "Content-Type, a malformed HTTP request)"},
    {code::bad_dime, "...", "400, Fault", "the DIME message is malformed, or its first record is not the envelope"},
    {code::too_large, "...", "413, Fault", "the body is larger than --max-body"},
    {code::busy, "...", "503, Fault",
     "as many connections are open as --max-connections or --max-connections-per-peer allow, or "
     "attachments being received as --max-open-attachments"},
    {code::unknown_operation, "...", "200", "neither the SOAPAction nor the method element names an operation"},
    {code::deviation, "...", "200",
     "the request deviates from its operation: the first deviation is named (SOAPAction, method "
     "element, session element, element names in order, a number that is not a decimal integer)"},
    {code::attachments, "...", "200", "the attachments do not match the non-empty path elements"},
    {code::unknown_device, "...", "200", "the device may not log in (see --device)"},
    {code::no_session, "...", "200", "the session id is not live (no login, an expired session, or after CloseTrans)"},
    {code::not_stored, "...", "500, Fault", "the record could not be stored"},
}};

}  // namespace korvane::service
