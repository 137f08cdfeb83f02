// The outbox on a full disk: a small tmpfs (root; skipped with the reason otherwise). A put that
// does not fit is refused clearly, the records before it stay whole, and puts work again once
// space is freed.
#include "outbox_support.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace korvane::outbox_test {
namespace {

// A tmpfs of `size` mounted on a folder of its own, unmounted with the object.
class SmallDisk {
public:
    explicit SmallDisk(const std::string &size) {
        const std::string options = "size=" + size;
        if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
            why_ = std::string("a small tmpfs needs root (mount failed: ") + std::strerror(errno) + ")";
    }
    ~SmallDisk() {
        if (why_.empty()) ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    const std::string &why_not() const { return why_; }
    std::string operator/(const std::string &name) const { return folder_ / name; }

private:
    Folder folder_;
    std::string why_;
};

struct FullRow {
    const char *name;
    std::uint64_t reserve;  // free-disk reserve of the outbox
    // Whether the disk is filled by a file of another writer's, up to a free space that passes
    // the outbox's own check but cannot hold the copies' blocks: the copy meets ENOSPC.
    bool squeeze;
    const char *text;       // in the refusal
};
void PrintTo(const FullRow &row, std::ostream *os) { *os << row.name; }

class FullDisk : public ::testing::TestWithParam<FullRow> {};

TEST_P(FullDisk, RefusedClearlyEarlierRecordsIntactPutsWorkAgainOnceFreed) {
    const FullRow &row = GetParam();
    SmallDisk disk("3m");
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    Folder host;  // the host's pictures live elsewhere
    std::vector<std::string> pictures;
    for (int k = 0; k < 3; ++k) {
        pictures.push_back(host / ("p" + std::to_string(k) + ".jpg"));
        write_random_file(pictures.back(), 150000, static_cast<unsigned>(k));
    }
    OutboxOptions options = test_options();
    options.limits.reserve_bytes = row.reserve;
    auto outbox = open_outbox(disk / "ob", options);
    const auto args = record_arguments(row_with_files(), "full", pictures);
    std::vector<std::uint64_t> stored;
    PutResult refused;
    const std::string filler = disk / "filler";
    if (row.squeeze) {
        for (int i = 0; i < 2; ++i) stored.push_back(outbox->put(row_with_files().dispid, args.variants()).id);
        const std::uint64_t incoming = 3 * 150000 + 400;
        const std::uint64_t leave = (incoming + 4095) / 4096 * 4096;  // 111 blocks are needed
        struct statvfs fs {};
        ASSERT_EQ(::statvfs((disk / "ob").c_str(), &fs), 0);
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        ASSERT_GT(free, leave);
        write_random_file(filler, free - leave, 9);
    }
    for (int i = 0; i < 40; ++i) {
        PutResult r = outbox->put(row_with_files().dispid, args.variants());
        if (!r.ok()) {
            refused = std::move(r);
            break;
        }
        stored.push_back(r.id);
    }
    ASSERT_FALSE(refused.ok()) << "the disk never filled";
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(refused.error.code, OutboxCode::full) << refused.error.text;
    EXPECT_NE(refused.error.text.find(row.text), std::string::npos) << refused.error.text;
    EXPECT_NE(refused.error.text.find("nothing was stored"), std::string::npos) << refused.error.text;
    // The records before are whole, and nothing of the refused one is left.
    std::uint64_t quarantined = 1;
    ASSERT_TRUE(outbox->verify(&quarantined).ok());
    EXPECT_EQ(quarantined, 0u);
    const auto kept = outbox->list();
    ASSERT_EQ(kept.size(), stored.size());
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(disk / "ob/files")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 3 * stored.size()) << "a copy of the refused put was left";
    // Space freed (the other writer's file gone, or two records dropped as a delivery would):
    // puts work again.
    if (row.squeeze) {
        std::filesystem::remove(filler);
    } else {
        ASSERT_TRUE(outbox->drop(stored[0]).ok());
        ASSERT_TRUE(outbox->drop(stored[1]).ok());
    }
    const PutResult again = outbox->put(row_with_files().dispid, args.variants());
    EXPECT_TRUE(again.ok()) << again.error.text;
}

const FullRow kFullRows[] = {
    {"CopyMeetsENOSPC", 0, true, "No space left on device"},
    {"PastTheFreeSpace", 0, false, "the disk is too full"},
    {"ReserveKeepsRoom", 1u << 20, false, "must stay free"},
};
INSTANTIATE_TEST_SUITE_P(Rows, FullDisk, ::testing::ValuesIn(kFullRows), [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::outbox_test
