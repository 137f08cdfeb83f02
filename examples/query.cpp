// query.cpp - log in to the service, ask the limit speed for a direction, log out.
//
//   query <endpoint URL> [device id]
//
// A device is normally issued its device key together with its id; here one is made from the
// endpoint URL. Every call returns a result text: the service's reply, or an error text of
// the agent's own ("3199^The service did not answer within the time-out").
#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <endpoint URL> [device id]\n", argv[0]);
        return 2;
    }
    const std::string device = argc > 2 ? argv[2] : "device-1";

    korvane::Agent agent;
    agent.set_option("diagnostic_log", "");  // keep rejected session ids out of /var/log

    const std::string login = agent.InitTrans(device, korvane::encode_device_key(argv[1]));
    std::printf("InitTrans: %s\n", login.c_str());
    if (!login.starts_with("0000")) return 1;  // the service refused, or was not reached

    const std::string limit = agent.QueryLimitSpeed(device, "1", "02");
    std::printf("QueryLimitSpeed: %s\n", limit.c_str());

    std::printf("CloseTrans: %s\n", agent.CloseTrans().c_str());
    return agent.last_outcome() == korvane::Outcome::answered ? 0 : 1;
}
