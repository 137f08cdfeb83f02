// Every operation's request on the wire, against the golden request files; which side of its
// time-out each operation ends on; integers as decimal text; WriteEnvStatus moving the agent
// to another endpoint.
#include "operation_calls.hpp"
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <vector>

namespace korvane {
namespace {

using test::Arguments;
using test::call_operation;
using test::kLoginReply;
using test::kSessionId;
using test::Reply;
using test::TestService;

// What each operation sends and how it fails, in DISPID order: SOAP action, time-out in
// milliseconds (0: none) and failure code.
struct Operation {
    // The key under which call_operation and the golden helpers find the operation; it is also the
    // first half of the test case's name.
    const char *method;
    // Kept without the quotes the header puts around it. It cannot be derived from the method
    // name: writeFlux starts small, while WriteMoveEPVInfo and the N operations keep their
    // capital.
    const char *soap_action;
    // The time-out test only asks whether this is above 0; its one delay does not tell 3000 from
    // 5000.
    int timeout_ms;
    // The part of a failed result before the "^". Operations may share one, as the four rows with
    // 4199 do.
    const char *failure_code;
};

constexpr Operation kOperations[] = {
    {"CloseTrans", "uri:closeTrans", 0, "2199"},
    {"QuerySyncTime", "uri:querySyncTime", 3000, "8199"},
    {"QueryLimitSpeed", "uri:queryLimitSpeed", 5000, "3199"},
    {"WriteDeviceStatus", "uri:writeDeviceStatus", 0, "6199"},
    {"InitTrans", "uri:initTrans", 3000, "1199"},
    {"WriteVehicleInfo", "uri:writeVehicleInfo", 5000, "4199"},
    {"WriteFlux", "uri:writeFlux", 0, "7199"},
    {"SyncWriteVehicleInfo", "uri:syncWriteVehicleInfo", 5000, "8199"},
    {"QueryViolateSpeed", "uri:queryViolateSpeed", 3000, "5199"},
    {"WriteAlarmInfo", "uri:writeAlarmInfo", 5000, "C199"},
    {"WriteMoveEPVInfo", "uri:WriteMoveEPVInfo", 5000, "1099"},
    {"WriteEnvStatus", "uri:writeEnvStatus", 0, "A099"},
    {"NWriteDeviceStatus", "uri:NWriteDeviceStatus", 0, "6199"},
    {"WriteEPVBaseInfo", "uri:writeEPVBaseInfo", 0, "4199"},
    {"WriteVioInfo", "uri:writeVioInfo", 0, "4199"},
    {"NWriteVehicleInfo", "uri:NWriteVehicleInfo", 5000, "4199"},
    {"NSyncWriteVehicleInfo", "uri:NSyncWriteVehicleInfo", 0, "8199"},
    {"writeMobileEPVInfo", "uri:writeMobileEPVInfo", 0, "2199"},
};

// --- The request of every operation ------------------------------------------------------

// The agent's own transport for plain http, and libcurl: the same request on the wire.
const char *const kTransports[] = {"auto", "curl"};

// Each case gets its own service and agent, so request counts start afresh for every pair of
// operation and transport.
class GoldenRequestTest : public ::testing::TestWithParam<std::tuple<Operation, const char *>> {
protected:
    void SetUp() override {
        // The transport is chosen before the login, so both run on the one under test. A failed
        // assertion here keeps the test body from running.
        ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
        test::log_in(agent, service);
    }
    // Declared before the agent and so destroyed after it: the service outlives its client.
    TestService service;
    Agent agent;
};

TEST_P(GoldenRequestTest, MatchesTheGoldenFileByteForByte) {
    const Operation &op = std::get<0>(GetParam());
    Arguments arguments = test::golden_arguments(op.method, service.key());
    EXPECT_EQ(call_operation(agent, op.method, arguments), kLoginReply)
        << "the service's reply comes back unchanged";
    EXPECT_EQ(agent.last_outcome(), Outcome::answered);
    // The login made in SetUp is not in this count, so 1 means that the operation sent one request
    // and repeated nothing.
    ASSERT_EQ(service.request_count(), 1u);
    const test::RecordedRequest request = service.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/korvane");
    // The head, in order: libcurl's, which the agent's own transport writes byte for byte.
    std::vector<std::pair<std::string, std::string>> head = request.headers;
    // Compared as a whole list, so a header that is added, missing or out of place fails as surely
    // as a wrong value.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + std::to_string(service.port())},
        {"User-Agent", "korvane"},
        {"Accept", "*/*"},
        {"Content-Type", test::attaches_files(op.method) ? "application/dime" : "text/xml; charset=utf-8"},
        {"SOAPAction", "\"" + std::string(op.soap_action) + "\""},
        {"Content-Length", std::to_string(request.body.size())},
    };
    EXPECT_EQ(head, expected);
    EXPECT_EQ(request.header("SOAPAction"), "\"" + std::string(op.soap_action) + "\"");
    EXPECT_EQ(request.header("Content-Type"), test::attaches_files(op.method)
                                                  ? "application/dime"
                                                  : "text/xml; charset=utf-8");
    // With files attached the body is a DIME message, so the envelope is taken out before it is
    // compared with the golden text.
    EXPECT_EQ(test::envelope_of(request), test::golden_body(op.method, service.key()));
    // Holds for InitTrans and WriteEnvStatus too: both are given this same service's key, so
    // neither changes the endpoint.
    EXPECT_EQ(agent.session_id(), kSessionId);
    EXPECT_EQ(agent.endpoint_url(), service.url());
}

// Crosses the 18 operations with the 2 transports, which makes 36 cases.
INSTANTIATE_TEST_SUITE_P(EveryOperation, GoldenRequestTest,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kTransports)),
                         [](const auto &info) {
                             // Gives names such as WriteFlux_curl; the transport is needed in them
                             // because googletest wants each name once.
                             return std::string(std::get<0>(info.param).method) + "_" + std::get<1>(info.param);
                         });

// --- Time-outs ---------------------------------------------------------------------------

// A reply 6 s late: operations with a time-out ("3000" or "5000") give up and fail with their
// failure code; the others wait for it. Each operation has its own agent and service, and all
// run at once, so the whole table takes one delay.
TEST(TimeOuts, AReplyPastFiveSecondsFailsExactlyTheOperationsWithATimeOut) {
    // Carries the result out of the thread, since the agent that produced it ends with the lambda.
    struct Ended {
        std::string result;
        std::uint32_t status;
    };
    std::vector<std::future<Ended>> outcomes;
    for (const Operation &op : kOperations) {
        // launch::async gives each operation a thread of its own. With the default policy the
        // calls could be put off until get() and run one after another, each with its own delay.
        // The captured row lives in a static table and outlasts the thread.
        outcomes.push_back(std::async(std::launch::async, [&op] {
            TestService service;
            Agent agent;
            // InitTrans is itself the login, so its agent starts without a session.
            if (std::string_view(op.method) != "InitTrans") test::log_in(agent, service);
            agent.set_option("diagnostic_log", "");
            Reply late = test::soap_reply(kLoginReply);
            // 6 s lies beyond the longest time-out in the table, 5000 ms. The late reply is set
            // only after the login, which is therefore not slowed down.
            late.delay = std::chrono::seconds(6);
            service.reply_with(late);
            Arguments arguments = test::golden_arguments(op.method, service.key());
            // An absent result becomes an empty text, which fails the comparisons below instead of
            // throwing.
            const std::string result = call_operation(agent, op.method, arguments).value_or("");
            return Ended{result, agent.last_status()};
        }));
    }
    for (std::size_t i = 0; i < std::size(kOperations); ++i) {
        const Operation &op = kOperations[i];
        // Futures were stored in table order, so index i belongs to the same row; get() waits for
        // that operation to end.
        const Ended outcome = outcomes[i].get();
        if (op.timeout_ms > 0) {
            // Only the beginning is compared: for QuerySyncTime "8199^" and the time-out message.
            // Whatever follows is left open.
            EXPECT_TRUE(outcome.result.starts_with(std::string(op.failure_code) + "^" +
                                                   status_message(status::timed_out)))
                << op.method << " gave " << outcome.result;
            EXPECT_EQ(outcome.status, status::timed_out) << op.method;
        } else {
            EXPECT_EQ(outcome.result, kLoginReply) << op.method << " has no time-out";
            EXPECT_EQ(outcome.status, 0u) << op.method;
        }
    }
}

// --- Integers ----------------------------------------------------------------------------

struct Decimal {
    std::int32_t value;
    const char *text;
};

class IntegerTest : public ::testing::TestWithParam<Decimal> {
protected:
    void SetUp() override { test::log_in(agent, service); }
    TestService service;
    Agent agent;
};

TEST_P(IntegerTest, IsWrittenAsPlainSignedDecimal) {
    const std::int32_t value = GetParam().value;
    // Text parameters get their usual named values, while every integer parameter gets the value
    // under test.
    Arguments arguments([](std::string_view p) { return test::named_text("WriteFlux", p); },
                        [value](std::string_view) { return value; });
    ASSERT_EQ(call_operation(agent, "WriteFlux", arguments), kLoginReply);
    const std::string body = service.last_request().body;
    // The tags are part of the search, so 7 is not found inside a longer number such as 17.
    EXPECT_NE(body.find("<lFlux>" + std::string(GetParam().text) + "</lFlux>"), std::string::npos)
        << body;
}

INSTANTIATE_TEST_SUITE_P(
    Values, IntegerTest,
    ::testing::Values(Decimal{-1, "-1"}, Decimal{0, "0"}, Decimal{7, "7"}, Decimal{-10, "-10"},
                      Decimal{1000000, "1000000"},
                      Decimal{std::numeric_limits<std::int32_t>::min(), "-2147483648"},
                      Decimal{std::numeric_limits<std::int32_t>::max(), "2147483647"}),
    [](const auto &info) {
        // Test names may hold letters, digits and underscores but no minus sign: -10 becomes m10,
        // which stays distinct from the other rows.
        std::string name = std::to_string(info.param.value);
        if (name[0] == '-') name[0] = 'm';
        return name;
    });

// --- WriteEnvStatus and the endpoint -----------------------------------------------------

class EnvStatusTest : public ::testing::Test {
protected:
    // Only the first service is logged in to; the agent learns of the second through its key
    // alone.
    void SetUp() override { test::log_in(agent, first); }
    TestService first;   // the one InitTrans logged in to
    TestService second;  // the one the environment reading's key names
    Agent agent;
};

TEST_F(EnvStatusTest, MovesLaterOperationsToItsEndpointAndLeavesTheSessionAlone) {
    // The 99 differs from the login's session number, so a session wrongly taken from this reply
    // would show in session_id() below.
    second.reply_with(test::soap_reply("0000^99"));
    EXPECT_EQ(agent.WriteEnvStatus("id", "target", "type", second.key()), "0000^99");
    ASSERT_EQ(second.request_count(), 1u);
    EXPECT_EQ(second.last_request().body.find("<sid>"), std::string::npos);
    EXPECT_EQ(second.last_request().body.find(second.key()), std::string::npos)
        << "the key is not sent";
    EXPECT_EQ(agent.session_id(), kSessionId) << "nothing is taken from its reply";
    EXPECT_EQ(agent.endpoint_url(), second.url());

    // Names no endpoint of its own: it must go to the second service, yet carry the session number
    // obtained from the first.
    EXPECT_EQ(agent.WriteDeviceStatus("d", "t", "1", "2", "3", "4", "5"), "0000^99");
    ASSERT_EQ(second.request_count(), 2u);
    EXPECT_NE(second.last_request().body.find("<sid>20240611</sid>"), std::string::npos);
    EXPECT_EQ(first.request_count(), 0u);
}

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second Test base
// beside the fixture's.
class EmptyKeyTest : public EnvStatusTest, public ::testing::WithParamInterface<Text> {};

TEST_P(EmptyKeyTest, RefusesSendsNothingAndLeavesNoEndpoint) {
    EXPECT_EQ(agent.WriteEnvStatus("id", "target", "type", GetParam()), "1101^密钥为空");
    EXPECT_EQ(agent.last_outcome(), Outcome::refused);
    // The refusal clears the endpoint and does not fall back to the first service, so the next
    // operation has nowhere to go.
    EXPECT_EQ(agent.endpoint_url(), "");
    EXPECT_EQ(agent.session_id(), kSessionId);

    // Fails under its own code, 6199, and not under the 1101 of the refused call before it.
    const std::string result = agent.WriteDeviceStatus("d", "t", "1", "2", "3", "4", "5");
    EXPECT_TRUE(result.starts_with("6199^" + status_message(status::invalid_url))) << result;
    EXPECT_EQ(agent.last_status(), status::invalid_url);
    EXPECT_EQ(first.request_count(), 0u);
    EXPECT_EQ(second.request_count(), 0u);
}

// The condition asks whether a text is present, not whether it has characters, so Text("") is
// named Empty.
INSTANTIATE_TEST_SUITE_P(Keys, EmptyKeyTest, ::testing::Values(Text(""), Text(std::nullopt)),
                         [](const auto &info) { return info.param ? "Empty" : "Absent"; });

}  // namespace
}  // namespace korvane
