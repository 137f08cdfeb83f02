// plain_http_transport.hpp - the agent's own transport for plain http:// endpoints without a
// proxy: one non-blocking socket per call, one deadline over connecting, sending and
// receiving, the request written with as few system calls as it takes (attached files go
// from the page cache to the socket with sendfile), the reply read by HttpReplyParser.
#pragma once

#include "soap/transport.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The parts of an http:// URL this transport sends to.
struct PlainHttpUrl {
    std::string host;         // as written, without the brackets of an IPv6 literal
    std::uint16_t port = 80;
    std::string host_header;  // the Host header's value, as libcurl writes it
    std::string target;       // path and query, "/" when the URL has none
};

// The URL's parts when this transport takes it: scheme http (any case), a host name or an IP
// literal, an optional port, an optional path and query (a fragment is dropped). Anything
// else (another scheme, user information, a malformed URL) returns std::nullopt and is left
// to libcurl, which reports it as it always has.
std::optional<PlainHttpUrl> parse_plain_http_url(std::string_view url);

// The request line and headers this transport sends, which are libcurl's byte for byte.
std::string request_head(const PlainHttpUrl &url, const HttpRequest &request, std::uint64_t length);
// The same for any http:// or https:// URL, for a trace; std::nullopt for a URL neither
// transport would parse this way.
std::optional<std::string> request_head_for(std::string_view url, const HttpRequest &request, std::uint64_t length);

// True when the agent's own transport carries this request: a plain http:// URL it takes,
// no proxy, and the host has not asked for libcurl.
bool plain_http_takes(const HttpRequest &request, const TransportSettings &settings);

// The agent's own transport. Its post() sends the request and returns the reply whatever its
// HTTP status; it throws Failure for anything that keeps a reply from arriving whole, with
// the statuses and texts the libcurl transport uses for the same situations. A URL it does
// not take fails with invalid_url.
std::unique_ptr<Transport> make_plain_http_transport();

}  // namespace korvane
