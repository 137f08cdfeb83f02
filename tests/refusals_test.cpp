// Absent texts: which operations refuse which of their texts, with which literal, and that a
// refused call sends nothing; every text an operation does not refuse goes out empty.
#include "operation_calls.hpp"
#include "test_service.hpp"

#include <korvane/agent.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace {

using test::Arguments;
using test::call_operation;
using test::kLoginReply;
using test::TestService;

// A text refused when absent: its parameter and the name its literal gives ("code^name").
struct Refused {
    std::string parameter;
    std::string name;
};

struct Operation {
    std::string method;
    std::string absent_code;        // "" : refuses nothing
    std::vector<Refused> refused;   // in parameter order
};

std::vector<Refused> named(std::vector<std::string> parameters) {
    std::vector<Refused> refused;
    for (std::string &p : parameters) refused.push_back({p, p});
    return refused;
}

std::vector<Refused> operator+(std::vector<Refused> a, const std::vector<Refused> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 24 texts of the vehicle pass record, in parameter order (the four integers between them
// are never tested).
const std::vector<Refused> kVehicleTexts = named({
    "lpszDeviceId", "lpszVehicleId", "lpszDeviceType", "lpszDirectionId", "lpszDriveWayId",
    "lpszLicense", "lpszLicenseType", "lpszPassDateTime", "lpszRedLightBeginTime",
    "lpszRedLightLast", "lpszViolationType", "lpszViolationType2", "lpszLicenseColor",
    "lpszCarType", "lpszPicLocalPath1", "lpszPicLocalPath2", "lpszPicLocalPath3",
    "lpszPicLocalPath4", "lpszPicLocalPath5", "lpszPicLocalPath6", "lpszPicLocalPath7",
    "lpszPicRemotePath", "lpszViolate", "lpszSendType"});

const std::vector<Operation> &operations() {
    static const std::vector<Operation> table = {
        {"CloseTrans", "", {}},
        {"QuerySyncTime", "", {}},
        {"QueryLimitSpeed", "", {}},
        {"WriteDeviceStatus", "", {}},
        {"InitTrans", "", {}},
        {"WriteVehicleInfo", "4100", kVehicleTexts},
        {"WriteFlux", "4100",
         named({"lpszDeviceId", "lpszDirectId"}) + std::vector<Refused>{{"byDriveWayId", "lpszDriveWayId"}} +
             named({"lpszPeriodBegin", "lpszPeriodEnd"})},
        {"SyncWriteVehicleInfo", "4100", kVehicleTexts},
        {"QueryViolateSpeed", "", {}},
        {"WriteAlarmInfo", "C100",
         named({"lpszDeviceId", "lpszDirectionId", "lpszDircName", "lpszLicense",
                "lpszLicenseType", "lpszPassDateTime", "lpszPicRemotePath1", "lpszPicRemotePath2",
                "lpszPicRemotePath3", "lpszPicRemotePath4", "lpszPicRemotePath5",
                "lpszPicRemotePath6", "lpszPicRemotePath7", "lpszAlarmDateTime",
                "lpszBriefCaseDescript", "lpszSuspType", "lpszSuspNo", "lpszAlarmLevel",
                "lpszPlaceId", "lpszPlaceName", "lpszReserve1", "lpszReserve2", "lpszReserve3"})},
        {"WriteMoveEPVInfo", "", {}},
        {"WriteEnvStatus", "", {}},
        {"NWriteDeviceStatus", "", {}},
        {"WriteEPVBaseInfo", "", {}},
        {"WriteVioInfo", "4100",
         named({"lpszDeviceId", "lpszVehicleId", "lpszDeviceType", "lpszDirectionId",
                "lpszDriveWayId", "lpszLicense", "lpszLicenseType", "lpszPassDateTime",
                "lpszRedLightBeginTime", "lpszRedLightLast", "lpszViolationType",
                "lpszViolationType2", "lpszLicenseColor", "lpszCarType", "lpszPicLocalPath1",
                "lpszPicLocalPath2", "lpszPicLocalPath3", "lpszPicLocalPath4", "lpszPicLocalPath5",
                "lpszPicLocalPath6", "lpszPicLocalPath7", "lpszPicRemotePath", "lpszSendType",
                "lpszVioPlaceId", "lpszVioPlaceName", "lpszReserve1", "lpszReserve2",
                "lpszReserve3"})},
        {"NWriteVehicleInfo", "4100", kVehicleTexts},
        {"NSyncWriteVehicleInfo", "4100", kVehicleTexts},
        {"writeMobileEPVInfo", "2100",
         named({"lpszDeviceId", "lpszVehicleId", "lpszDeviceType", "lpszDirectionId",
                "lpszDriveWayId", "lpszLicense", "lpszLicenseType", "lpszPassDateTime",
                "lpszRedLightBeginTime", "lpszRedLightLast", "lpszViolationType",
                "lpszViolationType2", "lpszLicenseColor", "lpszCarType", "lpszPicLocalPath1",
                "lpszPicLocalPath2", "lpszPicLocalPath3", "lpszPicLocalPath4", "lpszPicLocalPath5",
                "lpszPicLocalPath6", "lpszVideoLocalPath1", "lpszPicRemotePath", "lpszViolate",
                "lpszSendType"})},
    };
    return table;
}

bool is_refused(const Operation &op, std::string_view parameter) {
    for (const Refused &r : op.refused)
        if (r.parameter == parameter) return true;
    return false;
}

// Golden values for every text but those `absent` names; "" for the one named `empty`.
Arguments arguments_for(const std::string &method, const std::string &key,
                        std::function<bool(std::string_view)> absent,
                        std::string_view empty = {}) {
    return Arguments([=, blank = std::string(empty)](std::string_view p) -> std::optional<std::string> {
        if (absent(p)) return std::nullopt;
        if (p == blank) return std::string();
        if (p == "lpszDeviceKey") return key;
        return test::named_text(method, p);
    });
}

// An agent logged in to the service, whose every reply is then kLoginReply.
class AbsentTextTest : public ::testing::Test {
protected:
    void SetUp() override { test::log_in(agent, service); }

    // Expects the call refused with `literal` and nothing sent.
    void expect_refused(const std::string &method, Arguments &arguments, const std::string &literal) {
        EXPECT_EQ(call_operation(agent, method, arguments), literal);
        EXPECT_EQ(agent.last_outcome(), Outcome::refused);
        EXPECT_EQ(service.request_count(), 0u) << "nothing is sent after a refusal";
    }

    // Expects the call sent, its texts that `arguments` held back written as empty elements.
    void expect_sent(const std::string &method, Arguments &arguments,
                     std::function<bool(std::string_view)> emptied) {
        service.clear();
        EXPECT_EQ(call_operation(agent, method, arguments), kLoginReply);
        ASSERT_EQ(service.request_count(), 1u);
        std::string expected = test::golden_body(method, service.key());
        for (const std::string &p : arguments.texts())
            if (emptied(p)) expected = test::without_value(std::move(expected), method, p);
        EXPECT_EQ(test::envelope_of(service.last_request()), expected);
    }

    TestService service;
    Agent agent;
};

// --- One row per refused text --------------------------------------------------------------

struct RefusalRow {
    const Operation *op;
    std::size_t index;  // of the refused text in op->refused
};

std::vector<RefusalRow> refusal_rows() {
    std::vector<RefusalRow> rows;
    for (const Operation &op : operations())
        for (std::size_t i = 0; i < op.refused.size(); ++i) rows.push_back({&op, i});
    return rows;
}

class RefusalTest : public AbsentTextTest, public ::testing::WithParamInterface<RefusalRow> {
protected:
    std::string literal(std::size_t index) const {
        return GetParam().op->absent_code + "^" + GetParam().op->refused[index].name;
    }
};

TEST_P(RefusalTest, AbsentAloneGivesItsLiteralTheFirstAbsentWinsAndEmptyIsSent) {
    const Operation &op = *GetParam().op;
    const std::size_t i = GetParam().index;
    const std::string parameter = op.refused[i].parameter;

    Arguments alone = arguments_for(op.method, service.key(),
                                    [&](std::string_view p) { return p == parameter; });
    expect_refused(op.method, alone, literal(i));
    EXPECT_TRUE(alone.texts().contains(parameter)) << op.method << " has no text " << parameter;

    // With the next refused text absent too (the last one pairs with the first), the earlier
    // of the two in parameter order is named.
    const std::size_t j = (i + 1) % op.refused.size();
    if (j != i) {
        const std::string other = op.refused[j].parameter;
        Arguments two = arguments_for(op.method, service.key(), [&](std::string_view p) {
            return p == parameter || p == other;
        });
        expect_refused(op.method, two, literal(std::min(i, j)));
    }

    Arguments empty = arguments_for(op.method, service.key(), [](std::string_view) { return false; },
                                    parameter);
    expect_sent(op.method, empty, [&](std::string_view p) { return p == parameter; });
}

INSTANTIATE_TEST_SUITE_P(EveryRefusedText, RefusalTest, ::testing::ValuesIn(refusal_rows()),
                         [](const auto &info) {
                             return info.param.op->method + "_" +
                                    info.param.op->refused[info.param.index].parameter;
                         });

// --- One row per operation ---------------------------------------------------------------

class UnrefusedTextTest : public AbsentTextTest,
                          public ::testing::WithParamInterface<const Operation *> {};

// Every text absent (the device key aside, which has a rule of its own): an operation that
// refuses texts names its first; one that refuses none sends every text as an empty element.
// Then only the texts it does not refuse absent: sent, those elements empty, in their places.
TEST_P(UnrefusedTextTest, AbsentTextsItDoesNotRefuseAreSentEmpty) {
    const Operation &op = *GetParam();
    auto all_but_key = [](std::string_view p) { return p != "lpszDeviceKey"; };
    Arguments all = arguments_for(op.method, service.key(), all_but_key);
    if (op.refused.empty()) {
        expect_sent(op.method, all, all_but_key);
    } else {
        expect_refused(op.method, all, op.absent_code + "^" + op.refused.front().name);
        auto unrefused = [&](std::string_view p) {
            return p != "lpszDeviceKey" && !is_refused(op, p);
        };
        Arguments some = arguments_for(op.method, service.key(), unrefused);
        expect_sent(op.method, some, unrefused);
    }
}

std::vector<const Operation *> every_operation() {
    std::vector<const Operation *> rows;
    for (const Operation &op : operations()) rows.push_back(&op);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, UnrefusedTextTest, ::testing::ValuesIn(every_operation()),
                         [](const auto &info) { return info.param->method; });

}  // namespace
}  // namespace korvane
