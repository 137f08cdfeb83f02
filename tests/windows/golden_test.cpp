// golden_test.cpp - the golden request files of tests/golden against the Windows build: every
// operation called with its golden values through the agent's methods, through WinHTTP to the
// loopback test service, and the envelope the service received compared byte for byte. (The
// trace cannot serve: it masks the session id the files hold.)
#include "operation_calls.hpp"
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/operations.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

class WindowsGolden : public ::testing::TestWithParam<Operation> {};

TEST_P(WindowsGolden, TheEnvelopeOnTheWireIsTheGoldenFile) {
    const Operation &op = GetParam();
    test::TestService service;
    Agent agent;
    test::log_in(agent, service);
    const std::string method(op.method);
    test::Arguments arguments = test::golden_arguments(method, service.key());
    EXPECT_EQ(test::call_operation(agent, method, arguments), test::kLoginReply);
    ASSERT_EQ(service.request_count(), 1u);
    const test::RecordedRequest request = service.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/korvane");
    EXPECT_EQ(test::envelope_of(request), test::golden_body(method, service.key()));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, WindowsGolden, ::testing::ValuesIn(operations()),
                         [](const auto &info) { return std::string(info.param.method); });

}  // namespace
}  // namespace korvane
