// The host's code page: with "code_page" = "GBK" host texts are GBK bytes going out as UTF-8
// and result texts come back as GBK bytes; a host text that is not a text of the code page
// fails the call before anything is sent; a reply may itself be written in GBK or GB18030.
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using test::Reply;
using test::TestService;

// 京 in GBK; "京A12345" is a licence plate.
constexpr std::string_view kPlateGbk = "\xBE\xA9" "A12345";

// An agent in the given code page, logged in to the test service with session id 4711.
class CodePageTest : public ::testing::Test {
protected:
    void use(std::string_view code_page) {
        ASSERT_EQ(agent.set_option("code_page", code_page), 0);
        service.reply_with(test::soap_reply("0000^4711"));
        ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^4711");
        service.clear();
    }
    void SetUp() override { agent.set_option("diagnostic_log", ""); }
    TestService service;
    Agent agent;
};

TEST_F(CodePageTest, GbkPlateGoesOutAsUtf8) {
    use("GBK");
    service.reply_with(test::soap_reply("ok"));
    EXPECT_EQ(agent.QueryLimitSpeed(kPlateGbk, "1", "02"), "ok");
    EXPECT_NE(service.last_request().body.find("<strDeviceId>京A12345</strDeviceId>"),
              std::string::npos)
        << service.last_request().body;
}

struct ReplyCase {
    const char *name;
    std::string reply;  // UTF-8, as the service sends it
    std::string host;   // GBK bytes, as the host receives them
};

class GbkReplyTest : public CodePageTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(GbkReplyTest, ReachesTheHostAsGbkBytes) {
    use("GBK");
    service.reply_with(test::soap_reply(GetParam().reply));
    EXPECT_EQ(agent.QuerySyncTime(), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, GbkReplyTest,
    ::testing::Values(ReplyCase{"Plate", "京A12345", std::string(kPlateGbk)},
                      ReplyCase{"Ascii", "0000^2024-06-11 08:00:00", "0000^2024-06-11 08:00:00"},
                      ReplyCase{"EmojiBecomesQuestionMark", "A😀京", "A?\xBE\xA9"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodePageTest, OwnChineseMessagesComeBackAsGbkBytes) {
    use("GBK");
    EXPECT_EQ(agent.InitTrans("dev-1", ""), "1101^\xC3\xDC\xD4\xBF\xCE\xAA\xBF\xD5");
    service.reply_with(test::soap_reply("0000^12a"));
    EXPECT_EQ(agent.InitTrans("dev-1", service.key()),
              "1103^\xB3\xF5\xCA\xBC\xBB\xAF\xC9\xF3\xBA\xCB\xCA\xA7\xB0\xDC!");
}

struct BadTextCase {
    const char *name;
    const char *code_page;
    std::string text;
};

class BadHostTextTest : public CodePageTest, public ::testing::WithParamInterface<BadTextCase> {};

TEST_P(BadHostTextTest, FailsTheCallAndSendsNothing) {
    use(GetParam().code_page);
    EXPECT_EQ(agent.QueryLimitSpeed("dev-1", GetParam().text, "02"),
              "3199^" + status_message(status::no_unicode_translation));
    EXPECT_EQ(agent.last_status(), status::no_unicode_translation);
    EXPECT_EQ(service.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BadHostTextTest,
    ::testing::Values(BadTextCase{"GbkLeadByteCutOff", "GBK", "A\xBE"},
                      BadTextCase{"GbkBadTrailByte", "GBK", "\x81\x30"},
                      BadTextCase{"GbkUnusedBytes", "GBK", "\xFF\xFF"},
                      BadTextCase{"GbkPlateInUtf8Mode", "UTF-8", std::string(kPlateGbk)},
                      BadTextCase{"Utf8Overlong", "UTF-8", "\xC0\xAF"},
                      BadTextCase{"Utf8Surrogate", "UTF-8", "\xED\xA0\x80"},
                      BadTextCase{"Utf8BeyondUnicode", "UTF-8", "\xF4\x90\x80\x80"},
                      BadTextCase{"Utf8Truncated", "UTF-8", "\xE4\xBA"}),
    [](const auto &info) { return std::string(info.param.name); });

struct DeclaredCase {
    const char *name;
    const char *code_page;     // the agent's
    std::string content_type;  // the reply's
    std::string declaration;   // the reply's XML declaration
    std::string text;          // the result element's bytes, in the reply's encoding
    std::string host;          // the result text the host receives
};

class DeclaredEncodingTest : public CodePageTest,
                             public ::testing::WithParamInterface<DeclaredCase> {};

TEST_P(DeclaredEncodingTest, IsReadInItsOwnEncoding) {
    use(GetParam().code_page);
    Reply reply;
    reply.content_type = GetParam().content_type;
    reply.body = GetParam().declaration +
                 "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                 "<soap:Body><r><return>" + GetParam().text +
                 "</return></r></soap:Body></soap:Envelope>";
    service.reply_with(reply);
    EXPECT_EQ(agent.QuerySyncTime(), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DeclaredEncodingTest,
    ::testing::Values(
        DeclaredCase{"GbkToUtf8Host", "UTF-8", "text/xml",
                     "<?xml version=\"1.0\" encoding=\"GBK\"?>", std::string(kPlateGbk), "京A12345"},
        DeclaredCase{"GbkToGbkHost", "GBK", "text/xml",
                     "<?xml version=\"1.0\" encoding=\"GBK\"?>", std::string(kPlateGbk),
                     std::string(kPlateGbk)},
        DeclaredCase{"LowerCaseSingleQuoted", "UTF-8", "text/xml",
                     "<?xml version='1.0' encoding='gbk'?>", std::string(kPlateGbk), "京A12345"},
        // GB18030 reaches beyond GBK: 😀 is four bytes there.
        DeclaredCase{"Gb18030", "UTF-8", "text/xml",
                     "<?xml version=\"1.0\" encoding=\"GB18030\"?>",
                     std::string(kPlateGbk) + "\x94\x39\xFC\x36", "京A12345😀"},
        DeclaredCase{"CharsetOnlyInContentType", "UTF-8", "text/xml; charset=GBK", "",
                     std::string(kPlateGbk), "京A12345"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
