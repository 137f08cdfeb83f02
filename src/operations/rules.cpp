// rules.cpp - the device key of InitTrans and WriteEnvStatus, and the session id of a login.
#include "operations/rules.hpp"

#include "agent/diagnostic_log.hpp"
#include "agent/own_text.hpp"

#include <korvane/device_key.hpp>

namespace korvane {
namespace {

// The value of the row's device key parameter; an absent key is the empty key.
std::string_view device_key(const Operation &operation, std::span<const Variant> args) {
    for (std::size_t i = 0; i < operation.parameters.size(); ++i)
        if (operation.parameters[i].kind == ParameterKind::key) return args[i].text.value_or(std::string_view());
    return {};
}

}  // namespace

std::optional<std::string> before_request(Agent::Impl &agent, const Operation &operation,
                                          std::span<const Variant> args) {
    if (!operation.decodes_device_key()) return std::nullopt;
    // The endpoint URL is replaced before anything can fail, also by an empty one.
    agent.endpoint_url = decode_device_key(device_key(operation, args));
    if (agent.endpoint_url.empty()) return own_text(agent.code_page, "1101^密钥为空");
    return std::nullopt;
}

std::optional<std::string> after_reply(Agent::Impl &agent, const Operation &operation,
                                       const std::string &result) {
    if (operation.rule != Rule::login || result.compare(0, 4, "0000") != 0) return std::nullopt;
    // The reply is "0000", a separator (dropped unexamined) and the session id.
    agent.session_id = result.size() > 5 ? result.substr(5) : std::string();
    for (const char c : agent.session_id) {
        if (c < '0' || c > '9') {
            // The rejected id stays stored; it goes to the log for whoever looks into it.
            append_diagnostic_log(agent.diagnostic_log, agent.session_id);
            return own_text(agent.code_page, "1103^初始化审核失败!");
        }
    }
    return std::nullopt;
}

}  // namespace korvane
