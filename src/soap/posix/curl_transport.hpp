// posix/curl_transport.hpp - the transport over libcurl.
#pragma once

#include "soap/transport.hpp"

#include <memory>

namespace korvane {

// A transport whose every post() makes its own libcurl handle and its own connection and
// releases both before it returns: nothing of one call shapes the next. Throws
// Failure(out_of_memory) when it cannot be made.
std::unique_ptr<Transport> make_curl_transport();

}  // namespace korvane
