// The three queries end to end against the loopback service: the request's form, time-outs,
// and the failure texts a broken exchange gives.
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <functional>

#include <future>

namespace korvane {
namespace {

using test::Reply;
using test::TestService;

// Runs the query operations of a real Agent over loopback HTTP and checks both ends of the
// exchange. The QueryTest fixture logs in and scripts a reply; a test then calls a query and
// compares the request TestService recorded, or the text, status and outcome the agent reports.
// The parameterised fixtures derive from QueryTest, so their rows also start from a logged-in
// session. Tests that need an agent without a login, or a dead endpoint, build their own. Request
// bodies are compared as whole strings, so the spacing and attribute order in these envelope
// constants count.
constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>"
    "<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding\""
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><SOAP-ENV:Body>";
constexpr std::string_view kEnvelopeTail = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The content is inserted as it is, so the caller must pass it already escaped.
std::string envelope(std::string_view method_content) {
    return std::string(kEnvelopeHead) + std::string(method_content) + std::string(kEnvelopeTail);
}

// An agent logged in to the test service with session id 4711.
class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::start_session(agent, service);
        // A fatal failure inside start_session only leaves that helper; this check stops the test
        // from running without a session.
        ASSERT_FALSE(HasFatalFailure());
        // Set after the login, which needs a reply of its own.
        service.reply_with(test::soap_reply("reply text"));
    }
    // Declared before the agent so that it is destroyed after it and outlives any connection the
    // agent holds.
    TestService service;
    Agent agent;
};

TEST_F(QueryTest, QuerySyncTimeSendsOnlyTheSessionIdAsSessionId) {
    EXPECT_EQ(agent.QuerySyncTime(), "reply text");
    const auto request = service.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/korvane");
    // The quotation marks are part of the header's value.
    EXPECT_EQ(request.header("SOAPAction"), "\"uri:querySyncTime\"");
    EXPECT_EQ(request.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_FALSE(request.has_header("Expect"));
    // This query names its session element sessionId, where the two speed queries use sid.
    EXPECT_EQ(request.body, envelope("<querySyncTime><sessionId>4711</sessionId></querySyncTime>"));
    EXPECT_EQ(agent.last_outcome(), Outcome::answered);
}

TEST_F(QueryTest, LimitAndViolateSpeedSendTheSameChildrenUnderTheirOwnNames) {
    // The literal is split after \xAC because the A that follows is itself a hexadecimal digit and
    // would be read into the escape. Only &, < and > are escaped; both kinds of quote travel
    // unchanged.
    const std::string children =
        "<sid>4711</sid><strDeviceId>\xE4\xBA\xAC" "A\xC2\xB7&lt;&amp;&gt;'\"</strDeviceId>"
        "<strDirectId></strDirectId><strCarType>02</strCarType>";
    // std::nullopt still sends its element, empty, rather than leaving it out: see strDirectId
    // above.
    EXPECT_EQ(agent.QueryLimitSpeed("京A·<&>'\"", std::nullopt, "02"), "reply text");
    EXPECT_EQ(service.last_request().header("SOAPAction"), "\"uri:queryLimitSpeed\"");
    EXPECT_EQ(service.last_request().body,
              envelope("<queryLimitSpeed>" + children + "</queryLimitSpeed>"));
    EXPECT_EQ(agent.QueryViolateSpeed("京A·<&>'\"", std::nullopt, "02"), "reply text");
    EXPECT_EQ(service.last_request().header("SOAPAction"), "\"uri:queryViolateSpeed\"");
    EXPECT_EQ(service.last_request().body,
              envelope("<queryViolateSpeed>" + children + "</queryViolateSpeed>"));
}

TEST_F(QueryTest, AReplyBeginningWith0000IsReturnedAndTheSessionIdKept) {
    // The text has the form of a login reply, yet a query must not take 999 from it as the new
    // session id.
    service.reply_with(test::soap_reply("0000^999"));
    EXPECT_EQ(agent.QueryLimitSpeed("a", "b", "c"), "0000^999");
    EXPECT_EQ(agent.session_id(), "4711");
}

TEST(QueryBeforeLogin, GoesToAnEmptyEndpointAndFailsWithItsCode) {
    Agent agent;
    const std::string result = agent.QuerySyncTime();
    // The number before the caret belongs to the operation, not to the cause: 8199 for
    // QuerySyncTime, 3199 for QueryLimitSpeed and 5199 for QueryViolateSpeed. The cause is in the
    // message and in last_status().
    EXPECT_TRUE(result.starts_with("8199^The endpoint URL is empty or not valid"));
    EXPECT_EQ(agent.last_outcome(), Outcome::failed);
    EXPECT_EQ(agent.last_status(), status::invalid_url);
}

// The 3 s query fails on a reply 3.5 s late, the 5 s one does not. Both run at once.
TEST_F(QueryTest, TimeOutsDecideWhichSideOfTheLimitACallEndsOn) {
    Reply late = test::soap_reply("late");
    late.delay = std::chrono::milliseconds(3500);
    service.reply_with(late);
    // std::launch::async forces a thread of its own; a deferred call would not start until get().
    // The lambda refers to the fixture's members, so it has to finish before the test does.
    auto limit = std::async(std::launch::async, [&] { return agent.QueryLimitSpeed("d", "1", "c"); });
    auto violate = std::async(std::launch::async, [&] {
        // A second agent, because the first is busy with the other query at the same time.
        Agent second;
        second.set_option("diagnostic_log", "");
        second.WriteEnvStatus("e", "t", "y", service.key());  // moves it to the service
        return second.QueryViolateSpeed("d", "1", "c");
    });
    EXPECT_EQ(limit.get(), "late");
    const std::string violated = violate.get();
    // Only the first 20 characters of the message are compared after the code.
    EXPECT_TRUE(violated.starts_with("5199^" + status_message(status::timed_out).substr(0, 20)))
        << violated;
}

struct FailureCase {
    const char *name;
    std::function<Reply()> reply;  // made by the case that uses it (one is 9 MiB)
    std::uint32_t status;
};

// WithParamInterface adds GetParam() alone. TestWithParam would bring in a second Test base beside
// the one from QueryTest.
class QueryFailureTest : public QueryTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QueryFailureTest, StartsWithTheFailureCodeAndNamesTheCause) {
    service.reply_with(GetParam().reply());
    const std::string result = agent.QueryLimitSpeed("d", "1", "c");
    // Checks the beginning only, as the message may go on with details of the failure.
    EXPECT_TRUE(result.starts_with("3199^" + status_message(GetParam().status))) << result;
    EXPECT_EQ(agent.last_status(), GetParam().status);
    EXPECT_EQ(agent.last_outcome(), Outcome::failed);
}

// Here the text is just the body of an ordinary HTTP reply; the reply's mode stays at its default.
Reply raw(std::string body, int status = 200, std::string type = "text/xml") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

// FaultWith500 expects soap_fault, so a fault in the body outranks the HTTP status, whereas the
// HTML page with 404 is reported as http_status_base plus 404. Oversized sends 9 << 20, or
// 9437184, bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, QueryFailureTest,
    ::testing::Values(
        FailureCase{"NoRpcResult",
                    [] {
                        // The element r stands where the method's response belongs but has no
                        // child to take a result from.
                        return raw("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                   "<soap:Body><r/></soap:Body></soap:Envelope>");
                    },
                    status::no_object},
        FailureCase{"MalformedXml", [] { return raw("<soap:Envelope><unclosed>"); }, status::malformed_xml},
        FailureCase{"Oversized", [] { return raw(std::string(9u << 20, 'x')); }, status::reply_too_large},
        FailureCase{"FaultWith500", [] { return test::soap_fault("soap:Server", "database down"); },
                    status::soap_fault},
        FailureCase{"Html404", [] { return raw("<html><body>Not here</body></html>", 404, "text/html"); },
                    status::http_status_base + 404},
        FailureCase{"Dropped", [] { Reply r; r.mode = Reply::Mode::drop; return r; },
                    status::connection_reset}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QueryConnection, RefusedConnectionFailsWithCannotConnect) {
    int port;
    {
        TestService gone;
        port = gone.port();
    }
    Agent agent;
    // Called for its side effect: it moves the agent to the closed port, and the query that
    // follows uses that endpoint. Its own result is not examined.
    agent.WriteEnvStatus("e", "t", "y", encode_device_key("http://127.0.0.1:" + std::to_string(port) + "/x"));
    const std::string result = agent.QueryViolateSpeed("d", "1", "c");
    EXPECT_TRUE(result.starts_with("5199^" + status_message(status::cannot_connect))) << result;
}

TEST_F(QueryTest, FaultMessageCarriesFaultCodeAndString) {
    // With HTTP status 200 the fault must still count as a failure. The expected text joins fault
    // code and fault string with a colon.
    service.reply_with(test::soap_fault("soap:Server", "database down", 200));
    EXPECT_EQ(agent.QuerySyncTime(),
              "8199^The service answered with a SOAP Fault: soap:Server: database down");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The result element's text goes to the host as it stands: blanks, CDATA and text split by
// comments or child elements included.
struct ResultTextCase {
    const char *name;
    // XML placed unescaped inside the response element, so a row can use markup, CDATA and
    // entities.
    const char *result_element;
    const char *expected;
};

class ResultTextTest : public QueryTest, public ::testing::WithParamInterface<ResultTextCase> {};

TEST_P(ResultTextTest, IsTheElementsWholeTextContent) {
    Reply reply;
    // The prefixes e and m differ from those in the requests, so the reply has to be understood by
    // its namespaces.
    reply.body = std::string("<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<e:Body><m:r xmlns:m=\"urn:x\">") +
                 GetParam().result_element + "</m:r></e:Body></e:Envelope>";
    service.reply_with(reply);
    EXPECT_EQ(agent.QuerySyncTime(), GetParam().expected);
}

// In Mixed the comment vanishes and the child's text stays in its place, giving a, b, c as "abc".
// In Cdata "<1>" is plain text, not an element. In Entities &#x4EAC; becomes the three UTF-8 bytes
// E4 BA AC.
INSTANTIATE_TEST_SUITE_P(
    Replies, ResultTextTest,
    ::testing::Values(ResultTextCase{"Blanks", "<return>  </return>", "  "},
                      ResultTextCase{"Empty", "<return/>", ""},
                      ResultTextCase{"Cdata", "<return><![CDATA[0000^<1>]]></return>", "0000^<1>"},
                      ResultTextCase{"Mixed", "<return>a<!--c--><b>b</b>c</return>", "abc"},
                      ResultTextCase{"Entities", "<return>&lt;&#x4EAC;&gt;</return>", "<\xE4\xBA\xAC>"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
