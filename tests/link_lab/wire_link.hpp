// wire_link.hpp - a real delayed, lossy, rate-limited path between two network namespaces of
// the test's own: a device side and a service side, each with a tap, joined through a
// vde_switch hub and a wirefilter that delays (with jitter, in order), drops and passes frames
// in both directions; tbf on each tap for the rate. Unlike a relay, it delays every packet,
// acknowledgements and retransmissions included, so Nagle and TCP's timers act as on a real
// cellular path.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace korvane::lab {

// The shape of a link, the same in each direction.
struct LinkProfile {
    const char *name;
    unsigned kbit;        // tbf's rate on each tap
    unsigned one_way_ms;  // wirefilter's delay: half the round trip
    unsigned jitter_ms;   // the delay varies by up to this much either way
    double loss_percent;  // frames dropped each way
};

// Why a wired link cannot be built here (not root, a tool missing); empty when it can.
std::string wire_link_unavailable();

class WireLink {
public:
    // Builds the namespaces, the hub, the filter and the shaping; throws std::runtime_error
    // with the step that failed.
    explicit WireLink(const LinkProfile &profile);
    ~WireLink();
    WireLink(const WireLink &) = delete;
    WireLink &operator=(const WireLink &) = delete;

    static constexpr const char *kDeviceAddress = "10.77.0.1";
    static constexpr const char *kServiceAddress = "10.77.0.2";

    // Runs `work` on the calling thread inside the service's (or the device's) namespace,
    // then returns the thread to the namespace it was in. Sockets made there stay there, and
    // threads started there live there.
    void in_service(const std::function<void()> &work) const { in_namespace(service_ns_, work); }
    void in_device(const std::function<void()> &work) const { in_namespace(device_ns_, work); }

    const std::string &service_namespace() const noexcept { return service_ns_; }

    // The link cut (every frame dropped on the device's tap) or restored to its profile.
    void cut() const;
    void restore() const;

private:
    void in_namespace(const std::string &name, const std::function<void()> &work) const;
    void run(const std::string &command) const;  // throws when it fails
    void tear_down() noexcept;

    LinkProfile profile_;
    std::string device_ns_, service_ns_;
    std::filesystem::path folder_;  // the hub's socket, pid files, logs
};

}  // namespace korvane::lab
