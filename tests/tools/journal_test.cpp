// The service's journal: the ring of recent requests stays within its limits, and the raw bytes
// of rejected requests are kept on disk within theirs, the oldest dropped first, across restarts.
#include "journal.hpp"
#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace korvane::service {
namespace {

namespace fs = std::filesystem;
using tool_test::TempDir;

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

JournalEntry entry_for(std::string operation, std::string envelope = {}) {
    JournalEntry e;
    e.operation = std::move(operation);
    e.envelope = std::move(envelope);
    return e;
}

TEST(JournalRing, KeepsTheNewestEntriesWithinItsCount) {
    TempDir dir;
    JournalLimits limits;
    limits.entries = 3;
    Journal journal(dir / "rejected", limits);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(journal.add(entry_for("op" + std::to_string(i))), static_cast<std::uint64_t>(i));

    const auto all = journal.since(0, 100);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.front().id, 3u);
    EXPECT_EQ(all.back().operation, "op5");
    EXPECT_EQ(journal.last_id(), 5u);
    EXPECT_FALSE(journal.find(2));
    ASSERT_TRUE(journal.find(4));
    EXPECT_EQ(journal.find(4)->operation, "op4");

    // Entries after an id, and only the newest of them when more are asked than allowed.
    const auto after3 = journal.since(3, 100);
    ASSERT_EQ(after3.size(), 2u);
    EXPECT_EQ(after3.front().id, 4u);
    const auto newest = journal.since(0, 1);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest.front().id, 5u);
    EXPECT_TRUE(journal.since(5, 100).empty());
    EXPECT_FALSE(fs::exists(dir / "rejected"));  // made only when a request is kept
}

TEST(JournalRing, StaysWithinItsSizeAndCutsLongEnvelopesAtACharacter) {
    TempDir dir;
    JournalLimits limits;
    limits.entry_bytes = 64u << 10;
    limits.envelope_bytes = 10u << 10;
    Journal journal(dir / "rejected", limits);
    // "京" is three bytes: the cut may not split it.
    std::string envelope = "a";
    while (envelope.size() < 20u << 10) envelope += "京";
    for (int i = 0; i < 50; ++i) journal.add(entry_for("op", envelope));

    const auto all = journal.since(0, 1000);
    EXPECT_LT(all.size(), 10u);
    EXPECT_GT(all.size(), 1u);
    const JournalEntry &last = all.back();
    EXPECT_TRUE(last.envelope_cut);
    EXPECT_LE(last.envelope.size(), 10u << 10);
    EXPECT_EQ((last.envelope.size() - 1) % 3, 0u) << "cut inside a character";
}

TEST(JournalKept, KeepsRejectedBytesWithinCountAndSizeOldestFirstAndAfterARestart) {
    TempDir dir;
    const fs::path folder = dir / "rejected";
    JournalLimits limits;
    limits.kept_files = 3;
    limits.kept_bytes = 1000;
    {
        Journal journal(folder, limits);
        std::vector<std::string> kept;
        for (int i = 0; i < 4; ++i) {
            auto capture = journal.capture();
            capture->write("POST / HTTP/1.1\r\n\r\n");
            capture->write("body " + std::to_string(i));
            kept.push_back(capture->keep(i % 2 ? "E011" : "E001"));
        }
        EXPECT_EQ(kept[0], "000001-E001.http");
        EXPECT_EQ(kept[3], "000004-E011.http");
        // Three files at most: the first one went.
        EXPECT_EQ(names_in(folder), (std::set<std::string>{kept[1], kept[2], kept[3]}));
        EXPECT_FALSE(journal.is_kept(kept[0]));
        EXPECT_TRUE(journal.is_kept(kept[3]));
        EXPECT_FALSE(journal.is_kept("../records.jsonl"));
        EXPECT_EQ(read_file(folder / kept[3]), "POST / HTTP/1.1\r\n\r\nbody 3");

        // One large request pushes out the others to stay within the size.
        auto large = journal.capture();
        large->write(std::string(980, 'x'));
        const std::string name = large->keep("E003");
        EXPECT_EQ(name, "000005-E003.http");
        EXPECT_EQ(names_in(folder), (std::set<std::string>{name}));

        // A capture never kept leaves nothing behind.
        auto dropped = journal.capture();
        dropped->write(std::string(300u << 10, 'y'));  // more than is held in memory
        dropped.reset();
        EXPECT_EQ(names_in(folder), (std::set<std::string>{name}));
    }
    // A scratch file of a run that ended mid-request is removed; numbering goes on; the
    // limits apply to what is found.
    std::ofstream(folder / ".incoming-7") << "half";
    std::ofstream(folder / "000009-E011.http") << std::string(200, 'z');
    Journal journal(folder, limits);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"000009-E011.http"}));  // 980 + 200 > 1000
    auto capture = journal.capture();
    capture->write("next");
    EXPECT_EQ(capture->keep("E002"), "000010-E002.http");
}

TEST(JournalKept, CutsOneRequestAtItsLimitAcrossMemoryAndScratchFile) {
    TempDir dir;
    JournalLimits limits;
    limits.kept_file_bytes = 400u << 10;  // beyond what is held in memory
    Journal journal(dir / "rejected", limits);
    auto capture = journal.capture();
    std::string sent;
    for (int i = 0; i < 100; ++i) {
        const std::string chunk(10u << 10, static_cast<char>('a' + i % 26));
        capture->write(chunk);
        sent += chunk;
    }
    EXPECT_EQ(capture->bytes(), sent.size());
    EXPECT_EQ(capture->kept(), 400u << 10);
    const std::string name = capture->keep("E003");
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(read_file(dir / "rejected" / name), sent.substr(0, 400u << 10));
    EXPECT_EQ(names_in(dir / "rejected"), (std::set<std::string>{name}));
}

struct MaskCase {
    const char *name;
    const char *envelope;
    const char *masked;
};
void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.name; }

class JournalMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(JournalMask, HidesSessionIds) {
    EXPECT_EQ(Journal::mask_sessions(GetParam().envelope), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, JournalMask,
    ::testing::Values(
        MaskCase{"sid", "<logout><sid>123456789</sid></logout>", "<logout><sid>***</sid></logout>"},
        MaskCase{"sessionId", "<querySyncTime><sessionId>42</sessionId></querySyncTime>",
                 "<querySyncTime><sessionId>***</sessionId></querySyncTime>"},
        MaskCase{"prefix_and_attribute", "<a><ns:sid xsi:type=\"xsd:string\">9</ns:sid><sidx>1</sidx></a>",
                 "<a><ns:sid xsi:type=\"xsd:string\">***</ns:sid><sidx>1</sidx></a>"},
        MaskCase{"empty_element_stays", "<a><sid/><strDeviceId>sid</strDeviceId></a>",
                 "<a><sid/><strDeviceId>sid</strDeviceId></a>"},
        MaskCase{"cut_envelope", "<a><sid>12345", "<a><sid>***"}),
    [](const auto &info) { return std::string(info.param.name); });

// The raw bytes kept of a rejected request: each byte of a session id masked, so that offsets
// in the file stay true; element names compare without case there.
class JournalMaskInPlace : public ::testing::TestWithParam<MaskCase> {};

TEST_P(JournalMaskInPlace, HidesSessionIdsKeepingTheLength) {
    std::string bytes = GetParam().envelope;
    Journal::mask_sessions_in_place(bytes);
    EXPECT_EQ(bytes, GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    RawBytes, JournalMaskInPlace,
    ::testing::Values(
        MaskCase{"sid", "<logout><sid>123456789</sid></logout>", "<logout><sid>*********</sid></logout>"},
        MaskCase{"any_case_and_prefix", "<q><m:SessionID a=\"1\">42</m:SessionID></q>", "<q><m:SessionID a=\"1\">**</m:SessionID></q>"},
        MaskCase{"empty_elements_stay", "<a><sid/><sid></sid></a>", "<a><sid/><sid></sid></a>"},
        MaskCase{"cut_request", "POST / HTTP/1.1\r\n\r\n<a><sid>12345", "POST / HTTP/1.1\r\n\r\n<a><sid>*****"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::service
