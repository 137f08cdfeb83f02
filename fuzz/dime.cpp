// Fuzz target: any bytes as a DIME message. The reader accepts it or refuses it with
// invalid_server_response, never anything else; what it accepts lies inside the message, the
// payloads hold no more bytes than the message, and the envelope a reply reader takes is the
// first payload.
#include "soap/dime.hpp"
#include "soap/failure.hpp"

#include <korvane/status.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void expect_refusal(const korvane::Failure &failure) {
    if (failure.status() != korvane::status::invalid_server_response) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char *>(data), size);
    try {
        for (const korvane::DimeRecord &r : korvane::parse_dime_records(message)) {
            if (!inside(r.options, message) || !inside(r.id, message) || !inside(r.type, message) ||
                !inside(r.data, message))
                __builtin_trap();
        }
    } catch (const korvane::Failure &failure) {
        expect_refusal(failure);
    }
    try {
        const auto payloads = korvane::parse_dime(message);
        std::size_t total = 0;
        for (const korvane::DimePayload &p : payloads) total += p.data.size() + p.id.size() + p.type.size();
        if (total > message.size() || payloads.empty()) __builtin_trap();
        if (korvane::dime_first_payload(message) != payloads.front().data) __builtin_trap();
    } catch (const korvane::Failure &failure) {
        expect_refusal(failure);
    }
    return 0;
}
