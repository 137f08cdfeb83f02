// call_report.hpp - how one call ended, for the exit status and for --json: the operation,
// its result text, the agent's outcome and status, the class of the ending, the time it took
// and the bytes of the request body sent.
#pragma once

#include "exit_codes.hpp"

#include <korvane/agent.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::tool {

struct CallReport {
    std::string operation;
    std::string result;  // in the agent's code page
    Outcome outcome = Outcome::none;
    std::uint32_t status = 0;
    Ending ending{kExitAnswered, "answered"};
    double elapsed_ms = 0;
    std::optional<std::uint64_t> bytes_sent;  // unknown when the call failed on the way
};

// The report as one line of JSON, texts converted from `code_page` to UTF-8:
// {"operation", "result", "code", "message", "outcome", "status", "class", "exit",
//  "elapsed_ms", "bytes_sent"} and, for a line of a script, "line" first.
std::string report_json(const CallReport &report, const std::string &code_page,
                        std::optional<int> line = std::nullopt);

// The name of an outcome as --json writes it.
std::string_view outcome_name(Outcome outcome);

}  // namespace korvane::tool
