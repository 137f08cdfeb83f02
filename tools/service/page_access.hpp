// page_access.hpp - who may read the inspector page, its API, the stored files, the kept raw
// requests and the WSDL. SOAP itself is never behind it: devices log in with the protocol.
//
// Two checks, in this order, on every GET of the page:
//  - the Host header must be one of the machine's own names or addresses, with the port (a
//    web site that resolves a name of its own to this machine is refused: no DNS rebinding);
//  - on a service listening beyond loopback, the page token: given once as `?token=TOKEN`
//    (the answer sets it as a cookie, HttpOnly and SameSite=Strict) and then sent by the
//    browser with every request; `Authorization: Bearer TOKEN` also does, for scripts.
//    Tokens are compared in constant time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::service {

// The cookie that carries the page token.
inline constexpr std::string_view kPageCookie = "korvane_page";

struct PageAccess {
    std::string token;               // "" : no token needed (a loopback service)
    std::vector<std::string> hosts;  // Host header values answered, lower case; empty: any
    bool https = false;              // the cookie is then marked Secure
};

// A new page token: 128 random bits from the kernel, as 32 hex digits. Throws
// std::runtime_error when the kernel gives no random bytes.
std::string new_page_token();

// Whether a token given by the user is usable: 16 to 256 characters of [A-Za-z0-9._~-]
// (so that it stands in a cookie and a URL as it is). The message says why not.
bool page_token_usable(std::string_view token, std::string *why);

// Equal texts, in a time that depends on the length of `expected` only.
bool same_secret(std::string_view given, std::string_view expected) noexcept;

// Whether `address` is a loopback address (127.0.0.0/8, ::1) or the name localhost.
bool is_loopback_address(std::string_view address);

// The addresses a service bound to `address` really listens on: for a wildcard (0.0.0.0, ::,
// "") every address of that family on the machine's interfaces, the loopback ones first
// (IPv6 link-local addresses, which no URL reaches without a zone, are left out); else
// `address` itself.
std::vector<std::string> listening_addresses(std::string_view address);

// The Host header values of a service on `addresses`:`port`: each address (IPv6 in
// brackets), the machine's host name, localhost when a loopback address is among them, and
// `extra` names, each with the port and, on the scheme's default port, without it.
std::vector<std::string> machine_hosts(const std::vector<std::string> &addresses, int port, bool https,
                                       const std::vector<std::string> &extra = {});

}  // namespace korvane::service
