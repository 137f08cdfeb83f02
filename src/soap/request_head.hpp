// request_head.hpp - the URL of an exchange and the request head sent for it: what every
// transport that writes its own head sends, libcurl's head byte for byte, and the extra
// request headers a request may carry, sent by every transport at the same place.
#pragma once

#include "soap/transport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The parts of an http:// or https:// URL a request is sent to.
struct HttpUrl {
    std::string host;         // as written, without the brackets of an IPv6 literal
    std::uint16_t port = 80;
    std::string host_header;  // the Host header's value, as libcurl writes it
    std::string target;       // path and query, "/" when the URL has none
    bool secure = false;      // https
};
using PlainHttpUrl = HttpUrl;

// The URL's parts: scheme http or https (any case), a host name or an IP literal, an optional
// port, an optional path and query (a fragment is dropped); the URL ends at its first zero
// byte. Anything else (another scheme, user information, a malformed URL, bytes libcurl would
// escape) returns std::nullopt and is left to libcurl, which reports it as it always has.
std::optional<HttpUrl> parse_http_url(std::string_view url);
// The same for plain http:// URLs only.
std::optional<HttpUrl> parse_plain_http_url(std::string_view url);

// The request line and headers sent for a body of `length` bytes, libcurl's byte for byte,
// with the request's extra headers after SOAPAction.
std::string request_head(const HttpUrl &url, const HttpRequest &request, std::uint64_t length);
// The same for any URL parse_http_url takes, for a trace; std::nullopt for another.
std::optional<std::string> request_head_for(std::string_view url, const HttpRequest &request, std::uint64_t length);

// "Name: value" of each extra header, in order, each line ended by "\r\n". Throws Failure
// (transport_failure) for a name or value that would break the head: a line break or a zero
// byte anywhere, a colon or blank in the name, an empty name.
std::string extra_header_lines(const HttpRequest &request);
// The same checks, one header at a time, for a transport that hands headers over one by one.
void check_extra_header(const HeaderField &header);

}  // namespace korvane
