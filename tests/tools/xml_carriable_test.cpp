// What the service writes into its replies and Faults is XML 1.0 the agent reads back: a
// refusal that quotes a control character or bytes that are not UTF-8 from the request
// carries them as \xNN rather than as a character reference XML forbids.
#include "soap_request.hpp"

#include "soap/failure.hpp"
#include "soap/reply_reader.hpp"

#include <korvane/status.hpp>

#include <gtest/gtest.h>

namespace korvane::service {
namespace {

struct CarriedCase {
    const char *name;
    std::string text;
    std::string carried;  // as the agent reads it back
};

void PrintTo(const CarriedCase &c, std::ostream *os) { *os << c.name; }

class XmlCarriableTest : public ::testing::TestWithParam<CarriedCase> {};

TEST_P(XmlCarriableTest, AFaultReadsBackAsTheTextWithUnwritableBytesSpelledOut) {
    const std::string fault = fault_envelope("SOAP-ENV:Client", "E010^unknown action \"" + GetParam().text + "\"");
    try {
        (void)read_envelope_result(fault);
        FAIL() << "a Fault read as a result";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.status(), status::soap_fault) << failure.detail();
        EXPECT_NE(failure.detail().find("E010^unknown action \"" + GetParam().carried + "\""), std::string::npos)
            << failure.detail();
    }
}

TEST_P(XmlCarriableTest, AReplyReadsBackTheSame) {
    EXPECT_EQ(read_envelope_result(reply_envelope("querySyncTime", GetParam().text)), GetParam().carried);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, XmlCarriableTest,
    ::testing::Values(CarriedCase{"plain", "uri:querySyncTime", "uri:querySyncTime"},
                      CarriedCase{"control_character", std::string("uri\x02querySyncTime"), "uri\\x02querySyncTime"},
                      CarriedCase{"zero_byte", std::string("a\0b", 3), "a\\x00b"},
                      CarriedCase{"tab_and_line_feed_kept", "a\tb\nc", "a\tb\nc"},
                      CarriedCase{"utf8_kept", "京A·12345", "京A·12345"},
                      CarriedCase{"not_utf8", "\xBE\xA9" "A", "\\xBE\\xA9A"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::service
