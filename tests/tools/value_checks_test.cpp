// The inspector's value checks: each meaning of a received value that looks wrong for its
// field is flagged with the element it came in, a sound record is not, and the rows give an
// element one meaning.
#include "value_checks.hpp"

#include <korvane/operations.hpp>

#include <gtest/gtest.h>

#include <map>

namespace korvane::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A sound upload with two pictures attached, as a camera sends it; `changed` replaces values
// by element.
Fields upload(const std::map<std::string, std::string> &changed = {}) {
    const std::map<std::string, std::string> sound = {
        {"strDeviceId", "3201050001"}, {"strVehicleId", "20261216083000001"}, {"strDirectionId", "01"},
        {"strDriveWayId", "2"}, {"strLicense", "苏A12345"}, {"strPassDateTime", "2026-12-16 08:30:00"},
        {"strRedLightBeginTime", "2026-12-16 08:29:48"}, {"lSpeed", "92"}, {"lLargeLimitSpeed", "60"},
        {"lMiniLimitSpeed", "80"}, {"strViolate", "1"}, {"strPicLocalPath1", "C:\\pic\\1.jpg"},
        {"strPicLocalPath2", "C:\\pic\\2.jpg"}};
    Fields fields;
    for (const Parameter &p : find_operation("SyncWriteVehicleInfo")->parameters) {
        const std::string element(p.element);
        fields.emplace_back(element, "");
        if (const auto c = changed.find(element); c != changed.end()) fields.back().second = c->second;
        else if (const auto s = sound.find(element); s != sound.end()) fields.back().second = s->second;
        else fields.back().second = p.is_number() ? "0" : "";
    }
    return fields;
}

struct CheckCase {
    const char *name;
    std::map<std::string, std::string> earlier;  // changes of an earlier record of the device; "-" none
    std::map<std::string, std::string> changed;  // of the record checked
    std::vector<std::string> attached;
    const char *element;  // the one flag expected; "" none
    const char *problem;
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class ValueCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ValueCheckTest, FlagsTheValueThatLooksWrongAndNothingElse) {
    const CheckCase &c = GetParam();
    const Operation &op = *find_operation("SyncWriteVehicleInfo");
    const std::vector<std::string> both{"strPicLocalPath1", "strPicLocalPath2"};
    ValueChecker checker;
    if (!c.earlier.count("-")) {
        EXPECT_TRUE(checker.check(op, "3201050001", upload(c.earlier), both).empty());
    }
    const std::vector<ValueFlag> flags = checker.check(op, "3201050001", upload(c.changed), c.attached);
    if (std::string_view(c.element).empty()) {
        EXPECT_TRUE(flags.empty()) << flags.front().element << ": " << flags.front().problem;
        return;
    }
    ASSERT_EQ(flags.size(), 1u) << (flags.empty() ? "" : flags.back().element);
    EXPECT_EQ(flags[0].element, c.element);
    EXPECT_NE(flags[0].problem.find(c.problem), std::string::npos) << flags[0].problem;
    for (const auto &[element, value] : upload(c.changed))
        if (element == c.element) {
            EXPECT_EQ(flags[0].value, value);
        }
}

const std::vector<std::string> kBoth{"strPicLocalPath1", "strPicLocalPath2"};
const std::vector<CheckCase> kCheckCases{
    {"sound_record", {}, {}, kBoth, "", ""},
    {"sound_record_compact_date_time_throughout", {{"strPassDateTime", "20261216083000"}, {"strRedLightBeginTime", "20261216082948"}},
     {{"strPassDateTime", "20261216083100"}, {"strRedLightBeginTime", "20261216083048"}}, kBoth, "", ""},
    {"no_such_day", {}, {{"strPassDateTime", "2026-02-30 08:30:00"}}, kBoth, "strPassDateTime", "cannot be read"},
    {"leap_day_is_a_day", {}, {{"strPassDateTime", "2028-02-29 08:30:00"}}, kBoth, "", ""},
    {"hour_25", {}, {{"strRedLightBeginTime", "2026-12-16 25:29:48"}}, kBoth, "strRedLightBeginTime", "cannot be read"},
    {"words_not_a_time", {}, {{"strPassDateTime", "yesterday"}}, kBoth, "strPassDateTime", "cannot be read"},
    {"form_unlike_the_devices_first", {}, {{"strPassDateTime", "2026/12/16 08:31:00"}}, kBoth, "strPassDateTime",
     "unlike this device's first date-time (9999-99-99 99:99:99)"},
    {"first_record_sets_the_form", {{"-", ""}}, {{"strPassDateTime", "2026/12/16 08:31:00"},
     {"strRedLightBeginTime", "2026/12/16 08:30:48"}}, kBoth, "", ""},
    {"speed_above_400", {}, {{"lSpeed", "950"}}, kBoth, "lSpeed", "a speed outside 0-400"},
    {"speed_below_0", {}, {{"lSpeed", "-3"}}, kBoth, "lSpeed", "outside 0-400"},
    {"speed_400_is_in_range", {}, {{"lSpeed", "400"}}, kBoth, "", ""},
    {"limit_above_400", {}, {{"lMiniLimitSpeed", "401"}}, kBoth, "lMiniLimitSpeed", "a speed limit outside 0-400"},
    {"speed_not_a_number", {}, {{"lSpeed", "fast"}}, kBoth, "lSpeed", "not a whole number"},
    {"empty_plate_on_a_violation", {}, {{"strLicense", ""}}, kBoth, "strLicense", "no plate on a violation"},
    {"empty_plate_not_a_violation", {}, {{"strLicense", ""}, {"strViolate", "0"}}, kBoth, "", ""},
    {"empty_plate_with_a_violation_type", {}, {{"strLicense", ""}, {"strViolate", ""}, {"strViolationType", "1303"}},
     kBoth, "strLicense", "no plate on a violation"},
    {"direction_not_a_number", {}, {{"strDirectionId", "N1"}}, kBoth, "strDirectionId", "not a number"},
    {"lane_not_a_number", {}, {{"strDriveWayId", "2a"}}, kBoth, "strDriveWayId", "not a number"},
    {"picture_slot_not_attached", {}, {}, {"strPicLocalPath1"}, "strPicLocalPath2", "not attached"},
    {"empty_slot_needs_no_file", {}, {{"strPicLocalPath2", ""}}, {"strPicLocalPath1"}, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Classes, ValueCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The forms are remembered per device: another device's first date-time sets its own.
TEST(ValueChecker, RemembersEachDevicesFormApart) {
    const Operation &op = *find_operation("SyncWriteVehicleInfo");
    ValueChecker checker;
    EXPECT_TRUE(checker.check(op, "A", upload(), kBoth).empty());
    const Fields compact = upload({{"strPassDateTime", "20261216083000"}, {"strRedLightBeginTime", "20261216082948"}});
    EXPECT_TRUE(checker.check(op, "B", compact, kBoth).empty());
    EXPECT_EQ(checker.check(op, "A", compact, kBoth).size(), 2u);
}

// An element means the same in every row that carries it: a row that left a meaning out (or
// gave another) would check that element's values unlike the other rows, or not at all.
TEST(ValueMeanings, AnElementMeansTheSameInEveryRow) {
    std::map<std::string_view, std::pair<ValueMeaning, std::string_view>> first;  // element -> meaning, its row
    for (const Operation &op : operations())
        for (const Parameter &p : op.parameters) {
            if (p.element.empty()) continue;
            const auto known = first.try_emplace(p.element, p.meaning, op.method).first;
            EXPECT_EQ(known->second.first, p.meaning)
                << p.element << " in " << op.method << " means otherwise than in " << known->second.second;
        }
}

}  // namespace
}  // namespace korvane::service
