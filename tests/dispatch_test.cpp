// The dispatch interface: every DISPID reaches its own operation with its arguments in order
// (seen at the service), names map to DISPIDs and back, and misuse gives dispatch statuses
// without a request.
#include "failing_allocator.hpp"
#include "test_service.hpp"

#include <korvane/dispatch.hpp>
#include <korvane/korvane.h>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The method table as the interface publishes it: DISPID, name, SOAPAction, number of
// parameters, and where the longs stand.
struct MethodCase {
    std::int32_t dispid;
    const char *name;
    const char *action;  // "" : sends nothing
    // Checked against the size of parameters_of(dispid), and the loop over the arguments relies on
    // it: a wrong count ends the test before the call.
    std::size_t count;
    // Zero-based positions. Each position not listed must be a text parameter, so a long missing
    // here fails the test just as one too many does.
    std::vector<std::size_t> longs;
};

// Shared by the seven rows whose longs stand at the 11th, 12th, 13th and 16th parameter. It must
// stay above kMethodCases, which copies it while both are initialised in order of definition.
const std::vector<std::size_t> kVehicleLongs = {10, 11, 12, 15};

// The name also becomes the test's name suffix, so each row needs a distinct one made of letters
// and digits.
const MethodCase kMethodCases[] = {
    {1, "CloseTrans", "uri:closeTrans", 0, {}},
    {2, "QuerySyncTime", "uri:querySyncTime", 0, {}},
    {3, "QueryLimitSpeed", "uri:queryLimitSpeed", 3, {}},
    {4, "WriteDeviceStatus", "uri:writeDeviceStatus", 7, {}},
    {5, "InitTrans", "uri:initTrans", 2, {}},
    {6, "WriteVehicleInfo", "uri:writeVehicleInfo", 28, kVehicleLongs},
    {7, "WriteFlux", "uri:writeFlux", 6, {5}},
    {8, "SyncWriteVehicleInfo", "uri:syncWriteVehicleInfo", 28, kVehicleLongs},
    {9, "QueryViolateSpeed", "uri:queryViolateSpeed", 3, {}},
    {10, "WriteAlarmInfo", "uri:writeAlarmInfo", 23, {}},
    {11, "WriteMoveEPVInfo", "uri:WriteMoveEPVInfo", 28, kVehicleLongs},
    {12, "WriteEnvStatus", "uri:writeEnvStatus", 4, {}},
    {13, "NWriteDeviceStatus", "uri:NWriteDeviceStatus", 8, {}},
    {14, "WriteEPVBaseInfo", "uri:writeEPVBaseInfo", 27, kVehicleLongs},
    {15, "WriteVioInfo", "uri:writeVioInfo", 32, kVehicleLongs},
    {16, "NWriteVehicleInfo", "uri:NWriteVehicleInfo", 32, kVehicleLongs},
    {17, "NSyncWriteVehicleInfo", "uri:NSyncWriteVehicleInfo", 32, kVehicleLongs},
    {18, "writeMobileEPVInfo", "uri:writeMobileEPVInfo", 45, {13, 14, 15, 18, 33, 34}},
    {-552, "AboutBox", "", 0, {}},
};

// An agent logged in to a service that answers every request with its own SOAPAction.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/korvane-dispatch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        files = pattern;
        agent.set_option("diagnostic_log", "");
        // The header value arrives with its quotes, hence the escaped quotes in the comparison.
        // Login gets a reply of its own form, while other actions are echoed, which lets a test
        // see from the result alone which operation was reached.
        service.reply_with([](const test::RecordedRequest &r) {
            const std::string action = r.header("SOAPAction");
            return test::soap_reply(action == "\"uri:initTrans\"" ? "0000^4711"
                                                                  : "answer to " + action);
        });
        ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^4711");
        // Drops the login from the record, so that a test's request_count starts at 0 and counts
        // just its own calls.
        service.clear();
    }
    void TearDown() override {
        // The error_code overload does not throw, so a directory that cannot be removed does not
        // fail a test that has passed.
        std::error_code ignored;
        fs::remove_all(files, ignored);
    }

    // A file to attach, for the parameters that name local files.
    std::string local_file(std::size_t index) {
        const fs::path path = files / ("file" + std::to_string(index) + ".jpg");
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // bytes are on disk before the path is handed out.
        std::ofstream(path) << "bytes of file " << index;
        return path.string();
    }

    fs::path files;
    // Declared before the agent and so destroyed after it: the service is still there while the
    // agent shuts down.
    test::TestService service;
    Agent agent;
};

class EveryDispid : public DispatchTest, public ::testing::WithParamInterface<MethodCase> {};

// Builds one recognisable argument per parameter, calls through invoke, then looks for the
// arguments in the recorded request body in the same order. Two swapped arguments or a call routed
// to a neighbouring operation therefore fail.
TEST_P(EveryDispid, ReachesItsOwnOperationWithItsArgumentsInOrder) {
    const MethodCase &c = GetParam();
    EXPECT_EQ(name_of(c.dispid), c.name);
    EXPECT_EQ(dispid_of(c.name), c.dispid);

    // Every argument distinct and findable in the request as an element's whole content.
    const auto parameters = parameters_of(c.dispid);
    ASSERT_EQ(parameters.size(), c.count);
    std::vector<Variant> args;
    // Sized at once and filled by index, so no string moves while the loop runs, and all of them
    // live until invoke has returned, whatever a Variant keeps of them.
    std::vector<std::string> texts(parameters.size());
    std::vector<std::string> expected;  // the element contents, in parameter order
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const bool is_long = std::find(c.longs.begin(), c.longs.end(), i) != c.longs.end();
        EXPECT_EQ(parameters[i].is_number(), is_long) << parameters[i].name;
        if (is_long) {
            // The subtraction is done in std::size_t and wraps; the cast brings it back to the
            // negative number. Position 10 gives -1010, and the next line computes the same value
            // in int to expect ">-1010<".
            args.emplace_back(static_cast<std::int32_t>(-1000 - i));
            expected.push_back(">" + std::to_string(-1000 - static_cast<int>(i)) + "<");
            continue;
        }
        // The key has to be a real one, since the operation may decode it; an invented text would
        // not lead to the service.
        if (parameters[i].name == "lpszDeviceKey") {
            texts[i] = service.key();
            // For WriteEnvStatus the key is passed as an argument but left out of the expected
            // contents, so its absence from the body is no failure.
            if (c.dispid == 12) {
                args.emplace_back(texts[i]);  // decoded, not sent
                continue;
            }
        } else if (parameters[i].name.find("LocalPath") != std::string_view::npos) {
            // These parameters name files to attach, so the path must exist. The expected element
            // content is the path, not the file's bytes.
            texts[i] = local_file(i);
        } else {
            // The position makes the text unique even if names repeat, and the name makes a
            // failure message readable.
            texts[i] = "arg" + std::to_string(i) + "-" + std::string(parameters[i].name);
        }
        args.emplace_back(texts[i]);
        // The angle brackets tie the match to the whole content of an element, so a text that is
        // merely part of a longer one does not count.
        expected.push_back(">" + texts[i] + "<");
    }

    int shown = 0;
    agent.set_dialog_presenter([&](const Dialog &) { ++shown; });
    std::string result = "unset";
    ASSERT_EQ(invoke(agent, c.dispid, args, &result), status::ok);

    // AboutBox is the one row with an empty action: it shows one dialog, sets the result to an
    // empty text in place of "unset", and sends no request.
    if (*c.action == '\0') {
        EXPECT_EQ(result, "");
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(service.request_count(), 0u);
        return;
    }
    const std::string quoted = std::string("\"") + c.action + "\"";
    EXPECT_EQ(result, c.dispid == 5 ? "0000^4711" : "answer to " + quoted);
    ASSERT_EQ(service.request_count(), 1u);
    const auto request = service.last_request();
    EXPECT_EQ(request.header("SOAPAction"), quoted);
    // Each search starts where the last match ended, which is what proves the order: after a match
    // of 10 characters at offset 500 the next search begins at 510, and an argument standing
    // earlier is not found.
    std::size_t at = 0;
    for (const std::string &content : expected) {
        const std::size_t found = request.body.find(content, at);
        // Has to stop the test: going on with npos would wrap the offset and make the later
        // searches meaningless.
        ASSERT_NE(found, std::string::npos) << content << " missing or out of order";
        at = found + content.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, EveryDispid, ::testing::ValuesIn(kMethodCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MethodTable, HoldsTheNineteenMethodsAndFindsNamesWithoutRegardToCase) {
    // The table above has 19 rows and operations() is expected to hold 18, because AboutBox is not
    // among them.
    EXPECT_EQ(operations().size() + 1, std::size(kMethodCases)) << "the operations and AboutBox";
    EXPECT_EQ(dispid_of("writemobileepvinfo"), 18);
    EXPECT_EQ(dispid_of("ABOUTBOX"), -552);
    EXPECT_EQ(name_of(18), "writeMobileEPVInfo");
    // A mere beginning of a name is no match; an unknown name gives nullopt, whereas an unknown
    // DISPID gives an empty name or an empty parameter list.
    EXPECT_EQ(dispid_of("WriteMobile"), std::nullopt);
    EXPECT_EQ(name_of(0), "");
    EXPECT_TRUE(parameters_of(19).empty());
    // Indexes are zero-based. The names are compared exactly as spelled, unusual prefixes
    // included.
    EXPECT_EQ(parameters_of(7)[2].name, "byDriveWayId");
    EXPECT_EQ(parameters_of(11)[8].name, "lbszVioPlaceID");
}

// Misuse: refused with its dispatch status, nothing sent, the agent untouched.
struct MisuseCase {
    const char *name;
    std::int32_t dispid;
    std::vector<Variant> args;
    std::uint32_t status;
    std::size_t arg_error;  // checked for type mismatches
};

class Misuse : public DispatchTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(Misuse, GivesTheDispatchStatusAndSendsNothing) {
    const MisuseCase &c = GetParam();
    std::string result = "unset";
    // 99 is no valid position in these calls, so a mismatch that fails to report its argument
    // cannot pass by chance.
    std::size_t arg_error = 99;
    EXPECT_EQ(invoke(agent, c.dispid, c.args, &result, &arg_error), c.status);
    // A refused call must leave the caller's result as it was, not clear it.
    EXPECT_EQ(result, "unset");
    if (c.status == status::type_mismatch) {
        EXPECT_EQ(arg_error, c.arg_error);
    }
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(agent.last_outcome(), Outcome::answered) << "the login's, unchanged";
}

// A complete, valid argument list for WriteFlux: five texts, then the long at position 5. Tests
// copy it and spoil one argument.
const std::vector<Variant> kFluxArgs = {"dev", "N", "3", "b", "e", std::int32_t{7}};

// The expected argument error is a zero-based position in the order passed: in LongForText the
// number stands second, so 1 is reported although the last argument is a proper long.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, Misuse,
    ::testing::Values(
        MisuseCase{"DispidZero", 0, {}, status::unknown_dispid, 0},
        MisuseCase{"DispidAfterTheLast", 19, {}, status::unknown_dispid, 0},
        MisuseCase{"DispidNegative", -1, {}, status::unknown_dispid, 0},
        MisuseCase{"TooFew", 3, {"a", "b"}, status::bad_param_count, 0},
        MisuseCase{"TooMany", 3, {"a", "b", "c", "d"}, status::bad_param_count, 0},
        MisuseCase{"ArgumentsToNone", 1, {"a"}, status::bad_param_count, 0},
        MisuseCase{"ArgumentsToAboutBox", -552, {std::int32_t{1}}, status::bad_param_count, 0},
        MisuseCase{"TextForLong", 7, {"dev", "N", "3", "b", "e", "7"}, status::type_mismatch, 5},
        MisuseCase{"AbsentForLong", 7, {"dev", "N", "3", "b", "e", nullptr},
                   status::type_mismatch, 5},
        MisuseCase{"LongForText", 7, {"dev", std::int32_t{1}, "3", "b", "e", std::int32_t{7}},
                   status::type_mismatch, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The refusal comes from the operation and not from dispatch: invoke gives ok and the result text
// carries the code and the parameter's name.
TEST_F(DispatchTest, AnAbsentTextVariantIsTheAbsentTextTheOperationRefuses) {
    std::vector<Variant> args = kFluxArgs;
    args[1] = Variant();
    std::string result;
    ASSERT_EQ(invoke(agent, 7, args, &result), status::ok);
    EXPECT_EQ(result, "4100^lpszDirectId");
    EXPECT_EQ(service.request_count(), 0u);
    // An empty text is present, unlike a default Variant, so the same call now goes out and is
    // answered.
    args[1] = "";
    ASSERT_EQ(invoke(agent, 7, args, &result), status::ok);
    EXPECT_EQ(result, "answer to \"uri:writeFlux\"");
}

// Memory that runs out, whether while the request is built or while the reply's result text
// is made, gives the operation's failure text for 0x8007000E on every road: the dispatch call
// itself succeeds, and the C functions never return NULL for it.
enum class Road { method, invoke, c_invoke, c_function };

struct MemoryCase {
    const char *name;
    Road road;
    bool for_result;  // the result text's allocation fails; else the request's
};

// A length nothing else in the call allocates: the text of that many characters is the one
// allocation of kLength + 1 bytes.
constexpr std::size_t kLength = 100'003;

class OutOfMemory : public ::testing::TestWithParam<MemoryCase> {
protected:
    // The C++ agent and the C agent are separate objects, so each is configured and logged in on
    // its own before the record is cleared.
    void SetUp() override {
        agent.set_option("diagnostic_log", "");
        ASSERT_NE(c_agent, nullptr);
        ASSERT_EQ(korvane_agent_set_option(c_agent, "diagnostic_log", ""), 0);
        // One reply for every request, logins included. Its 100003 characters make the result text
        // need an allocation of 100004 bytes.
        service.reply_with(test::soap_reply(std::string(kLength, 'r')));
        agent.InitTrans("dev-1", service.key());
        // The returned text belongs to the caller and is freed even though its content is not
        // wanted.
        korvane_string_free(korvane_InitTrans(c_agent, "dev-1", service.key().c_str()));
        service.clear();
    }
    void TearDown() override { korvane_agent_free(c_agent); }

    // Calls QuerySyncTime (result) or QueryLimitSpeed with a long device id (request) on the
    // road: the dispatch status, and the text when the call gave one.
    std::pair<std::uint32_t, std::optional<std::string>> call(Road road, bool for_result) {
        // The device text and the argument list are built before allocations start to fail; inside
        // the block below, their own buffers of kLength + 1 bytes would be refused.
        const std::string device(kLength, 'd');
        const std::int32_t dispid = for_result ? 2 : 3;
        const std::vector<Variant> args =
            for_result ? std::vector<Variant>{} : std::vector<Variant>{device, "1", "02"};
        const korvane_arg c_args[] = {{KORVANE_ARG_TEXT, device.c_str(), 0},
                                      {KORVANE_ARG_TEXT, "1", 0},
                                      {KORVANE_ARG_TEXT, "02", 0}};
        std::string text = "unset";
        char *c_text = nullptr;
        std::uint32_t status = 0;
        {
            // Allocations of 100004 bytes fail as long as this object lives. The block ends before
            // the C text is copied into a std::string, a copy that can need just that size.
            const test::FailAllocationsOfSize fail(kLength + 1);
            switch (road) {
                case Road::method:
                    text = for_result ? agent.QuerySyncTime() : agent.QueryLimitSpeed(device, "1", "02");
                    break;
                case Road::invoke: status = invoke(agent, dispid, args, &text); break;
                case Road::c_invoke:
                    status = static_cast<std::uint32_t>(
                        korvane_invoke(c_agent, dispid, c_args, for_result ? 0 : 3, &c_text));
                    break;
                case Road::c_function:
                    c_text = for_result ? korvane_QuerySyncTime(c_agent)
                                        : korvane_QueryLimitSpeed(c_agent, device.c_str(), "1", "02");
                    // The C function has no status to return, so a null text is its sign of
                    // failure and is turned into the status the other roads give.
                    if (!c_text) status = status::out_of_memory;
                    break;
            }
            // Guards against an empty success: if the code no longer allocates that size, the test
            // says so instead of passing without having failed anything.
            EXPECT_GE(fail.failed(), 1u) << "no allocation of that size was made";
        }
        if (road == Road::c_invoke || road == Road::c_function) {
            if (!c_text) return {status, std::nullopt};
            text = c_text;
            korvane_string_free(c_text);
        }
        // On a failed status the text is dropped, so the test sees nullopt on the invoke road as
        // it does on the C roads.
        if (status != 0) return {status, std::nullopt};
        return {status, text};
    }

    test::TestService service;
    Agent agent;
    korvane_agent *c_agent = korvane_agent_new();
};

TEST_P(OutOfMemory, GivesTheFailureTextOnEveryRoad) {
    const MemoryCase &c = GetParam();
    const auto [status, text] = call(c.road, c.for_result);
    const bool c_road = c.road == Road::c_invoke || c.road == Road::c_function;
    const Outcome outcome = c_road ? static_cast<Outcome>(korvane_agent_last_outcome(c_agent)) : agent.last_outcome();
    const std::uint32_t last_status = c_road ? korvane_agent_last_status(c_agent) : agent.last_status();
    EXPECT_EQ(outcome, Outcome::failed);
    EXPECT_EQ(last_status, status::out_of_memory);
    EXPECT_EQ(status, status::ok);
    EXPECT_EQ(text, (c.for_result ? "8199^" : "3199^") + status_message(status::out_of_memory));
    EXPECT_EQ(service.request_count(), c.for_result ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, OutOfMemory,
    ::testing::Values(MemoryCase{"ResultTextByMethod", Road::method, true},
                      MemoryCase{"ResultTextByInvoke", Road::invoke, true},
                      MemoryCase{"ResultTextByCInvoke", Road::c_invoke, true},
                      MemoryCase{"ResultTextByCFunction", Road::c_function, true},
                      MemoryCase{"RequestByMethod", Road::method, false},
                      MemoryCase{"RequestByInvoke", Road::invoke, false},
                      MemoryCase{"RequestByCInvoke", Road::c_invoke, false},
                      MemoryCase{"RequestByCFunction", Road::c_function, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
