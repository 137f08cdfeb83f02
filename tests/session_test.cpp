// InitTrans and CloseTrans against the loopback service: the session id a login reply leaves
// (checked as the sid the following logout sends), the diagnostic log of rejected ids, the
// device key's refusals, and which side of its time-out each call ends on.
#include "test_service.hpp"
#include "watchdog.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;
using test::TestService;

// The children of the request's Body: the method element and all it holds.
std::string body_content(const std::string &request) {
    const std::string open = "<SOAP-ENV:Body>";
    const auto begin = request.find(open);
    const auto end = request.rfind("</SOAP-ENV:Body>");
    if (begin == std::string::npos || end == std::string::npos) return "(no body) " + request;
    return request.substr(begin + open.size(), end - begin - open.size());
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-session-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

constexpr std::string_view kRejected = "1103^初始化审核失败!";
constexpr std::string_view kEmptyKey = "1101^密钥为空";

// An agent whose diagnostic log is a file in a temporary folder, and the service it talks to.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { agent.set_option("diagnostic_log", log.string()); }
    // A first login that the service accepts with session id 777.
    void log_in() {
        service.reply_with(test::soap_reply("0000^777"));
        ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^777");
        service.clear();
    }
    TempDir dir;
    std::filesystem::path log = dir.path() / "korvane.log";
    TestService service;
    Agent agent;
};

struct LoginCase {
    const char *name;
    std::string reply;    // the login reply's result text
    std::string result;   // what InitTrans returns
    std::string session;  // the session id it leaves, after an earlier login gave 777
    std::string logged;   // what the diagnostic log holds afterwards
    Outcome outcome;      // how the login ended
};

class LoginReplyTest : public SessionTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginReplyTest, LeavesTheSessionIdTheLogoutSends) {
    const LoginCase &c = GetParam();
    log_in();
    service.reply_with(test::soap_reply(c.reply));
    EXPECT_EQ(agent.InitTrans("dev-1", service.key()), c.result);
    EXPECT_EQ(agent.last_outcome(), c.outcome);
    EXPECT_EQ(agent.session_id(), c.session);
    EXPECT_EQ(read_file(log), c.logged);

    service.reply_with(test::soap_reply("bye"));
    EXPECT_EQ(agent.CloseTrans(), "bye");
    const RecordedRequest logout = service.last_request();
    EXPECT_EQ(logout.header("SOAPAction"), "\"uri:closeTrans\"");
    EXPECT_EQ(body_content(logout.body), "<logout><sid>" + c.session + "</sid></logout>");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LoginReplyTest,
    ::testing::Values(
        LoginCase{"Digits", "0000^123", "0000^123", "123", "", Outcome::answered},
        LoginCase{"LetterInId", "0000^12a", std::string(kRejected), "12a", "12a", Outcome::rejected},
        LoginCase{"SignInId", "0000^-12", std::string(kRejected), "-12", "-12", Outcome::rejected},
        LoginCase{"FullWidthDigits", "0000^１２", std::string(kRejected), "１２", "１２",
                  Outcome::rejected},
        LoginCase{"Bare0000", "0000", "0000", "", "", Outcome::answered},
        LoginCase{"CaretOnly", "0000^", "0000^", "", "", Outcome::answered},
        LoginCase{"FifthCharacterUnexamined", "0000X555", "0000X555", "555", "", Outcome::answered},
        LoginCase{"OtherCode", "9999^no", "9999^no", "777", "", Outcome::answered},
        LoginCase{"TooShort", "000", "000", "777", "", Outcome::answered}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionTest, RejectedLoginsAppendBackToBackToAnOwnerOnlyFile) {
    service.reply_with(test::soap_reply("0000^ab"));
    EXPECT_EQ(agent.InitTrans("dev-1", service.key()), kRejected);
    service.reply_with(test::soap_reply("0000^9x"));
    EXPECT_EQ(agent.InitTrans("dev-1", service.key()), kRejected);
    EXPECT_EQ(read_file(log), "ab9x");
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(SessionTest, ALogThatCannotBeOpenedChangesNothing) {
    service.reply_with(test::soap_reply("0000^12a"));
    for (const std::filesystem::path &path : {dir.path() / "missing" / "korvane.log", dir.path()}) {
        agent.set_option("diagnostic_log", path.string());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(agent.InitTrans("dev-1", service.key()), kRejected) << path;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(agent.session_id(), "12a");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Where the log may not or cannot take an entry, the login ends in time with the same result
// and the entry lands nowhere else. A pipe at the log's path is never waited on, whether no
// one reads it or a reader never does; a symbolic link anywhere on the path is not followed;
// an entry longer than 4 KiB is cut to its first 4 KiB.
struct LogCase {
    const char *name;
    std::string log;        // the log's path below the test folder
    std::size_t id_size;    // length of the rejected session id (letters)
    std::string checked;    // a file below the test folder that must then hold...
    std::size_t logged;     // ...this many bytes of the id
};

// What a row's path is made of: a pipe ("pipe", and "read-pipe" with a reader that never
// reads), links to a folder and to a file, and the file and folder they point at.
class LogPlace {
public:
    explicit LogPlace(const std::filesystem::path &dir) : dir_(dir) {
        std::filesystem::create_directory(dir / "real");
        std::ofstream(dir / "real" / "target.log").flush();
        std::filesystem::create_directory_symlink("real", dir / "linked-folder");
        std::filesystem::create_symlink("real/target.log", dir / "linked.log");
        if (::mkfifo((dir / "pipe").c_str(), 0600) != 0 || ::mkfifo((dir / "read-pipe").c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo");
        reader_ = ::open((dir / "read-pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0) throw std::runtime_error("open");
    }
    ~LogPlace() {
        for (std::thread &t : drains_) t.join();
        ::close(reader_);
    }
    LogPlace(const LogPlace &) = delete;
    LogPlace &operator=(const LogPlace &) = delete;

    // Lets a writer stuck on the pipe `name` go: the pipe is read to its end on a thread.
    void drain(const std::string &name) {
        if (name == "read-pipe") {
            drains_.emplace_back([reader = reader_] { read_to_end(reader); });
        } else if (name == "pipe") {
            drains_.emplace_back([pipe = (dir_ / name).string()] {
                const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);  // the writer is waiting
                if (fd >= 0) read_to_end(fd), ::close(fd);
            });
        }
    }

private:
    static void read_to_end(int fd) {
        ::fcntl(fd, F_SETFL, 0);
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    std::filesystem::path dir_;
    int reader_ = -1;
    std::vector<std::thread> drains_;
};

class LogPlaceTest : public SessionTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogPlaceTest, NeverHoldsTheLoginUpAndWritesOnlyARegularFileReachedWithoutLinks) {
    const LogCase &c = GetParam();
    LogPlace place(dir.path());
    agent.set_option("diagnostic_log", (dir.path() / c.log).string());
    const std::string id(c.id_size, 'a');
    service.reply_with(test::soap_reply("0000^" + id));
    const std::string result = test::within(
        20s, [&] { return agent.InitTrans("dev-1", service.key()); }, [&] { place.drain(c.log); });
    EXPECT_EQ(result, kRejected);
    EXPECT_EQ(agent.session_id(), id);
    EXPECT_EQ(read_file(dir.path() / c.checked), id.substr(0, c.logged));
}

INSTANTIATE_TEST_SUITE_P(
    Places, LogPlaceTest,
    ::testing::Values(LogCase{"PipeWithoutAReader", "pipe", 10, "real/target.log", 0},
                      LogCase{"PipeWhoseReaderNeverReads", "read-pipe", 200u << 10, "real/target.log", 0},
                      LogCase{"LinkAsTheFile", "linked.log", 10, "real/target.log", 0},
                      LogCase{"LinkAsAFolder", "linked-folder/target.log", 10, "real/target.log", 0},
                      LogCase{"LinkAsAFolderOfANewFile", "linked-folder/new.log", 10, "real/new.log", 0},
                      LogCase{"RealFolderAndFile", "real/target.log", 10, "real/target.log", 10},
                      LogCase{"EntryOfExactlyTheCap", "real/target.log", 4096, "real/target.log", 4096},
                      LogCase{"EntryLongerThanTheCap", "real/target.log", 200u << 10, "real/target.log", 4096}),
    [](const auto &info) { return std::string(info.param.name); });

class ShortKeyTest : public SessionTest, public ::testing::WithParamInterface<Text> {};

TEST_P(ShortKeyTest, IsRefusedWithoutARequestAndEmptiesTheEndpoint) {
    log_in();
    EXPECT_EQ(agent.InitTrans("dev-1", GetParam()), kEmptyKey);
    EXPECT_EQ(agent.last_outcome(), Outcome::refused);
    EXPECT_EQ(agent.endpoint_url(), "");
    EXPECT_EQ(agent.session_id(), "777");
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(read_file(log), "");
}

INSTANTIATE_TEST_SUITE_P(Keys, ShortKeyTest,
                         ::testing::Values(Text{}, Text{""}, Text{"5"}, Text{"5A"}),
                         [](const auto &info) {
                             return info.param ? "Length" + std::to_string(info.param->size())
                                               : std::string("Absent");
                         });

TEST_F(SessionTest, LoginSendsTheKeyAsPassedWithoutSessionElement) {
    std::string key = encode_device_key(service.url(), 0xC7);
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    service.reply_with(test::soap_reply("0000^1"));
    EXPECT_EQ(agent.InitTrans(std::nullopt, key), "0000^1");
    EXPECT_EQ(agent.endpoint_url(), service.url());
    const RecordedRequest login = service.last_request();
    EXPECT_EQ(login.target, "/korvane");
    EXPECT_EQ(login.header("SOAPAction"), "\"uri:initTrans\"");
    EXPECT_EQ(body_content(login.body),
              "<login><strDeviceId></strDeviceId><strDeviceKey>" + key + "</strDeviceKey></login>");
}

TEST_F(SessionTest, AZeroByteInTheEndpointEndsTheUrlThatIsUsed) {
    const std::string url = service.url("/cut") + std::string("\0/rest", 6);
    service.reply_with(test::soap_reply("0000^1"));
    EXPECT_EQ(agent.InitTrans("dev-1", encode_device_key(url, 0x3C)), "0000^1");
    EXPECT_EQ(agent.endpoint_url(), url);
    EXPECT_EQ(service.last_request().target, "/cut");
}

// A login has a 3 s limit, a logout none. Three calls wait at once: a login answered after
// 2 s, one answered after 4.5 s, and a logout answered after 6 s.
TEST_F(SessionTest, LoginIsBoundedByItsTimeOutAndLogoutIsNot) {
    service.reply_with([](const RecordedRequest &request) {
        if (request.header("SOAPAction") == "\"uri:closeTrans\"") {
            Reply reply = test::soap_reply("bye");
            reply.delay = 6000ms;
            return reply;
        }
        if (request.body.find("<strDeviceId>slow</strDeviceId>") != std::string::npos) {
            Reply reply = test::soap_reply("0000^555");
            reply.delay = 4500ms;
            return reply;
        }
        if (request.body.find("<strDeviceId>fast</strDeviceId>") != std::string::npos) {
            Reply reply = test::soap_reply("0000^555");
            reply.delay = 2000ms;
            return reply;
        }
        return test::soap_reply("0000^777");
    });
    Agent fast_agent;
    Agent logout_agent;
    fast_agent.set_option("diagnostic_log", "");
    logout_agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^777");
    ASSERT_EQ(logout_agent.InitTrans("dev-2", service.key()), "0000^777");

    auto slow = std::async(std::launch::async, [&] { return agent.InitTrans("slow", service.key()); });
    auto fast = std::async(std::launch::async, [&] { return fast_agent.InitTrans("fast", service.key()); });
    auto logout = std::async(std::launch::async, [&] { return logout_agent.CloseTrans(); });

    const std::string timed_out = slow.get();
    EXPECT_TRUE(timed_out.starts_with("1199^" + status_message(status::timed_out))) << timed_out;
    EXPECT_EQ(agent.session_id(), "777");
    EXPECT_EQ(agent.endpoint_url(), service.url());
    EXPECT_EQ(fast.get(), "0000^555");
    EXPECT_EQ(fast_agent.session_id(), "555");
    EXPECT_EQ(logout.get(), "bye");
}

TEST_F(SessionTest, LogoutFailsWithItsCodeAndClearsNothing) {
    log_in();
    Reply dropped;
    dropped.mode = Reply::Mode::drop;
    service.reply_with(dropped);
    const std::string failed = agent.CloseTrans();
    EXPECT_TRUE(failed.starts_with("2199^" + status_message(status::connection_reset))) << failed;
    EXPECT_EQ(agent.last_outcome(), Outcome::failed);

    service.reply_with(test::soap_reply("bye"));
    EXPECT_EQ(agent.CloseTrans(), "bye");
    EXPECT_EQ(agent.session_id(), "777");
    EXPECT_EQ(agent.endpoint_url(), service.url());
    service.reply_with(test::soap_reply("60"));
    EXPECT_EQ(agent.QueryLimitSpeed("dev-1", "1", "02"), "60");
    EXPECT_EQ(service.requests().size(), 3u);
    EXPECT_EQ(body_content(service.last_request().body),
              "<queryLimitSpeed><sid>777</sid><strDeviceId>dev-1</strDeviceId>"
              "<strDirectId>1</strDirectId><strCarType>02</strCarType></queryLimitSpeed>");
}

TEST(LogoutBeforeLogin, SendsToTheEmptyEndpointAndFailsWith2199) {
    Agent agent;
    agent.set_option("diagnostic_log", "");
    const std::string result = agent.CloseTrans();
    EXPECT_TRUE(result.starts_with("2199^" + status_message(status::invalid_url))) << result;
    EXPECT_EQ(agent.last_status(), status::invalid_url);
}

}  // namespace
}  // namespace korvane
