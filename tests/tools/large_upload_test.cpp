// An upload past 4 GiB through `korvane call` to `korvane serve`: the agent sends the file in
// chunked DIME records, the service joins them and stores the file byte for byte. On a 32-bit
// system this is where narrow file offsets would cut, wrap or refuse the file.
#include "tool_process.hpp"

#include <korvane/operations.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace korvane::tool_test {
namespace {

static_assert(sizeof(off_t) >= sizeof(std::uint64_t), "built without 64-bit file offsets");

// Descriptor closed on every path out of a test.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

struct LargeUpload {
    const char *name;
    std::uint64_t size;
};
void PrintTo(const LargeUpload &u, std::ostream *os) { *os << u.name; }

// The non-zero bytes of the sparse file: first and last, and either side of every boundary
// where 32-bit arithmetic or a DIME chunk (0xFFFFFFFC bytes) ends.
std::set<std::uint64_t> marker_offsets(std::uint64_t size) {
    std::set<std::uint64_t> at{0, size - 1};
    for (std::uint64_t b : {0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFCull, 0xFFFFFFFFull, 0x100000000ull})
        for (std::uint64_t o : {b - 1, b, b + 1})
            if (o < size) at.insert(o);
    return at;
}
char marker(std::uint64_t at) { return static_cast<char>((at * 131 + 7) | 1); }

class LargeUploadTest : public ::testing::TestWithParam<LargeUpload> {};

TEST_P(LargeUploadTest, TheServiceStoresTheWholeFileByteForByte) {
    const std::uint64_t size = GetParam().size;
    TempDir dir;
    const auto source = dir / "long.avi";
    const std::set<std::uint64_t> markers = marker_offsets(size);
    {
        Fd out(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(out.fd, 0);
        ASSERT_EQ(::ftruncate(out.fd, static_cast<off_t>(size)), 0);
        for (std::uint64_t at : markers) {
            const char byte = marker(at);
            ASSERT_EQ(::pwrite(out.fd, &byte, 1, static_cast<off_t>(at)), 1);
        }
    }

    ServeProcess service(dir / "store", {"--max-body", "6GiB"});
    // Every text parameter a word, every number 7, the one file in the first picture's place.
    std::vector<std::string> args{"call", "NSyncWriteVehicleInfo"};
    for (const Parameter &p : find_operation("NSyncWriteVehicleInfo")->parameters) {
        const std::string name(p.name);
        const std::string value = name == "lpszPicLocalPath1" ? source.string()
                                  : name.starts_with("lpszPicLocalPath") ? ""
                                  : p.is_number()                        ? "7"
                                                                         : "v";
        args.push_back(name + "=" + value);
    }
    for (const char *a : {"--device", "dev-7", "--endpoint"}) args.emplace_back(a);
    args.push_back(service.url());
    const RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> lines = read_lines(dir / "store" / "records.jsonl");
    ASSERT_EQ(lines.size(), 3u);  // login, the upload, logout
    const auto record = nlohmann::json::parse(lines[1]);
    ASSERT_EQ(record["attachments"].size(), 1u) << lines[1];
    EXPECT_EQ(record["attachments"][0]["bytes"], size);
    const auto stored = dir / "store" / record["attachments"][0]["file"].get<std::string>();

    Fd in(::open(stored.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.fd, 0) << stored;
    struct stat info {};
    ASSERT_EQ(::fstat(in.fd, &info), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(info.st_size), size);
    // Zero everywhere but at the markers.
    std::vector<char> block(8 << 20), expected(block.size());
    auto next = markers.begin();
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
        const ssize_t n = ::pread(in.fd, block.data(), want, static_cast<off_t>(at));
        ASSERT_GT(n, 0) << "read at " << at;
        const auto got = static_cast<std::size_t>(n);
        std::fill_n(expected.begin(), got, '\0');
        for (; next != markers.end() && *next < at + got; ++next) expected[*next - at] = marker(*next);
        if (std::memcmp(block.data(), expected.data(), got) != 0) {
            const auto differ = std::mismatch(block.begin(), block.begin() + n, expected.begin());
            FAIL() << "the stored file differs at " << at + static_cast<std::uint64_t>(differ.first - block.begin());
        }
        at += got;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeUploadTest,
                         ::testing::Values(LargeUpload{"OnePast4GiB", 0x100000001ull}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::tool_test
