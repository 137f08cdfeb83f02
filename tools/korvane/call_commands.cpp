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

// A result shorter than four characters, the empty one included, compares unequal and so counts as
// no success.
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

// The parameter that carries the device key, or null.
const Parameter *key_parameter(const Operation &op) noexcept {
    for (const Parameter &p : op.parameters)
        if (p.kind == ParameterKind::key) return &p;
    return nullptr;
}

// The row the service answers as a login (or a logout): the session the tool wraps a call in.
const Operation &operation_answered_as(ServiceReply reply) noexcept {
    for (const Operation &op : operations())
        if (op.service_reply == reply) return op;
    return operations().front();  // the table has one of each, checked when it is built
}

// The names of parameters, for the "missing" list of a refusal.
std::vector<std::string> parameter_names(const std::vector<const Parameter *> &parameters) {
    std::vector<std::string> names;
    for (const Parameter *p : parameters) names.emplace_back(p->name);
    return names;
}

constexpr const char *kOperationsHint = "`korvane operations` lists the operations, `korvane operations NAME` the "
                                        "parameters of one";
constexpr const char *kLoginHint = "log in with --device ID and --endpoint URL (or --key KEY)";
constexpr const char *kEmptyHint = "give each as name=value; name= gives an empty text";

constexpr const char *kEndpointHint =
    "no endpoint was given: log in first with --device ID and --endpoint URL (or --key KEY), "
    "e.g. korvane call QuerySyncTime --device 320100000001 "
    "--endpoint http://127.0.0.1:8086/";

}  // namespace

// Makes control bytes visible for a message: a tab becomes \x09. The backslash is escaped too, as
// \x5C, so that an escape cannot be confused with the same characters in the input. Bytes from
// 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string printable(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE4 would be negative and pass for a control
        // character in the test below.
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
    const bool json = options.agent.json;
    std::string error;
    std::optional<Call> call = parse_call(operation, words, error);
    if (!call) return refuse_usage({error, {}, kOperationsHint}, json);
    std::string key = options.key;
    if (!options.endpoint.empty()) {
        if (!key.empty()) return refuse_usage({"give --key or --endpoint, not both", {}, {}}, json);
        key = encode_device_key(options.endpoint);
    } else if (const std::optional<std::string> mistake = key_mistake(key)) {
        return refuse_usage({"--key: " + *mistake, {}, {}}, json);
    }
    const std::string_view method = call->operation->method;
    // The login and WriteEnvStatus carry their own key: the options fill what is left out (and
    // the login's device id, its first parameter).
    const Parameter *own_key = key_parameter(*call->operation);
    const bool carries_key = own_key != nullptr;
    if (carries_key) {
        if (!key.empty() && !call->text(own_key->name)) call->texts.emplace(own_key->name, key);
        const std::string_view device_parameter = call->operation->parameters.front().name;
        if (!options.device.empty() && call->operation->rule == Rule::login && !call->text(device_parameter))
            call->texts.emplace(device_parameter, options.device);
    } else if (!options.device.empty() && key.empty()) {
        return refuse_usage({"--device needs --key or --endpoint to log in", {}, kLoginHint}, json);
    } else if (options.device.empty() && !key.empty()) {
        return refuse_usage({"--key and --endpoint need --device to log in", {}, kLoginHint}, json);
    }
    // Every argument the agent would refuse as absent, at once, before anything is sent.
    if (const auto missing = missing_parameters(*call); !missing.empty())
        return refuse_usage({missing_message(*call, missing), parameter_names(missing), kEmptyHint}, json);
    const bool wrap = !carries_key && !options.device.empty() && !key.empty();
    const std::string &code_page = options.agent.code_page;

    ToolAgent tool_agent;
    if (!tool_agent.configure(options.agent, error)) return refuse_usage({error, {}, {}}, json);
    Agent &agent = tool_agent.agent();
    if (wrap) {
        std::string error_words;
        const Operation &login_row = operation_answered_as(ServiceReply::login);
        const Call login = *parse_call(login_row.method,
                                       {std::string(login_row.parameters.front().name) + "=" + options.device,
                                        std::string(key_parameter(login_row)->name) + "=" + key},
                                       error_words);
        CallReport report = run_one(tool_agent, login);
        report.ending = classify_login(report.outcome, report.status, is_success(report.result));
        report.exit = report.ending.exit_code;
        if (json) print_line(report_json(report, code_page));
        if (options.verbose)
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(login_row.method.size()), login_row.method.data(),
                         report.result.c_str());
        if (report.ending.exit_code != kExitAnswered) {
            if (!json) print_line(report.result);
            const bool reached = report.outcome != Outcome::failed;
            complain("the login did not succeed: " + printable(report.result) +
                     (reached ? std::string() : " (" + endpoint_of(key) + ")") + "; " + std::string(method) +
                     " was not run");
            return report.ending.exit_code;
        }
    }
    CallReport report = run_one(tool_agent, *call);
    report.exit = exit_status(report, options.fail_on_reply);
    print_line(json ? report_json(report, code_page) : report.result);
    explain_refusal(*call, report, "");
    if (carries_key && report.outcome == Outcome::failed)
        complain(std::string(method) + " did not reach the service; " +
                 endpoint_of(call->text(own_key->name).value_or("")));
    if (!wrap && !carries_key && report.outcome == Outcome::failed && agent.endpoint_url().empty())
        complain(kEndpointHint);
    if (wrap) {
        std::string error_words;
        const Operation &logout_row = operation_answered_as(ServiceReply::logout);
        const CallReport logout = run_one(tool_agent, *parse_call(logout_row.method, {}, error_words));
        if (json) print_line(report_json(logout, code_page));
        if (options.verbose || logout.outcome != Outcome::answered || !is_success(logout.result))
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(logout_row.method.size()), logout_row.method.data(),
                         logout.result.c_str());
    }
    return report.exit;
}

int run_command(const RunOptions &options, const std::string &file) {
    const bool json = options.agent.json;
    std::string text;
    const std::string name = file == "-" ? "<stdin>" : file;
    if (file == "-") {
        std::ostringstream in;
        in << std::cin.rdbuf();
        text = in.str();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) return refuse_usage({"cannot read " + file, {}, {}}, json);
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
        if (!words) return refuse_usage({name + ":" + std::to_string(number) + ": " + error, {}, {}}, json);
        if (words->empty()) continue;
        auto call = parse_call(words->front(), std::vector<std::string>(words->begin() + 1, words->end()), error);
        if (!call)
            return refuse_usage({name + ":" + std::to_string(number) + ": " + error, {}, kOperationsHint}, json);
        calls.emplace_back(number, std::move(*call));
    }

    ToolAgent tool_agent;
    std::string error;
    if (!tool_agent.configure(options.agent, error)) return refuse_usage({error, {}, {}}, json);
    // Each result is labelled with the line and the operation it belongs to. The exit status
    // is the class of the first failure of the agent's, else 3 for a reply that is not a
    // success (with --fail-on-reply).
    int status = kExitAnswered;
    for (const auto &[number, call] : calls) {
        CallReport report = run_one(tool_agent, call);
        report.exit = exit_status(report, options.fail_on_reply);
        if (json)
            print_line(report_json(report, options.agent.code_page, number));
        else
            print_line(std::to_string(number) + " " + std::string(call.operation->method) + ": " + report.result);
        explain_refusal(call, report, name + ":" + std::to_string(number) + ": ");
        const int call_status = report.exit;
        const bool agent_failure = call_status != kExitAnswered && call_status != kExitReply;
        if (status == kExitAnswered || (status == kExitReply && agent_failure)) status = call_status;
    }
    return status;
}

}  // namespace korvane::tool
