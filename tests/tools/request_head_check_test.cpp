// The judge of request heads, fed bytes with no socket: each row is the first bytes of a
// connection and the verdict they must get (a refusal also with its status and the words
// that name the fault).
#include "request_head_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::service {
namespace {

// One row of the table below, filled as an aggregate: a row that expects whole or incomplete stops
// after the state, and the defaults stand for the fields its verdict does not use. A new field
// belongs at the end, or the existing rows would fill the wrong members.
struct HeadCase {
    // Also the last part of the test's name, so it must be unique and made of letters, digits and
    // underscores only.
    const char *name;
    // A row with a zero byte in it must give its length, since conversion from a bare literal
    // stops at the first zero: the 24 of zero_byte_in_a_value is 16 for the request line, 4 for
    // "X: a", then the zero, "b" and the line end.
    std::string bytes;
    HeadVerdict::State state;
    int status = 0;               // refused
    const char *words = "";       // refused: in the message
    std::size_t size = 0;         // whole: the head's length; 0 for "all the bytes"
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeadCase.
void PrintTo(const HeadCase &c, std::ostream *os) { *os << c.name; }

// The two 431 rows build their input from this limit but spell 32768 out in their expected words,
// so a change here must be made there too.
constexpr std::size_t kMost = 32u << 10;

// Ends with the empty line, so its size() is exactly the head's length. It must stay above kCases,
// which reads it during initialization in order of definition.
const std::string kAgentHead =
    "POST /korvane HTTP/1.1\r\nHost: 127.0.0.1:8086\r\nAccept: */*\r\nContent-Type: text/xml; charset=utf-8\r\n"
    "SOAPAction: \"uri:InitTrans\"\r\nContent-Length: 10\r\n\r\n";

// Some rows work as pairs: "Host x" is incomplete without its line end and refused with it, and a
// repeated length of 5 is taken while 5 and 6 are refused.
const HeadCase kCases[] = {
    // Taken.
    {"agents_request_with_its_body", kAgentHead + "0123456789", HeadVerdict::whole, 0, "", kAgentHead.size()},
    {"bare_line_feeds_after_empty_lines", "\r\n\nGET / HTTP/1.0\nHost: x\n\n", HeadVerdict::whole},
    {"folded_header", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", HeadVerdict::whole},
    {"chunked_in_any_case", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", HeadVerdict::whole},
    {"same_length_twice", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length:  5 \r\n\r\n", HeadVerdict::whole},
    // Not whole yet, nothing wrong so far.
    {"headers_not_yet_ended", "POST / HTTP/1.1\r\nHost: x\r\n", HeadVerdict::incomplete},
    {"half_a_request_line", "POST / HT", HeadVerdict::incomplete},
    {"half_a_bad_header_line", "POST / HTTP/1.1\r\nHost x", HeadVerdict::incomplete},
    // Refused as soon as the faulty line is whole, before the head ends.
    {"request_line_of_two_parts", "GET /\r\n", HeadVerdict::refused, 400, "\"GET /\" is not METHOD TARGET HTTP-VERSION"},
    {"request_line_with_two_spaces", "GET  / HTTP/1.1\r\n\r\n", HeadVerdict::refused, 400, "is not METHOD TARGET HTTP-VERSION"},
    {"method_not_a_token", "G(T / HTTP/1.1\r\n", HeadVerdict::refused, 400, "has no method"},
    {"target_with_a_control_character", std::string("GET /a\x01 HTTP/1.1\r\n"), HeadVerdict::refused, 400, "\"GET /a\\x01 HTTP/1.1\" has no target"},
    {"not_http", "GET / FTP/1.0\r\n", HeadVerdict::refused, 400, "names no HTTP version"},
    {"http_2", "GET / HTTP/2.0\r\n", HeadVerdict::refused, 505, "not HTTP/2.0"},
    {"tls_hello_on_the_plain_port", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12), HeadVerdict::refused, 400,
     "\"\\x16\\x03\\x01\\x02\\x00\\x01\\x00\\x01\\xFC\\x03\\x03\" is not METHOD"},
    {"header_line_without_colon", "GET / HTTP/1.1\r\nHost x\r\n", HeadVerdict::refused, 400, "\"Host x\" is not NAME: VALUE"},
    {"space_before_the_colon", "GET / HTTP/1.1\r\nHost : x\r\n", HeadVerdict::refused, 400, "is not NAME: VALUE"},
    {"folded_line_first", "GET / HTTP/1.1\r\n X: y\r\n", HeadVerdict::refused, 400, "has no header before it"},
    {"zero_byte_in_a_value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n", 24), HeadVerdict::refused, 400, "holds a control character"},
    {"length_minus_one", "POST / HTTP/1.1\r\nContent-Length: -1\r\n", HeadVerdict::refused, 400, "the Content-Length \"-1\" is not a number"},
    {"length_with_a_plus", "POST / HTTP/1.1\r\nContent-Length: +497\r\n", HeadVerdict::refused, 400, "\"+497\" is not a number"},
    {"length_of_20_digits", "POST / HTTP/1.1\r\nContent-Length: 10000000000000000000\r\n", HeadVerdict::refused, 400, "is not a number"},
    {"lengths_that_disagree", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n", HeadVerdict::refused, 400,
     "Content-Length headers that disagree (5, 6)"},
    {"chunked_then_identity", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n", HeadVerdict::refused, 501,
     "the Transfer-Encoding \"chunked, identity\" is not one the service takes"},
    {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", HeadVerdict::refused, 501, "\"gzip\""},
    {"chunked_twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", HeadVerdict::refused, 400,
     "more than one Transfer-Encoding"},
    {"chunked_and_a_length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", HeadVerdict::refused, 400,
     "both a Content-Length and a Transfer-Encoding"},
    {"one_endless_line", "GET / HTTP/1.1\r\nX: " + std::string(kMost, 'a'), HeadVerdict::refused, 431, "longer than the 32768 bytes"},
    {"too_many_lines", "GET / HTTP/1.1\r\n" + [] {
         // Each line is well formed and 113 bytes long (11 + 100 + 2), so only the total can be at
         // fault: the loop stops after 290 lines, at 32770 bytes.
         std::string lines;
         while (lines.size() <= kMost) lines += "X-Padding: " + std::string(100, 'p') + "\r\n";
         return lines;
     }(), HeadVerdict::refused, 431, "longer than the 32768 bytes"},
};

class RequestHeadCheck : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadCheck, GivesTheVerdictTheBytesCallFor) {
    // The state is asserted first because the other members are compared only under the state they
    // belong to; an incomplete row checks nothing more.
    const HeadCase &c = GetParam();
    const HeadVerdict v = check_request_head(c.bytes, kMost);
    ASSERT_EQ(v.state, c.state) << v.message;
    if (c.state == HeadVerdict::refused) {
        EXPECT_EQ(v.status, c.status);
        // A substring match, so the message may say more than the row quotes.
        EXPECT_NE(v.message.find(c.words), std::string::npos) << v.message;
    }
    if (c.state == HeadVerdict::whole) {
        // Ten body bytes follow kAgentHead in the first row, so it states its size; elsewhere the
        // head is all the input, and empty lines before the request line count too.
        EXPECT_EQ(v.size, c.size ? c.size : c.bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, RequestHeadCheck, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::service
