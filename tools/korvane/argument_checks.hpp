// argument_checks.hpp - what the tool checks in a call's arguments before anything is sent:
// every parameter the operation would refuse as absent, and a device key that is not
// hexadecimal; and, after the agent has refused one, which parameter its text names.
#pragma once

#include "calls.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::tool {

// The parameters of the call the agent would refuse because they are left out, in parameter
// order (every one, not only the first).
std::vector<const Parameter *> missing_parameters(const Call &call);

// "missing arguments of WriteFlux: byDriveWayId (refused as 4100^lpszDriveWayId), ..."
std::string missing_message(const Call &call, const std::vector<const Parameter *> &missing);

// The parameter an absent-argument refusal of this call names: the first refused one left out.
const Parameter *refused_parameter(const Call &call);

// Why a device key is not one, or nothing: a key is hexadecimal digits only.
std::optional<std::string> key_mistake(std::string_view key);

}  // namespace korvane::tool
