// exit_codes.hpp - the exit status of a command that calls the service, one per class of the
// agent's failure, taken from the call's outcome and 32-bit status (never from its text), so
// that a script can tell a dead service from a wrong argument or a refused login. The codes
// that have a counterpart in curl's exit codes use curl's number.
#pragma once

#include <korvane/agent.hpp>

#include <cstdint>
#include <string_view>

namespace korvane::tool {

inline constexpr int kExitAnswered = 0;     // the service answered (every call, for run)
inline constexpr int kExitFailed = 1;       // another failure of the agent's (memory, a broken transport)
inline constexpr int kExitUsage = 2;        // the command line (or the script) is wrong
inline constexpr int kExitReply = 3;        // --fail-on-reply: a reply of the service is not "0000..."
inline constexpr int kExitRefused = 4;      // refused before sending: absent argument, empty or bad
                                            // key or URL, unreadable file, text the request cannot carry
inline constexpr int kExitNoName = 6;       // the service's (or proxy's) name did not resolve
inline constexpr int kExitNoConnect = 7;    // could not connect (refused, unreachable, the proxy)
inline constexpr int kExitBadReply = 8;     // the reply was unreadable or not a SOAP reply, an HTTP
                                            // error status, a Fault, the connection cut mid-exchange
inline constexpr int kExitTimedOut = 28;    // a wait ran out (the message says which)
inline constexpr int kExitTls = 60;         // the TLS handshake or the service's certificate failed
inline constexpr int kExitLoginRefused = 67;  // the login was answered but not accepted

// The class of a call's ending, by outcome and status.
struct Ending {
    int exit_code;          // one of the codes above
    std::string_view name;  // "answered", "refused", "name", "connect", "reply", "timeout",
                            // "tls", "login", "failed"
};
Ending classify(Outcome outcome, std::uint32_t status);

// The ending of a login (InitTrans) that was answered, by whether it was accepted.
Ending classify_login(Outcome outcome, std::uint32_t status, bool accepted);

// The help text listing the codes, for --help and the manual.
extern const char *const kExitCodesHelp;

}  // namespace korvane::tool
