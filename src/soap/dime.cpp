// dime.cpp - placeholder until the composer lands.
#include "soap/dime.hpp"

#include <korvane/status.hpp>

namespace korvane {

std::vector<DimeRecord> parse_dime_records(std::string_view) { throw Failure(status::not_implemented); }
std::vector<DimePayload> parse_dime(std::string_view) { throw Failure(status::not_implemented); }
std::string dime_first_payload(std::string_view) { throw Failure(status::not_implemented); }
std::unique_ptr<BodySource> make_dime_body(std::string, std::span<const std::string>) {
    throw Failure(status::not_implemented);
}

}  // namespace korvane
