// The agent where devices live: uploads of realistic files over narrow links, a far service,
// a link that dies and one that stalls, each row with the outcome it must get, on both Linux
// transports. Every test runs in a network namespace of its own (main.cpp), so the rows can
// run side by side.
#include "lab.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Why the lab cannot run in this process; empty when it can (set by main()).
std::string g_no_lab;

enum class Op { sync, nsync, mobile };

const char *method_of(Op op) {
    switch (op) {
        case Op::sync: return "SyncWriteVehicleInfo";
        case Op::nsync: return "NSyncWriteVehicleInfo";
        case Op::mobile: return "writeMobileEPVInfo";
    }
    return "";
}

using Paths = std::array<std::string, 7>;

std::string call(Agent &agent, Op op, const Paths &p) {
    switch (op) {
        case Op::sync:
            return agent.SyncWriteVehicleInfo("dev-1", "veh-1", "01", "N", "2", "A12345", "02",
                                              "2026-12-17 08:00:00", "", "", 72, 80, 60, "1625", "", 5, "blue",
                                              "K33", p[0], p[1], p[2], p[3], p[4], p[5], p[6], "remote", "0", "1");
        case Op::nsync:
            return agent.NSyncWriteVehicleInfo("dev-1", "veh-1", "01", "N", "2", "A12345", "02",
                                               "2026-12-17 08:00:00", "", "", 72, 80, 60, "1625", "", 5, "blue",
                                               "K33", p[0], p[1], p[2], p[3], p[4], p[5], p[6], "remote", "0", "1",
                                               "white", "", "", "");
        case Op::mobile:
            return agent.writeMobileEPVInfo("dev-1", "veh-1", "01", "N", "north", "2", "A12345", "02",
                                            "2026-12-17 08:00:00", "", "", "place-7", "Main St", 72, 80, 60, "1625",
                                            "", 5, "blue", "K33", p[0], p[1], p[2], p[3], p[4], p[5], p[6], "remote",
                                            "0", "1", "dept", "src", 1200, 35, "white", "police-1", "110000",
                                            "13800000000", "xj-1", "Li", "cgd-1", "", "", "");
    }
    return {};
}

// What happens to the link once a quarter of the upload has gone.
enum class Event { none, dies, stalls_10s };

struct LinkRow {
    const char *name;
    Op op;
    unsigned kbit;       // the link's rate
    bool video;          // six pictures and a 20 MB video; else seven pictures
    unsigned rtt_ms;     // 0: none beyond loopback's; else through a relay that adds it
    Event event;
    const char *failure;  // empty: delivered once, byte for byte; else what the failure text holds
};
void PrintTo(const LinkRow &row, std::ostream *os) { *os << row.name; }

constexpr std::size_t kPicture = 300u << 10;
constexpr std::size_t kVideo = 20u << 20;

const LinkRow kRows[] = {
    // A record with a 5 s time-out over links far slower than 5 s of upload.
    {"SevenPicturesAt256kbit", Op::sync, 256, false, 0, Event::none, ""},
    {"SevenPicturesAt2Mbit", Op::sync, 2000, false, 0, Event::none, ""},
    {"SevenPicturesAt2MbitNoTimeOut", Op::nsync, 2000, false, 0, Event::none, ""},
    {"SevenPicturesAt10Mbit", Op::nsync, 10000, false, 0, Event::none, ""},
    {"SixPicturesAndVideoAt10Mbit", Op::mobile, 10000, true, 0, Event::none, ""},
    {"SevenPicturesOver150msRoundTrip", Op::sync, 10000, false, 150, Event::none, ""},
    {"LinkDiesMidUpload", Op::sync, 2000, false, 0, Event::dies,
     "the service took nothing for 5000 ms while the request was being sent"},
    {"LinkStalls10sThenResumes", Op::nsync, 2000, false, 0, Event::stalls_10s, ""},
};

class LinkLab : public ::testing::TestWithParam<std::tuple<LinkRow, const char *>> {
protected:
    void SetUp() override {
        if (!g_no_lab.empty()) GTEST_SKIP() << g_no_lab;
    }
};

TEST_P(LinkLab, EachRowGetsItsOutcome) {
    const LinkRow &row = std::get<0>(GetParam());
    const std::string shaped = lab::shape(lab::rate(row.kbit));
    if (!shaped.empty()) GTEST_SKIP() << shaped;

    lab::Folder files;
    Paths paths;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const bool is_video = row.video && k == 6;
        const auto path = files.path() / ("p" + std::to_string(k + 1) + (is_video ? ".mp4" : ".jpg"));
        lab::write_random_file(path, is_video ? kVideo : kPicture, static_cast<unsigned>(k + 1));
        paths[k] = path.string();
    }

    lab::LabService service;
    std::optional<lab::DelayRelay> relay;
    std::string url = service.url();
    if (row.rtt_ms > 0) {
        relay.emplace(service.port(), std::chrono::milliseconds(row.rtt_ms / 2));
        url = "http://127.0.0.1:" + std::to_string(relay->port()) + "/";
    }

    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    const std::string login = agent.InitTrans("dev-1", encode_device_key(url));
    ASSERT_TRUE(login.starts_with("0000^")) << login;

    // The link's event, set off by the upload itself once a quarter of it has gone.
    std::atomic<bool> fired{false};
    std::thread restorer;
    agent.set_progress([&](std::uint64_t sent, std::uint64_t total) {
        if (row.event == Event::none || fired || sent < total / 4) return;
        fired = true;
        lab::shape(lab::dead());
        if (row.event == Event::stalls_10s)
            restorer = std::thread([kbit = row.kbit] {
                std::this_thread::sleep_for(10s);
                lab::shape(lab::rate(kbit));
            });
    });
    const std::string result = call(agent, row.op, paths);
    if (restorer.joinable()) restorer.join();
    if (row.event != Event::none) {
        EXPECT_TRUE(fired) << "the link's event never came";
    }

    const std::vector<std::string> records = service.records_of(method_of(row.op));
    if (*row.failure) {
        EXPECT_TRUE(result.starts_with("8199^" + status_message(status::timed_out))) << result;
        EXPECT_NE(result.find(row.failure), std::string::npos) << result;
        lab::shape(lab::rate(row.kbit));
        service.stop();  // ends the connection the dead link left open
        EXPECT_TRUE(service.records_of(method_of(row.op)).empty()) << "the service stored the failed upload";
        for (const auto &entry : std::filesystem::directory_iterator(service.store()))
            EXPECT_EQ(entry.path().filename(), "records.jsonl") << "left in the store: " << entry.path();
        return;
    }
    EXPECT_EQ(result, "0000^OK");
    ASSERT_EQ(records.size(), 1u) << "delivered once";
    const auto record = nlohmann::json::parse(records[0]);
    const auto &attachments = record["attachments"];
    ASSERT_EQ(attachments.size(), paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
        std::ifstream sent(paths[k], std::ios::binary), stored(service.store() / attachments[k]["file"].get<std::string>(),
                                                                 std::ios::binary);
        const std::string a((std::istreambuf_iterator<char>(sent)), {}), b((std::istreambuf_iterator<char>(stored)), {});
        EXPECT_TRUE(a == b) << "attachment " << k + 1 << " was not stored byte for byte";
    }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkLab, ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values("auto", "curl")),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace

void set_no_lab(std::string why) { g_no_lab = std::move(why); }
const std::string &no_lab() { return g_no_lab; }

}  // namespace korvane

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    korvane::set_no_lab(korvane::lab::enter_own_network());
    return RUN_ALL_TESTS();
}
