// rules.hpp - the steps a few operations add to the common call.
#pragma once

#include "agent/agent_impl.hpp"
#include "operations/descriptor.hpp"
#include "soap/rpc_call.hpp"

#include <optional>
#include <span>
#include <string>

namespace korvane {

// Runs before anything is built. A text returned (UTF-8) ends the call with it: nothing is
// sent. InitTrans and WriteEnvStatus decode their device key into the endpoint URL here.
std::optional<std::string> before_request(Agent::Impl &agent, const Descriptor &descriptor,
                                          std::span<const Value> args);

// Runs once the reply's result (host code page) is in hand; may replace it. InitTrans takes
// the session id from a reply beginning "0000" here.
void after_reply(Agent::Impl &agent, const Descriptor &descriptor, std::string &result);

}  // namespace korvane
