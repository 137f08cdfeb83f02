// call_commands.cpp - `korvane call` (one operation, optionally inside a login) and
// `korvane run` (a session script on one agent object).
#include "argument_checks.hpp"
#include "calls.hpp"
#include "commands.hpp"

#include <korvane/device_key.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace korvane::tool {
namespace {

void print_line(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void complain(const std::string &message) { std::fprintf(stderr, "korvane: %s\n", message.c_str()); }

CallReport run_one(ToolAgent &tool_agent, const Call &call) {
    tool_agent.begin_call(call.operation->method);
    const std::string result = invoke(tool_agent.agent(), call);
    return tool_agent.end_call(result);
}

bool is_success(const std::string &result) { return result.compare(0, 4, "0000") == 0; }

// How a call ended, as an exit status: the class of the agent's failure, else (when asked
// for) a reply of the service that is not a success.
int exit_status(const CallReport &report, bool fail_on_reply) {
    if (report.ending.exit_code != kExitAnswered) return report.ending.exit_code;
    if (fail_on_reply && !is_success(report.result)) return kExitReply;
    return kExitAnswered;
}

// When the agent refused a call for an absent argument whose text spells the parameter
// otherwise than the tool does ("4100^lpszDriveWayId" for byDriveWayId), says which it is.
void explain_refusal(const Call &call, const CallReport &report, const std::string &where) {
    if (report.outcome != Outcome::refused) return;
    const Parameter *p = refused_parameter(call);
    if (!p || p->refusal == p->name) return;
    complain(where + std::string(p->refusal) + " in the refusal is the parameter " + std::string(p->name));
}

// Where a key leads, for the message of a login that did not reach the service.
std::string endpoint_of(std::string_view key) {
    return "the device key decodes to the endpoint URL \"" + printable(decode_device_key(key)) + "\"";
}

constexpr const char *kEndpointHint =
    "no endpoint was given: log in first with --device ID and --endpoint URL (or --key KEY), "
    "e.g. korvane call QuerySyncTime --device 320100000001 "
    "--endpoint http://127.0.0.1:8086/";

}  // namespace

std::string printable(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

int call_command(const CallOptions &options, const std::string &operation,
                 const std::vector<std::string> &words) {
    std::string error;
    std::optional<Call> call = parse_call(operation, words, error);
    if (!call) {
        complain(error);
        return kExitUsage;
    }
    std::string key = options.key;
    if (!options.endpoint.empty()) {
        if (!key.empty()) {
            complain("give --key or --endpoint, not both");
            return kExitUsage;
        }
        key = encode_device_key(options.endpoint);
    } else if (const std::optional<std::string> mistake = key_mistake(key)) {
        complain("--key: " + *mistake);
        return kExitUsage;
    }
    const std::string_view method = call->operation->method;
    // InitTrans and WriteEnvStatus carry their own key: the options fill what is left out.
    const bool carries_key = call->operation->find_parameter("lpszDeviceKey") != nullptr;
    if (carries_key) {
        if (!key.empty() && !call->text("lpszDeviceKey")) call->texts.emplace("lpszDeviceKey", key);
        if (!options.device.empty() && method == "InitTrans" && !call->text("lpszDeviceId"))
            call->texts.emplace("lpszDeviceId", options.device);
    } else if (!options.device.empty() && key.empty()) {
        complain("--device needs --key or --endpoint to log in");
        return kExitUsage;
    } else if (options.device.empty() && !key.empty()) {
        complain("--key and --endpoint need --device to log in");
        return kExitUsage;
    }
    // Every argument the agent would refuse as absent, at once, before anything is sent.
    if (const auto missing = missing_parameters(*call); !missing.empty()) {
        complain(missing_message(*call, missing));
        return kExitUsage;
    }
    const bool wrap = !carries_key && !options.device.empty() && !key.empty();
    const bool json = options.agent.json;
    const std::string &code_page = options.agent.code_page;

    ToolAgent tool_agent;
    if (!tool_agent.configure(options.agent, error)) {
        complain(error);
        return kExitUsage;
    }
    Agent &agent = tool_agent.agent();
    if (wrap) {
        std::string error_words;
        const Call login = *parse_call("InitTrans", {"lpszDeviceId=" + options.device, "lpszDeviceKey=" + key},
                                       error_words);
        CallReport report = run_one(tool_agent, login);
        report.ending = classify_login(report.outcome, report.status, is_success(report.result));
        if (json) print_line(report_json(report, code_page));
        if (options.verbose) std::fprintf(stderr, "InitTrans: %s\n", report.result.c_str());
        if (report.ending.exit_code != kExitAnswered) {
            if (!json) print_line(report.result);
            const bool reached = report.outcome != Outcome::failed;
            complain("the login did not succeed: " + printable(report.result) +
                     (reached ? std::string() : " (" + endpoint_of(key) + ")") + "; " + std::string(method) +
                     " was not run");
            return report.ending.exit_code;
        }
    }
    const CallReport report = run_one(tool_agent, *call);
    print_line(json ? report_json(report, code_page) : report.result);
    explain_refusal(*call, report, "");
    if (carries_key && report.outcome == Outcome::failed)
        complain(std::string(method) + " did not reach the service; " +
                 endpoint_of(call->text("lpszDeviceKey").value_or("")));
    if (!wrap && !carries_key && report.outcome == Outcome::failed && agent.endpoint_url().empty())
        complain(kEndpointHint);
    if (wrap) {
        std::string error_words;
        const CallReport logout = run_one(tool_agent, *parse_call("CloseTrans", {}, error_words));
        if (json) print_line(report_json(logout, code_page));
        if (options.verbose || logout.outcome != Outcome::answered || !is_success(logout.result))
            std::fprintf(stderr, "CloseTrans: %s\n", logout.result.c_str());
    }
    return exit_status(report, options.fail_on_reply);
}

int run_command(const RunOptions &options, const std::string &file) {
    std::string text;
    const std::string name = file == "-" ? "<stdin>" : file;
    if (file == "-") {
        std::ostringstream in;
        in << std::cin.rdbuf();
        text = in.str();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            complain("cannot read " + file);
            return kExitUsage;
        }
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }

    // Every line is checked before the first call is made.
    std::vector<std::pair<int, Call>> calls;  // with the number of its line
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::string error;
        const auto words = service::split_words(line, error);
        if (!words) {
            complain(name + ":" + std::to_string(number) + ": " + error);
            return kExitUsage;
        }
        if (words->empty()) continue;
        auto call = parse_call(words->front(), std::vector<std::string>(words->begin() + 1, words->end()), error);
        if (!call) {
            complain(name + ":" + std::to_string(number) + ": " + error);
            return kExitUsage;
        }
        calls.emplace_back(number, std::move(*call));
    }

    ToolAgent tool_agent;
    std::string error;
    if (!tool_agent.configure(options.agent, error)) {
        complain(error);
        return kExitUsage;
    }
    // Each result is labelled with the line and the operation it belongs to. The exit status
    // is the class of the first failure of the agent's, else 3 for a reply that is not a
    // success (with --fail-on-reply).
    int status = kExitAnswered;
    for (const auto &[number, call] : calls) {
        const CallReport report = run_one(tool_agent, call);
        if (options.agent.json)
            print_line(report_json(report, options.agent.code_page, number));
        else
            print_line(std::to_string(number) + " " + std::string(call.operation->method) + ": " + report.result);
        explain_refusal(call, report, name + ":" + std::to_string(number) + ": ");
        const int call_status = exit_status(report, options.fail_on_reply);
        const bool agent_failure = call_status != kExitAnswered && call_status != kExitReply;
        if (status == kExitAnswered || (status == kExitReply && agent_failure)) status = call_status;
    }
    return status;
}

}  // namespace korvane::tool
