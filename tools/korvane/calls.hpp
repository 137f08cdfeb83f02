// calls.hpp - one call as the command line or a session script writes it,
// "OPERATION name=value ...", and running it on an agent object.
#pragma once

#include "words.hpp"

#include <korvane/agent.hpp>
#include <korvane/operations.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::tool {

// The arguments of one call by parameter name. A text left out is absent; a number left out
// is 0.
struct Call {
    const Operation *operation = nullptr;
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, std::int32_t, std::less<>> numbers;

    Text text(std::string_view name) const;
    std::int32_t number(std::string_view name) const;
};

// Makes a call from an operation name and "name=value" words. On a mistake returns nothing
// and sets `error` to a message that lists the valid names.
std::optional<Call> parse_call(std::string_view operation, const std::vector<std::string> &words,
                               std::string &error);

// Runs the call on the agent; the agent's last_outcome() tells how it ended.
std::string invoke(Agent &agent, const Call &call);

// "CloseTrans, QuerySyncTime, ..." and "lpszDeviceId, lpszTime, ... (lSpeed: number)".
std::string operation_names();
std::string parameter_list(const Operation &operation);

}  // namespace korvane::tool
