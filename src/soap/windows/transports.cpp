// windows/transports.cpp - the choice on Windows: WinHTTP carries every call.
#include "soap/transports.hpp"

#include "soap/windows/winhttp_transport.hpp"

#include <korvane/status.hpp>

#include <new>

namespace korvane {
namespace {

// Hands every call the same WinHTTP transport, built along with this object and owned by it,
// whatever the request or the settings say.
class WindowsTransports final : public Transports {
public:
    Transport &choose(const HttpRequest &, const TransportSettings &) override { return *winhttp_; }

private:
    std::unique_ptr<Transport> winhttp_ = make_winhttp_transport();
};

}  // namespace

std::unique_ptr<Transports> make_transports() {
    try {
        return std::make_unique<WindowsTransports>();
    } catch (const std::bad_alloc &) {
        // Catches the allocation of the chooser itself; make_winhttp_transport already turns its
        // own bad_alloc into a Failure.
        throw Failure(status::out_of_memory);
    }
}

}  // namespace korvane
