// The detail after a failure's status message names what went wrong in the same words
// whichever transport carried the call: the agent's own, libcurl, and WinHTTP in the Windows
// build of this table. Each row is a broken exchange and the whole result text it must give.
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace korvane {
namespace {

using test::Reply;
using test::TestService;

// A port on 127.0.0.1 that nothing listens on: a service's, once it has stopped.
int closed_port() {
    auto service = std::make_unique<TestService>();
    const int port = service->port();
    service.reset();
    return port;
}

// Where a row's call goes: an endpoint URL (nullopt: no login at all) and, for a URL of the
// test service, the reply it gives.
struct Scene {
    std::optional<std::string> endpoint;
    std::optional<Reply> reply;
};

struct DetailCase {
    const char *name;
    std::function<Scene(const TestService &)> scene;
    // The whole result of QuerySyncTime (time-out 3000 ms).
    std::function<std::string(const TestService &, const Scene &)> expected;
};

Reply cut_body() {
    Reply r;
    r.mode = Reply::Mode::raw;
    r.body = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 400\r\n\r\n<SOAP-ENV:Envelope";
    return r;
}

Reply hang() {
    Reply r;
    r.mode = Reply::Mode::hang;
    return r;
}

#ifdef _WIN32
constexpr const char *kUnresolvable = "no-such-host.invalid";
#else
constexpr const char *kUnresolvable = "no-such-host..invalid";
#endif

const DetailCase kCases[] = {
    {"ConnectionRefused",
     [](const TestService &) { return Scene{"http://127.0.0.1:" + std::to_string(closed_port()) + "/korvane", {}}; },
     [](const TestService &, const Scene &scene) {
         const std::string port = scene.endpoint->substr(17, scene.endpoint->find('/', 17) - 17);
         return "8199^The connection to the service could not be made: cannot connect to 127.0.0.1 port " + port +
                ": Connection refused";
     }},
    // On Linux a name with an empty label, which the resolver fails at once without asking a
    // DNS server (so a slow DNS cannot make it a time-out); WinHTTP takes no such URL, and
    // there the reserved .invalid name is looked up.
    {"NameNotResolved", [](const TestService &) { return Scene{"http://" + std::string(kUnresolvable) + "/korvane", {}}; },
     [](const TestService &, const Scene &) {
         return "8199^The service's host name could not be resolved: cannot resolve host name " + std::string(kUnresolvable);
     }},
    {"ClosedBeforeTheBodyWasWhole", [](const TestService &s) { return Scene{s.url(), cut_body()}; },
     [](const TestService &, const Scene &) {
         return std::string("8199^The connection to the service was closed or reset: "
                            "the connection closed before the reply's body was whole");
     }},
    {"NoReplyWithinTheTimeOut", [](const TestService &s) { return Scene{s.url(), hang()}; },
     [](const TestService &, const Scene &) {
         return std::string(
             "8199^The service did not answer within the time-out: no whole reply within 3000 ms after the request was sent");
     }},
    {"EmptyEndpointUrl", [](const TestService &) { return Scene{std::nullopt, {}}; },
     [](const TestService &, const Scene &) {
         return std::string("8199^The endpoint URL is empty or not valid: URL using bad/illegal format or missing URL");
     }},
    {"EndpointUrlWithAnUnclosedBracket", [](const TestService &) { return Scene{"http://[::1/korvane", {}}; },
     [](const TestService &, const Scene &) {
         return std::string("8199^The endpoint URL is empty or not valid: URL using bad/illegal format or missing URL");
     }},
};

#ifdef _WIN32
const char *const kTransports[] = {"auto"};  // WinHTTP
#else
const char *const kTransports[] = {"auto", "curl"};  // the agent's own for plain http; libcurl
#endif

class StatusDetailTest : public ::testing::TestWithParam<std::tuple<DetailCase, const char *>> {};

TEST_P(StatusDetailTest, NamesTheFailureInTheSameWordsOnEveryTransport) {
    const DetailCase &c = std::get<0>(GetParam());
    TestService service;
    const Scene scene = c.scene(service);
    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    if (scene.endpoint) {
        service.reply_with(test::soap_reply("0000^4711"));
        // The login itself goes to the broken endpoint unless it is the service's.
        agent.InitTrans("dev-1", encode_device_key(*scene.endpoint));
    }
    if (scene.reply) service.reply_with(*scene.reply);
    EXPECT_EQ(agent.QuerySyncTime(), c.expected(service, scene));
}

INSTANTIATE_TEST_SUITE_P(BrokenExchanges, StatusDetailTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kTransports)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace korvane
