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

bool accepted_login(const Agent &agent, const std::string &result) {
    return agent.last_outcome() == Outcome::answered && result.compare(0, 4, "0000") == 0;
}

}  // namespace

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
    const bool carries_key = call->operation->find_param("lpszDeviceKey") != nullptr;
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
        if (!accepted_login(agent, result)) {
            print_result(result);
            complain("the login did not succeed; " + std::string(method) + " was not run");
            return kExitFailed;
        }
    }
    const std::string result = run_one(tool_agent, *call);
    const Outcome outcome = agent.last_outcome();
    print_result(result);
    if (wrap) {
        std::string error_words;
        const std::string logout = run_one(tool_agent, *parse_call("CloseTrans", {}, error_words));
        if (options.verbose || agent.last_outcome() != Outcome::answered || logout.compare(0, 4, "0000") != 0)
            std::fprintf(stderr, "CloseTrans: %s\n", logout.c_str());
    }
    return outcome == Outcome::answered ? kExitAnswered : kExitFailed;
}

int run_command(const AgentOptions &options, const std::string &file) {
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
    std::vector<Call> calls;
    std::istringstream lines(text);
    std::string line;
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
        calls.push_back(std::move(*call));
    }

    ToolAgent tool_agent;
    std::string error;
    if (!tool_agent.configure(options, error)) {
        complain(error);
        return kExitUsage;
    }
    int status = kExitAnswered;
    for (const Call &call : calls) {
        print_result(run_one(tool_agent, call));
        if (tool_agent.agent().last_outcome() != Outcome::answered) status = kExitFailed;
    }
    return status;
}

}  // namespace korvane::tool
