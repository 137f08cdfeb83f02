// lab.hpp - a network of the test program's own: a network namespace whose loopback (MTU 1500)
// is shaped by the kernel's qdiscs, the embedded service inside it, and a relay that adds
// round-trip time (this kernel has no netem).
#pragma once

#include "service.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::lab {

// Enters a network namespace of the process's own with its loopback up at MTU 1500. Empty on
// success, else why the lab cannot run here.
std::string enter_own_network();

// The loopback's root qdisc, replaced by `tc` ("tbf rate 2mbit ...", "pfifo limit 0").
// Empty on success, else tc's complaint.
std::string shape(const std::string &qdisc);
// A token bucket of `kbit` kilobits a second.
std::string rate(unsigned kbit);
// A link that drops every packet.
inline std::string dead() { return "pfifo limit 0"; }

// A folder under the temporary folder, removed with everything in it.
class Folder {
public:
    Folder();
    ~Folder();
    const std::filesystem::path &path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A file of `size` random bytes (pictures and video do not compress).
void write_random_file(const std::filesystem::path &path, std::size_t size, unsigned seed);

// The embedded service on 127.0.0.1 in the lab, its store in a folder of its own. Slow uploads
// are its other limits' business, not the agent's: its silence bound is wide here.
class LabService {
public:
    // On `address` (a port of its own), over https when a certificate and key are given.
    explicit LabService(const std::string &address = "127.0.0.1", const std::filesystem::path &tls_cert = {},
                        const std::filesystem::path &tls_key = {});
    std::string key() const;  // the device key of its endpoint
    std::string url() const { return service_->url(); }
    int port() const { return service_->port(); }
    const std::filesystem::path &store() const { return store_.path(); }
    // The records stored of `method`, as JSON lines.
    std::vector<std::string> records_of(const std::string &method) const;
    void stop() { service_->stop(); }

private:
    Folder store_;
    std::unique_ptr<service::Service> service_;
};

// A TCP relay on 127.0.0.1 that holds every byte `one_way` in each direction before passing
// it on: a link with a round trip of twice that.
class DelayRelay {
public:
    DelayRelay(int target_port, std::chrono::milliseconds one_way);
    ~DelayRelay();
    int port() const noexcept { return port_; }

private:
    void run();
    int listen_fd_ = -1;
    int port_ = 0;
    int target_port_;
    std::chrono::milliseconds one_way_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> pipes_;
};

}  // namespace korvane::lab
