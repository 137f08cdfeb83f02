// The choice of transport and what only it decides: which URLs the agent's own transport
// takes (the rest go to libcurl), and the same result text from both transports where a
// call cannot be made or its reply cannot be read.
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include "soap/posix/plain_http_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace korvane {
namespace {

using test::Reply;
using test::TestService;

// Checks how plain http URLs are taken apart, and that the agent behaves alike whichever transport
// carries the call. The URL table goes straight to parse_plain_http_url. The comparison tests make
// the same call twice against a TestService, with the transport option at "auto" and then "curl",
// using a new Agent each time, and compare the two results. Traces first pass through
// without_varying, which blanks ids, timings and ports that differ between runs. The last test
// covers the values the transport option accepts.
struct UrlCase {
    const char *url;
    // When false, parsing must give no value, and the fields below are not looked at.
    bool taken;
    // The host is the bare name or address to connect to, while host_header keeps IPv6 brackets
    // and names the port unless it is 80. The target is path and query without the fragment.
    const char *host, *host_header, *target;
    std::uint16_t port;
};
void PrintTo(const UrlCase &c, std::ostream *os) { *os << c.url; }

// The second row shows the rules together: the scheme matches in any case, the host keeps its
// capitals, port 80 drops out of the Host header and "#frag" out of the target. A query straight
// after the host gains a slash, so "?x=1" becomes "/?x=1". Ports 0 and 65536 lie just outside the
// accepted range.
const UrlCase kUrls[] = {
    {"http://127.0.0.1:8086/korvane", true, "127.0.0.1", "127.0.0.1:8086", "/korvane", 8086},
    {"HTTP://Service.Example:80/a/b?c=d#frag", true, "Service.Example", "Service.Example", "/a/b?c=d", 80},
    {"http://[::1]:9000", true, "::1", "[::1]:9000", "/", 9000},
    {"http://host?x=1", true, "host", "host", "/?x=1", 80},
    {"https://127.0.0.1/korvane", false, "", "", "", 0},
    {"http://user:pw@host/", false, "", "", "", 0},          // credentials: libcurl's business
    {"http://host:0/", false, "", "", "", 0},
    {"http://host:65536/", false, "", "", "", 0},
    {"http://host:8x/", false, "", "", "", 0},
    {"http:///path", false, "", "", "", 0},
    {"http://[::1/", false, "", "", "", 0},
    {"http://host/a b", false, "", "", "", 0},
    {"http://h\xC3\xA9st/", false, "", "", "", 0},
    {"ftp://host/", false, "", "", "", 0},
    {"", false, "", "", "", 0},
};

class PlainUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(PlainUrlTest, TakesOnlyTheUrlsItCanSendAsLibcurlWould) {
    const UrlCase &c = GetParam();
    const std::optional<PlainHttpUrl> parts = parse_plain_http_url(c.url);
    // Fatal on purpose: if the URL was refused unexpectedly, the reads of parts below would have
    // no value behind them.
    ASSERT_EQ(parts.has_value(), c.taken);
    if (!parts) return;
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->host_header, c.host_header);
    EXPECT_EQ(parts->target, c.target);
    EXPECT_EQ(parts->port, c.port);
}

// Without a name generator the cases are numbered by position, so inserting a row renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Urls, PlainUrlTest, ::testing::ValuesIn(kUrls));

// An IPv6 literal in brackets is taken exactly when the system's own parser (inet_pton) takes
// it: the URL's reading is the agent's own, so that Windows reads it the same way.
class Ipv6LiteralTest : public ::testing::TestWithParam<const char *> {};

TEST_P(Ipv6LiteralTest, IsTakenExactlyWhenTheSystemTakesIt) {
    in6_addr address{};
    const bool system_takes = ::inet_pton(AF_INET6, GetParam(), &address) == 1;
    const std::optional<PlainHttpUrl> parts = parse_plain_http_url("http://[" + std::string(GetParam()) + "]:80/");
    EXPECT_EQ(parts.has_value(), system_takes);
}

INSTANTIATE_TEST_SUITE_P(Literals, Ipv6LiteralTest,
                         ::testing::Values("::1", "::", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
                                           "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1::2::3", ":1::2", "1:", ":1",
                                           "12345::", "fe80::1", "FE80::ABCD:ef01", "::ffff:192.0.2.1",
                                           "1:2:3:4:5:6:192.0.2.1", "1:2:3:4:5:6:7:192.0.2.1", "::192.0.2.256",
                                           "::192.0.2", "::192.0.02.1", "::1.2.3.4.5", "g::1", "1:::2", "",
                                           "fe80::1%eth0", "::ffff:1.2.3.4:5"));

// Where a call cannot be made or read, both transports end it with the same text.
struct SameCase {
    const char *name;
    // 0 where the call succeeds, as in ByNameThroughTheResolver.
    std::uint32_t status;
    // The endpoint of the call; "" for the scripted service.
    std::string (*endpoint)(const TestService &service);
    // Left at its default in the rows whose call does not reach the service.
    Reply reply;
};
void PrintTo(const SameCase &c, std::ostream *os) { *os << c.name; }

// The bytes are the entire response, status line and headers included, so a row can break it at
// any point.
Reply raw(std::string bytes, Reply::Mode mode = Reply::Mode::raw) {
    Reply r;
    r.mode = mode;
    r.body = std::move(bytes);
    return r;
}

// A port nothing listens on: one the test service had, closed again.
std::string closed_port(const TestService &) {
    // Declared outside the block because the service must be destroyed, and its port released,
    // before the URL is used.
    int port;
    {
        TestService gone;
        port = gone.port();
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/korvane";
}

const SameCase kSame[] = {
    {"ConnectionRefused", status::cannot_connect, closed_port, {}},
    // An empty label: the resolver fails the name at once, asking no DNS server.
    {"HostNameNotResolved", status::name_not_resolved,
     [](const TestService &) { return std::string("http://no-such-host..invalid:8086/korvane"); }, {}},
    {"ByNameThroughTheResolver", 0,
     [](const TestService &service) { return "http://localhost:" + std::to_string(service.port()) + "/korvane"; },
     test::soap_reply("by name")},
    {"ClosedBeforeAnyReply", status::connection_reset, nullptr, raw("", Reply::Mode::drop)},
    {"ClosedInTheHeaders", status::connection_reset, nullptr, raw("HTTP/1.1 200 OK\r\nContent-Ty")},
    {"ClosedInTheBody", status::connection_reset, nullptr,
     raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n<soap:Envelope")},
    {"NotHttp", status::invalid_server_response, nullptr, raw("SSH-2.0-OpenSSH_9.2\r\n")},
    {"FoldedLineFirst", status::invalid_server_response, nullptr, raw("HTTP/1.1 200 OK\r\n  : x\r\n\r\n")},
    {"ChunksThatOverflow", status::connection_reset, nullptr,
     raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nab")},
};

class SameOnBothTransports : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameOnBothTransports, GivesTheSameResultText) {
    const SameCase &c = GetParam();
    TestService service;
    service.reply_with(c.reply);
    // A null endpoint function, not an empty string, selects the scripted service's own URL.
    const std::string endpoint = c.endpoint ? c.endpoint(service) : service.url();
    std::string texts[2];
    const char *const transports[] = {"auto", "curl"};
    for (int i = 0; i < 2; ++i) {
        // A new agent for each transport, so that no connection, endpoint or status carries over
        // from the first call.
        Agent agent;
        agent.set_option("diagnostic_log", "");
        // If the option were refused and the test went on, both calls could use the same transport
        // and agree without proving anything.
        ASSERT_EQ(agent.set_option("transport", transports[i]), 0);
        // WriteEnvStatus takes its endpoint from its own device key and needs no login.
        texts[i] = agent.WriteEnvStatus("env-1", "target", "21", encode_device_key(endpoint));
        // Checked for each transport, since two equal texts could still both report the wrong
        // failure.
        EXPECT_EQ(agent.last_status(), c.status) << transports[i] << ": " << texts[i];
    }
    EXPECT_EQ(texts[0], texts[1]);
}

INSTANTIATE_TEST_SUITE_P(Situations, SameOnBothTransports, ::testing::ValuesIn(kSame),
                         [](const auto &info) { return std::string(info.param.name); });

// A traced upload: the blocks a host's hook receives, the same on both transports once the
// ids, timings and the transport's name are set aside; session ids never shown.
// The trace with what differs from call to call or transport to transport as "#": record ids,
// timings ("0.4 ms"), the service's port and the transport's name.
std::string without_varying(const std::string &text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // compare() throws if the position is past the end of the text. The calls below stay within
    // it: i is less than the size, and j + 2 is reached only after j + 1 was found to be inside.
    const auto starts = [&text](std::size_t at, std::string_view with) { return text.compare(at, with.size(), with) == 0; };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // j marks the end of a varying run that starts at i. If it is still i after the branches,
        // nothing varies here and one character is copied.
        std::size_t j = i;
        if (starts(i, "uuid:")) {
            // The cast is needed because isxdigit is undefined for negative char values, which
            // UTF-8 text can contain.
            for (j = i + 5; j < text.size() && (std::isxdigit(static_cast<unsigned char>(text[j])) || text[j] == '-');) ++j;
        } else if (starts(i, "127.0.0.1:")) {
            for (j = i + 10; j < text.size() && digit(text[j]);) ++j;
            if (j == i + 10) j = i;
        } else if (starts(i, "transport: ")) {
            // Stops before the newline so that the line structure survives; min() covers a last
            // line without one.
            j = std::min(text.find('\n', i), text.size());
        } else if (digit(text[i])) {
            for (j = i; j < text.size() && digit(text[j]);) ++j;
            // Matches digits, a point, one digit and " ms"; the 5 covers everything from the point
            // on. For "0.4 ms" j is 1 after the digits and ends at 6, while "200 OK" or "100000
            // bytes" is left as it stands.
            j = j + 1 < text.size() && text[j] == '.' && digit(text[j + 1]) && starts(j + 2, " ms") ? j + 5 : i;
        }
        if (j > i) {
            out += '#';
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

TEST(Trace, ShowsTheExchangeAsCurlDoesAndTheSameOnBothTransports) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/korvane-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string picture = std::string(pattern) + "/front.jpg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the upload reads it. Its size returns in the expected "100000 bytes".
    std::ofstream(picture, std::ios::binary) << std::string(100000, 'p');
    std::vector<std::string> traces[2];
    const char *const transports[] = {"auto", "curl"};
    for (int i = 0; i < 2; ++i) {
        TestService service;
        Agent agent;
        ASSERT_EQ(agent.set_option("transport", transports[i]), 0);
        // Comes before set_trace, so the login exchange is not among the recorded blocks.
        test::start_session(agent, service);
        // The views are copied into a string because the blocks are read after the call has ended.
        agent.set_trace([&traces, i](std::string_view kind, std::string_view text) {
            traces[i].push_back(std::string(kind) + "|" + std::string(text));
        });
        ASSERT_EQ(agent.SyncWriteVehicleInfo("dev-1", "veh-1", "01", "N", "2", "A12345", "02", "2024-06-11 08:00:00",
                                             "", "", 72, 80, 60, "1625", "", 5, "blue", "K33", picture, "", "", "",
                                             "", "", "", "remote", "0", "1"),
                  "OK");
    }
    ::unlink(picture.c_str());
    ::rmdir(pattern);
    for (auto &trace : traces)
        for (std::string &block : trace) block = without_varying(block);
    // Compares the number and order of the blocks as well as their text.
    EXPECT_EQ(traces[0], traces[1]);

    std::string all;
    for (const std::string &block : traces[0]) all += block;
    // These are written as they look after without_varying, hence the "#" in place of address, ids
    // and timings.
    for (const char *expected : {"info|* POST http://#/korvane\n", "> POST /korvane HTTP/1.1\n",
                                 "> SOAPAction: \"uri:syncWriteVehicleInfo\"\n", "> Content-Type: application/dime\n",
                                 "* DIME record 1: absolute URI http://schemas.xmlsoap.org/soap/envelope/, id #",
                                 "* DIME record 2: media type image/jpeg, id #, 100000 bytes, from ",
                                 "<sid>***</sid>", "reply-head|< HTTP/1.1 200 OK\n", "connected after #, first byte after #"})
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n" << all;
    // The search runs on the blanked text, so a port or record id that happens to contain these
    // digits cannot match.
    EXPECT_EQ(all.find("4711"), std::string::npos) << "the session id shows";
}

TEST(TransportOption, TakesAutoAndCurlOnly) {
    Agent agent;
    EXPECT_EQ(agent.set_option("transport", "auto"), 0);
    EXPECT_EQ(agent.set_option("transport", "curl"), 0);
    // Values are case-sensitive, and a refusal comes back as the status code, cast because
    // set_option returns a signed number.
    EXPECT_EQ(agent.set_option("transport", "Curl"), static_cast<std::int32_t>(status::invalid_argument));
    EXPECT_EQ(agent.set_option("transport", ""), static_cast<std::int32_t>(status::invalid_argument));
}

}  // namespace
}  // namespace korvane
