// lab.cpp - the namespace, the qdiscs, the service and the relay of the link lab.
#include "lab.hpp"

#include <korvane/device_key.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace korvane::lab {

std::string enter_own_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("the link lab needs a network namespace of its own (root or CAP_SYS_ADMIN): "
                           "unshare(CLONE_NEWNET) failed: ") +
               std::strerror(errno);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_mtu = 1500;
    bool ok = s >= 0 && ::ioctl(s, SIOCSIFMTU, &request) == 0;
    ok = ok && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    const std::string why = ok ? "" : std::string("cannot bring the loopback up: ") + std::strerror(errno);
    if (s >= 0) ::close(s);
    return why;
}

std::string shape(const std::string &qdisc) {
    std::vector<std::string> words{"tc", "qdisc", "replace", "dev", "lo", "root"};
    std::istringstream in(qdisc);
    for (std::string word; in >> word;) words.push_back(word);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    for (const char *tc : {"/usr/sbin/tc", "/sbin/tc"}) {
        if (::access(tc, X_OK) != 0) continue;
        if (posix_spawn(&pid, tc, nullptr, nullptr, argv.data(), environ) != 0) return "cannot run tc";
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
        return "tc qdisc replace dev lo root " + qdisc + " failed";
    }
    return "tc is not installed (Debian package iproute2)";
}

std::string rate(unsigned kbit) {
    // A bucket of a few full-size packets, and a queue that holds some 200 ms of the rate.
    return "tbf rate " + std::to_string(kbit) + "kbit burst 16kb latency 200ms";
}

Folder::Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-lab-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

Folder::~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_random_file(const std::filesystem::path &path, std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(8192);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < size;) {
        for (auto &word : block) word = random();
        const std::size_t n = std::min(size - done, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

LabService::LabService(const std::string &address, const std::filesystem::path &tls_cert,
                       const std::filesystem::path &tls_key) {
    service::Settings settings;
    settings.address = address;
    settings.tls_cert = tls_cert;
    settings.tls_key = tls_key;
    settings.store = store_.path();
    settings.http.idle_timeout = std::chrono::minutes(5);
    settings.http.head_timeout = std::chrono::minutes(5);
    service_ = std::make_unique<service::Service>(settings);
    std::string error;
    if (!service_->start(&error)) throw std::runtime_error("the service did not start: " + error);
}

std::string LabService::key() const { return encode_device_key(service_->url()); }

std::vector<std::string> LabService::records_of(const std::string &method) const {
    std::vector<std::string> lines;
    std::ifstream in(store_.path() / "records.jsonl");
    for (std::string line; std::getline(in, line);)
        if (line.find("\"operation\":\"" + method + "\"") != std::string::npos) lines.push_back(line);
    return lines;
}

// --- The relay ----------------------------------------------------------------------------

namespace {

// Passes what `from` sends on to `to`, each piece held `delay` after it arrived; ends when
// either side closes, and half-closes `to` when `from` has finished.
void pass(int from, int to, std::chrono::milliseconds delay, std::chrono::milliseconds first,
          const std::atomic<bool> &stop) {
    using Clock = std::chrono::steady_clock;
    std::this_thread::sleep_for(first);
    std::deque<std::pair<Clock::time_point, std::string>> held;
    bool ended = false;
    char buffer[64 << 10];
    while (!stop) {
        const auto now = Clock::now();
        while (!held.empty() && held.front().first <= now) {
            const std::string &piece = held.front().second;
            for (std::size_t sent = 0; sent < piece.size();) {
                const ssize_t n = ::send(to, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
            held.pop_front();
        }
        if (ended && held.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        int wait = 50;
        if (!held.empty())
            wait = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first - Clock::now()).count() + 1));
        pollfd p{from, static_cast<short>(ended ? 0 : POLLIN), 0};
        if (::poll(&p, 1, wait) <= 0) continue;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended = true;
            continue;
        }
        held.emplace_back(Clock::now() + delay, std::string(buffer, static_cast<std::size_t>(n)));
    }
}

}  // namespace

DelayRelay::DelayRelay(int target_port, std::chrono::milliseconds one_way)
    : target_port_(target_port), one_way_(one_way) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        throw std::runtime_error("the relay cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay() {
    stop_ = true;
    acceptor_.join();
    for (std::thread &t : pipes_) t.join();
    ::close(listen_fd_);
}

void DelayRelay::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(service, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(service);
            continue;
        }
        // The kernel completes the agent's connection at once; its first bytes are taken in
        // only one round trip later, as they would leave after a far service's SYN-ACK.
        auto ends = std::make_shared<std::pair<int, int>>(client, service);
        auto closer = std::shared_ptr<void>(nullptr, [ends](void *) {
            ::close(ends->first);
            ::close(ends->second);
        });
        pipes_.emplace_back([this, client, service, closer] { pass(client, service, one_way_, 2 * one_way_, stop_); });
        pipes_.emplace_back([this, client, service, closer] {
            pass(service, client, one_way_, std::chrono::milliseconds(0), stop_);
        });
    }
}

}  // namespace korvane::lab
