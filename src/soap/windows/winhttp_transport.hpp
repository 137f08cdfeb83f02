// windows/winhttp_transport.hpp - the transport over WinHTTP, the Windows system's HTTP client.
#pragma once

#include "soap/transport.hpp"

#include <memory>

namespace korvane {

// A transport whose every post() opens its own WinHTTP session and connection and closes
// both before it returns. Throws Failure(out_of_memory) when it cannot be made.
std::unique_ptr<Transport> make_winhttp_transport();

// Requests WinHTTP has not yet reported closed. WinHTTP calls back into the module until it has,
// even after the call that made a request gave up on it, so the module must stay loaded.
long winhttp_requests_open() noexcept;

}  // namespace korvane
