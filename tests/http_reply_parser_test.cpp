// The plain-http transport's reply parser fed bytes, no socket: each row is what a connection
// brings, read whole and again one byte at a time, and what must come of it. What only a
// socket can do (trickle, hang, cut, endless headers) is in the hostile table.
#include "soap/failure.hpp"
#include "soap/posix/http_reply_parser.hpp"

#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

// Feeds raw reply bytes to HttpReplyParser without a socket and checks either the finished reply
// or the status of the Failure it throws. A table row supplies the bytes, whether the connection
// then closes, and the expected outcome. The parameterised test copies the row, adds any filler
// and runs it twice with a fresh parser, first in one piece and then in small ones. Within a pass
// the calls go feed() until the input or the reply ends, feed_end() if the row closes, then
// complete() and take().
struct ParseCase {
    const char *name;
    std::string bytes;
    bool closes;               // the connection closes after the bytes
    std::uint32_t failure;     // 0: a reply
    long status;
    std::string content_type;
    std::string body;
    std::size_t filler = 0;    // bytes 'b' appended to `bytes` and to `body` (built in the case)
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
// bytes.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

// Leaves the header block open, so a row adds its own framing headers and the blank line. It must
// stay defined above kCases, which reads it during initialisation.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";

// Chunk sizes are hexadecimal: ClosedInAChunk announces 10, which is 16 bytes, and closes after
// the 5 of "short". Content lengths compare as numbers, so 5 and 05 agree while 5 and 6 are
// refused.
const ParseCase kCases[] = {
    {"ContentLength", kOk + "Content-Length: 5\r\n\r\nhello", false, 0, 200, "text/xml", "hello"},
    {"BytesAfterTheReplyAreIgnored", kOk + "Content-Length: 2\r\n\r\nhiHTTP/1.1 500 X\r\n\r\n", false, 0, 200,
     "text/xml", "hi"},
    {"Chunked", kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n",
     false, 0, 200, "text/xml", "abcde"},
    {"ReadToTheClose", "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\nuntil the end", true, 0, 200, "text/xml",
     "until the end"},
    {"InterimResponsesAreSkipped",
     "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + kOk + "Content-Length: 1\r\n\r\nx",
     false, 0, 200, "text/xml", "x"},
    {"LastContentTypeCounts", kOk + "Content-Type: application/dime\r\nContent-Length: 0\r\n\r\n", false, 0, 200,
     "application/dime", ""},
    {"FoldedHeaderLine", "HTTP/1.1 500 Oops\r\nContent-Type: text/xml;\r\n charset=utf-8\r\nContent-Length: 0\r\n\r\n",
     false, 0, 500, "text/xml; charset=utf-8", ""},
    {"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\n", false, 0, 204, "", ""},
    {"ClosedBeforeAnyByte", "", true, status::connection_reset, 0, "", ""},
    {"ClosedInTheHeaders", "HTTP/1.1 200 OK\r\nContent-Ty", true, status::connection_reset, 0, "", ""},
    {"ClosedInTheBody", kOk + "Content-Length: 10\r\n\r\nshort", true, status::connection_reset, 0, "", ""},
    {"ClosedInAChunk", kOk + "Transfer-Encoding: chunked\r\n\r\n10\r\nshort", true, status::connection_reset, 0,
     "", ""},
    {"ChunkSizeOverflows", kOk + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", false,
     status::connection_reset, 0, "", ""},
    {"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n", false, status::invalid_server_response, 0, "", ""},
    {"TwoDifferentContentLengths", kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false,
     status::invalid_server_response, 0, "", ""},
    {"TwoDifferentContentLengthsWithAHeaderBetween",
     kOk + "Content-Length: 6\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello!", false, status::invalid_server_response,
     0, "", ""},
    {"TwoEqualContentLengthsAreOne", kOk + "Content-Length: 5\r\ncontent-length: 05\r\n\r\nhello", false, 0, 200,
     "text/xml", "hello"},
    {"AHeaderNamedLikeContentLengthIsAnother", kOk + "Content-Length: 5\r\nContent-Lengths: 6\r\n\r\nhello", false,
     0, 200, "text/xml", "hello"},
    {"FoldedLineWithNothingToFoldInto", "HTTP/1.1 200 OK\r\n  : x\r\n\r\n", false,
     status::invalid_server_response, 0, "", ""},
    {"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
     false, status::invalid_server_response, 0, "", ""},
    {"HeadersPastTheCap", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n", false,
     status::reply_too_large, 0, "", ""},
    {"InterimHeadersCountTowardsTheCap",
     [] {
         // One interim response is 1030 bytes; they repeat until their sum is above the cap,
         // before the real reply begins.
         std::string s;
         while (s.size() <= kMaxHeaderBytes) s += "HTTP/1.1 100 Continue\r\nX: " + std::string(1000, 'x') + "\r\n\r\n";
         return s + kOk + "Content-Length: 0\r\n\r\n";
     }(),
     false, status::reply_too_large, 0, "", ""},
    {"BodyAtTheCap", kOk + "Content-Length: " + std::to_string(kMaxReplyBytes) + "\r\n\r\n", false, 0, 200,
     "text/xml", "", kMaxReplyBytes},
    {"BodyPastTheCap", kOk + "Content-Length: " + std::to_string(kMaxReplyBytes + 1) + "\r\n\r\n", false,
     status::reply_too_large, 0, "", "", kMaxReplyBytes + 1},
};

class HttpReplyParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HttpReplyParserTest, ReadsWholeOrByteByByteAlike) {
    ParseCase c = GetParam();
    c.bytes.append(c.filler, 'b');
    // A failing row yields no reply to compare, so its expected body needs no filler.
    if (c.failure == 0) c.body.append(c.filler, 'b');
    for (const std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
        SCOPED_TRACE(piece == 1 ? "byte by byte" : "whole");
        // The parser carries its state from one feed() to the next, so each pass starts with a new
        // one.
        HttpReplyParser parser(true);
        try {
            std::string_view rest = c.bytes;
            // The body cases are large: byte by byte, only their head.
            const std::size_t step = piece == 1 && rest.size() > (1u << 20) ? 4096 : std::max<std::size_t>(piece, 1);
            // Over 1 MiB, the second pass takes 4096-byte pieces instead of single bytes. Stopping
            // at complete() shows in BytesAfterTheReplyAreIgnored: whole, the extra bytes arrive
            // in the same feed() as the reply; byte by byte, the loop ends after "hi" and they are
            // not fed.
            while (!rest.empty() && !parser.complete()) {
                const std::size_t n = std::min(step, rest.size());
                parser.feed(rest.substr(0, n));
                rest.remove_prefix(n);
            }
            // The close completes a body that has no stated length, as in ReadToTheClose, but is a
            // failure where more bytes were due.
            if (c.closes) parser.feed_end();
            // A row that expects a failure must have thrown before this point.
            ASSERT_EQ(c.failure, 0u) << "no failure";
            ASSERT_TRUE(parser.complete());
            const HttpReply reply = parser.take();
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.content_type, c.content_type);
            EXPECT_EQ(reply.body, c.body);
            // Whatever heads holds must match the raw start of the input byte for byte, interim
            // responses included.
            EXPECT_EQ(reply.heads, c.bytes.substr(0, reply.heads.size()));
        } catch (const Failure &failure) {
            // A throw in a row that expects a reply lands here too and fails against its expected
            // 0.
            EXPECT_EQ(failure.status(), c.failure) << failure_message(failure);
        }
    }
}

// GoogleTest needs these names unique and made of letters, digits or underscores, so a new row's
// name must be too.
INSTANTIATE_TEST_SUITE_P(Replies, HttpReplyParserTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
