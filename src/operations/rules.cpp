// rules.cpp - the device key of InitTrans and WriteEnvStatus, and the session id of a login.
#include "operations/rules.hpp"

#include "agent/diagnostic_log.hpp"

#include <korvane/device_key.hpp>

namespace korvane {
namespace {

// The device key is the parameter named lpszDeviceKey; an absent key is the empty key.
std::string_view device_key(const Descriptor &descriptor, std::span<const Value> args) {
    for (std::size_t i = 0; i < descriptor.fields.size(); ++i)
        if (descriptor.fields[i].parameter == "lpszDeviceKey") return args[i].text;
    return {};
}

}  // namespace

std::optional<std::string> before_request(Agent::Impl &agent, const Descriptor &descriptor,
                                          std::span<const Value> args) {
    if (descriptor.rule == Rule::plain) return std::nullopt;
    // The endpoint URL is replaced before anything can fail, also by an empty one.
    agent.endpoint_url = decode_device_key(device_key(descriptor, args));
    if (agent.endpoint_url.empty()) return std::string("1101^密钥为空");
    return std::nullopt;
}

void after_reply(Agent::Impl &agent, const Descriptor &descriptor, std::string &result) {
    if (descriptor.rule != Rule::login || result.compare(0, 4, "0000") != 0) return;
    // The reply is "0000", a separator (dropped unexamined) and the session id.
    agent.session_id = result.size() > 5 ? result.substr(5) : std::string();
    for (const char c : agent.session_id) {
        if (c < '0' || c > '9') {
            // The rejected id stays stored; it goes to the log for whoever looks into it.
            result = agent.code_page.from_utf8("1103^初始化审核失败!");
            append_diagnostic_log(agent.diagnostic_log, agent.session_id);
            agent.outcome = Outcome::failed;
            break;
        }
    }
}

}  // namespace korvane
