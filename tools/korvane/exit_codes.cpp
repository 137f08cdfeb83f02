// exit_codes.cpp - the class of a call's ending from its outcome and status.
#include "exit_codes.hpp"

#include <korvane/status.hpp>

namespace korvane::tool {
namespace {

// Each Ending pairs an exit code with its short name in one place, so the two can't drift apart
// between callers. The names view string literals, so a copied Ending stays valid for the whole
// run. Codes 2 (kExitUsage) and 3 (kExitReply) have no Ending here: neither function below returns
// them.
constexpr Ending kAnswered{kExitAnswered, "answered"};
constexpr Ending kRefused{kExitRefused, "refused"};
constexpr Ending kNoName{kExitNoName, "name"};
constexpr Ending kNoConnect{kExitNoConnect, "connect"};
constexpr Ending kBadReply{kExitBadReply, "reply"};
constexpr Ending kTimedOut{kExitTimedOut, "timeout"};
constexpr Ending kTls{kExitTls, "tls"};
constexpr Ending kLogin{kExitLoginRefused, "login"};
constexpr Ending kFailed{kExitFailed, "failed"};

// Sorts a failed call's status by how far the call got. The HTTP range is tested before the switch
// because it is a span of values, not single names.
Ending classify_status(std::uint32_t code) {
    // An HTTP status is carried as an offset from the base: HTTP 503 arrives as http_status_base +
    // 503 and ends as kBadReply. The base itself lies outside the range and goes on to the switch.
    if (code > status::http_status_base && code <= status::http_status_base + 999) return kBadReply;
    switch (code) {
        // Nothing went out: the request could not be made from what was given.
        case status::invalid_url:
        case status::unsupported_scheme:
        case status::invalid_data:
        case status::no_unicode_translation:
        case status::invalid_code_page:
        case status::invalid_argument:
        case status::file_not_found:
        case status::path_not_found:
        case status::access_denied:
        case status::not_regular_file:
        case status::file_changed:
        case status::read_fault:
            return kRefused;
        case status::name_not_resolved: return kNoName;
        case status::cannot_connect:
        case status::proxy_failure:
            return kNoConnect;
        case status::tls_failure: return kTls;
        case status::timed_out: return kTimedOut;
        case status::connection_reset:
        case status::invalid_server_response:
        case status::reply_too_large:
        case status::malformed_xml:
        case status::doctype_refused:
        case status::not_soap:
        case status::soap_fault:
        case status::no_object:
            return kBadReply;
        // A status not listed above ends as the general failure, exit 1, so a new status needs its
        // own case to get a more exact code.
        default: return kFailed;
    }
}

}  // namespace

// The status counts only when the outcome is failed; for the other outcomes it is ignored.
Ending classify(Outcome outcome, std::uint32_t code) {
    switch (outcome) {
        case Outcome::answered: return kAnswered;
        case Outcome::refused: return kRefused;
        case Outcome::rejected: return kLogin;  // a login reply with an unusable session id
        case Outcome::failed: return classify_status(code);
        case Outcome::none: break;
    }
    // Reached for Outcome::none and for a value outside the enumeration. With no default label in
    // the switch, a compiler can warn when a new Outcome is left out.
    return kFailed;
}

// The accepted flag is read only when the service answered; a login that got no answer is classed
// like any other call.
Ending classify_login(Outcome outcome, std::uint32_t code, bool accepted) {
    if (outcome == Outcome::answered) return accepted ? kAnswered : kLogin;
    return classify(outcome, code);
}

// Written by hand beside the kExit constants, so a changed code must be changed here too.
const char *const kExitCodesHelp =
    "Exit status:\n"
    "   0  the service answered (every call, for run)\n"
    "   1  the agent failed otherwise (out of memory, a broken transport)\n"
    "   2  the command line or the script is wrong, arguments are missing, or --key is empty or\n"
    "      not hexadecimal; nothing was sent\n"
    "   3  with --fail-on-reply: the service answered with a reply not beginning with 0000\n"
    "   4  the agent refused the call before sending: an absent argument, an empty or bad\n"
    "      device key or endpoint URL, an unreadable file, a text the request cannot carry\n"
    "   6  the name of the service (or of the proxy) did not resolve\n"
    "   7  could not connect to the service (or to the proxy)\n"
    "   8  the reply was unreadable: not HTTP, an HTTP error status, not a SOAP reply, a Fault,\n"
    "      or the connection broke during the exchange\n"
    "  28  a time-out ran out (the result text says which wait)\n"
    "  60  TLS failed: the handshake, or a certificate that is not trusted\n"
    "  67  the login was refused: the service answered InitTrans with something other than\n"
    "      0000^<session id> (--device), or with a session id that is not all digits";

}  // namespace korvane::tool
