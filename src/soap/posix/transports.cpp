// posix/transports.cpp - the choice on POSIX systems: the agent's own transport for plain
// http without a proxy, unless the host asked for libcurl; libcurl for everything else.
#include "soap/transports.hpp"

#include "soap/posix/curl_transport.hpp"
#include "soap/posix/plain_http_transport.hpp"

#include <korvane/status.hpp>

#include <new>

namespace korvane {
namespace {

class PosixTransports final : public Transports {
public:
    Transport &choose(const HttpRequest &request, const TransportSettings &settings) override {
        return plain_http_takes(request, settings) ? *plain_http_ : *curl_;
    }

private:
    std::unique_ptr<Transport> curl_ = make_curl_transport();
    std::unique_ptr<Transport> plain_http_ = make_plain_http_transport();
};

}  // namespace

std::unique_ptr<Transports> make_transports() {
    try {
        return std::make_unique<PosixTransports>();
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

}  // namespace korvane
