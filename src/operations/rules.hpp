// rules.hpp - the steps a few operations add to the common call. They change the agent's two
// texts where their operation says so and return what decides the call's ending to the
// skeleton, which records it.
#pragma once

#include "agent/agent_impl.hpp"

#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>

#include <optional>
#include <span>
#include <string>

namespace korvane {

// Runs before anything is built. A text returned (host code page) ends the call as refused: nothing is
// sent. A row with a device key parameter (InitTrans, WriteEnvStatus) has it decoded into the
// endpoint URL here.
std::optional<std::string> before_request(Agent::Impl &agent, const Operation &operation,
                                          std::span<const Variant> args);

// Runs once the reply's result (host code page) is in hand. A text returned (host code page)
// replaces the result and ends the call as rejected: InitTrans takes the session id from a
// reply beginning "0000" here, and rejects one that is not all digits with "1103^...".
std::optional<std::string> after_reply(Agent::Impl &agent, const Operation &operation,
                                       const std::string &result);

}  // namespace korvane
