// The status message rule: how a message text loses its line end, and the texts of statuses
// the agent has no message for.
#include "soap/failure.hpp"

#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace korvane {
namespace {

// Checks trim_message_end and status_message against tables of inputs and expected results. Each
// row is a struct whose name becomes part of the test's name, so a failing row can be told from
// the output. A last test walks a list of named statuses and checks only the form of their texts,
// not the wording. The tests share no state and can run in any order.
struct TrimCase {
    // Has to be unique within its table and made of letters and digits, since googletest builds
    // the test name from it.
    const char *name;
    std::string text;
    std::string trimmed;
};

class TrimMessageEndTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimMessageEndTest, RemovesOnlyAFinalLineEnd) {
    EXPECT_EQ(trim_message_end(GetParam().text), GetParam().trimmed);
}

// The rows fix the rule: a text of at least two characters that ends in \n loses it, together with
// one \r just before it. So "Done\r\r\n" keeps its first \r, "\r\n" becomes empty, while "\n"
// alone stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Texts, TrimMessageEndTest,
    ::testing::Values(TrimCase{"CarriageReturnLineFeed", "Done\r\n", "Done"},
                      TrimCase{"LineFeed", "Done\n", "Done"},
                      TrimCase{"LoneCarriageReturnKept", "Done\r", "Done\r"},
                      TrimCase{"OneCharacterLineFeedKept", "\n", "\n"},
                      TrimCase{"LineEndAlone", "\r\n", ""},
                      TrimCase{"OnlyTheLastLineFeed", "Done\n\n", "Done\n"},
                      TrimCase{"OnlyOneCarriageReturn", "Done\r\r\n", "Done\r"},
                      TrimCase{"LineFeedCarriageReturnKept", "Done\n\r", "Done\n\r"},
                      TrimCase{"InnerLineEndKept", "One\r\nTwo", "One\r\nTwo"},
                      TrimCase{"Empty", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct StatusCase {
    const char *name;
    std::uint32_t status;
    std::string message;
};

class StatusMessageTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMessageTest, GivesTheMessage) {
    EXPECT_EQ(status_message(GetParam().status), GetParam().message);
}

// The IDispatch number is the status less 0x80040200: 0x80040201 gives 1 and 0x8004FFFF gives
// 0xFDFF, which is 65023. The rows on either side of the range show that both ends are exact.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusMessageTest,
    ::testing::Values(
        // Without a text of the agent's own: the IDispatch range, then the hexadecimal form.
        StatusCase{"FirstIDispatchNumber", 0x80040201, "IDispatch error #1"},
        StatusCase{"LastIDispatchNumber", 0x8004FFFF, "IDispatch error #65023"},
        StatusCase{"JustBelowTheRange", 0x80040200, "Unknown error 0x80040200"},
        StatusCase{"JustAboveTheRange", 0x80050000, "Unknown error 0x80050000"},
        StatusCase{"SmallCodeWithoutLeadingZeros", 0x1234, "Unknown error 0x1234"},
        StatusCase{"Zero", 0, "Unknown error 0x0"},
        StatusCase{"UpperCaseDigits", 0xC00CEABC, "Unknown error 0xC00CEABC"},
        // With one: the text, its line end trimmed.
        StatusCase{"KnownStatus", status::timed_out, "The service did not answer within the time-out"},
        StatusCase{"NoResultElement", status::no_object, "The reply holds no RPC result element"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every status the agent raises has a text of its own, with no line end left on it.
TEST(StatusMessage, EveryNamedFailureHasItsOwnTextWithoutLineEnd) {
    const std::uint32_t raised[] = {
        status::no_object, status::out_of_memory, status::invalid_argument, status::invalid_data,
        status::no_unicode_translation, status::invalid_code_page,
        status::file_not_found, status::path_not_found, status::access_denied,
        status::not_regular_file, status::file_changed, status::read_fault, status::file_too_large,
        status::timed_out,
        status::invalid_url, status::unsupported_scheme, status::name_not_resolved,
        status::cannot_connect, status::connection_reset, status::invalid_server_response,
        status::tls_failure, status::proxy_failure, status::transport_failure,
        status::reply_too_large, status::malformed_xml, status::doctype_refused, status::not_soap,
        status::soap_fault, status::unknown_dispid, status::type_mismatch, status::bad_param_count,
    };
    for (const std::uint32_t code : raised) {
        const std::string message = status_message(code);
        EXPECT_FALSE(message.empty()) << std::hex << code;
        EXPECT_FALSE(message.starts_with("Unknown error")) << std::hex << code;
        EXPECT_FALSE(message.starts_with("IDispatch error")) << std::hex << code;
        EXPECT_FALSE(message.ends_with('\n') || message.ends_with('\r')) << std::hex << code;
    }
}

}  // namespace
}  // namespace korvane
