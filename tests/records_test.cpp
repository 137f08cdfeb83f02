// Calls with every argument named: C++ records (Agent::call) and C name/value pairs
// (korvane_call_named) send the golden request of the positional call, byte for byte; what
// is left out is absent or 0; a name the operation lacks, a name given twice or a value of
// the wrong kind is refused with a status and a text naming it, and nothing is sent.
#include "operation_calls.hpp"
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/dispatch.hpp>
#include <korvane/korvane.h>
#include <korvane/operations.hpp>
#include <korvane/records.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace {

using test::Arguments;
using test::kLoginReply;
using test::TestService;

struct FreeAgent {
    void operator()(korvane_agent *agent) const { korvane_agent_free(agent); }
};
using CAgent = std::unique_ptr<korvane_agent, FreeAgent>;

// A result text of the C interface as a std::string (freed); "(null)" for none.
std::string take(char *text) {
    if (!text) return "(null)";
    std::string copy(text);
    korvane_string_free(text);
    return copy;
}

// A C agent logged in to `service`, which from then on answers everything with kLoginReply.
CAgent logged_in_c_agent(TestService &service) {
    CAgent agent(korvane_agent_new());
    korvane_agent_set_option(agent.get(), "diagnostic_log", "");
    service.reply_with(test::soap_reply(kLoginReply));
    EXPECT_EQ(take(korvane_InitTrans(agent.get(), "device", service.key().c_str())), kLoginReply);
    service.clear();
    return agent;
}

// A call by name with every parameter of `method` named and given its value from `arguments`.
std::int32_t call_named(korvane_agent *agent, const Operation &op, Arguments &arguments, std::string &result) {
    std::vector<korvane_named_arg> named;
    for (const Parameter &p : op.parameters) {
        korvane_named_arg arg{};
        arg.name = p.name.data();  // the rows' names are string literals
        if (p.is_number()) {
            arg.value.type = KORVANE_ARG_LONG;
            arg.value.value = arguments.number(p.name);
        } else {
            arg.value.type = KORVANE_ARG_TEXT;
            const Text text = arguments.text(p.name);
            arg.value.text = text ? text->data() : nullptr;  // held as std::string: NUL-terminated
        }
        named.push_back(arg);
    }
    // Given back to front: the names, not the positions, place the values.
    std::reverse(named.begin(), named.end());
    char *text = nullptr;
    const std::int32_t status =
        korvane_call_named(agent, std::string(op.method).c_str(), named.data(), named.size(), &text);
    result = take(text);
    return status;
}

enum class Way { cpp_record, c_named };

class ByNameTest : public ::testing::TestWithParam<std::tuple<std::string, Way>> {};

TEST_P(ByNameTest, SendsTheGoldenRequestOfThePositionalCall) {
    const auto &[method, way] = GetParam();
    const Operation &op = *find_operation(method);
    TestService service;
    Arguments arguments = test::golden_arguments(method, service.key());
    std::string result;
    if (way == Way::cpp_record) {
        Agent agent;
        test::log_in(agent, service);
        result = test::call_by_record(agent, method, arguments).value_or("(no record)");
        EXPECT_EQ(agent.last_outcome(), Outcome::answered);
    } else {
        CAgent agent = logged_in_c_agent(service);
        EXPECT_EQ(call_named(agent.get(), op, arguments, result), 0);
    }
    EXPECT_EQ(result, kLoginReply);
    ASSERT_EQ(service.request_count(), 1u);
    const test::RecordedRequest request = service.last_request();
    EXPECT_EQ(request.header("SOAPAction"), "\"" + std::string(op.soap_action) + "\"");
    EXPECT_EQ(test::envelope_of(request), test::golden_body(method, service.key()));
}

std::vector<std::string> every_method() {
    std::vector<std::string> methods;
    for (const Operation &op : operations()) methods.emplace_back(op.method);
    return methods;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, ByNameTest,
                         ::testing::Combine(::testing::ValuesIn(every_method()),
                                            ::testing::Values(Way::cpp_record, Way::c_named)),
                         [](const auto &info) {
                             return std::get<0>(info.param) +
                                    (std::get<1>(info.param) == Way::cpp_record ? "_cpp_record" : "_c_named");
                         });

// A record as a host writes it, most fields left out: the first text left out is refused.
TEST(Record, LeftOutTextsAreAbsentAndRefusedInOrder) {
    TestService service;
    Agent agent;
    test::log_in(agent, service);
    EXPECT_EQ(agent.call(korvane::SyncWriteVehicleInfo{.lpszDeviceId = "320100000001", .lSpeed = 92}),
              "4100^lpszVehicleId");
    EXPECT_EQ(agent.last_outcome(), Outcome::refused);
    EXPECT_EQ(service.request_count(), 0u);
}

// A null pointer, as a host used to C passes it, is an absent text, not a crash: refused where
// the operation refuses absent texts.
TEST(Record, NullPointersAreAbsentTexts) {
    TestService service;
    Agent agent;
    test::log_in(agent, service);
    const char *none = nullptr;
    EXPECT_EQ(agent.WriteFlux(none, "01", "2", "2024-06-01 12:00:00", "2024-06-01 12:05:00", 37),
              "4100^lpszDeviceId");
    EXPECT_EQ(agent.call(korvane::SyncWriteVehicleInfo{.lpszDeviceId = "d", .lpszVehicleId = nullptr}),
              "4100^lpszVehicleId");
    EXPECT_EQ(service.request_count(), 0u);
}

// A long left out is 0 and a text left out is written empty, where the operation refuses
// nothing.
TEST(Record, LeftOutValuesAreZeroAndEmptyWhereNothingIsRefused) {
    TestService service;
    Agent agent;
    test::log_in(agent, service);
    EXPECT_EQ(agent.call(korvane::WriteEPVBaseInfo{.lpszLicense = "A12345"}), kLoginReply);
    ASSERT_EQ(service.request_count(), 1u);
    const std::string body = service.last_request().body;
    EXPECT_NE(body.find("<strLicense>A12345</strLicense>"), std::string::npos) << body;
    EXPECT_NE(body.find("<lSpeed>0</lSpeed>"), std::string::npos) << body;
    EXPECT_NE(body.find("<strDeviceId></strDeviceId>"), std::string::npos) << body;
}

// What korvane_call_named refuses, sending nothing: the status and the text naming the fault.
struct NamedCase {
    const char *name;
    const char *method;
    std::vector<korvane_named_arg> args;
    std::int32_t status;
    std::string text;
};

korvane_named_arg text_arg(const char *name, const char *text) {
    korvane_named_arg arg{};
    arg.name = name;
    arg.value.type = KORVANE_ARG_TEXT;
    arg.value.text = text;
    return arg;
}

korvane_named_arg long_arg(const char *name, std::int32_t value) {
    korvane_named_arg arg{};
    arg.name = name;
    arg.value.type = KORVANE_ARG_LONG;
    arg.value.value = value;
    return arg;
}

class NamedRefusalTest : public ::testing::TestWithParam<NamedCase> {};

TEST_P(NamedRefusalTest, NamesTheFaultAndSendsNothing) {
    const NamedCase &c = GetParam();
    TestService service;
    CAgent agent = logged_in_c_agent(service);
    char *text = nullptr;
    EXPECT_EQ(korvane_call_named(agent.get(), c.method, c.args.data(), c.args.size(), &text), c.status);
    EXPECT_EQ(take(text), c.text);
    EXPECT_EQ(service.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NamedRefusalTest,
    ::testing::Values(
        NamedCase{"unknown_parameter", "WriteFlux", {text_arg("lpszDriveWayId", "1")}, KORVANE_E_UNKNOWN_NAME,
                  "WriteFlux has no parameter lpszDriveWayId"},
        NamedCase{"parameter_in_another_case", "QueryLimitSpeed", {text_arg("lpszdeviceid", "d")},
                  KORVANE_E_UNKNOWN_NAME, "QueryLimitSpeed has no parameter lpszdeviceid"},
        NamedCase{"unknown_operation", "WriteVehicle", {}, KORVANE_E_UNKNOWN_NAME,
                  "no operation is named WriteVehicle"},
        NamedCase{"about_box_is_no_operation", "AboutBox", {}, KORVANE_E_UNKNOWN_NAME,
                  "no operation is named AboutBox"},
        NamedCase{"given_twice", "QueryLimitSpeed", {text_arg("lpszCarType", "a"), text_arg("lpszCarType", "b")},
                  KORVANE_E_INVALID_ARGUMENT, "lpszCarType is given twice"},
        NamedCase{"text_for_a_long", "WriteFlux", {text_arg("lFlux", "12")}, KORVANE_E_TYPE_MISMATCH,
                  "lFlux is a long"},
        NamedCase{"long_for_a_text", "WriteFlux", {long_arg("lpszDeviceId", 1)}, KORVANE_E_TYPE_MISMATCH,
                  "lpszDeviceId is a text"},
        NamedCase{"no_name", "WriteFlux", {text_arg(nullptr, "1")}, KORVANE_E_NO_OBJECT,
                  "argument 0 has no name"},
        // Well formed, but the refusal of the operation itself: the first text left out.
        NamedCase{"left_out_text_refused", "WriteFlux", {long_arg("lFlux", 12), text_arg("lpszDeviceId", "d")}, 0,
                  "4100^lpszDirectId"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CallNamed, RefusesNullPointersWithoutTouchingTheAgent) {
    TestService service;
    CAgent agent = logged_in_c_agent(service);
    char *text = nullptr;
    EXPECT_EQ(korvane_call_named(nullptr, "CloseTrans", nullptr, 0, &text), KORVANE_E_NO_OBJECT);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(korvane_call_named(agent.get(), nullptr, nullptr, 0, &text), KORVANE_E_NO_OBJECT);
    EXPECT_EQ(korvane_call_named(agent.get(), "WriteFlux", nullptr, 1, &text), KORVANE_E_NO_OBJECT);
    EXPECT_EQ(korvane_call_named(agent.get(), "CloseTrans", nullptr, 0, nullptr), KORVANE_E_NO_OBJECT);
    EXPECT_EQ(service.request_count(), 0u);
}

}  // namespace
}  // namespace korvane
