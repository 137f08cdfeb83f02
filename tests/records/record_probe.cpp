// record_probe.cpp - records as a host writes them, one case per KORVANE_PROBE value, for the
// compile checks of records.cmake: the first must compile, each other must not.
#include <korvane/agent.hpp>
#include <korvane/records.hpp>

std::string probe(korvane::Agent &agent) {
#if KORVANE_PROBE == 0  // fields in the method's order, some left out
    return agent.call(korvane::WriteFlux{.lpszDeviceId = "320100000001", .lpszDirectId = "01", .lFlux = 12});
#elif KORVANE_PROBE == 1  // two texts swapped
    return agent.call(korvane::WriteFlux{.lpszDirectId = "01", .lpszDeviceId = "320100000001"});
#elif KORVANE_PROBE == 2  // a name the method does not have
    return agent.call(korvane::WriteFlux{.lpszDeviceID = "320100000001"});
#elif KORVANE_PROBE == 3  // a text for a long
    return agent.call(korvane::WriteFlux{.lFlux = "12"});
#elif KORVANE_PROBE == 4  // another operation's field
    return agent.call(korvane::WriteFlux{.lSpeed = 92});
#endif
}
