// The waits of an exchange against real services on 127.0.0.1, on both Linux transports: a
// connection never made, a service that stops taking the request, an upload slower than the
// time-out that keeps moving, a reply later than the time-out.
#include "test_service.hpp"

#include "agent/agent_impl.hpp"

#include <korvane/agent.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A listening socket on 127.0.0.1 with a small receive buffer (taken over by the connections it
// accepts), so that a service that reads slowly or not at all holds the agent back at once.
Fd listen_small(int backlog, int &port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int buffer = 16 << 10;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s.fd, backlog) != 0 ||
        ::getsockname(s.fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(a.sin_port);
    return s;
}

// A service of one connection at a time that reads each request as `read` lets it and then
// answers it with a SOAP reply holding "OK", unless told to stop reading.
class PacedService {
public:
    // `rate`: bytes a second the service takes of a body; 0: it takes the head and then nothing.
    explicit PacedService(std::uint64_t rate) : rate_(rate), listener_(listen_small(16, port_)) {
        thread_ = std::thread([this] { run(); });
    }
    ~PacedService() {
        stop_ = true;
        ::shutdown(listener_.fd, SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/korvane"; }
    std::uint64_t body_bytes() const { return body_bytes_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_.fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            Fd c(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (c.fd < 0) continue;
            serve(c.fd);
        }
    }
    // Reads until `done` says the request is whole (or the service stops); false when the
    // connection ended first.
    bool read(int fd, std::string &head, std::uint64_t &body, std::uint64_t length, bool paced) {
        char buffer[4096];
        const auto start = std::chrono::steady_clock::now();
        while (!stop_ && body < length) {
            if (paced && rate_ > 0) {  // keep to the rate: wait until the bytes taken so far are due
                const auto due = start + std::chrono::microseconds(body * 1000000 / rate_);
                std::this_thread::sleep_until(due);
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, paced ? std::min<std::uint64_t>(sizeof buffer, length - body) : 1, 0);
            if (n <= 0) return false;
            if (paced) {
                body += static_cast<std::uint64_t>(n);
                body_bytes_ = body;
                continue;
            }
            head.append(buffer, static_cast<std::size_t>(n));
            if (head.ends_with("\r\n\r\n")) return true;
        }
        return !stop_;
    }
    void serve(int fd) {
        std::string head;
        std::uint64_t body = 0;
        if (!read(fd, head, body, 1, false)) return;
        const auto at = head.find("Content-Length: ");
        const std::uint64_t length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
        if (rate_ == 0) {  // takes nothing more until the service stops
            while (!stop_) std::this_thread::sleep_for(50ms);
            return;
        }
        if (!read(fd, head, body, length, true)) return;
        const std::string reply_body = test::soap_reply_body("OK");
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body;
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::uint64_t rate_;
    int port_ = 0;
    Fd listener_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> body_bytes_{0};
    std::thread thread_;
};

// A listening socket whose queue of connections is full and never taken: a connection to it
// is never made (the kernel drops the attempts).
class FullListener {
public:
    FullListener() : listener_(listen_small(0, port_)) {
        for (int i = 0; i < 8; ++i) {  // fill the queue until an attempt hangs
            Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port_));
            ::connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd p{c.fd, POLLOUT, 0};
            const bool made = ::poll(&p, 1, 300) > 0;
            fillers_.push_back(std::move(c));
            if (!made) return;
        }
        throw std::runtime_error("the listen queue never filled");
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/korvane"; }

private:
    int port_ = 0;
    Fd listener_;
    std::vector<Fd> fillers_;
};

struct WaitCase {
    const char *name;
    // What the case needs of the world: a service, and the URL the agent calls.
    std::function<std::pair<std::shared_ptr<void>, std::string>()> world;
    bool upload;          // SyncWriteVehicleInfo (5000 ms) with a picture of `picture` bytes; else QuerySyncTime (3000 ms)
    std::size_t picture;
    const char *result;   // the result text, or what its message must hold after the failure code
};
void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

const std::vector<WaitCase> &wait_cases() {
    static const std::vector<WaitCase> cases = {
        {"ConnectionNeverMade",
         [] {
             auto l = std::make_shared<FullListener>();
             return std::pair{std::shared_ptr<void>(l), l->url()};
         },
         false, 0, "no connection within 3000 ms"},
        {"ServiceStopsTakingTheUpload",
         [] {
             auto s = std::make_shared<PacedService>(0);
             return std::pair{std::shared_ptr<void>(s), s->url()};
         },
         true, 16u << 20, "the service took nothing for 5000 ms while the request was being sent"},
        // Some 8 s for the body at 384 KiB/s: longer than the time-out, never still.
        {"UploadLongerThanTheTimeOutKeepsMoving",
         [] {
             auto s = std::make_shared<PacedService>(384u << 10);
             return std::pair{std::shared_ptr<void>(s), s->url()};
         },
         true, 3u << 20, "OK"},
        {"ReplyLaterThanTheTimeOut",
         [] {
             auto s = std::make_shared<test::TestService>();
             test::Reply late = test::soap_reply("late");
             late.delay = 4500ms;
             s->reply_with(late);
             return std::pair{std::shared_ptr<void>(s), s->url()};
         },
         false, 0, "no whole reply within 3000 ms after the request was sent"},
    };
    return cases;
}

class WaitsTest : public ::testing::TestWithParam<std::tuple<WaitCase, const char *>> {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(picture_, ignored);
    }
    std::filesystem::path picture_ = std::filesystem::temp_directory_path() /
                                     ("korvane-waits-" + std::to_string(::getpid()) + ".jpg");
};

TEST_P(WaitsTest, EachWaitHasItsOwnBound) {
    const WaitCase &c = std::get<0>(GetParam());
    auto [world, url] = c.world();
    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    AgentInternals::of(agent).endpoint_url = url;  // a logged-in agent, without a login to these services
    AgentInternals::of(agent).session_id = "4711";
    std::string result;
    if (c.upload) {
        {
            std::ofstream out(picture_, std::ios::binary);
            const std::string block(1u << 20, 'p');
            for (std::size_t done = 0; done < c.picture; done += block.size())
                out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), c.picture - done)));
        }
        const std::string p = picture_.string();
        result = agent.SyncWriteVehicleInfo("dev-1", "veh-1", "01", "N", "2", "A12345", "02", "2024-06-11 08:00:00",
                                            "", "", 72, 80, 60, "1625", "", 5, "blue", "K33", p, "", "", "", "",
                                            "", "", "remote", "0", "1");
    } else {
        result = agent.QuerySyncTime();
    }
    if (std::string_view(c.result) == "OK") {
        EXPECT_EQ(result, "OK");
        EXPECT_EQ(agent.last_outcome(), Outcome::answered);
        return;
    }
    EXPECT_TRUE(result.starts_with("8199^" + status_message(status::timed_out))) << result;
    EXPECT_NE(result.find(c.result), std::string::npos) << result;
    EXPECT_EQ(agent.last_status(), status::timed_out);
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitsTest,
                         ::testing::Combine(::testing::ValuesIn(wait_cases()), ::testing::Values("auto", "curl")),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace korvane
