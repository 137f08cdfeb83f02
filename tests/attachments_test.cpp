// The attachment-carrying operations end to end: the DIME request the loopback service
// receives, files that cannot be attached or change while being sent, upload progress, and
// a gSOAP service as an independent reader of what the agent sends.
#include "test_service.hpp"

#include "soap/dime.hpp"
#include "soap/posix/curl_transport.hpp"
#include "soap/xml_writer.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

// Runs three vehicle-record calls of an Agent and checks both what arrives at the other end and
// what the call returns. AttachmentTest starts a session, sets the reply and fills a temporary
// folder; call() puts seven path texts into the chosen operation, and the parameterized suites
// vary operation, files and transport. Received bytes are parsed back into records and compared
// with the files on disk, while calls that are refused or fail must leave request_count() at 0.
// The last tests, built when KORVANE_GSOAP_PEER is defined, start a separate process and compare
// the sizes, types and hashes it reports.
extern char **environ;

namespace korvane {
namespace {

using test::TestService;
using Paths = std::array<Text, 7>;  // seven pictures, or six pictures and the video

// Selects the agent method that call() runs. A new value also needs its case in failure_code(),
// soap_action() and path_element(), which hold what the tests expect for it.
enum class Op { sync, nsync, mobile };

// The number in front of the "^" in the result of a call that failed.
const char *failure_code(Op op) { return op == Op::mobile ? "2199" : "8199"; }

// The double quotes belong to the expected header value. The final return is reached only for a
// value outside the enumeration.
const char *soap_action(Op op) {
    switch (op) {
        case Op::sync: return "\"uri:syncWriteVehicleInfo\"";
        case Op::nsync: return "\"uri:NSyncWriteVehicleInfo\"";
        case Op::mobile: return "\"uri:writeMobileEPVInfo\"";
    }
    return "";
}

// The element that carries the k-th path (0-based) of an operation.
std::string path_element(Op op, std::size_t k) {
    // The mobile operation has six pictures, so its index 6 is the video; for the other two the
    // same index is "strPicLocalPath7".
    if (op == Op::mobile && k == 6) return "strVideoLocalPath1";
    return "strPicLocalPath" + std::to_string(k + 1);
}

// One call of the operation, every other text present.
std::string call(Agent &agent, Op op, const Paths &p) {
    // All texts but the seven paths are fixed, so a difference between two results comes from the
    // paths alone. An entry of std::nullopt is passed on as an absent text, which is not the same
    // as the empty text "".
    switch (op) {
        case Op::sync:
            return agent.SyncWriteVehicleInfo("dev-1", "veh-1", "01", "N", "2", "京A12345", "02",
                                              "2024-06-11 08:00:00", "", "", 72, 80, 60, "1625", "",
                                              5, "蓝", "K33", p[0], p[1], p[2], p[3], p[4], p[5], p[6],
                                              "remote", "0", "1");
        case Op::nsync:
            return agent.NSyncWriteVehicleInfo("dev-1", "veh-1", "01", "N", "2", "京A12345", "02",
                                               "2024-06-11 08:00:00", "", "", 72, 80, 60, "1625", "",
                                               5, "蓝", "K33", p[0], p[1], p[2], p[3], p[4], p[5],
                                               p[6], "remote", "0", "1", "白", std::nullopt,
                                               std::nullopt, std::nullopt);
        case Op::mobile:
            return agent.writeMobileEPVInfo(
                "dev-1", "veh-1", "01", "N", "north", "2", "京A12345", "02", "2024-06-11 08:00:00",
                "", "", "place-7", "Main St", 72, 80, 60, "1625", "", 5, "蓝", "K33", p[0], p[1],
                p[2], p[3], p[4], p[5], p[6], "remote", "0", "1", "dept", "src", 1200, 35, "白",
                "police-1", "110000", "13800000000", "xj-1", "Li", "cgd-1", std::nullopt,
                std::nullopt, std::nullopt);
    }
    return {};
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-attach-XXXXXX").string();
        // mkdtemp() writes the chosen name over the X characters in place, so it needs a writable
        // string, and path_ is taken from it only afterwards. If it fails, the constructor throws
        // and the destructor does not run.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        // Both calls take an error_code, so that a failed clean-up does not throw out of the
        // destructor. The owner's rights are given back first, since removing entries needs write
        // access to the folder.
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path &path() const { return path_; }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string. The extra parentheses round the first
// iterator keep the statement from being parsed as a function declaration.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // ASSERT_TRUE returns from this function only, which must therefore be void; the caller goes
    // on after a failure unless it checks for one.
    ASSERT_TRUE(out.good()) << path;
}

// Runs in a folder of its own while it lives, so that relative paths (" ") resolve there.
class InFolder {
public:
    // The current folder belongs to the whole process. It is saved in the initializer, before the
    // body changes it, and the destructor goes back to it.
    explicit InFolder(const std::filesystem::path &folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// A logged-in agent, a loopback service, and a folder of picture and video files.
class AttachmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::start_session(agent, service);
        // A fatal failure inside start_session() leaves only that helper, so it has to be looked
        // for here to stop the test.
        ASSERT_FALSE(HasFatalFailure());
        service.reply_with(test::soap_reply("OK"));
        // Each file of a distinct size, so that every padding shows, and distinct content.
        const std::pair<const char *, std::size_t> files[] = {
            {"p1.jpg", 1021}, {"p2.png", 2022}, {"p3.bmp", 3023}, {"p4.gif", 4024},
            {"p5.jpg", 0},    {"p6.jpeg", 6026}, {"p7.jpg", 7027}, {"clip.mp4", 300001},
            {" ", 33},
        };
        // The first four sizes leave 1, 2, 3 and 0 when divided by 4, so DIME's padding to four
        // bytes is met in each length, and p5.jpg covers the empty payload.
        for (const auto &[name, size] : files) {
            std::string content(size, '\0');
            // The size is mixed into the pattern, so files differ from their first bytes on:
            // p1.jpg with 1021 bytes starts FD 04, because 1021 & 0xFF is 0xFD and adding 7 wraps
            // to 4.
            for (std::size_t k = 0; k < size; ++k) content[k] = static_cast<char>((k * 7 + size) & 0xFF);
            write_file(dir.file(name), content);
        }
    }
    // The path text for a file name: "" stays empty, " " stays relative, others are full.
    std::string path_of(const std::string &name) const {
        // The blank can stay relative because the member `here` has made the test folder the
        // current one.
        return name.empty() || name == " " ? name : dir.file(name);
    }

    // The order of the members matters. `here` needs dir to exist, and as members are destroyed in
    // reverse, the process leaves the folder before TempDir removes it.
    TempDir dir;
    InFolder here{dir.path()};
    TestService service;
    Agent agent;
};

// --- What the service receives -------------------------------------------------------------

struct SendCase {
    const char *name;
    Op op;
    std::array<std::string, 7> files;    // names in the folder, "" for an empty path
    std::vector<std::string> attached;   // names, in the order they must arrive
    // Runs parallel to `attached`: types[k] is the media type expected for attached[k].
    std::vector<std::string> types;
};
// GoogleTest finds this overload by argument and prints the case's name instead of its bytes.
void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }

// The agent's own transport (which sends files with sendfile) and libcurl.
const char *const kTransports[] = {"auto", "curl"};

// Each case runs once with each transport, so both have to put the same message on the wire.
class AttachmentsSent : public AttachmentTest,
                        public ::testing::WithParamInterface<std::tuple<SendCase, const char *>> {};

TEST_P(AttachmentsSent, AsDimeRecordsAfterTheEnvelopeInListOrder) {
    const SendCase &c = std::get<0>(GetParam());
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    Paths paths;
    // Kept for the whole test because the same texts are looked for in the envelope further down.
    std::array<std::string, 7> texts;
    for (std::size_t k = 0; k < 7; ++k) {
        texts[k] = path_of(c.files[k]);
        paths[k] = texts[k];
    }
    ASSERT_EQ(call(agent, c.op, paths), "OK");
    ASSERT_EQ(service.request_count(), 1u);
    const test::RecordedRequest request = service.last_request();
    EXPECT_EQ(request.header("Content-Type"), "application/dime");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.header("SOAPAction"), soap_action(c.op));

    const std::string &body = request.body;
    // The first parse lists single records, the second whole payloads with their chunks joined.
    // Equal counts below therefore mean that nothing was chunked.
    const auto records = parse_dime_records(body);
    const auto payloads = parse_dime(body);
    ASSERT_EQ(payloads.size(), c.attached.size() + 1);
    // The envelope's header, byte for byte: VERSION 1 with MB (and ME when alone), TNF 2, a
    // 41-byte "uuid:" id, the 41-byte envelope type, the envelope's length.
    const std::uint32_t length = static_cast<std::uint32_t>(payloads[0].data.size());
    // The first byte holds five bits of version, then MB, ME and CF: 00001 100 is 0x0C, and with
    // ME set as well 00001 110 is 0x0E. The type format sits in the upper half of 0x20, 0x29 is
    // 41, and lengths go high byte first, so 300 would end in 01 2C.
    const std::string header{static_cast<char>(c.attached.empty() ? 0x0E : 0x0C), 0x20, 0, 0, 0, 0x29, 0,
                             0x29, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                             static_cast<char>(length >> 8), static_cast<char>(length)};
    EXPECT_EQ(body.substr(0, 12), header);
    EXPECT_EQ(records[0].type, kDimeEnvelopeType);
    EXPECT_TRUE(records[0].id.starts_with("uuid:"));
    EXPECT_EQ(records.size(), payloads.size()) << "small files are never chunked";

    // The body names every path, empty ones included, in its own element.
    const std::string &envelope = payloads[0].data;
    // The comparison is with the plain text, so it relies on the paths holding no character that
    // the writer escapes.
    for (std::size_t k = 0; k < 7; ++k) {
        const std::string element = path_element(c.op, k);
        EXPECT_NE(envelope.find("<" + element + ">" + texts[k] + "</" + element + ">"), std::string::npos)
            << element;
    }
    // Starts with the envelope's own id, so an attachment that repeated it would be caught too.
    std::set<std::string> ids{payloads[0].id};
    for (std::size_t k = 0; k < c.attached.size(); ++k) {
        const DimePayload &p = payloads[k + 1];
        // Compared with the file on disk by position, so a wrong order fails as surely as wrong
        // content. A path given twice must arrive as two payloads, each with its own id.
        EXPECT_EQ(p.data, read_file(dir.file(c.attached[k]))) << "attachment " << k << " is not " << c.attached[k];
        EXPECT_EQ(p.tnf, Tnf::media_type);
        EXPECT_EQ(p.type, c.types[k]);
        EXPECT_TRUE(ids.insert(p.id).second) << "repeated id " << p.id;
    }
}

const std::string E;  // an empty path

// Nine cases with two transports make 18 tests, named like "SyncAllPathsEmpty_auto". An empty path
// attaches nothing, but the empty file p5.jpg is still attached, and the blank, having no
// extension, is expected as "application/octet-stream".
INSTANTIATE_TEST_SUITE_P(
    Requests, AttachmentsSent,
    ::testing::Combine(::testing::Values(
        SendCase{"SyncAllPathsEmpty", Op::sync, {E, E, E, E, E, E, E}, {}, {}},
        SendCase{"SyncOnlyTheSeventh", Op::sync, {E, E, E, E, E, E, "p7.jpg"}, {"p7.jpg"}, {"image/jpeg"}},
        SendCase{"SyncThirdAndFifthThirdFirst", Op::sync, {E, E, "p3.bmp", E, "p5.jpg", E, E},
                 {"p3.bmp", "p5.jpg"}, {"image/bmp", "image/jpeg"}},
        SendCase{"SyncSamePathTwice", Op::sync, {"p1.jpg", "p1.jpg", E, E, E, E, E}, {"p1.jpg", "p1.jpg"},
                 {"image/jpeg", "image/jpeg"}},
        SendCase{"SyncABlankIsAPath", Op::sync, {E, E, E, " ", E, E, E}, {" "}, {"application/octet-stream"}},
        SendCase{"NSyncAllSeven", Op::nsync,
                 {"p1.jpg", "p2.png", "p3.bmp", "p4.gif", "p5.jpg", "p6.jpeg", "p7.jpg"},
                 {"p1.jpg", "p2.png", "p3.bmp", "p4.gif", "p5.jpg", "p6.jpeg", "p7.jpg"},
                 {"image/jpeg", "image/png", "image/bmp", "image/gif", "image/jpeg", "image/jpeg", "image/jpeg"}},
        SendCase{"NSyncAllPathsEmpty", Op::nsync, {E, E, E, E, E, E, E}, {}, {}},
        SendCase{"MobileVideoAfterThePictures", Op::mobile, {"p2.png", E, E, E, E, "p6.jpeg", "clip.mp4"},
                 {"p2.png", "p6.jpeg", "clip.mp4"}, {"image/png", "image/jpeg", "video/mp4"}},
        SendCase{"MobileAllPathsEmpty", Op::mobile, {E, E, E, E, E, E, E}, {}, {}}),
        ::testing::ValuesIn(kTransports)),
    [](const auto &info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param); });

// One refusal, to show that an absent path is refused before any file is looked at; the
// refusals as a whole are tested with the other operations.
TEST_F(AttachmentTest, AnAbsentPathIsRefusedBeforeAnyFileIsOpened) {
    // The first path names a missing file and the fourth is absent. Were files opened first, the
    // result would name the missing one; instead it names lpszPicLocalPath4.
    Paths paths{"/no/such/file.jpg", E, E, std::nullopt, E, E, E};
    EXPECT_EQ(call(agent, Op::sync, paths), "4100^lpszPicLocalPath4");
    EXPECT_EQ(agent.last_outcome(), Outcome::refused);
    EXPECT_EQ(service.request_count(), 0u);
}

// --- Files that cannot be attached ------------------------------------------------------------

struct BadFileCase {
    const char *name;
    Op op;
    std::size_t slot;     // which path names the bad file
    const char *file;     // relative to the folder; made by `make` first
    // Left null when the folder already gives the wanted failure, and then not called.
    std::function<void(const TempDir &)> make;
    // Expected from last_status() and, by way of status_message(), in the text of the result.
    std::uint32_t status;
    bool needs_permissions;  // skipped as root, who reads anything
};
void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class AttachmentRefused : public AttachmentTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(AttachmentRefused, FailsWithTheCauseAndThePathAndSendsNothing) {
    const BadFileCase &c = GetParam();
    if (c.needs_permissions && ::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
    if (c.make) c.make(dir);
    // The blank is not joined to the folder, so it must show up at the end of the error text just
    // as it was passed.
    const std::string bad = c.file[0] == ' ' ? std::string(c.file) : dir.file(c.file);
    const std::string good = dir.file("p1.jpg");
    // No case uses slot 0, so the good file stays in place and shows that one usable attachment
    // does not lead to a partly sent request.
    Paths paths{good, E, E, E, E, E, E};  // a good file before the bad one
    paths[c.slot] = bad;
    const std::string result = call(agent, c.op, paths);
    // The form is the operation's code, "^", the message of the status, ": " and the path exactly
    // as given.
    EXPECT_EQ(result, std::string(failure_code(c.op)) + "^" + status_message(c.status) + ": " + bad);
    EXPECT_EQ(agent.last_outcome(), Outcome::failed);
    EXPECT_EQ(agent.last_status(), c.status);
    EXPECT_EQ(service.request_count(), 0u);
}

// The cases cover a missing name, a missing folder, a regular file used as a folder, and things
// that exist but are no regular file. An ordinary blocking open of a FIFO for reading waits for a
// writer, and none comes here, so that case also needs the call to return by itself.
INSTANTIATE_TEST_SUITE_P(
    Files, AttachmentRefused,
    ::testing::Values(
        BadFileCase{"MissingFile", Op::sync, 2, "missing.jpg", nullptr, status::file_not_found, false},
        BadFileCase{"MissingFolder", Op::nsync, 6, "no-folder/p.jpg", nullptr, status::path_not_found, false},
        BadFileCase{"FileInPlaceOfAFolder", Op::sync, 1, "p2.png/p.jpg", nullptr, status::path_not_found, false},
        BadFileCase{"ABlankNamingNoFile", Op::mobile, 3, " ",
                    [](const TempDir &d) { std::filesystem::remove(d.file(" ")); }, status::file_not_found,
                    false},
        BadFileCase{"Directory", Op::mobile, 6, "videos",
                    [](const TempDir &d) { std::filesystem::create_directory(d.file("videos")); },
                    status::not_regular_file, false},
        BadFileCase{"Fifo", Op::sync, 4, "pipe.jpg",
                    [](const TempDir &d) { ASSERT_EQ(::mkfifo(d.file("pipe.jpg").c_str(), 0600), 0); },
                    status::not_regular_file, false},
        BadFileCase{"Unreadable", Op::mobile, 1, "locked.jpg",
                    [](const TempDir &d) {
                        // Written before the mode is taken away, as it could not be opened for
                        // writing afterwards. TempDir can still remove it, because that depends on
                        // the rights of the folder.
                        write_file(d.file("locked.jpg"), "secret");
                        ::chmod(d.file("locked.jpg").c_str(), 0);
                    },
                    status::access_denied, true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- A file that changes while it is being sent -----------------------------------------------

struct ChangeCase {
    const char *name;
    std::int64_t change;  // bytes added to (or, negative, taken from) the file mid-upload
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class AttachmentChanges : public AttachmentTest,
                          public ::testing::WithParamInterface<std::tuple<ChangeCase, const char *>> {};

// The length of the message is announced before its body, so a size that changes later can no
// longer be put right in the request; the call has to fail and name the file.
TEST_P(AttachmentChanges, MidUploadFailsTheCallWithFileChanged) {
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    // Large enough that it is still being sent when the first progress report comes.
    constexpr std::uint64_t kSize = 32u << 20;
    const std::string moving = dir.file("moving.mp4");
    write_file(moving, "");
    // Extending the empty file gives 32 MiB that read as zeros, without writing them out.
    std::filesystem::resize_file(moving, kSize);
    bool changed = false;
    std::uint64_t sent_at_change = 0, total = 0;
    agent.set_progress([&](std::uint64_t sent, std::uint64_t all) {
        // Changes the file once only, and not before some bytes have been reported as sent, so
        // that the upload is truly under way.
        if (changed || sent == 0) return;
        changed = true;
        sent_at_change = sent;
        total = all;
        // Shrinking by 31 MiB leaves 1 MiB, too little for what was announced. Growing by one byte
        // leaves enough to read, so there it takes a look at the file's size to notice the change.
        std::filesystem::resize_file(moving, kSize + std::get<0>(GetParam()).change);
    });
    const std::string result = call(agent, Op::mobile, Paths{dir.file("p1.jpg"), E, E, E, E, E, moving});
    // This check and the next prove that the file changed in the middle of the upload; without
    // them the test could pass or fail for another reason.
    ASSERT_TRUE(changed);
    ASSERT_LT(sent_at_change, total) << "the file changed only after the upload";
    EXPECT_EQ(result, "2199^" + status_message(status::file_changed) + ": " + moving);
    EXPECT_EQ(agent.last_status(), status::file_changed);
    EXPECT_EQ(service.request_count(), 0u) << "the service saw a whole request";
}

// The cast comes before the minus sign: negating the unsigned 31u << 20 would wrap to a large
// positive number, while this gives -32505856.
INSTANTIATE_TEST_SUITE_P(Changes, AttachmentChanges,
                         ::testing::Combine(::testing::Values(ChangeCase{"Shrinks", -static_cast<std::int64_t>(31u << 20)},
                                                              ChangeCase{"Grows", 1}),
                                            ::testing::ValuesIn(kTransports)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

// --- Progress -----------------------------------------------------------------------------------

class AttachmentProgress : public AttachmentTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(AttachmentProgress, ReportsTheContentLengthAndEndsWithAllOfItSent) {
    ASSERT_EQ(agent.set_option("transport", GetParam()), 0);
    // Brings the file to 3 MiB by adding zero bytes; only lengths are compared here, so its
    // content does not matter.
    std::filesystem::resize_file(dir.file("clip.mp4"), 3u << 20);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    agent.set_progress([&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); });
    ASSERT_EQ(call(agent, Op::nsync, Paths{dir.file("p1.jpg"), E, E, E, E, E, dir.file("clip.mp4")}), "OK");
    // The total to be reported is that of the whole body, with envelope, record headers and
    // padding, and so more than the sizes of the files together.
    const std::uint64_t length = std::stoull(service.last_request().header("Content-Length"));
    EXPECT_EQ(length, service.last_request().body.size());
    ASSERT_FALSE(reports.empty());
    std::uint64_t previous = 0;
    for (const auto &[sent, total] : reports) {
        EXPECT_EQ(total, length);
        // The same value may be reported twice in a row, but the count must not go back.
        EXPECT_GE(sent, previous);
        previous = sent;
    }
    EXPECT_EQ(reports.back().first, length);
}

// No name generator is given, so the two tests are numbered 0 and 1 in the order of kTransports.
INSTANTIATE_TEST_SUITE_P(Transports, AttachmentProgress, ::testing::ValuesIn(kTransports));

// --- gSOAP as the reader ----------------------------------------------------------------------------

#ifdef KORVANE_GSOAP_PEER
// 64-bit FNV-1a, as the peer reports it.
std::string fnv1a(std::string_view bytes) {
    // Starts from the standard offset basis, which is also the result for no bytes at all:
    // "cbf29ce484222325". The multiplication below is meant to wrap at 64 bits.
    std::uint64_t hash = 0xcbf29ce484222325u;
    // Taken as unsigned char because a signed byte from 0x80 up would be sign-extended and change
    // the upper bits in the exclusive or.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3u;
    }
    // Sixteen digits, with leading zeros kept, and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The gSOAP peer as a child process, stopped when the test ends.
class Peer {
public:
    Peer() {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 puts on
        // descriptor 1 does not carry the flag, so the child's standard output stays open.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char *argv[] = {const_cast<char *>(KORVANE_GSOAP_PEER), nullptr};
        // posix_spawn() returns the error number itself instead of setting errno, so the result is
        // kept until the clean-up below is done.
        const int spawned = ::posix_spawn(&pid_, KORVANE_GSOAP_PEER, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            // Set back to -1 so that the destructor signals nothing; port_ stays 0, which the
            // tests report as a peer that did not start.
            pid_ = -1;
            return;
        }
        // The first line of its output is its port.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c;
        // Stops at the newline, after ten seconds without output, or when the child closes its
        // output. The last can be noticed only because this process has closed its own copy of the
        // writing end.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1)
            line += c;
        ::close(out[0]);
        // An empty or non-numeric line gives 0, the same value as for a failed start.
        port_ = std::atoi(line.c_str());
    }
    ~Peer() {
        // The test is essential, since kill() with -1 would signal every process this one may
        // signal. Waiting afterwards reaps the child, so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/peer"; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The attachments a report of the peer lists: "size,type,hash" each, and their ids.
struct PeerReport {
    std::string head;                 // "sid=...|video=...|n=..."
    std::vector<std::string> items;   // "size,type,hash"
    // Runs parallel to items: ids[k] belongs to items[k]. They are kept apart because an id cannot
    // be predicted, while the rest of an item can.
    std::vector<std::string> ids;
};

// Splits at "|": the first three fields form the head and each later one is an attachment.
// "sid=4711|video=|n=0" is all head and gives no items. The video path is part of the head, so it
// must hold no "|" itself.
PeerReport parse_report(const std::string &report) {
    PeerReport parsed;
    std::size_t at = 0;
    int field = 0;
    while (at <= report.size()) {
        // Without a further "|" the field runs to the end of the text; `at` then becomes size + 1,
        // which ends the loop.
        const std::size_t bar = std::min(report.find('|', at), report.size());
        const std::string part = report.substr(at, bar - at);
        if (field++ < 3) {
            parsed.head += (parsed.head.empty() ? "" : "|") + part;
        } else {
            // The id is what follows the last comma, so the commas within "size,type,hash" stay in
            // the item.
            const std::size_t last_comma = part.rfind(',');
            parsed.items.push_back(part.substr(0, last_comma));
            parsed.ids.push_back(part.substr(last_comma + 1));
        }
        at = bar + 1;
    }
    return parsed;
}

// Builds from the file on disk the text the peer should report. The empty p5.jpg gives
// "0,image/jpeg,cbf29ce484222325".
std::string expected_item(const std::string &path) {
    const std::string content = read_file(path);
    return std::to_string(content.size()) + "," + std::string(dime_media_type(path)) + "," + fnv1a(content);
}

TEST_F(AttachmentTest, GsoapReadsTheAttachmentsTheAgentSends) {
    Peer peer;
    ASSERT_GT(peer.port(), 0) << "the gSOAP peer did not start";
    // The endpoint comes from a device key; WriteEnvStatus takes one without a login. The peer
    // knows no such method and answers with a Fault, which does not matter here.
    agent.WriteEnvStatus("env", "t", "y", encode_device_key(peer.url(), 0x3C));
    // Makes sure that the calls below go to the peer and no longer to the loopback service of the
    // fixture.
    ASSERT_EQ(agent.endpoint_url(), peer.url());

    const std::string video = dir.file("clip.mp4");
    // The same picture is given in slots 0 and 5 and an empty file in slot 2, so four items are
    // expected, in the order of the slots, with the picture listed twice.
    const std::string result =
        call(agent, Op::mobile, Paths{dir.file("p2.png"), E, dir.file("p5.jpg"), E, E, dir.file("p2.png"), video});
    const PeerReport report = parse_report(result);
    EXPECT_EQ(report.head, "sid=4711|video=" + video + "|n=4") << result;
    EXPECT_EQ(report.items, (std::vector<std::string>{expected_item(dir.file("p2.png")),
                                                      expected_item(dir.file("p5.jpg")),
                                                      expected_item(dir.file("p2.png")), expected_item(video)}));
    // Counting the ids in a set shows that all four differ, also for the two copies of one file.
    EXPECT_EQ(std::set<std::string>(report.ids.begin(), report.ids.end()).size(), 4u);
    for (const std::string &id : report.ids) EXPECT_TRUE(id.starts_with("uuid:")) << id;

    // Without attachments gSOAP still takes the one-record message.
    const std::string bare = call(agent, Op::mobile, Paths{E, E, E, E, E, E, E});
    EXPECT_EQ(bare, "sid=4711|video=|n=0");
}

// Chunked payloads are what a file over 4 GiB becomes; gSOAP joins small chunks the same way.
TEST_F(AttachmentTest, GsoapJoinsChunkedPayloads) {
    Peer peer;
    ASSERT_GT(peer.port(), 0) << "the gSOAP peer did not start";
    const std::string video = dir.file("clip.mp4");
    // The envelope is written by hand, without the Agent, because the test needs to choose the
    // third argument of make_dime_body() below. It holds only the session text and the video path
    // that the expected head repeats.
    RequestWriter writer("writeMobileEPVInfo");
    writer.element("sid", "chunks");
    writer.element("strVideoLocalPath1", video);
    const std::string paths[] = {dir.file("p1.jpg"), dir.file("p5.jpg"), video};
    // The 4096 given here is far below the 300001 bytes of clip.mp4, so that file has to be split,
    // while p1.jpg with 1021 bytes and the empty p5.jpg are not.
    auto body = make_dime_body(writer.finish(), paths, 4096);
    HttpRequest request;
    const std::string url = peer.url();
    request.url = url;
    request.soap_action = "uri:writeMobileEPVInfo";
    request.content_type = "application/dime";
    // A borrowed pointer: `body` keeps ownership and must live until post() has returned.
    request.source = body.get();
    const HttpReply reply = make_curl_transport()->post(request, TransportSettings{});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string marker = "sid=chunks|";
    const auto at = reply.body.find(marker);
    ASSERT_NE(at, std::string::npos) << reply.body;
    // The transport returns the raw reply, so the report is cut out by hand, from the marker up to
    // the next "<", where the closing tag begins.
    const PeerReport report = parse_report(reply.body.substr(at, reply.body.find('<', at) - at));
    EXPECT_EQ(report.head, "sid=chunks|video=" + video + "|n=3");
    EXPECT_EQ(report.items, (std::vector<std::string>{expected_item(dir.file("p1.jpg")),
                                                      expected_item(dir.file("p5.jpg")), expected_item(video)}));
}
#else
// Bears the name of the real test, so that a build without the peer shows it as skipped instead of
// leaving it out of the list.
TEST(AttachmentPeer, GsoapReadsTheAttachmentsTheAgentSends) { GTEST_SKIP() << "built without gSOAP"; }
#endif

}  // namespace
}  // namespace korvane
