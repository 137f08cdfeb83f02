// link_bench.cpp - the agent on links like the devices' own, one program, figures printed:
//   --line-rate  an upload of six 100 KB pictures and a 3 MB video on a 1 Mbit/s link (a
//                network namespace of its own, its loopback shaped by tbf): the agent's call
//                ÷ bare libcurl posting the same bytes to the same sink, in alternating rounds;
//   --https      one agent object's calls over https ÷ over plain http on loopback, client CPU
//                per https call, and round trips per call through a relay that adds 150 ms of
//                round trip (a new agent object per call shows the full handshake's cost);
//   --wire       on real delayed, jittery, lossy paths between two namespaces (vde hub and
//                wirefilter): round trips per call over http and https to the service beside
//                openssl s_server, and the agent's upload ÷ libcurl on three cellular profiles
//                (--profile=a|b|c one of them alone, --transport=curl the agent on libcurl).
// Without an option it runs both. scripts/link-bench.sh builds and runs it.
#include "lab.hpp"
#include "wire_link.hpp"
#include "tls_front.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A sink on 127.0.0.1: reads each request whole (keeping the last body when asked) and
// answers a login with a session id and everything else with "0000^OK".
class Sink {
public:
    explicit Sink(const char *address = "127.0.0.1") : address_(address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            throw std::runtime_error("the sink cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://" + address_ + ":" + std::to_string(port_) + "/"; }
    void keep_next(const fs::path &file) { keep_ = file; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) serve(c);
            if (c >= 0) ::close(c);
        }
    }
    void serve(int c) {
        std::string head;
        char buffer[64 << 10];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t end = head.find("\r\n\r\n") + 4;
        std::string body = head.substr(end);
        head.resize(end);
        const auto at = head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
        std::ofstream keep;
        if (!keep_.empty()) keep.open(keep_, std::ios::binary | std::ios::trunc);
        std::size_t got = body.size();
        if (keep.is_open()) keep.write(body.data(), static_cast<std::streamsize>(body.size()));
        while (got < length) {
            const ssize_t n = ::recv(c, buffer, std::min(sizeof buffer, length - got), 0);
            if (n <= 0) return;
            if (keep.is_open()) keep.write(buffer, n);
            got += static_cast<std::size_t>(n);
        }
        keep_.clear();
        const bool login = head.find("uri:initTrans") != std::string::npos;
        const std::string text = login ? "0000^4711" : "0000^OK";
        const std::string reply_body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
            "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><ns1:r "
            "xmlns:ns1=\"urn:korvane\"><result>" + text + "</result></ns1:r></SOAP-ENV:Body></SOAP-ENV:Envelope>";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body;
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::string address_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    fs::path keep_;
    std::thread thread_;
};

std::string upload(Agent &agent, const std::vector<std::string> &p) {
    return agent.writeMobileEPVInfo("320100100001", "V0001", "01", "N", "north", "2", "A12345", "02",
                                    "2026-12-17 08:00:00", "", "", "place-7", "Main St", 72, 80, 60, "1625", "", 5,
                                    "blue", "K33", p[0], p[1], p[2], p[3], p[4], p[5], p[6], "remote", "0", "1",
                                    "dept", "src", 1200, 35, "white", "police-1", "110000", "13800000000", "xj-1",
                                    "Li", "cgd-1", "", "", "");
}

std::size_t read_file(char *buffer, std::size_t size, std::size_t count, void *file) {
    return std::fread(buffer, size, count, static_cast<FILE *>(file));
}
std::size_t discard(char *, std::size_t size, std::size_t count, void *) { return size * count; }

// libcurl as a program would use it for this upload: a POST of the file, its own defaults.
bool curl_post(const std::string &url, const fs::path &body) {
    FILE *file = std::fopen(body.c_str(), "rb");
    if (!file) return false;
    CURL *curl = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/dime");
    headers = curl_slist_append(headers, "SOAPAction: \"uri:writeMobileEPVInfo\"");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(curl, CURLOPT_READDATA, file);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fs::file_size(body)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::fclose(file);
    return code == CURLE_OK && status == 200;
}

int line_rate(int rounds) {
    if (const std::string why = lab::enter_own_network(); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    lab::Folder folder;
    std::vector<std::string> paths;
    for (int k = 0; k < 6; ++k) {
        std::string name = "p";  // (not "p" + ...: GCC 12 warns falsely of an overlap there)
        name += std::to_string(k + 1) + ".jpg";
        paths.push_back((folder.path() / name).string());
        lab::write_random_file(paths.back(), 100u << 10, static_cast<unsigned>(k + 1));
    }
    paths.push_back((folder.path() / "clip.mp4").string());
    lab::write_random_file(paths.back(), 3u << 20, 7);
    const fs::path body = folder.path() / "body.dime";

    Sink sink;
    Agent agent;
    agent.set_option("diagnostic_log", "");
    if (agent.InitTrans("320100100001", encode_device_key(sink.url())) != "0000^4711") return 1;
    sink.keep_next(body);  // the agent's request body, for libcurl to post the same bytes
    if (upload(agent, paths) != "0000^OK") return 1;
    std::printf("body: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(body)));

    if (const std::string why = lab::shape(lab::rate(1000)); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double agent_s = 0, curl_s = 0;
        for (int turn = 0; turn < 2; ++turn) {  // who goes first alternates
            const bool agent_turn = (turn + round) % 2 == 0;
            const auto start = Clock::now();
            const bool ok = agent_turn ? upload(agent, paths) == "0000^OK" : curl_post(sink.url(), body);
            (agent_turn ? agent_s : curl_s) = seconds_since(start);
            if (!ok) {
                std::cerr << (agent_turn ? "the agent's" : "libcurl's") << " upload failed\n";
                return 1;
            }
        }
        ratios.push_back(agent_s / curl_s);
        std::printf("round %d: agent %.2f s, libcurl %.2f s, agent / libcurl %.3f\n", round + 1, agent_s, curl_s,
                    agent_s / curl_s);
        std::fflush(stdout);
    }
    std::printf("line rate, 1 Mbit/s: agent / libcurl (median of %d) %.3f (goal <= 1.03)\n", rounds, median(ratios));
    return 0;
}

// --- https ------------------------------------------------------------------------------

void openssl(const std::string &arguments) {
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Timing {
    double wall = 0, cpu = 0;  // per call, seconds: the mean
    double median = 0, p90 = 0;  // per call, seconds: of the calls one by one
};

// `calls` InitTrans calls of `agent` (a new agent object per call when `fresh`).
Timing time_calls(const std::function<void(Agent &)> &setup, const std::string &key, int calls, bool fresh) {
    std::unique_ptr<Agent> agent = std::make_unique<Agent>();
    setup(*agent);
    if (agent->InitTrans("320100100001", key).rfind("0000^", 0) != 0) throw std::runtime_error("login failed");
    std::vector<double> each;
    const double cpu = thread_cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        if (fresh) {
            agent = std::make_unique<Agent>();
            setup(*agent);
        }
        const auto call_start = Clock::now();
        const std::string r = agent->InitTrans("320100100001", key);
        each.push_back(seconds_since(call_start));
        if (r.rfind("0000^", 0) != 0) throw std::runtime_error("call failed: " + r);
    }
    Timing t{seconds_since(start) / calls, (thread_cpu_seconds() - cpu) / calls, median(each), 0};
    std::sort(each.begin(), each.end());
    t.p90 = each[each.size() * 9 / 10];
    return t;
}

int https(int rounds) {
    lab::Folder folder;
    const auto path = [&](const char *name) { return (folder.path() / name).string(); };
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    openssl("req -x509" + ec + " -keyout " + path("ca.key") + " -out " + path("ca.pem") +
            " -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    std::ofstream(path("server.ext")) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    openssl("req -new" + ec + " -keyout " + path("server.key") + " -out " + path("server.csr") + " -subj /CN=server");
    openssl("x509 -req -days 2 -in " + path("server.csr") + " -CA " + path("ca.pem") + " -CAkey " + path("ca.key") +
            " -CAcreateserial -out " + path("server.pem") + " -extfile " + path("server.ext"));

    // The embedded service over plain http and over its own https (GnuTLS, session tickets),
    // and an OpenSSL front (TLS 1.3, session tickets) that hands each request to the plain one.
    lab::Folder plain_store, tls_store;
    service::Settings plain_settings;
    plain_settings.store = plain_store.path();
    service::Service plain(plain_settings);
    service::Settings tls_settings;
    tls_settings.store = tls_store.path();
    tls_settings.tls_cert = path("server.pem");
    tls_settings.tls_key = path("server.key");
    service::Service own_tls(tls_settings);
    std::string error;
    if (!plain.start(&error) || !own_tls.start(&error)) {
        std::cerr << "the service did not start: " << error << "\n";
        return 1;
    }
    // Both fronts serve on their accepting thread: a thread started for every connection cost
    // more than TLS itself on this machine (2.4 ms against 0.5 for a plain call through it).
    test::TlsFront tls(plain.port(), path("server.pem"), path("server.key"), test::TlsFront::Serving::one_by_one);
    const auto setup = [&](Agent &agent) {
        agent.set_option("diagnostic_log", "");
        agent.set_option("ca_bundle", path("ca.pem"));
    };
    const std::string plain_key = encode_device_key(plain.url()), own_tls_key = encode_device_key(own_tls.url()),
                      tls_key = encode_device_key(tls.url("/"));

    // The same front without TLS: the same threads, the same hop to the service, so that the
    // ratio against it is what TLS adds. Plain http through it also on libcurl, as https is.
    test::TlsFront plain_front(plain.port(), test::TlsFront::Serving::one_by_one);
    const std::string front_key = encode_device_key(plain_front.url("/"));
    const auto setup_curl = [&](Agent &agent) {
        setup(agent);
        agent.set_option("transport", "curl");
    };

    std::vector<double> ratios, front_ratios, own_us, own_cpu_us, own_fresh_us, own_fresh_cpu_us, https_us, http_us,
        front_us, front_curl_us, cpu_us, fresh_us, fresh_cpu_us, https_median_us, https_p90_us, front_median_us,
        front_cpu_us, front_curl_cpu_us;
    for (int round = 0; round < rounds; ++round) {
        const Timing h = time_calls(setup, plain_key, 50, false);
        const Timing o = time_calls(setup, own_tls_key, 50, false);
        const Timing of = time_calls(setup, own_tls_key, 20, true);
        const Timing p = time_calls(setup, front_key, 50, false);
        const Timing c = time_calls(setup_curl, front_key, 50, false);
        const Timing s = time_calls(setup, tls_key, 50, false);
        const Timing f = time_calls(setup, tls_key, 20, true);
        ratios.push_back(o.wall / h.wall);
        front_ratios.push_back(s.wall / p.wall);
        http_us.push_back(h.wall * 1e6);
        own_us.push_back(o.wall * 1e6);
        own_cpu_us.push_back(o.cpu * 1e6);
        own_fresh_us.push_back(of.wall * 1e6);
        own_fresh_cpu_us.push_back(of.cpu * 1e6);
        front_us.push_back(p.wall * 1e6);
        front_median_us.push_back(p.median * 1e6);
        front_cpu_us.push_back(p.cpu * 1e6);
        front_curl_us.push_back(c.wall * 1e6);
        front_curl_cpu_us.push_back(c.cpu * 1e6);
        https_us.push_back(s.wall * 1e6);
        https_median_us.push_back(s.median * 1e6);
        https_p90_us.push_back(s.p90 * 1e6);
        cpu_us.push_back(s.cpu * 1e6);
        fresh_us.push_back(f.wall * 1e6);
        fresh_cpu_us.push_back(f.cpu * 1e6);
    }
    std::printf("loopback, one agent object, the service's own http and https: http %.0f us a call, https %.0f us a "
                "call; https / http %.2f (goal <= 4)\n",
                median(http_us), median(own_us), median(ratios));
    std::printf("client CPU per https call to the service: %.0f us (a new agent object per call: %.0f us, %.0f us a "
                "call)\n",
                median(own_cpu_us), median(own_fresh_cpu_us), median(own_fresh_us));
    std::printf("an OpenSSL front with and without TLS: http %.0f us a call (median call %.0f, CPU %.0f; on libcurl "
                "%.0f, CPU %.0f), https %.0f (median call %.0f, 90th percentile %.0f); https / http %.2f\n",
                median(front_us), median(front_median_us), median(front_cpu_us), median(front_curl_us),
                median(front_curl_cpu_us), median(https_us), median(https_median_us), median(https_p90_us),
                median(front_ratios));
    std::printf("client CPU per https call to the front: %.0f us (a new agent object per call: %.0f us, %.0f us a "
                "call)\n",
                median(cpu_us), median(fresh_cpu_us), median(fresh_us));
    std::printf("handshakes at the front: %d, resumed %d, TLS 1.3 %d\n", tls.handshakes(), tls.resumed_handshakes(),
                tls.tls13_handshakes());

    // Round trips: through a relay that holds each byte 75 ms each way (and a new connection's
    // first bytes a round trip, as a SYN-ACK would).
    const int rtt_ms = 150;
    lab::DelayRelay plain_relay(plain.port(), std::chrono::milliseconds(rtt_ms / 2));
    lab::DelayRelay own_tls_relay(own_tls.port(), std::chrono::milliseconds(rtt_ms / 2));
    lab::DelayRelay tls_relay(tls.port(), std::chrono::milliseconds(rtt_ms / 2));
    const auto relayed = [](const char *scheme, const lab::DelayRelay &relay) {
        return encode_device_key(std::string(scheme) + "://127.0.0.1:" + std::to_string(relay.port()) + "/");
    };
    const auto trips = [&](const Timing &t) { return t.wall * 1000 / rtt_ms; };
    const Timing h = time_calls(setup, relayed("http", plain_relay), 10, false);
    const Timing o = time_calls(setup, relayed("https", own_tls_relay), 10, false);
    const Timing of = time_calls(setup, relayed("https", own_tls_relay), 5, true);
    const Timing s = time_calls(setup, relayed("https", tls_relay), 10, false);
    const Timing f = time_calls(setup, relayed("https", tls_relay), 5, true);
    std::printf("round trips per call on a %d ms link: http %.2f; https to the service %.2f (a new agent object per "
                "call: %.2f), to the front %.2f (%.2f)\n",
                rtt_ms, trips(h), trips(o), trips(of), trips(s), trips(f));
    return 0;
}

// --- Real paths ---------------------------------------------------------------------------

// Round trips per call on a path of 600 ms round trip (no jitter, no loss), http and https to
// the embedded service and https to `openssl s_server` (libcurl fetching its page: TCP, TLS 1.3
// and the request, 3); then, on each cellular profile, the agent's upload ÷ libcurl posting the
// same bytes, pooled over `rounds` alternating rounds (one retransmission time-out costs
// seconds, so single pairs decide nothing).
int wire(int rounds, const std::string &transport, const std::string &only) {
    if (const std::string why = lab::wire_link_unavailable(); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    lab::Folder folder;
    const auto path = [&](const std::string &name) { return (folder.path() / name).string(); };
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=10.77.0.2 "
            "-addext subjectAltName=IP:10.77.0.2 -keyout " + path("key.pem") + " -out " + path("cert.pem"));
    if (only.empty()) {
        const lab::LinkProfile far{"far", 10000, 300, 0, 0};
        const double rtt = 0.6;
        lab::WireLink link(far);
        std::optional<lab::LabService> plain, secure;
        link.in_service([&] {
            plain.emplace(lab::WireLink::kServiceAddress);
            secure.emplace(lab::WireLink::kServiceAddress, path("cert.pem"), path("key.pem"));
        });
        const std::string s_server = "ip netns exec " + link.service_namespace() +
                                     " openssl s_server -quiet -www -accept 10.77.0.2:4433 -cert " + path("cert.pem") +
                                     " -key " + path("key.pem") + " </dev/null >/dev/null 2>&1 & echo $! >" +
                                     path("s_server.pid");
        if (std::system(s_server.c_str()) != 0) throw std::runtime_error("openssl s_server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto setup = [&](Agent &agent) {
            agent.set_option("diagnostic_log", "");
            agent.set_option("ca_bundle", path("cert.pem"));
        };
        double http = 0, https = 0, anchor = 0;
        link.in_device([&] {
            http = time_calls(setup, plain->key(), 10, false).median / rtt;
            https = time_calls(setup, secure->key(), 10, false).median / rtt;
            std::vector<double> each;
            for (int i = 0; i < 10; ++i) {
                CURL *curl = curl_easy_init();
                curl_easy_setopt(curl, CURLOPT_URL, "https://10.77.0.2:4433/");
                curl_easy_setopt(curl, CURLOPT_CAINFO, path("cert.pem").c_str());
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
                const auto start = Clock::now();
                const CURLcode code = curl_easy_perform(curl);
                each.push_back(seconds_since(start));
                curl_easy_cleanup(curl);
                if (code != CURLE_OK) throw std::runtime_error("libcurl could not fetch s_server's page");
            }
            anchor = median(each) / rtt;
        });
        [[maybe_unused]] int ignored = std::system(("kill $(cat " + path("s_server.pid") + ")").c_str());
        std::printf("round trips per call on a 600 ms path: http %.2f; https to the service %.2f; https to openssl "
                    "s_server %.2f (goal: the service = s_server +- 0.1)\n",
                    http, https, anchor);
        std::fflush(stdout);
    }

    constexpr lab::LinkProfile kProfiles[] = {
        {"a: 2 Mbit/s, 100 +- 20 ms, 0.5 %", 2000, 50, 10, 0.5},
        {"b: 512 kbit/s, 300 +- 100 ms, 1 %", 512, 150, 50, 1},
        {"c: 256 kbit/s, 600 +- 150 ms, 3 %", 256, 300, 75, 3},
    };
    for (const lab::LinkProfile &profile : kProfiles) {
        if (!only.empty() && profile.name[0] != only[0]) continue;
        // Some ten seconds of the link's rate an upload: six pictures and a video.
        const std::size_t bytes = profile.kbit * 125u * 10u;
        std::vector<std::string> paths;
        for (int k = 0; k < 7; ++k) {
            paths.push_back(path("w" + std::to_string(profile.kbit) + "-" + std::to_string(k)));
            lab::write_random_file(paths.back(), k < 6 ? bytes / 12 : bytes / 2, static_cast<unsigned>(k + 1));
        }
        const fs::path body = path("body-" + std::to_string(profile.kbit) + ".dime");
        lab::WireLink link(profile);
        std::optional<Sink> sink;
        link.in_service([&] { sink.emplace(lab::WireLink::kServiceAddress); });
        double agent_s = 0, curl_s = 0;
        int failed = 0;
        link.in_device([&] {
            Agent agent;
            agent.set_option("diagnostic_log", "");
            agent.set_option("transport", transport);
            if (agent.InitTrans("320100100001", encode_device_key(sink->url())) != "0000^4711")
                throw std::runtime_error("the login over the path failed");
            sink->keep_next(body);
            if (upload(agent, paths) != "0000^OK") throw std::runtime_error("the first upload failed");
            for (int round = 0; round < rounds; ++round)
                for (int turn = 0; turn < 2; ++turn) {
                    const bool agent_turn = (turn + round) % 2 == 0;
                    const auto start = Clock::now();
                    const bool ok = agent_turn ? upload(agent, paths) == "0000^OK" : curl_post(sink->url(), body);
                    (agent_turn ? agent_s : curl_s) += seconds_since(start);
                    failed += ok ? 0 : 1;
                }
        });
        std::printf("profile %s: %d uploads of %ju bytes each way: agent %.1f s, libcurl %.1f s, agent / libcurl "
                    "%.3f pooled (goal <= 1.05)%s\n",
                    profile.name, rounds, static_cast<std::uintmax_t>(fs::file_size(body)), agent_s, curl_s,
                    agent_s / curl_s, failed ? " (some uploads failed)" : "");
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char **argv) {
    bool line = false, tls = false, real_paths = false;
    int rounds = 3;
    std::string transport = "auto", profile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--line-rate") line = true;
        else if (a == "--https") tls = true;
        else if (a == "--wire") real_paths = true;
        else if (a.rfind("--transport=", 0) == 0) transport = a.substr(12);
        else if (a.rfind("--profile=", 0) == 0) profile = a.substr(10);
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else {
            std::cerr << "usage: korvane_link_bench [--line-rate] [--https] [--wire [--profile=a|b|c] [--transport=auto|curl]] [--rounds=N]\n";
            return 2;
        }
    }
    if (!line && !tls && !real_paths) line = tls = true;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        // https first: the line-rate part moves the process into a network namespace of its own.
        if (tls && korvane::bench::https(rounds) != 0) return 1;
        if (real_paths && korvane::bench::wire(rounds, transport, profile) != 0) return 1;
        if (line && korvane::bench::line_rate(rounds) != 0) return 1;
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
