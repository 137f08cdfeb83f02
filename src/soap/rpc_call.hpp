// rpc_call.hpp - the one call skeleton every operation runs: refuse absent texts, build the
// envelope, send it (as DIME when files are attached), read the RPC result.
#pragma once

#include "agent/agent_impl.hpp"
#include "operations/descriptor.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Runs one operation and returns its result text in the host's code page. Never throws.
std::string run_operation(Agent::Impl &agent, const Descriptor &descriptor,
                          std::span<const Value> args) noexcept;

}  // namespace korvane
