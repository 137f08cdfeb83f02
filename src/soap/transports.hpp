// transports.hpp - the one place that chooses which transport carries a call: on POSIX
// systems the agent's own for plain http without a proxy (unless the host asks for libcurl)
// and libcurl for the rest (posix/transports.cpp); WinHTTP for every call on Windows
// (windows/transports.cpp). The build picks the file by its platform folder.
#pragma once

#include "soap/transport.hpp"

#include <memory>

namespace korvane {

// The transports of one agent object, made with it.
class Transports {
public:
    virtual ~Transports() = default;
    // The transport that carries `request` under `settings`.
    virtual Transport &choose(const HttpRequest &request, const TransportSettings &settings) = 0;
};

// Throws Failure(out_of_memory) when they cannot be made.
std::unique_ptr<Transports> make_transports();

}  // namespace korvane
