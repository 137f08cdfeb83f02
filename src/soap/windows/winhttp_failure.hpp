// windows/winhttp_failure.hpp - a failed WinHTTP step as the agent's status, with its detail in
// the words the Linux transports use for the same situation (soap/transport.hpp), so that a
// host sees the same status message on both systems.
#pragma once

#include "soap/failure.hpp"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// What the words about a failed step need of its exchange.
struct WinHttpExchange {
    std::string host;  // as in the URL
    unsigned port = 0;
};

// The agent's status for a WinHTTP or system error (Wine reports some socket errors as such).
std::uint32_t winhttp_status(DWORD error);

// The failure of step `step` (the WinHTTP function's name) with `error`:
//   cannot connect    "cannot connect to HOST port N: Connection refused" (WinHTTP's 12029
//                     does not tell refused from unreachable; a socket error does)
//   name not found    "cannot resolve host name HOST"
//   reset or closed   while sending: the request was being sent; waiting for the headers: the
//                     connection closed before any reply; reading the body: before it was whole
//   time-out          not here: the transport's wait rule says which wait ran out
//   bad URL           libcurl's "URL using bad/illegal format or missing URL"
//   anything else     "STEP failed with error N"
Failure winhttp_failure(std::string_view step, DWORD error, const WinHttpExchange &exchange);

// The detail of an empty or malformed endpoint URL.
std::string bad_url_detail();

}  // namespace korvane
