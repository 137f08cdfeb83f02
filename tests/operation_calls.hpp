// operation_calls.hpp - calling any of the eighteen operations by its method name through the
// agent's own public methods, with every parameter's value chosen by the parameter's name;
// the values the golden request files in tests/golden were written for; and reading those
// files and the envelope a request carried.
#pragma once

#include "test_service.hpp"

#include "operations/operation_macros.hpp"
#include "soap/dime.hpp"

#include <korvane/agent.hpp>
#include <korvane/records.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace korvane::test {

// The session id the test service hands out at login, and the reply it gives to everything.
inline constexpr std::string_view kSessionId = "20240611";
inline constexpr std::string_view kLoginReply = "0000^20240611";

// The three operations whose request travels as DIME.
inline bool attaches_files(std::string_view method) {
    return method == "SyncWriteVehicleInfo" || method == "NSyncWriteVehicleInfo" ||
           method == "writeMobileEPVInfo";
}

// The text a golden file holds for a parameter: "v-" and the parameter's name, so that two
// swapped elements show; XML's special characters and Chinese in a few. The local paths of the
// attachment-carrying operations are empty, so that nothing is attached.
inline std::string named_text(std::string_view method, std::string_view parameter) {
    if (attaches_files(method) && parameter.find("LocalPath") != std::string_view::npos) return {};
    std::string value = "v-" + std::string(parameter);
    if (parameter == "lpszDeviceId" || parameter == "lpszEnvId") value += " <&>\"' 京A·12345";
    if (parameter == "lpszLicense") value += " 京A·12345";
    if (parameter == "lpszCarType" || parameter == "byCarType") value += " 小型车";
    return value;
}

// The integer a golden file holds for a parameter: distinct within every operation, the 32-bit
// limits and -1 among them.
inline std::int32_t named_number(std::string_view parameter) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    if (parameter == "lSpeed") return -1;
    if (parameter == "lLargeLimitSpeed" || parameter == "lLargeLimSpeed") return kMax;
    if (parameter == "lMiniLimitSpeed" || parameter == "lMiniLimSpeed") return kMin;
    if (parameter == "lCarLength") return 0;
    if (parameter == "lFlux") return kMin;
    if (parameter == "lRoadKLMS") return 1200;
    if (parameter == "lRoadMs") return -35;
    ADD_FAILURE() << "no golden value for the integer " << parameter;
    return 424242;
}

// The values of one call, asked for by parameter name. Keeps the texts alive for the call and
// remembers which text parameters the method has.
class Arguments {
public:
    using TextSource = std::function<std::optional<std::string>(std::string_view parameter)>;
    using NumberSource = std::function<std::int32_t(std::string_view parameter)>;

    explicit Arguments(TextSource text, NumberSource number = named_number)
        : text_(std::move(text)), number_(std::move(number)) {}

    Text text(std::string_view parameter) {
        texts_.emplace(parameter);
        std::optional<std::string> value = text_(parameter);
        if (!value) return std::nullopt;
        return std::string_view(held_.emplace_back(std::move(*value)));
    }
    std::int32_t number(std::string_view parameter) { return number_(parameter); }

    // The text parameters of the method called, by name.
    const std::set<std::string, std::less<>> &texts() const { return texts_; }

private:
    TextSource text_;
    NumberSource number_;
    std::deque<std::string> held_;
    std::set<std::string, std::less<>> texts_;
};

// Calls the agent's method named `method` (its own public member function, so that the
// generated signatures are the ones exercised); std::nullopt when it has no such method.
inline std::optional<std::string> call_operation(Agent &agent, std::string_view method,
                                                 Arguments &arguments) {
#define KV_ARGUMENT_KV_TEXT(name, element, ...) arguments.text(#name)
#define KV_ARGUMENT_KV_REFUSED_TEXT(name, element, ...) arguments.text(#name)
#define KV_ARGUMENT_KV_REFUSED_TEXT_AS(name, element, refusal, ...) arguments.text(#name)
#define KV_ARGUMENT_KV_FILE(name, element, ...) arguments.text(#name)
#define KV_ARGUMENT_KV_DEVICE_KEY(name, element, ...) arguments.text(#name)
#define KV_ARGUMENT_KV_DEVICE_KEY_NOT_SENT(name, ...) arguments.text(#name)
#define KV_ARGUMENT_KV_LONG(name, ...) arguments.number(#name)
#define KORVANE_OPERATION(dispid, Method, fields, ...) \
    if (method == #Method) return agent.Method(KV_FOR_EACH(KV_ARGUMENT, __VA_ARGS__));
#include "operations/operations.def"
    return std::nullopt;
}

// The same call through a record (korvane/records.hpp): Agent::call with every field
// designated by its parameter's name.
inline std::optional<std::string> call_by_record(Agent &agent, std::string_view method, Arguments &arguments) {
#define KV_DESIGNATE_KV_TEXT(name, element, ...) .name = arguments.text(#name)
#define KV_DESIGNATE_KV_REFUSED_TEXT(name, element, ...) .name = arguments.text(#name)
#define KV_DESIGNATE_KV_REFUSED_TEXT_AS(name, element, refusal, ...) .name = arguments.text(#name)
#define KV_DESIGNATE_KV_FILE(name, element, ...) .name = arguments.text(#name)
#define KV_DESIGNATE_KV_DEVICE_KEY(name, element, ...) .name = arguments.text(#name)
#define KV_DESIGNATE_KV_DEVICE_KEY_NOT_SENT(name, ...) .name = arguments.text(#name)
#define KV_DESIGNATE_KV_LONG(name, ...) .name = arguments.number(#name)
#define KORVANE_OPERATION(dispid, Method, fields, ...) \
    if (method == #Method) return agent.call(korvane::Method{KV_FOR_EACH(KV_DESIGNATE, __VA_ARGS__)});
#include "operations/operations.def"
#undef KV_DESIGNATE_KV_TEXT
#undef KV_DESIGNATE_KV_REFUSED_TEXT
#undef KV_DESIGNATE_KV_REFUSED_TEXT_AS
#undef KV_DESIGNATE_KV_FILE
#undef KV_DESIGNATE_KV_DEVICE_KEY
#undef KV_DESIGNATE_KV_DEVICE_KEY_NOT_SENT
#undef KV_DESIGNATE_KV_LONG
    return std::nullopt;
}

// Every text at its golden value; the device key is `key`.
inline Arguments golden_arguments(std::string method, std::string key) {
    return Arguments([method = std::move(method), key = std::move(key)](std::string_view parameter)
                         -> std::optional<std::string> {
        if (parameter == "lpszDeviceKey") return key;
        return named_text(method, parameter);
    });
}

// A text escaped as element content.
inline std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The golden request body of an operation, its "@DEVICE_KEY@" replaced by `key`.
inline std::string golden_body(std::string_view method, std::string_view key = {}) {
    const std::string path = std::string(KORVANE_GOLDEN_DIR) + "/" + std::string(method) + ".xml";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream content;
    content << file.rdbuf();
    std::string body = content.str();
    if (!body.empty() && body.back() == '\n') body.pop_back();
    const auto at = body.find("@DEVICE_KEY@");
    if (at != std::string::npos) body.replace(at, 12, key);
    return body;
}

// The golden body with the element that holds `parameter`'s golden text left empty.
inline std::string without_value(std::string body, std::string_view method,
                                 std::string_view parameter) {
    if (named_text(method, parameter).empty()) return body;  // already empty
    const std::string content = ">" + xml_escaped(named_text(method, parameter)) + "</";
    const auto at = body.find(content);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the golden " << method << " request holds no value of " << parameter;
        return body;
    }
    body.replace(at, content.size(), "></");
    return body;
}

// The SOAP envelope a request carried: its body, or for a DIME request the data of its only
// record (the calls here attach no file).
inline std::string envelope_of(const RecordedRequest &request) {
    if (request.header("Content-Type") != "application/dime") return request.body;
    try {
        const std::vector<DimeRecord> records = parse_dime_records(request.body);
        EXPECT_EQ(records.size(), 1u) << "a request without attachments is one record";
        if (records.empty()) return {};
        EXPECT_EQ(records[0].tnf, Tnf::absolute_uri);
        EXPECT_EQ(records[0].type, "http://schemas.xmlsoap.org/soap/envelope/");
        return std::string(records[0].data);
    } catch (...) {
        ADD_FAILURE() << "the DIME request could not be read";
        return {};
    }
}

// An agent logged in to `service`, which from then on answers everything with kLoginReply.
inline void log_in(Agent &agent, TestService &service) {
    agent.set_option("diagnostic_log", "");
    service.reply_with(soap_reply(kLoginReply));
    EXPECT_EQ(agent.InitTrans("device", service.key()), kLoginReply);
    EXPECT_EQ(agent.session_id(), kSessionId);
    service.clear();
}

}  // namespace korvane::test
