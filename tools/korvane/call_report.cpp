// call_report.cpp - a call's report as one line of JSON.
#include "call_report.hpp"

#include "recode.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace korvane::tool {

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::none: return "none";
        case Outcome::answered: return "answered";
        case Outcome::refused: return "refused";
        case Outcome::failed: return "failed";
        case Outcome::rejected: return "rejected";
    }
    return "none";
}

std::string report_json(const CallReport &report, const std::string &code_page, std::optional<int> line) {
    const Recoder to_utf8("UTF-8", code_page);
    const std::string result = to_utf8(report.result);
    // "CODE^message": the four characters before the first caret, and what follows it.
    const auto caret = result.find('^');
    const bool coded = caret == 4;
    nlohmann::ordered_json object;
    if (line) object["line"] = *line;
    object["operation"] = report.operation;
    object["result"] = result;
    object["code"] = coded ? result.substr(0, 4) : std::string();
    object["message"] = coded ? result.substr(5) : result;
    object["outcome"] = outcome_name(report.outcome);
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", report.status);
    object["status"] = status;
    object["class"] = report.ending.name;
    object["exit"] = report.exit;
    object["elapsed_ms"] = static_cast<double>(static_cast<long long>(report.elapsed_ms * 1000)) / 1000;
    if (report.bytes_sent)
        object["bytes_sent"] = *report.bytes_sent;
    else
        object["bytes_sent"] = nullptr;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void print_usage_json(const UsageProblem &usage) {
    nlohmann::ordered_json object;
    object["class"] = "usage";
    object["exit"] = kExitUsage;
    object["problem"] = usage.problem;
    object["missing"] = usage.missing;
    object["hint"] = usage.hint;
    const std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

int refuse_usage(const UsageProblem &usage, bool json) {
    std::fprintf(stderr, "korvane: %s\n", usage.problem.c_str());
    if (json) print_usage_json(usage);
    return kExitUsage;
}

}  // namespace korvane::tool
