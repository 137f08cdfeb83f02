// Characters in request values that XML 1.0 cannot carry.
//
// The request is an XML 1.0 document, and XML 1.0 has no way to carry the control characters
// other than tab, line feed and carriage return, nor U+FFFE and U+FFFF, not even as character
// references. Rather than send a document the service cannot parse, the agent refuses such a
// value: the call fails with its failure code and the message of status::invalid_data, and
// nothing is sent. Tab and line feed are written as they are; a carriage return is written as
// "&#13;", so that the service's parser does not fold it into a line feed and it survives the
// round trip.
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

namespace korvane {
namespace {

using namespace std::string_literals;
using test::RecordedRequest;
using test::TestService;

// An agent logged in to a service that answers with the strDeviceId value it was sent, as its
// XML parser reads it.
class ValueTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        test::start_session(agent, service);
        ASSERT_FALSE(HasFatalFailure());
        service.reply_with([](const RecordedRequest &request) {
            pugi::xml_document doc;
            if (!doc.load_buffer(request.body.data(), request.body.size()))
                return test::soap_reply("(not well-formed)");
            return test::soap_reply(doc.select_node("//strDeviceId").node().text().get());
        });
    }
    TestService service;
    Agent agent;
};

class RefusedValueTest : public ValueTest {};

TEST_P(RefusedValueTest, FailsTheCallAndSendsNothing) {
    EXPECT_EQ(agent.QueryLimitSpeed(GetParam(), "1", "02"),
              "3199^" + status_message(status::invalid_data));
    EXPECT_EQ(agent.last_status(), status::invalid_data);
    EXPECT_EQ(service.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Characters, RefusedValueTest,
                         ::testing::Values("a\0b"s, "\x01"s, "a\x08"s, "\x0B"s, "\x0C"s, "\x1B[0m"s,
                                           "\x1F"s, "x\xEF\xBF\xBE"s, "\xEF\xBF\xBFy"s));

class CarriedValueTest : public ValueTest {};

TEST_P(CarriedValueTest, SurvivesTheRoundTrip) {
    EXPECT_EQ(agent.QueryLimitSpeed(GetParam(), "1", "02"), GetParam());
    EXPECT_EQ(service.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Characters, CarriedValueTest,
                         ::testing::Values("a\rb"s, "a\r\nb"s, "\r"s, "a\tb\nc"s, "\tx\n"s,
                                           "\x7F"s, "\xC2\x85"s, "\xEF\xBF\xBD"s,
                                           "\xF0\x9F\x98\x80"s, "<&>]]>'\""s));

class WrittenFormTest : public ValueTest {};

TEST_F(WrittenFormTest, CarriageReturnIsACharacterReferenceTabAndLineFeedAsTheyAre) {
    agent.QueryLimitSpeed("a\r\nb\tc", "1", "02");
    EXPECT_NE(service.last_request().body.find("<strDeviceId>a&#13;\nb\tc</strDeviceId>"),
              std::string::npos)
        << service.last_request().body;
}

}  // namespace
}  // namespace korvane
