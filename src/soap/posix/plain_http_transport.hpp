// posix/plain_http_transport.hpp - the agent's own transport for plain http:// endpoints
// without a proxy: one non-blocking socket per call, one deadline over connecting, sending and
// receiving, the request written with as few system calls as it takes (attached files go from
// the page cache to the socket with sendfile), the reply read by HttpReplyParser.
#pragma once

#include "soap/request_head.hpp"
#include "soap/transport.hpp"

#include <memory>

namespace korvane {

// True when the agent's own transport carries this request: a plain http:// URL it takes
// (parse_plain_http_url), no proxy, and the host has not asked for libcurl.
bool plain_http_takes(const HttpRequest &request, const TransportSettings &settings);

// The agent's own transport. Its post() sends the request and returns the reply whatever its
// HTTP status; it throws Failure for anything that keeps a reply from arriving whole, with
// the statuses and texts the libcurl transport uses for the same situations. A URL it does
// not take fails with invalid_url.
std::unique_ptr<Transport> make_plain_http_transport();

}  // namespace korvane
