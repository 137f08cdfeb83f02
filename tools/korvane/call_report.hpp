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
#include <vector>

namespace korvane::tool {

struct CallReport {
    std::string operation;
    std::string result;  // in the agent's code page
    Outcome outcome = Outcome::none;
    std::uint32_t status = 0;
    Ending ending{kExitAnswered, "answered"};
    double elapsed_ms = 0;
    std::optional<std::uint64_t> bytes_sent;  // of the body; unknown only for a call never made
    int exit = kExitAnswered;  // the exit status this call gives the process
};

// The report as one line of JSON, texts converted from `code_page` to UTF-8:
// {"operation", "result", "code", "message", "outcome", "status", "class", "exit",
//  "elapsed_ms", "bytes_sent"} and, for a line of a script, "line" first. "exit" is
// report.exit.
std::string report_json(const CallReport &report, const std::string &code_page,
                        std::optional<int> line = std::nullopt);

// A command line or script the tool refuses before anything is sent (exit 2): the problem on
// stderr as "korvane: PROBLEM", and with --json also one object on stdout,
// {"class": "usage", "exit": 2, "problem", "missing" (every argument left out that the agent
// would refuse, as the operation's table names it), "hint"}. Returns kExitUsage.
struct UsageProblem {
    std::string problem;
    std::vector<std::string> missing;
    std::string hint;
};
int refuse_usage(const UsageProblem &usage, bool json);
// The --json object alone, for a problem already told on stderr.
void print_usage_json(const UsageProblem &usage);

// The name of an outcome as --json writes it.
std::string_view outcome_name(Outcome outcome);

}  // namespace korvane::tool
