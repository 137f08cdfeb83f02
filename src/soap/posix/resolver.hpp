// posix/resolver.hpp - the addresses of a host for the agent's own transport: an IP literal at
// once, a name through glibc's asynchronous lookup, so that the call's wait bounds it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// The addresses of `host` with `port`, in the order to try them. `wait_ms` says how long the
// next wait may last, in milliseconds, and throws when the call's wait has run out (the lookup
// is then left to finish on its own). Throws Failure(name_not_resolved) when the host has none.
std::vector<Address> resolve(const std::string &host, std::uint16_t port, const std::function<int()> &wait_ms);

}  // namespace korvane
