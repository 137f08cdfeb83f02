// posix/resolver.cpp - host names looked up with getaddrinfo_a, waited for within the call's
// bounds; a lookup that outlives its call is freed once glibc has finished with it.
#include "soap/posix/resolver.hpp"

#include "soap/failure.hpp"
#include "soap/transport_rules.hpp"

#include <korvane/status.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

namespace korvane {
namespace {

// Lookups that outlived their call: glibc still writes into them, so they are freed only
// once it has finished with them.
class AbandonedLookups {
public:
    void add(gaicb *lookup) {
        std::lock_guard lock(mutex_);
        sweep();
        lookups_.push_back(lookup);
    }

    static void release(gaicb *lookup) {
        if (lookup->ar_result) freeaddrinfo(lookup->ar_result);
        delete[] lookup->ar_name;
        delete lookup->ar_request;
        delete lookup;
    }

private:
    void sweep() {
        std::erase_if(lookups_, [](gaicb *lookup) {
            if (gai_error(lookup) == EAI_INPROGRESS) return false;
            release(lookup);
            return true;
        });
    }
    std::mutex mutex_;
    std::vector<gaicb *> lookups_;
};

AbandonedLookups &abandoned() {
    static AbandonedLookups *lookups = new AbandonedLookups;  // never destroyed: glibc may still hold some
    return *lookups;
}

}  // namespace

std::vector<Address> resolve(const std::string &host, std::uint16_t port, const std::function<int()> &wait_ms) {
    Address numeric;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&numeric.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&numeric.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        numeric.length = sizeof *v4;
        return {numeric};
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        numeric.length = sizeof *v6;
        return {numeric};
    }

    // A name: looked up by glibc on a thread of its own, so that the deadline holds.
    auto *lookup = new gaicb{};
    lookup->ar_name = [&] {
        char *name = new char[host.size() + 1];
        std::memcpy(name, host.c_str(), host.size() + 1);
        return name;
    }();
    auto *hints = new addrinfo{};
    hints->ai_family = AF_UNSPEC;
    hints->ai_socktype = SOCK_STREAM;
    hints->ai_flags = AI_ADDRCONFIG;
    lookup->ar_request = hints;
    gaicb *list[] = {lookup};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        AbandonedLookups::release(lookup);
        throw Failure(status::name_not_resolved, unresolved_detail(host));
    }
    for (;;) {
        int ms;
        try {
            ms = wait_ms();
        } catch (...) {
            if (gai_cancel(lookup) == EAI_CANCELED) AbandonedLookups::release(lookup);
            else abandoned().add(lookup);
            throw;
        }
        const timespec limit{ms / 1000, (ms % 1000) * 1000000L};
        gai_suspend(list, 1, &limit);
        if (gai_error(lookup) != EAI_INPROGRESS) break;
    }
    std::vector<Address> addresses;
    if (gai_error(lookup) == 0) {
        for (const addrinfo *a = lookup->ar_result; a; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            Address address;
            std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
            address.length = a->ai_addrlen;
            if (a->ai_family == AF_INET) reinterpret_cast<sockaddr_in *>(&address.storage)->sin_port = htons(port);
            else if (a->ai_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&address.storage)->sin6_port = htons(port);
            else continue;
            addresses.push_back(address);
        }
    }
    AbandonedLookups::release(lookup);
    if (addresses.empty()) throw Failure(status::name_not_resolved, unresolved_detail(host));
    return addresses;
}

}  // namespace korvane
