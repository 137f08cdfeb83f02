// call_commands.cpp - `korvane call` (one operation, optionally inside a login) and
// `korvane run` (a session script on one agent object).
#include "calls.hpp"
#include "commands.hpp"

#include <korvane/device_key.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace korvane::tool {
namespace {

// Runs operations of the service from the command line and turns their results into output and an
// exit status. Both commands parse and check their input before the first call, set up one agent
// and send each call through the same helper, which brackets it with the progress bar. Results go
// to stdout, complaints to stderr. The agent keeps only the outcome of its latest call, so that
// outcome has to be read before the next call is made.
void print_result(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void complain(const std::string &message) { std::fprintf(stderr, "korvane: %s\n", message.c_str()); }

std::string run_one(ToolAgent &tool_agent, const Call &call) {
    tool_agent.begin_call(call.operation->method);
    std::string result = invoke(tool_agent.agent(), call);
    tool_agent.end_call();
    return result;
}

// A result shorter than four characters, the empty one included, compares unequal and so counts as
// no success.
bool is_success(const std::string &result) { return result.compare(0, 4, "0000") == 0; }

// Both halves are needed: the text alone does not tell whether the service gave it. Call this
// straight after the login, before another call replaces the outcome.
bool accepted_login(const Agent &agent, const std::string &result) {
    return agent.last_outcome() == Outcome::answered && is_success(result);
}

// How a call ended, as an exit status: a refusal or failure of the agent's own, else (when
// asked for) a reply of the service that is not a success.
int exit_status(Outcome outcome, const std::string &result, bool fail_on_reply) {
    if (outcome != Outcome::answered) return kExitFailed;
    if (fail_on_reply && !is_success(result)) return kExitReply;
    return kExitAnswered;
}

// The worse of two exit statuses of calls: a failure of the agent outweighs a reply.
int worse(int a, int b) {
    // Ranks the statuses by meaning, so the result does not depend on their numeric values. On a
    // tie the first one stays.
    auto rank = [](int status) { return status == kExitFailed ? 2 : status == kExitReply ? 1 : 0; };
    return rank(b) > rank(a) ? b : a;
}

// Where a key leads, for the message of a login that did not reach the service.
std::string endpoint_of(std::string_view key) {
    return "the device key decodes to the endpoint URL \"" + printable(decode_device_key(key)) + "\"";
}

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

// Settles the key first, then whether the operation needs a login around it, and only then creates
// the agent. Usage errors therefore end the command before anything is sent.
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
    }
    const std::string_view method = call->operation->method;
    // InitTrans and WriteEnvStatus carry their own key: the options fill what is left out.
    const bool carries_key = call->operation->find_parameter("lpszDeviceKey") != nullptr;
    if (carries_key) {
        // A value written out in the call wins over the option. The device is filled in for
        // InitTrans only, while the key also serves WriteEnvStatus.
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
    // With neither device nor key the operation runs on its own, without a login; one of them
    // alone was refused above.
    const bool wrap = !carries_key && !options.device.empty() && !key.empty();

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
        const std::string result = run_one(tool_agent, login);
        if (options.verbose) std::fprintf(stderr, "InitTrans: %s\n", result.c_str());
        // A rejected login ends the command here: its result is printed in place of the
        // operation's, no CloseTrans follows, and the status is kExitFailed even if the service
        // did answer.
        if (!accepted_login(agent, result)) {
            print_result(result);
            // The endpoint is named only when no answer came, since a wrong key may then be the
            // cause.
            const bool reached = agent.last_outcome() == Outcome::answered;
            complain("the login did not succeed" + (reached ? std::string() : " (" + endpoint_of(key) + ")") +
                     "; " + std::string(method) + " was not run");
            return kExitFailed;
        }
    }
    const std::string result = run_one(tool_agent, *call);
    // Taken now because the CloseTrans below replaces the agent's last outcome, and the exit
    // status must reflect the operation.
    const Outcome outcome = agent.last_outcome();
    print_result(result);
    if (carries_key && outcome != Outcome::answered)
        complain(std::string(method) + " did not reach the service; " +
                 endpoint_of(call->text("lpszDeviceKey").value_or("")));
    // The logout never changes the exit status; its result goes to stderr, and only on request or
    // when it did not succeed.
    if (wrap) {
        std::string error_words;
        const std::string logout = run_one(tool_agent, *parse_call("CloseTrans", {}, error_words));
        if (options.verbose || agent.last_outcome() != Outcome::answered || logout.compare(0, 4, "0000") != 0)
            std::fprintf(stderr, "CloseTrans: %s\n", logout.c_str());
    }
    return exit_status(outcome, result, options.fail_on_reply);
}

// All lines share one agent, so a login on one line holds for those after it. A script without
// calls returns kExitAnswered.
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
    // Blank lines are counted too, so the number matches the line an editor shows.
    for (int number = 1; std::getline(lines, line); ++number) {
        std::string error;
        const auto words = split_words(line, error);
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
    // Each result is labelled with the line and the operation it belongs to.
    int status = kExitAnswered;
    for (const auto &[number, call] : calls) {
        const std::string result = run_one(tool_agent, call);
        print_result(std::to_string(number) + " " + std::string(call.operation->method) + ": " + result);
        status = worse(status, exit_status(tool_agent.agent().last_outcome(), result, options.fail_on_reply));
    }
    return status;
}

}  // namespace korvane::tool
