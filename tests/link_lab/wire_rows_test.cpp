// The agent over real delayed, jittery, lossy paths (two namespaces joined by a vde hub and
// wirefilter): each profile of a cellular uplink carries a session of every kind of call and
// each record is stored once, byte for byte; an upload cut off by a dead link is never stored;
// and a call is counted in round trips, over http and https, on a path slow enough that one
// round trip cannot hide in another.
#include "lab.hpp"
#include "wire_link.hpp"
#include "../support/emulator.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_all(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The lab service on the service's side of the link, with a device key that leads there.
struct FarService {
    explicit FarService(const lab::WireLink &link, const std::filesystem::path &cert = {},
                        const std::filesystem::path &key = {}) {
        link.in_service([&] { service.emplace(lab::WireLink::kServiceAddress, cert, key); });
    }
    std::optional<lab::LabService> service;
};

void check_stored_once(const lab::LabService &service, const char *method, const std::vector<std::string> &files) {
    const std::vector<std::string> records = service.records_of(method);
    ASSERT_EQ(records.size(), 1u) << method << " was not stored once";
    const auto attachments = nlohmann::json::parse(records[0])["attachments"];
    ASSERT_EQ(attachments.size(), files.size()) << method;
    for (std::size_t k = 0; k < files.size(); ++k)
        EXPECT_TRUE(read_all(files[k]) == read_all(service.store() / attachments[k]["file"].get<std::string>()))
            << method << ": attachment " << k + 1 << " was not stored byte for byte";
}

// The profiles of a cellular uplink: rate, half the round trip, jitter, loss each way.
constexpr lab::LinkProfile kProfiles[] = {
    {"a_2Mbit_100ms_loss0_5", 2000, 50, 10, 0.5},
    {"b_512kbit_300ms_loss1", 512, 150, 50, 1},
    {"c_256kbit_600ms_loss3", 256, 300, 75, 3},
};

class WireRows : public ::testing::TestWithParam<std::tuple<lab::LinkProfile, const char *>> {
protected:
    void SetUp() override {
        if (const std::string why = lab::wire_link_unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (test::under_user_mode_emulator())
            GTEST_SKIP() << "the emulated agent's CPU time, not the link, would decide these rows";
    }
};

// A query, a plain upload, three 100 KB pictures and six pictures with a video, in one session.
TEST_P(WireRows, EveryKindOfCallIsDeliveredOnceByteForByte) {
    const auto &[profile, transport] = GetParam();
    lab::WireLink link(profile);
    FarService far(link);
    lab::Folder files;
    std::array<std::string, 7> pictures3{}, mobile{};
    for (std::size_t k = 0; k < 3; ++k) {
        pictures3[k] = (files.path() / ("s" + std::to_string(k + 1) + ".jpg")).string();
        lab::write_random_file(pictures3[k], 100u << 10, static_cast<unsigned>(k + 1));
    }
    for (std::size_t k = 0; k < 7; ++k) {
        mobile[k] = (files.path() / ("m" + std::to_string(k + 1) + (k == 6 ? ".mp4" : ".jpg"))).string();
        lab::write_random_file(mobile[k], k == 6 ? 300u << 10 : 50u << 10, static_cast<unsigned>(k + 11));
    }

    link.in_device([&] {
        Agent agent;
        agent.set_option("diagnostic_log", "");
        ASSERT_EQ(agent.set_option("transport", transport), 0);
        const std::string login = agent.InitTrans("dev-1", far.service->key());
        ASSERT_TRUE(login.starts_with("0000^")) << login;
        EXPECT_EQ(agent.QueryLimitSpeed("dev-1", "01", "02"), "0000^60");
        EXPECT_EQ(agent.WriteVehicleInfo("dev-1", "veh-1", "01", "N", "2", "A12345", "02", "2027-01-03 08:00:00", "",
                                         "", 72, 80, 60, "1625", "", 5, "blue", "K33", "", "", "", "", "", "", "",
                                         "remote", "0", "1"),
                  "0000^OK");
        const auto &p = pictures3;
        EXPECT_EQ(agent.SyncWriteVehicleInfo("dev-1", "veh-2", "01", "N", "2", "A12346", "02", "2027-01-03 08:00:01",
                                             "", "", 72, 80, 60, "1625", "", 5, "blue", "K33", p[0], p[1], p[2], "",
                                             "", "", "", "remote", "0", "1"),
                  "0000^OK");
        const auto &m = mobile;
        EXPECT_EQ(agent.writeMobileEPVInfo("dev-1", "veh-3", "01", "N", "north", "2", "A12347", "02",
                                           "2027-01-03 08:00:02", "", "", "place-7", "Main St", 72, 80, 60, "1625", "",
                                           5, "blue", "K33", m[0], m[1], m[2], m[3], m[4], m[5], m[6], "remote", "0",
                                           "1", "dept", "src", 1200, 35, "white", "police-1", "110000", "13800000000",
                                           "xj-1", "Li", "cgd-1", "", "", ""),
                  "0000^OK");
        agent.CloseTrans();
    });
    EXPECT_EQ(far.service->records_of("QueryLimitSpeed").size(), 1u);
    ASSERT_EQ(far.service->records_of("WriteVehicleInfo").size(), 1u);
    check_stored_once(*far.service, "SyncWriteVehicleInfo", {pictures3[0], pictures3[1], pictures3[2]});
    check_stored_once(*far.service, "writeMobileEPVInfo", std::vector<std::string>(mobile.begin(), mobile.end()));
}

INSTANTIATE_TEST_SUITE_P(Profiles, WireRows,
                         ::testing::Combine(::testing::ValuesIn(kProfiles), ::testing::Values("auto", "curl")),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

class WireEvents : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = lab::wire_link_unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (test::under_user_mode_emulator())
            GTEST_SKIP() << "the emulated agent's CPU time, not the link, would decide these rows";
    }
};

// Profile b dies a quarter into an upload: the call fails at its 5 s bound and the service
// keeps nothing of it.
TEST_F(WireEvents, AnUploadCutOffByADeadLinkIsNeverStored) {
    lab::WireLink link(kProfiles[1]);
    FarService far(link);
    lab::Folder files;
    std::array<std::string, 3> p;
    for (std::size_t k = 0; k < p.size(); ++k) {
        p[k] = (files.path() / ("d" + std::to_string(k + 1) + ".jpg")).string();
        lab::write_random_file(p[k], 100u << 10, static_cast<unsigned>(k + 21));
    }
    std::string result;
    link.in_device([&] {
        Agent agent;
        agent.set_option("diagnostic_log", "");
        ASSERT_TRUE(agent.InitTrans("dev-1", far.service->key()).starts_with("0000^"));
        bool cut = false;
        agent.set_progress([&](std::uint64_t sent, std::uint64_t total) {
            if (!cut && sent >= total / 4) {
                cut = true;
                link.cut();
            }
        });
        result = agent.SyncWriteVehicleInfo("dev-1", "veh-9", "01", "N", "2", "A12349", "02", "2027-01-03 08:00:09",
                                            "", "", 72, 80, 60, "1625", "", 5, "blue", "K33", p[0], p[1], p[2], "", "",
                                            "", "", "remote", "0", "1");
    });
    EXPECT_TRUE(result.starts_with("8199^")) << result;
    EXPECT_NE(result.find("the service took nothing for 5000 ms while the request was being sent"), std::string::npos)
        << result;
    link.restore();
    far.service->stop();  // ends the connection the dead link left open
    EXPECT_TRUE(far.service->records_of("SyncWriteVehicleInfo").empty()) << "the service stored the cut-off upload";
}

// On a path of 600 ms round trip without jitter or loss, a call on a new connection costs a round
// trip for TCP's handshake and one for the request; over https one more for TLS 1.3's
// handshake. The service's handshake reply held back by Nagle until the client's
// acknowledgement costs a round trip of its own, which shows here as a fourth.
TEST_F(WireEvents, ACallCostsItsRoundTripsAndNoMore) {
    constexpr lab::LinkProfile kFar{"far", 10000, 300, 0, 0};
    constexpr double kRoundTrip = 0.6;
    lab::WireLink link(kFar);
    lab::Folder certs;
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=10.77.0.2 -addext subjectAltName=IP:10.77.0.2 -keyout '" +
                                (certs.path() / "key.pem").string() + "' -out '" +
                                (certs.path() / "cert.pem").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    FarService plain(link);
    FarService secure(link, certs.path() / "cert.pem", certs.path() / "key.pem");
    struct Case {
        const char *scheme;
        const lab::LabService &service;
        int round_trips;
    };
    for (const Case &c : {Case{"http", *plain.service, 2}, Case{"https", *secure.service, 3}}) {
        link.in_device([&] {
            Agent agent;
            agent.set_option("diagnostic_log", "");
            agent.set_option("ca_bundle", (certs.path() / "cert.pem").string());
            const std::string login = agent.InitTrans("dev-1", c.service.key());
            ASSERT_TRUE(login.starts_with("0000^")) << c.scheme << ": " << login;
            const auto start = Clock::now();
            EXPECT_EQ(agent.QueryLimitSpeed("dev-1", "01", "02"), "0000^60") << c.scheme;
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // Counted in whole round trips: half a round trip either way is the margin.
            EXPECT_EQ(std::lround(seconds / kRoundTrip), c.round_trips) << c.scheme << ": " << seconds << " s";
            agent.CloseTrans();
        });
    }
}

}  // namespace
}  // namespace korvane
