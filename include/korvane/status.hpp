// korvane/status.hpp - 32-bit status codes of failed calls and their messages.
//
// A failure error text is the operation's failure code, "^" and status_message(status). The
// numbers follow the Windows family where one fits, so hosts moved from that platform know
// them; the words are the agent's own.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

namespace status {
// General
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t no_object = 0x80004003;        // no result element in the reply
inline constexpr std::uint32_t out_of_memory = 0x8007000E;
inline constexpr std::uint32_t invalid_argument = 0x80070057;  // unknown option or bad value
inline constexpr std::uint32_t invalid_data = 0x8007000D;      // text XML 1.0 cannot carry
inline constexpr std::uint32_t no_unicode_translation = 0x80070459;  // 0x80070000 + 1113
inline constexpr std::uint32_t invalid_code_page = 0x80070457;       // 0x80070000 + 1111
inline constexpr std::uint32_t not_implemented = 0x80004001;
// Files attached to a request
inline constexpr std::uint32_t file_not_found = 0x80070002;
inline constexpr std::uint32_t path_not_found = 0x80070003;
inline constexpr std::uint32_t access_denied = 0x80070005;
inline constexpr std::uint32_t not_regular_file = 0x8007010B;
inline constexpr std::uint32_t file_changed = 0x800703EE;  // grew or shrank while being sent
inline constexpr std::uint32_t read_fault = 0x8007001E;
// Transport (WinHTTP numbers)
inline constexpr std::uint32_t timed_out = 0x80072EE2;
inline constexpr std::uint32_t invalid_url = 0x80072EE5;
inline constexpr std::uint32_t unsupported_scheme = 0x80072EE6;
inline constexpr std::uint32_t name_not_resolved = 0x80072EE7;
inline constexpr std::uint32_t cannot_connect = 0x80072EFD;
inline constexpr std::uint32_t connection_reset = 0x80072EFE;
inline constexpr std::uint32_t invalid_server_response = 0x80072F78;
inline constexpr std::uint32_t tls_failure = 0x80072F8F;
inline constexpr std::uint32_t proxy_failure = 0x80072F30;
inline constexpr std::uint32_t transport_failure = 0x80072EE4;  // any other libcurl failure
// Replies
inline constexpr std::uint32_t reply_too_large = 0x800700DF;
inline constexpr std::uint32_t malformed_xml = 0xC00CE556;
inline constexpr std::uint32_t doctype_refused = 0xC00CE569;
inline constexpr std::uint32_t not_soap = 0xC00CE558;            // XML, but no SOAP envelope
inline constexpr std::uint32_t soap_fault = 0x80020009;          // the service sent a Fault
inline constexpr std::uint32_t http_status_base = 0x80190000;    // + HTTP status code
// Dispatch (misuse of the dispatch interface)
inline constexpr std::uint32_t unknown_dispid = 0x80020003;
inline constexpr std::uint32_t type_mismatch = 0x80020005;
inline constexpr std::uint32_t bad_param_count = 0x8002000E;
// Registration
inline constexpr std::uint32_t selfreg_typelib = 0x80040200;
inline constexpr std::uint32_t selfreg_class = 0x80040201;
}  // namespace status

// The message for a status: the agent's own text where it has one (a final line end is
// trimmed as the rule says: "\r\n" or "\n", never a lone "\r"); otherwise
// "IDispatch error #N" for 0x80040201..0x8004FFFF, else "Unknown error 0x%lX".
std::string status_message(std::uint32_t status);

}  // namespace korvane
