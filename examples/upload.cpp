// upload.cpp - the main job through the C++ API: log in, send one vehicle pass record with its
// pictures (SyncWriteVehicleInfo, one of the three operations that attach files), log out, and
// print each result text with how the call ended.
//
//   upload <endpoint URL> <picture>...        one to seven picture files
//
// A device is normally issued its device key together with its id; here one is made from the
// endpoint URL. Exits 0 when the service took the record.
#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <array>
#include <cstdio>
#include <string>

namespace {

const char *outcome_name(korvane::Outcome outcome) {
    switch (outcome) {
    case korvane::Outcome::answered: return "answered";
    case korvane::Outcome::refused: return "refused, nothing sent";
    case korvane::Outcome::failed: return "failed";
    case korvane::Outcome::rejected: return "reply rejected";
    case korvane::Outcome::none: break;
    }
    return "no call";
}

// Prints a call's result text and how it ended; tells whether the service answered with a
// success ("0000^...").
bool report(const korvane::Agent &agent, const char *operation, const std::string &result) {
    std::printf("%s: %s (%s", operation, result.c_str(), outcome_name(agent.last_outcome()));
    if (agent.last_outcome() == korvane::Outcome::failed)
        std::printf(", status 0x%08X", static_cast<unsigned>(agent.last_status()));
    std::printf(")\n");
    return agent.last_outcome() == korvane::Outcome::answered && result.starts_with("0000");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 9) {
        std::fprintf(stderr, "usage: %s <endpoint URL> <picture>...  (one to seven pictures)\n",
                     argv[0]);
        return 2;
    }
    // Seven picture slots: the files given, then "" (never std::nullopt: absent, refused).
    std::array<std::string, 7> pictures;
    for (int i = 2; i < argc; ++i) pictures[i - 2] = argv[i];

    const std::string device = "3201050001";
    korvane::Agent agent;
    agent.set_option("diagnostic_log", "");  // keep rejected session ids out of /var/log

    bool stored = false;
    if (report(agent, "InitTrans", agent.InitTrans(device, korvane::encode_device_key(argv[1])))) {
        stored = report(agent, "SyncWriteVehicleInfo", agent.SyncWriteVehicleInfo(
            device, "V0001", "1", "01", "2", "苏A12345", "02", "2027-01-03 08:00:00", "", "", 72,
            60, 60, "", "", 450, "蓝", "K33", pictures[0], pictures[1], pictures[2], pictures[3],
            pictures[4], pictures[5], pictures[6], "", "0", "0"));
        report(agent, "CloseTrans", agent.CloseTrans());
    }
    return stored ? 0 : 1;
}
