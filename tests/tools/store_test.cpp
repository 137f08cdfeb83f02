// The service's store opened on what a crash can leave behind: a torn last line, attachment
// files of a record whose line was never written, .part files of uploads cut off. Each row is
// a store folder as found and what opening it must make of it.
#include "soap_request.hpp"
#include "store.hpp"
#include "tool_process.hpp"

#include <gtest/gtest.h>

namespace korvane::tool_test {
namespace {

struct Leftover {
    const char *name;
    std::string records;                    // records.jsonl as found
    std::vector<std::string> other_files;   // beside it
    std::uint64_t whole_lines;              // kept in records.jsonl
    std::string torn;                       // set aside ("" : nothing)
    std::uint64_t next;                     // the number the next record gets
};
void PrintTo(const Leftover &l, std::ostream *os) { *os << l.name; }

const std::string kLine1 = R"({"seq":1,"time":"t","operation":"WriteEnvStatus"})" "\n";
const std::string kLine2 = R"({"seq":2,"time":"t","operation":"WriteEnvStatus"})" "\n";

class StoreRecoveryTest : public ::testing::TestWithParam<Leftover> {};

TEST_P(StoreRecoveryTest, OpensWholeAndNumbersAfterEverythingIssued) {
    const Leftover &l = GetParam();
    TempDir dir;
    const auto folder = dir / "store";
    std::filesystem::create_directories(folder);
    write_file(folder / "records.jsonl", l.records);
    for (const std::string &name : l.other_files) write_file(folder / name, "x");

    service::Store store(folder);
    EXPECT_EQ(store.record_count(), l.whole_lines);
    const std::string kept = read_file(folder / "records.jsonl");
    EXPECT_EQ(kept, l.records.substr(0, l.records.size() - l.torn.size()));
    if (l.torn.empty()) {
        EXPECT_FALSE(store.torn_line_file());
    } else {
        ASSERT_TRUE(store.torn_line_file());
        EXPECT_EQ(read_file(*store.torn_line_file()), l.torn);
    }
    for (const auto &e : std::filesystem::directory_iterator(folder))
        EXPECT_NE(e.path().extension(), ".part") << e.path();

    service::SoapRequest request;
    request.operation = find_operation("WriteEnvStatus");
    EXPECT_EQ(store.save(request, std::nullopt, std::nullopt), l.next);
    const std::vector<std::string> lines = read_lines(folder / "records.jsonl");
    ASSERT_EQ(lines.size(), l.whole_lines + 1);
    EXPECT_EQ(lines.back().rfind("{\"seq\":" + std::to_string(l.next) + ",", 0), 0u) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, StoreRecoveryTest,
    ::testing::Values(
        Leftover{"empty", "", {}, 0, "", 1},
        Leftover{"whole_lines", kLine1 + kLine2, {}, 2, "", 3},
        Leftover{"torn_last_line_with_the_highest_number", kLine1 + kLine2 + R"({"seq":3,"time":"2024-0)", {}, 2,
                 R"({"seq":3,"time":"2024-0)", 4},
        Leftover{"torn_line_without_a_number", kLine1 + "{\"se", {}, 1, "{\"se", 2},
        Leftover{"attachment_of_a_line_never_written", kLine1 + kLine2, {"000009-SyncWriteVehicleInfo-1.jpg"}, 2, "", 10},
        Leftover{"part_files_of_cut_uploads", kLine1, {"incoming-a1b2c3.part", "incoming-d4e5f6.part"}, 1, "", 2},
        Leftover{"highest_number_not_last", R"({"seq":7,"x":1})" "\n" + kLine2, {}, 2, "", 8}),
    [](const auto &info) { return std::string(info.param.name); });

// A second service on one store would interleave numbers: the store is taken by one.
TEST(StoreLockTest, ASecondOpeningOfOneStoreIsRefused) {
    TempDir dir;
    service::Store first(dir / "store");
    try {
        service::Store second(dir / "store");
        ADD_FAILURE() << "the store was opened twice";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("in use by another service"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace korvane::tool_test
