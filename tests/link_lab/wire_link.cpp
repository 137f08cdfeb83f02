// wire_link.cpp - the two namespaces, the vde hub and wirefilter between them, the shaping.
#include "wire_link.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace korvane::lab {
namespace {

std::atomic<unsigned> g_links{0};

bool on_path(const char *program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string tbf(unsigned kbit) {
    // A bucket of a few full-size frames, and a queue of some 300 ms of the rate.
    return "tbf rate " + std::to_string(kbit) + "kbit burst 16kb latency 300ms";
}

// Opens a network namespace (a /run/netns name, or a /proc path) for setns().
int open_namespace(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

std::string wire_link_unavailable() {
    if (::geteuid() != 0) return "a wired link needs root (network namespaces, taps)";
    for (const char *program : {"ip", "tc", "vde_switch", "wirefilter", "setsid"})
        if (!on_path(program)) return std::string(program) + " is not installed (Debian packages iproute2, vde2)";
    return "";
}

WireLink::WireLink(const LinkProfile &profile) : profile_(profile) {
    const std::string tag = "kv" + std::to_string(::getpid()) + "-" + std::to_string(g_links++);
    device_ns_ = tag + "d";
    service_ns_ = tag + "s";
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-wire-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    try {
        const std::string dir = folder_.string();
        run("ip netns add " + device_ns_);
        run("ip netns add " + service_ns_);
        // The hub holds the device's tap; wirefilter joins the hub to the service's tap. Both
        // read stdin as a console: wirefilter's is kept open by a sleep that never writes.
        run("ip netns exec " + device_ns_ + " vde_switch --daemon --hub --tap tapd --sock " + dir +
            "/hub --pidfile " + dir + "/hub.pid </dev/null >" + dir + "/hub.log 2>&1");
        std::ostringstream filter;
        filter << "ip netns exec " << service_ns_ << " setsid -f sh -c 'echo $$ >" << dir
               << "/filter.pid; sleep infinity | exec wirefilter -v " << dir << "/hub:tap://taps -d "
               << profile_.one_way_ms << "+" << profile_.jitter_ms << " -l " << profile_.loss_percent
               << "' </dev/null >" << dir << "/filter.log 2>&1";
        run(filter.str());
        // The service's tap appears once wirefilter has opened it.
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            up = std::system(("ip netns exec " + service_ns_ + " test -e /sys/class/net/taps").c_str()) == 0;
            if (!up) ::usleep(20000);
        }
        if (!up) throw std::runtime_error("wirefilter did not open the service's tap; see " + dir + "/filter.log");
        struct Side {
            const std::string &ns;
            const char *tap, *address, *peer;
        };
        const Side sides[] = {{device_ns_, "tapd", kDeviceAddress, kServiceAddress},
                              {service_ns_, "taps", kServiceAddress, kDeviceAddress}};
        for (const Side &side : sides) {
            const std::string in = "ip netns exec " + side.ns + " ";
            run(in + "ip link set lo up");
            run(in + "ip addr add " + side.address + "/24 dev " + side.tap);
            run(in + "ip link set " + side.tap + " up");
            // Each connection starts afresh, not with what the last one learnt of the path.
            run(in + "sysctl -q -w net.ipv4.tcp_no_metrics_save=1");
            // cubic, as a device's kernel most likely uses; it cannot be the namespace's default.
            run(in + "ip route replace 10.77.0.0/24 dev " + side.tap + " src " + side.address + " congctl cubic");
            run(in + "tc qdisc replace dev " + side.tap + " root " + tbf(profile_.kbit));
        }
        // Static neighbours: an ARP request lost on the lossy path would cost a second.
        // (sysfs shows the namespace it was mounted in, so ask through ip netns exec.)
        const auto mac = [&](const std::string &ns, const char *tap) {
            const std::string command = "ip netns exec " + ns + " cat /sys/class/net/" + tap + "/address";
            std::string text;
            if (FILE *out = ::popen(command.c_str(), "r")) {
                char line[64] = {};
                if (std::fgets(line, sizeof line, out)) text = line;
                ::pclose(out);
            }
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            if (text.empty()) throw std::runtime_error("cannot read the address of " + std::string(tap));
            return text;
        };
        const std::string device_mac = mac(device_ns_, "tapd"), service_mac = mac(service_ns_, "taps");
        run("ip netns exec " + device_ns_ + " ip neigh replace " + kServiceAddress + " lladdr " + service_mac +
            " dev tapd nud permanent");
        run("ip netns exec " + service_ns_ + " ip neigh replace " + kDeviceAddress + " lladdr " + device_mac +
            " dev taps nud permanent");
    } catch (...) {
        tear_down();
        throw;
    }
}

WireLink::~WireLink() { tear_down(); }

void WireLink::cut() const { run("ip netns exec " + device_ns_ + " tc qdisc replace dev tapd root pfifo limit 0"); }

void WireLink::restore() const {
    run("ip netns exec " + device_ns_ + " tc qdisc replace dev tapd root " + tbf(profile_.kbit));
}

void WireLink::in_namespace(const std::string &name, const std::function<void()> &work) const {
    const int back = open_namespace("/proc/thread-self/ns/net");
    const int there = open_namespace("/run/netns/" + name);
    if (::setns(there, CLONE_NEWNET) != 0) {
        ::close(there);
        ::close(back);
        throw std::runtime_error("setns into " + name + " failed: " + std::strerror(errno));
    }
    ::close(there);
    struct Return {
        int fd;
        ~Return() {
            ::setns(fd, CLONE_NEWNET);
            ::close(fd);
        }
    } return_back{back};
    work();
}

void WireLink::run(const std::string &command) const {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the wired link's set-up failed: " + command);
}

void WireLink::tear_down() noexcept {
    // The filter's whole session (sh, its sleep, wirefilter), then the hub, each by the pid it
    // wrote; waited for, so that nothing of the link outlives it.
    const auto pid_in = [&](const char *name) -> pid_t {
        std::FILE *file = std::fopen((folder_ / name).c_str(), "r");
        long pid = 0;
        if (file) {
            if (std::fscanf(file, "%ld", &pid) != 1) pid = 0;
            std::fclose(file);
        }
        return static_cast<pid_t>(pid);
    };
    const auto gone = [](pid_t pid) {
        for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) ::usleep(2000);
    };
    if (!folder_.empty()) {
        if (const pid_t filter = pid_in("filter.pid"); filter > 1) {
            ::kill(-filter, SIGKILL);
            gone(filter);
        }
        if (const pid_t hub = pid_in("hub.pid"); hub > 1) {
            ::kill(hub, SIGKILL);
            gone(hub);
        }
    }
    for (const std::string &ns : {device_ns_, service_ns_})
        if (!ns.empty()) [[maybe_unused]] int ignored = std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

}  // namespace korvane::lab
