// The embedded service fed malformed and hostile requests: each gets its error reply (or,
// for a client that never sends its headers, a closed connection), and the service goes on
// serving the next good call.
#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace korvane::tool_test {
namespace {

constexpr std::size_t kMaxBody = 65536;

// A DIME record (header, then ID, TYPE and DATA, each padded to a multiple of 4).
std::string dime_record(bool begin, bool end, std::uint8_t tnf, std::string_view type, std::string_view data,
                        std::uint32_t declared_length) {
    std::string r;
    r += static_cast<char>(0x08 | (begin ? 0x04 : 0) | (end ? 0x02 : 0));
    r += static_cast<char>(tnf << 4);
    r += std::string("\0\0\0\0", 4);  // no options, no ID
    r += static_cast<char>(type.size() >> 8);
    r += static_cast<char>(type.size() & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((declared_length >> shift) & 0xFF);
    r += type;
    r.append((4 - type.size() % 4) % 4, '\0');
    r += data;
    r.append((4 - data.size() % 4) % 4, '\0');
    return r;
}

const std::string kEnvelopeType = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kEnvelope =
    "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><querySyncTime><sessionId>1</sessionId></querySyncTime></SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string chunked_post(std::size_t chunks, std::size_t chunk_size) {
    std::string request =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nSOAPAction: \"uri:querySyncTime\"\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk_size);
    for (std::size_t i = 0; i < chunks; ++i) request += size + std::string(chunk_size, 'x') + "\r\n";
    return request + "0\r\n\r\n";
}

struct HostileCase {
    const char *name;
    std::string request;  // bytes sent as they stand; the client then waits for the close
    int status;           // HTTP status of the reply; 0 : the service closes without one
    const char *text;     // start of the Fault's text; "" : the HTTP engine's own reply, no Fault
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class RobustnessTest : public ::testing::TestWithParam<HostileCase> {
protected:
    // A good call through the agent: login, query, logout.
    void expect_good_call() {
        const RunResult r = run_tool({"call", "QueryLimitSpeed", "--device", "d", "--endpoint", service.url(), "--log",
                                      (dir / "log").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "0000^60\n");
    }

    TempDir dir;
    ServeProcess service{dir / "store",
                         {"--max-body", std::to_string(kMaxBody), "--read-timeout", "1", "--request-timeout", "5"}};
};

TEST_P(RobustnessTest, GetsAnErrorReplyWhileTheServiceGoesOnServing) {
    const HostileCase &c = GetParam();
    // The hostile client and a good one at the same time, then a good one after.
    auto hostile = std::async(std::launch::async, [&] { return raw_exchange(service.port(), c.request); });
    expect_good_call();
    const std::string response = hostile.get();
    if (c.status == 0) {
        EXPECT_EQ(response, "");
    } else {
        EXPECT_EQ(http_status(response), c.status) << response;
        if (*c.text) {
            EXPECT_NE(http_body(response).find(std::string("<faultstring>") + c.text), std::string::npos) << response;
        }
    }
    expect_good_call();
    EXPECT_EQ(read_lines(dir / "store" / "records.jsonl").size(), 6u);  // the two good sessions only
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RobustnessTest,
    ::testing::Values(
        HostileCase{"not_xml", http_post("text/xml", "uri:querySyncTime", "this is not XML <"), 400,
                    "E001^the body is not well-formed XML"},
        HostileCase{"not_an_envelope", http_post("text/xml", "uri:querySyncTime", "<Envelope/>"), 400,
                    "E001^the document element &lt;Envelope&gt; is no SOAP 1.1 Envelope"},
        HostileCase{"not_utf8", http_post("text/xml", "uri:querySyncTime", "<a>\xC0\xAF</a>"), 400,
                    "E001^the envelope is not valid UTF-8"},
        HostileCase{"truncated_dime",
                    http_post("application/dime", "uri:querySyncTime",
                              dime_record(true, false, 2, kEnvelopeType, kEnvelope,
                                          static_cast<std::uint32_t>(kEnvelope.size())) +
                                  dime_record(false, true, 1, "image/jpeg", std::string(100, 'j'), 400)),
                    400, "E002^malformed DIME message"},
        HostileCase{"dime_without_envelope",
                    http_post("application/dime", "uri:querySyncTime",
                              dime_record(true, true, 1, "image/jpeg", "jpeg", 4)),
                    400, "E002^the first DIME record is not a SOAP envelope"},
        HostileCase{"dime_garbage", http_post("application/dime", "uri:querySyncTime", std::string(64, '\xFF')), 400,
                    "E002^malformed DIME message"},
        HostileCase{"oversized_body", http_post("text/xml", "uri:querySyncTime", std::string(kMaxBody + 1, 'x')),
                    413, "E003^"},
        HostileCase{"oversized_chunked_body", chunked_post(3, kMaxBody / 2), 413, "E003^"},
        HostileCase{"wrong_content_type", http_post("image/jpeg", "uri:querySyncTime", kEnvelope), 415,
                    "E001^Content-Type"},
        // A request line HTTP cannot parse is answered by the HTTP engine itself.
        HostileCase{"garbage_request_line", std::string("\x01\x02\x03 nonsense\r\n\r\n"), 400, ""},
        // Slow clients: the read time-out ends them, not the client; a request not received
        // whole gets no reply.
        HostileCase{"stalls_in_body",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 5000\r\n\r\n<?xml",
                    0, ""},
        HostileCase{"stalls_in_headers", "POST / HTTP/1.1\r\nHost: x\r\nContent-Le", 0, ""},
        HostileCase{"never_speaks", "", 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A client that sends its body a byte at a time, each well within the read time-out: the
// request time-out ends it, by closing the connection (a request not received whole gets no
// reply).
TEST(SlowClientTest, ATrickledBodyIsCutOffByTheRequestTimeout) {
    TempDir dir;
    ServeProcess service(dir / "store", {"--read-timeout", "2", "--request-timeout", "1"});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(service.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string response;
    int sent = 0;
    for (; sent < 200; ++sent) {  // at most 200 bytes, far from the 1000 announced
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 300) > 0) break;  // the service has answered (or closed)
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_LT(sent, 200) << "the trickle was not cut off";
    EXPECT_EQ(response, "");
}

}  // namespace
}  // namespace korvane::tool_test
