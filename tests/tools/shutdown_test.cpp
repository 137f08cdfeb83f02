// `korvane serve` stopping and starting again: a stop signal lets the calls in flight finish
// (up to --grace) and takes no new connection; attachment files that no record names, left by
// a run that ended between storing them and writing their line, are moved to orphans/ at
// start-up.
#include "tool_process.hpp"

#include "loopback_io.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace korvane::tool_test {
namespace {

using namespace std::chrono_literals;

// Everything until the peer closes (30 s at most).
std::string read_to_end(int fd) {
    std::string received;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// Waits until the service takes no connection any more (30 s at most).
bool refuses_connections(int port) {
    for (const auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
        const int fd = test::connect_loopback(port);
        if (fd < 0) return true;
        ::close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ShutdownTest, StopSignalLetsTheCallInFlightFinish) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        TempDir dir;
        ServeProcess service(dir / "store", {"--grace", "60"});
        const std::string request = http_post("text/xml", "uri:writeEnvStatus", write_env_status("in flight"));
        const int fd = test::connect_loopback(service.port());
        ASSERT_GE(fd, 0);
        const std::size_t half = request.size() / 2;
        ASSERT_EQ(::send(fd, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
        std::this_thread::sleep_for(200ms);  // the service has the head
        ::kill(service.pid(), signal_number);
        EXPECT_TRUE(refuses_connections(service.port())) << "a stopping service still takes connections";
        ASSERT_EQ(::send(fd, request.data() + half, request.size() - half, MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size() - half));
        const std::string reply = read_to_end(fd);
        ::close(fd);
        EXPECT_NE(reply.find("0000^OK"), std::string::npos) << reply;
        EXPECT_EQ(service.stop(0), 0);  // ends by itself once the call is answered
        EXPECT_NE(read_file(dir / "store" / "records.jsonl").find("in flight"), std::string::npos);
    }
}

TEST(ShutdownTest, GracePeriodEndsWhatIsStillOpen) {
    TempDir dir;
    ServeProcess service(dir / "store", {"--grace", "0.5", "--read-timeout", "3600", "--min-rate", "0"});
    const std::string request = http_post("text/xml", "uri:writeEnvStatus", write_env_status("never whole"));
    const int fd = test::connect_loopback(service.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size() - 10, MSG_NOSIGNAL), static_cast<ssize_t>(request.size() - 10));
    std::this_thread::sleep_for(200ms);
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.stop(0), 0);  // the connection stands still: the grace period ends it
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
}

TEST(ShutdownTest, AttachmentsNoRecordNamesMovedToOrphans) {
    TempDir dir;
    const auto store = dir / "store";
    std::filesystem::create_directories(store);
    write_file(store / "records.jsonl", "{\"seq\":1,\"operation\":\"SyncWriteVehicleInfo\"}\n");
    write_file(store / "000001-SyncWriteVehicleInfo-1.jpg", "named");
    write_file(store / "000002-SyncWriteVehicleInfo-1.jpg", "orphan 1");
    write_file(store / "000002-SyncWriteVehicleInfo-2.avi", "orphan 2");
    ServeProcess service(store);
    ASSERT_GT(service.port(), 0) << service.banner();
    EXPECT_NE(service.banner().find("orphans: 2 attachment files that no record names"), std::string::npos)
        << service.banner();
    EXPECT_EQ(read_file(store / "000001-SyncWriteVehicleInfo-1.jpg"), "named");
    EXPECT_FALSE(std::filesystem::exists(store / "000002-SyncWriteVehicleInfo-1.jpg"));
    EXPECT_EQ(read_file(store / "orphans" / "000002-SyncWriteVehicleInfo-1.jpg"), "orphan 1");
    EXPECT_EQ(read_file(store / "orphans" / "000002-SyncWriteVehicleInfo-2.avi"), "orphan 2");
    // Their number stays issued: the next record comes after it.
    const std::string reply = raw_exchange(service.port(), http_post("text/xml", "uri:writeEnvStatus", write_env_status("next")));
    EXPECT_NE(reply.find("0000^OK"), std::string::npos) << reply;
    EXPECT_NE(read_file(store / "records.jsonl").find("{\"seq\":3,"), std::string::npos) << read_file(store / "records.jsonl");
}

}  // namespace
}  // namespace korvane::tool_test
