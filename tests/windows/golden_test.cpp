// golden_test.cpp - the golden request files of tests/golden against the Windows build: every
// operation called with its golden values through the agent's methods, its envelope taken
// from the trace as it goes out through WinHTTP, and compared byte for byte. A stub service
// (login_stub.py, KORVANE_STUB_URL) answers everything with the login reply the files were
// written for.
#include "operation_calls.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/operations.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace korvane {
namespace {

class WindowsGolden : public ::testing::TestWithParam<Operation> {};

TEST_P(WindowsGolden, TheEnvelopeOnTheWireIsTheGoldenFile) {
    const char *url = std::getenv("KORVANE_STUB_URL");
    ASSERT_NE(url, nullptr) << "KORVANE_STUB_URL names the stub service";
    const std::string key = encode_device_key(url);
    const Operation &op = GetParam();
    Agent agent;
    agent.set_option("diagnostic_log", "");
    std::string envelope;
    agent.set_trace([&](std::string_view direction, std::string_view bytes) {
        if (direction == "request") envelope.assign(bytes);
    });
    if (op.method != "InitTrans") {
        ASSERT_EQ(agent.InitTrans("device", key), test::kLoginReply);
    }
    const std::string method(op.method);
    test::Arguments arguments = test::golden_arguments(method, key);
    EXPECT_EQ(test::call_operation(agent, method, arguments), test::kLoginReply);
    EXPECT_EQ(envelope, test::golden_body(method, key));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, WindowsGolden, ::testing::ValuesIn(operations()),
                         [](const auto &info) { return std::string(info.param.method); });

}  // namespace
}  // namespace korvane
