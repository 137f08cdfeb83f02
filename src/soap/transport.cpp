// transport.cpp - the words every transport uses for the situations they can all meet, and
// what they share in reading a body.
#include "soap/transport.hpp"

#include <korvane/status.hpp>

namespace korvane {

std::string connect_failure_detail(std::string_view host, unsigned port, std::string_view reason) {
    return "cannot connect to " + std::string(host) + " port " + std::to_string(port) + ": " + std::string(reason);
}

std::string unresolved_detail(std::string_view host) { return "cannot resolve host name " + std::string(host); }

// Allocates the full announced size at once, so it is meant for bodies up to about
// kInlineBodyBytes.
std::string read_small_body(BodySource &source) {
    std::string body(static_cast<std::size_t>(source.size()), '\0');
    std::size_t filled = 0;
    for (;;) {
        // Once the buffer is full this asks for 0 more bytes, which gives the source a last chance
        // to report a failure.
        const std::size_t n = source.read(body.data() + filled, body.size() - filled);
        // Must be tested before n is added: kReadError is the largest size_t and would wrap
        // filled.
        if (n == BodySource::kReadError) throw source.failure() ? *source.failure() : Failure(status::read_fault);
        if (n == 0) break;
        filled += n;
    }
    if (filled != body.size())
        throw Failure(status::transport_failure, "the request body ended before its announced size");
    return body;
}

}  // namespace korvane
