// records_check.cpp - a call by record as a user of the installed headers writes it, built with
// every warning an error: records.hpp and agent.hpp need nothing the package does not install.
#include <korvane/agent.hpp>

#include <string>

std::string upload(korvane::Agent &agent) {
    return agent.call(korvane::WriteFlux{.lpszDeviceId = "320100000001", .lpszDirectId = "01",
                                         .byDriveWayId = "2", .lpszPeriodBegin = "2024-06-01 12:00:00",
                                         .lpszPeriodEnd = "2024-06-01 12:05:00", .lFlux = 37});
}
