// rpc_call.hpp - the one call skeleton every operation runs: refuse absent texts, build the
// envelope, send it (as DIME when files are attached), read the RPC result.
#pragma once

#include "agent/agent_impl.hpp"
#include "operations/descriptor.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// One argument as the host passed it, in parameter order.
struct Value {
    bool present = false;      // false : an absent text
    std::string_view text;     // host code page
    std::int32_t number = 0;
};

inline Value text_value(const Text &text) {
    return text ? Value{true, *text, 0} : Value{};
}
inline Value long_value(std::int32_t number) { return Value{true, {}, number}; }

// The request of one call: the envelope, and the paths of the files to attach (the
// non-empty ones, in order).
struct Request {
    std::string envelope;
    std::vector<std::string> attachments;
};

// Builds the request from the host's arguments, after the refusals. Throws Failure for a text
// the code page or XML cannot carry. (The benchmarks time it on its own.)
Request build_request(const Agent::Impl &agent, const Descriptor &descriptor,
                      std::span<const Value> args);

// Runs one operation and returns its result text in the host's code page. Never throws.
std::string run_operation(Agent::Impl &agent, const Descriptor &descriptor,
                          std::span<const Value> args) noexcept;

}  // namespace korvane
