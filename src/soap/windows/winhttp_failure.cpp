// windows/winhttp_failure.cpp - WinHTTP's errors in the agent's statuses and words.
#include "soap/windows/winhttp_failure.hpp"

#include "soap/transport_rules.hpp"

#include <korvane/status.hpp>

#include <winhttp.h>

namespace korvane {

// Sorts an error code into a status first, then chooses the detail by that status and, for a
// reset, also by the step that failed. The transport's post calls winhttp_status on its own
// beforehand, so that a time-out gets the words of the wait that ran out. A code not listed
// becomes transport_failure, and its number survives in the detail.
std::uint32_t winhttp_status(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT: return status::timed_out;
        case ERROR_WINHTTP_INVALID_URL: return status::invalid_url;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return status::unsupported_scheme;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return status::name_not_resolved;
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case WSAECONNREFUSED:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH: return status::cannot_connect;
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case WSAECONNRESET:
        case WSAECONNABORTED: return status::connection_reset;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_REDIRECT_FAILED:
        case ERROR_WINHTTP_HEADER_NOT_FOUND: return status::invalid_server_response;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return status::tls_failure;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return status::out_of_memory;
        default: return status::transport_failure;
    }
}

// The transport's crack uses these words too, for a URL it rejects before any session is opened,
// so both paths read the same.
std::string bad_url_detail() { return "URL using bad/illegal format or missing URL"; }

namespace {

// The system's words on Linux (strerror) for why a connection could not be made.
std::string_view connect_reason(DWORD error) {
    switch (error) {
        case WSAENETUNREACH: return "Network is unreachable";
        case WSAEHOSTUNREACH: return "No route to host";
        // Covers WSAECONNREFUSED and ERROR_WINHTTP_CANNOT_CONNECT, the other codes that reach here
        // as cannot_connect.
        default: return "Connection refused";
    }
}

}  // namespace

Failure winhttp_failure(std::string_view step, DWORD error, const WinHttpExchange &exchange) {
    const std::uint32_t status = winhttp_status(error);
    // Compares text, so these names must match exactly what the transport passes to step and
    // fail_step; a renamed step would fall through to the body's words.
    const bool sending = step == "WinHttpSendRequest" || step == "WinHttpWriteData";
    switch (status) {
        case status::cannot_connect:
            return Failure(status, connect_failure_detail(exchange.host, exchange.port, connect_reason(error)));
        case status::name_not_resolved: return Failure(status, unresolved_detail(exchange.host));
        case status::connection_reset:
            if (sending) return Failure(status, std::string(kResetWhileSending));
            if (step == "WinHttpReceiveResponse") return Failure(status, std::string(kClosedBeforeReply));
            // What remains is a step such as WinHttpReadData: with ERROR_WINHTTP_CONNECTION_ERROR
            // there, the headers had arrived and the body was being read.
            return Failure(status, std::string(kClosedInBody));
        case status::invalid_url: return Failure(status, bad_url_detail());
        // Also takes TLS and memory errors, which keep their own status: WinHttpOpen with
        // ERROR_NOT_ENOUGH_MEMORY gives out_of_memory and "WinHttpOpen failed with error 8".
        default: return Failure(status, std::string(step) + " failed with error " + std::to_string(error));
    }
}

}  // namespace korvane
