// korvane/status.hpp - the 32-bit status codes of the agent and their messages: one name and
// one number each.
//
// A failure error text is the operation's failure code, "^" and status_message(status). The
// numbers follow the Windows family where one fits, so hosts moved from that platform know
// them; the words are the agent's own. Every status has its message in one switch
// (src/soap/status_messages.cpp) that the compiler checks for completeness.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

namespace status {
enum Code : std::uint32_t {
    // General
    ok = 0,
    s_false = 1,                         // "no" of DllCanUnloadNow
    no_object = 0x80004003,              // a missing object or pointer; a reply without result
    out_of_memory = 0x8007000E,
    invalid_argument = 0x80070057,       // unknown option, bad value
    invalid_data = 0x8007000D,           // text XML 1.0 cannot carry; a state that is not one
    no_unicode_translation = 0x80070459, // 0x80070000 + 1113
    invalid_code_page = 0x80070457,      // 0x80070000 + 1111
    // Files attached to a request
    file_not_found = 0x80070002,
    path_not_found = 0x80070003,
    access_denied = 0x80070005,
    not_regular_file = 0x8007010B,
    file_changed = 0x800703EE,           // grew or shrank while being sent
    read_fault = 0x8007001E,
    file_too_large = 0x80070216,         // larger than this system's file calls can take
    // Transport (WinHTTP numbers)
    timed_out = 0x80072EE2,
    invalid_url = 0x80072EE5,
    unsupported_scheme = 0x80072EE6,
    name_not_resolved = 0x80072EE7,
    cannot_connect = 0x80072EFD,
    connection_reset = 0x80072EFE,
    invalid_server_response = 0x80072F78,
    tls_failure = 0x80072F8F,
    proxy_failure = 0x80072F30,
    transport_failure = 0x80072EE4,      // any other transport failure
    // Replies
    reply_too_large = 0x800700DF,
    malformed_xml = 0xC00CE556,
    doctype_refused = 0xC00CE569,
    not_soap = 0xC00CE558,               // XML, but no SOAP envelope
    soap_fault = 0x80020009,             // the service sent a Fault
    // Dispatch (misuse of the dispatch interface)
    unknown_dispid = 0x80020003,
    type_mismatch = 0x80020005,
    bad_param_count = 0x8002000E,
    unknown_name = 0x80020006,           // a call by name: no operation or parameter of that name
    // Module and class objects
    no_interface = 0x80004002,           // E_NOINTERFACE
    class_not_available = 0x80040111,   // CLASS_E_CLASSNOTAVAILABLE
    class_not_registered = 0x80040154,  // REGDB_E_CLASSNOTREG
    bad_class_string = 0x800401F3,      // CO_E_CLASSSTRING
    module_not_found = 0x800401F8,      // CO_E_DLLNOTFOUND
    // Registration (no message of their own: the fallback rule names them)
    selfreg_typelib = 0x80040200,
    selfreg_class = 0x80040201,
};

// An HTTP error status without a SOAP Fault: this plus the HTTP status code (100..999).
inline constexpr std::uint32_t http_status_base = 0x80190000;
}  // namespace status

// The message for a status: the agent's own text where it has one (a final line end is
// trimmed as the rule says: "\r\n" or "\n", never a lone "\r"); otherwise
// "IDispatch error #N" for 0x80040201..0x8004FFFF, else "Unknown error 0x%lX".
std::string status_message(std::uint32_t status);

}  // namespace korvane
