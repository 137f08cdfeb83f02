// rpc_call.hpp - the one call skeleton every operation runs: refuse absent texts, build the
// envelope, send it (as DIME when files are attached), read the RPC result, and record how
// the call ended.
#pragma once

#include "agent/agent_impl.hpp"
#include "soap/dime.hpp"

#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// The request of one call: the envelope, and the files to attach (the non-empty paths, in
// order, each as host bytes and as UTF-8).
struct Request {
    std::string envelope;
    std::vector<AttachedFile> attachments;
};

// Builds the request from the host's arguments (checked against the row), after the
// refusals. Throws Failure for a text the code page or XML cannot carry. (The benchmarks
// time it on its own.)
Request build_request(const Agent::Impl &agent, const Operation &operation,
                      std::span<const Variant> args);

// The first absent text the row refuses, as "<absent code>^<name>"; nothing when none is.
std::optional<std::string> refusal(const Operation &operation, std::span<const Variant> args);

// Runs one operation with arguments that match its row, records how it ended in the agent
// (outcome and status), and returns its result text in the host's code page (the failure text
// for 0x8007000E when memory ran out, its code and caret alone when even that had no room).
// Never throws.
std::optional<std::string> run_operation(Agent::Impl &agent, const Operation &operation,
                                         std::span<const Variant> args) noexcept;

}  // namespace korvane
