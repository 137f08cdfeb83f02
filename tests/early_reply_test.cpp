// An upload the service answers, or cuts, before the request's last byte went out: never a
// success, and the same verdict on both of the agent's transports, whether the service then
// reads on, stops reading or resets the connection.
#include "loopback_io.hpp"
#include "operation_calls.hpp"
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// What the service does once it has read the first bytes of a large request's body.
enum class Then {
    answer_and_read_on,       // answers, then reads the rest of the request
    answer_and_stop_reading,  // answers, then reads nothing more until the agent goes away
    reset,                    // resets the connection without a word
};

// A service on 127.0.0.1 that answers a small request (the login) as a whole, and a large one
// after the first `read_first` bytes of its body.
class EarlyService {
public:
    EarlyService(std::size_t read_first, Then then, std::string answer)
        : read_first_(read_first), then_(then), answer_(std::move(answer)) {
        listen_fd_ = test::listen_loopback(port_);
        if (listen_fd_ < 0) throw std::runtime_error("listen");
        acceptor_ = std::thread([this] {
            test::accept_until_stopped(listen_fd_, stopping_, mutex_, connections_, [this](int fd) { serve(fd); });
        });
    }
    ~EarlyService() {
        stopping_ = true;
        acceptor_.join();
        ::close(listen_fd_);
        for (std::thread &t : connections_) t.join();
    }
    std::string key() const { return encode_device_key("http://127.0.0.1:" + std::to_string(port_) + "/korvane"); }

private:
    static std::string reply(int status, const std::string &type, const std::string &body) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    void serve(int fd) {
        std::string bytes;
        char chunk[16384];
        std::size_t head_end;
        while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t length =
            std::strtoull(test::header_value(std::string_view(bytes).substr(0, head_end + 4), "Content-Length").c_str(),
                          nullptr, 10);
        const std::size_t wanted = head_end + 4 + std::min(length, read_first_);
        while (bytes.size() < wanted) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        if (length <= read_first_) {
            test::send_all(fd, reply(200, "text/xml; charset=utf-8", test::soap_reply_body("0000^4711")));
            return;
        }
        switch (then_) {
            case Then::answer_and_read_on:
                test::send_all(fd, answer_);
                while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
                }
                return;
            case Then::answer_and_stop_reading:
                test::send_all(fd, answer_);
                ::shutdown(fd, SHUT_WR);
                while (!stopping_) {  // until the agent closes its side
                    pollfd p{fd, POLLRDHUP, 0};
                    if (::poll(&p, 1, 100) > 0) return;
                }
                return;
            case Then::reset: {
                const linger abort{1, 0};  // the close below resets the connection
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
        }
    }

public:
    static std::string soap(const std::string &text) {
        return reply(200, "text/xml; charset=utf-8", test::soap_reply_body(text));
    }
    static std::string page(int status) { return reply(status, "text/html", "<p>too large</p>"); }

private:
    std::size_t read_first_;
    Then then_;
    std::string answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

struct EarlyCase {
    const char *name;
    std::size_t read_first;
    Then then;
    std::string (*answer)();
    std::uint32_t status;
    std::vector<const char *> details;  // each in the failure text
};
void PrintTo(const EarlyCase &c, std::ostream *os) { *os << c.name; }

const EarlyCase kEarly[] = {
    {"AnswersEarlyAndReadsOn", 256u << 10, Then::answer_and_read_on, [] { return EarlyService::soap("0000^OK"); },
     status::transport_failure, {"answered before the request was whole", "bytes of its body sent", ": 0000^OK"}},
    {"AnswersEarlyAndStopsReading", 256u << 10, Then::answer_and_stop_reading,
     [] { return EarlyService::soap("0000^OK"); }, status::transport_failure,
     {"answered before the request was whole", ": 0000^OK"}},
    // A refusal of the request's size: the reply's own words follow.
    {"RefusesItsSizeEarly", 64u << 10, Then::answer_and_read_on, [] { return EarlyService::page(413); },
     status::transport_failure, {"answered before the request was whole", "with HTTP 413", "HTTP status 413"}},
    {"ResetsHalfway", 1u << 20, Then::reset, [] { return std::string(); }, status::connection_reset,
     {"while the request was being sent"}},
};

const char *const kTransports[] = {"auto", "curl"};

class EarlyReplyTest : public ::testing::TestWithParam<std::tuple<EarlyCase, const char *>> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvane-early-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        std::ofstream(dir / "picture.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE0";
        fs::resize_file(dir / "picture.jpg", kPicture);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    static constexpr std::uintmax_t kPicture = 16u << 20;
    fs::path dir;
};

TEST_P(EarlyReplyTest, IsAFailureThatSaysWhatWasSent) {
    const EarlyCase &c = std::get<0>(GetParam());
    EarlyService service(c.read_first, c.then, c.answer());
    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^4711");

    test::Arguments arguments([&](std::string_view parameter) -> std::optional<std::string> {
        if (parameter == "lpszPicLocalPath1") return (dir / "picture.jpg").string();
        if (parameter.find("LocalPath") != std::string_view::npos) return std::string();
        return "v-" + std::string(parameter);
    });
    const std::string result =
        test::call_operation(agent, "SyncWriteVehicleInfo", arguments).value_or("no such method");

    EXPECT_EQ(agent.last_outcome(), Outcome::failed) << result;
    EXPECT_EQ(agent.last_status(), c.status) << result;
    EXPECT_TRUE(result.starts_with("8199^" + status_message(c.status))) << result;
    for (const char *detail : c.details) EXPECT_NE(result.find(detail), std::string::npos) << result;
}

INSTANTIATE_TEST_SUITE_P(Uploads, EarlyReplyTest,
                         ::testing::Combine(::testing::ValuesIn(kEarly), ::testing::ValuesIn(kTransports)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace korvane
