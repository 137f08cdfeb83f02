// page_access.cpp - the page token, and the names and addresses of this machine.
#include "page_access.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace korvane::service {
namespace {

// Makes, vets and compares the page token, and lists the host names under which this machine's
// page can be reached. listening_addresses turns a wildcard bind address into concrete interface
// addresses, and machine_hosts turns such a list into lower-case "host:port" strings. Both use
// is_loopback_address, one to order its result and the other to decide whether "localhost" belongs
// in it.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

struct FreeIfaddrs {
    void operator()(ifaddrs *list) const noexcept { ::freeifaddrs(list); }
};

}  // namespace

std::string new_page_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for the page token");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // High half first: 0xA7 becomes "a7". The 16 bytes give 32 characters, which
        // page_token_usable accepts.
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool page_token_usable(std::string_view token, std::string *why) {
    auto no = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (token.size() < 16) return no("the page token is shorter than 16 characters");
    if (token.size() > 256) return no("the page token is longer than 256 characters");
    for (const char c : token)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '~' && c != '-')
            return no("the page token holds a character other than letters, digits and . _ ~ -");
    return true;
}

bool same_secret(std::string_view given, std::string_view expected) noexcept {
    // Every byte of `expected` is looked at whatever `given` holds; a length that differs
    // makes the result false without ending the loop early.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Positions past the end of `given` read as 0, which keeps the access in bounds; the
        // length difference noted above still makes the result false.
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

bool is_loopback_address(std::string_view address) {
    if (address == "localhost" || address == "::1") return true;
    in_addr v4{};
    const std::string text(address);
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::vector<std::string> listening_addresses(std::string_view address) {
    // An empty address is treated as the IPv4 wildcard.
    const bool any4 = address.empty() || address == "0.0.0.0";
    const bool any6 = address == "::";
    if (!any4 && !any6) return {std::string(address)};
    ifaddrs *raw = nullptr;
    // Without the interface list, the loopback address of the same family stands in.
    if (::getifaddrs(&raw) != 0) return {any6 ? "::1" : "127.0.0.1"};
    const std::unique_ptr<ifaddrs, FreeIfaddrs> list(raw);
    std::vector<std::string> loopback, others;
    for (const ifaddrs *a = raw; a; a = a->ifa_next) {
        // An interface may be listed without an address.
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (any4 && a->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
        } else if (any6 && a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr &in6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr;
            // A link-local address is usable only with its interface's zone, which this text would
            // not carry.
            if (IN6_IS_ADDR_LINKLOCAL(&in6)) continue;
            ::inet_ntop(AF_INET6, &in6, text, sizeof text);
        } else {
            continue;
        }
        auto &into = is_loopback_address(text) ? loopback : others;
        if (std::find(into.begin(), into.end(), text) == into.end()) into.emplace_back(text);
    }
    // Loopback addresses come first, each group in the order the system lists them.
    loopback.insert(loopback.end(), others.begin(), others.end());
    return loopback;
}

std::vector<std::string> machine_hosts(const std::vector<std::string> &addresses, int port, bool https,
                                       const std::vector<std::string> &extra) {
    std::vector<std::string> names;
    bool loopback = false;
    for (const std::string &a : addresses) {
        names.push_back(a.find(':') != std::string::npos ? "[" + lower(a) + "]" : lower(a));
        loopback = loopback || is_loopback_address(a);
    }
    char host[256] = "";
    // The last byte of the zeroed buffer is never offered, so the name stays terminated even if it
    // is cut.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.push_back(lower(host));
    if (loopback) names.emplace_back("localhost");
    // Extra names get the port appended but no brackets, so an IPv6 one must bring its own.
    for (const std::string &e : extra) names.push_back(lower(e));
    std::vector<std::string> hosts;
    for (const std::string &name : names) {
        const std::string with_port = name + ":" + std::to_string(port);
        // A repeated name, such as "localhost" both given as an address and added above, is
        // skipped whole; its bare form went in with the first.
        if (std::find(hosts.begin(), hosts.end(), with_port) != hosts.end()) continue;
        hosts.push_back(with_port);
        // With https, port 443 gives "localhost:443" and "localhost"; port 8443 gives only
        // "localhost:8443".
        if (port == (https ? 443 : 80)) hosts.push_back(name);  // the default port may go unsaid
    }
    return hosts;
}

}  // namespace korvane::service
