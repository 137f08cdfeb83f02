// What a script sees of `korvane call`, `run` and `demo`: one exit status per class of the
// agent's failure (each provoked for real: a closed port, a name that does not resolve, a
// listener that never answers, an untrusted certificate, a refused login), --json parsed
// back, every missing argument named at once, and the notes on stderr that save a second run.
#include "tool_process.hpp"
#include "../support/emulator.hpp"
#include "../support/forward_proxy.hpp"

#include <korvane/device_key.hpp>
#include <korvane/operations.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <atomic>
#include <thread>
#include <regex>
#include <set>
#include <map>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::tool_test {
namespace {

using json = nlohmann::json;

// `call METHOD name=value...` with every parameter given: the values given, else "v" (a path:
// "", nothing attached) or 7, then `extra`.
std::vector<std::string> full_call(std::string_view method, const std::map<std::string, std::string> &given,
                                   const std::vector<std::string> &extra = {}) {
    std::vector<std::string> words{"call", std::string(method)};
    for (const Parameter &p : find_operation(method)->parameters) {
        if (p.kind == ParameterKind::key) continue;
        const auto it = given.find(std::string(p.name));
        const std::string value = it != given.end()                   ? it->second
                                  : p.is_number()                     ? "7"
                                  : p.kind == ParameterKind::file ? ""
                                                                      : "v";
        words.push_back(std::string(p.name) + "=" + value);
    }
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// A listening socket on a free port of 127.0.0.1; its port in `port`.
int listen_on_loopback(int &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        ADD_FAILURE() << "cannot listen";
    port = ntohs(address.sin_port);
    return fd;
}

// A port on 127.0.0.1 that takes connections (the kernel completes them) and never reads or
// answers: a service that has hung.
class SilentListener {
public:
    SilentListener() {
        fd_ = listen_on_loopback(port_);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    int port() const noexcept { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port nothing listens on: bound and closed again.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A self-signed certificate for 127.0.0.1, which no CA bundle the agent reads vouches for.
void make_certificate(const TempDir &dir) {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                (dir / "server.key").string() + "' -out '" + (dir / "server.pem").string() +
                                "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The services of the table: a plain one that lets dev-1 log in only, one over https with a
// certificate nobody trusts, a silent listener and a closed port. Made once for the suite.
class Places {
public:
    static Places &get() {
        static Places places;
        return places;
    }
    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> names[] = {
            {"{url}", plain.url()},
            {"{tls}", tls.url()},
            {"{silent}", "http://127.0.0.1:" + std::to_string(silent.port()) + "/"},
            {"{closed}", "http://127.0.0.1:" + std::to_string(closed) + "/"},
            {"{dir}", dir.path().string()},
        };
        for (const auto &[from, to] : names)
            for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        return text;
    }

private:
    // The script of the last row: a call answered with an error text, then a call that
    // cannot connect, then one refused: the connection failure decides the status.
    Places() {
        write_file(dir / "script", "InitTrans lpszDeviceId=dev-3 lpszDeviceKey=" + encode_device_key(plain.url()) +
                                       "\nInitTrans lpszDeviceId=dev-1 lpszDeviceKey=" +
                                       encode_device_key(expand("{closed}")) + "\nWriteFlux\n");
    }
    TempDir dir;
    bool certificate_made_ = (make_certificate(dir), true);

public:
    ServeProcess plain{dir / "store", {"--device", "dev-1", "--fault", "WriteFlux status 503"}};
    ServeProcess tls{dir / "tls-store",
                     {"--tls-cert", (dir / "server.pem").string(), "--tls-key", (dir / "server.key").string()}};
    SilentListener silent;
    int closed = closed_port();
};

struct ExitCase {
    const char *name;
    std::vector<std::string> args;  // {url}, {tls}, {silent}, {closed}, {dir} are filled in
    int status;
    const char *json_class;  // the "class" of the operation's object with --json
    const char *err;         // searched in stderr
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class ExitStatusTest : public ::testing::TestWithParam<ExitCase> {
protected:
    void SetUp() override {
        for (const std::string &a : GetParam().args)
            if (a == "{tls}" && korvane::test::under_user_mode_emulator())
                GTEST_SKIP() << "under a user-mode emulator both ends of the TLS handshake are emulated, and it "
                                "outlasts the login's fixed 3 s time-out before the certificate is refused";
    }
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        for (const std::string &a : GetParam().args) out.push_back(Places::get().expand(a));
        return out;
    }
};

TEST_P(ExitStatusTest, TellsTheClassOfTheEndingByItsStatus) {
    const RunResult r = run_tool(args());
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(GetParam().err))) << r.err;
}

TEST_P(ExitStatusTest, JsonGivesTheSameClassAndExit) {
    std::vector<std::string> with_json = args();
    with_json.emplace_back("--json");
    const RunResult r = run_tool(with_json);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    // One object per call; the one that decided the status is the last but a logout.
    std::vector<json> objects;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) objects.push_back(json::parse(line));
    ASSERT_FALSE(objects.empty()) << r.err;
    const json *deciding = &objects.back();
    if (objects.size() == 3) deciding = &objects[1];  // login, operation, logout
    EXPECT_EQ((*deciding)["class"], GetParam().json_class) << r.out;
    EXPECT_EQ((*deciding)["exit"], GetParam().status) << r.out;
}

// One row per class of ending, each provoked for real.
const std::vector<ExitCase> kExitCases{
        ExitCase{"answered", {"call", "QueryLimitSpeed", "--device", "dev-1", "--endpoint", "{url}"}, 0, "answered", ""},
        ExitCase{"service_error_text_failing",
                 {"call", "InitTrans", "lpszDeviceId=dev-3", "--endpoint", "{url}", "--fail-on-reply"}, 3, "answered",
                 ""},
        ExitCase{"refused_unreadable_file",
                 full_call("SyncWriteVehicleInfo", {{"lpszPicLocalPath1", "{dir}/no-such.jpg"}},
                           {"--device", "dev-1", "--endpoint", "{url}"}),
                 4, "refused", ""},
        ExitCase{"refused_empty_key", {"call", "InitTrans", "lpszDeviceId=dev-1", "lpszDeviceKey="}, 4, "refused", ""},
        ExitCase{"refused_no_endpoint", {"call", "QuerySyncTime"}, 4, "refused",
                 "no endpoint was given: log in first with --device ID and --endpoint URL"},
        // A name with an empty label: the resolver fails it at once, asking no DNS server,
        // so the row does not turn into a time-out when the machine's DNS is slow.
        ExitCase{"name_not_resolved",
                 {"call", "QuerySyncTime", "--device", "dev-1", "--endpoint", "http://korvane-no-such-host..invalid/"},
                 6, "name", "login did not succeed: 1199\\^.*korvane-no-such-host\\.\\.invalid"},
        ExitCase{"closed_port", {"call", "QuerySyncTime", "--device", "dev-1", "--endpoint", "{closed}"}, 7, "connect",
                 "login did not succeed: 1199\\^"},
        ExitCase{"closed_port_through_curl",
                 {"call", "InitTrans", "lpszDeviceId=dev-1", "--endpoint", "{closed}", "--transport", "curl"}, 7,
                 "connect", "did not reach the service"},
        ExitCase{"proxy_closed",
                 {"call", "InitTrans", "lpszDeviceId=dev-1", "--endpoint", "{url}", "--proxy",
                  "http://127.0.0.1:1"},
                 7, "connect", ""},
        ExitCase{"http_error_status", full_call("WriteFlux", {}, {"--device", "dev-1", "--endpoint", "{url}"}), 8,
                 "reply", ""},
        ExitCase{"silent_listener", {"call", "InitTrans", "lpszDeviceId=dev-1", "--endpoint", "{silent}"}, 28,
                 "timeout", ""},
        ExitCase{"untrusted_certificate", {"call", "QuerySyncTime", "--device", "dev-1", "--endpoint", "{tls}"}, 60,
                 "tls", "login did not succeed: 1199\\^The secure connection to the service failed"},
        ExitCase{"login_refused", {"call", "QuerySyncTime", "--device", "dev-3", "--endpoint", "{url}"}, 67, "login",
                 "login did not succeed: E020\\^"},
        ExitCase{"run_first_failure_decides",
                 {"run", "{dir}/script"}, 7, "connect", ""},
        // Nothing sent: the tool refuses the command line itself.
        ExitCase{"usage_missing_arguments", {"call", "WriteFlux", "--device", "dev-1", "--endpoint", "{url}"}, 2,
                 "usage", "5 missing arguments of WriteFlux"},
        ExitCase{"usage_bad_key", {"call", "QuerySyncTime", "--device", "dev-1", "--key", "zz"}, 2, "usage",
                 "--key: a device key is hexadecimal digits"},
        ExitCase{"usage_empty_key", {"call", "QuerySyncTime", "--device", "dev-1", "--key", ""}, 2, "usage",
                 "--device needs --key or --endpoint"},
        ExitCase{"usage_unknown_option", {"call", "QuerySyncTime", "--no-such-option"}, 2, "usage",
                 "--no-such-option"},
        ExitCase{"usage_unreadable_script", {"run", "{dir}/no-such-script"}, 2, "usage", "cannot read"}};

INSTANTIATE_TEST_SUITE_P(Classes, ExitStatusTest, ::testing::ValuesIn(kExitCases),
    [](const auto &info) { return std::string(info.param.name); });

// The manual's list of exit statuses and --help's say the same codes, and every one of them
// but 1 (the agent's own failure: memory, a broken transport) has a row above that provokes
// it, with the class the manual gives it.
TEST(ExitStatusTable, TheManualAndHelpListWhatTheToolDoes) {
    const std::string manual = read_file(std::filesystem::path(KORVANE_DOCS_DIR) / "korvane.md");
    const auto section = manual.find("### Exit status");
    ASSERT_NE(section, std::string::npos);
    const std::string list = manual.substr(section, manual.find("\n#", section + 4) - section);
    std::map<int, std::string> documented;  // status -> class ("" where the manual names none)
    const std::regex item(R"(\n- \*\*([0-9]+)\*\*( \(`([a-z]+)`\))?)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
        documented[std::stoi((*it)[1])] = (*it)[3];
    ASSERT_GE(documented.size(), 10u) << list;

    const RunResult help = run_tool({"call", "--help"});
    std::set<int> helped;
    const std::regex help_line(R"(\n +([0-9]+)  )");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), help_line); it != std::sregex_iterator(); ++it)
        helped.insert(std::stoi((*it)[1]));
    std::set<int> listed;
    for (const auto &entry : documented) listed.insert(entry.first);
    EXPECT_EQ(helped, listed) << help.out;

    for (const auto &[status, cls] : documented) {
        if (status == 1) continue;
        bool provoked = false;
        for (const ExitCase &c : kExitCases) {
            if (c.status != status) continue;
            provoked = true;
            if (!cls.empty()) {
                EXPECT_EQ(cls, c.json_class) << "exit " << status << ", row " << c.name;
            }
        }
        EXPECT_TRUE(provoked) << "no row provokes exit status " << status;
    }
}

// --json: every field of a call's object, parsed back.
TEST(JsonTest, OneObjectPerCallWithTheResultSplitAndMeasured) {
    TempDir dir;
    ServeProcess service(dir / "store");
    const std::string picture(300000, 'p');
    write_file(dir / "a.jpg", picture);
    const RunResult r = run_tool(full_call("SyncWriteVehicleInfo", {{"lpszPicLocalPath1", (dir / "a.jpg").string()}},
                                           {"--device", "d", "--endpoint", service.url(), "--json"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<json> objects;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) objects.push_back(json::parse(line));
    ASSERT_EQ(objects.size(), 3u) << r.out;
    EXPECT_EQ(objects[0]["operation"], "InitTrans");
    EXPECT_EQ(objects[0]["code"], "0000");
    EXPECT_TRUE(std::regex_match(objects[0]["message"].get<std::string>(), std::regex("[0-9]{9}")));
    const json &upload = objects[1];
    EXPECT_EQ(upload["operation"], "SyncWriteVehicleInfo");
    EXPECT_EQ(upload["result"], "0000^OK");
    EXPECT_EQ(upload["code"], "0000");
    EXPECT_EQ(upload["message"], "OK");
    EXPECT_EQ(upload["outcome"], "answered");
    EXPECT_EQ(upload["status"], "0x00000000");
    EXPECT_EQ(upload["class"], "answered");
    EXPECT_EQ(upload["exit"], 0);
    EXPECT_GE(upload["elapsed_ms"].get<double>(), 0.0);
    // The DIME body: the envelope and the picture, padded.
    EXPECT_GT(upload["bytes_sent"].get<std::uint64_t>(), picture.size());
    EXPECT_LT(upload["bytes_sent"].get<std::uint64_t>(), picture.size() + 16384);
    EXPECT_EQ(objects[2]["operation"], "CloseTrans");
    EXPECT_GT(objects[2]["bytes_sent"].get<std::uint64_t>(), 100u);

    // A failure: code and message split, the status in hex, nothing sent.
    const RunResult failed = run_tool({"call", "InitTrans", "lpszDeviceId=d", "--endpoint",
                                       "http://127.0.0.1:" + std::to_string(closed_port()) + "/", "--json"});
    const json object = json::parse(failed.out);
    EXPECT_EQ(object["code"], "1199");
    EXPECT_EQ(object["result"], "1199^" + object["message"].get<std::string>());
    EXPECT_EQ(object["outcome"], "failed");
    EXPECT_EQ(object["status"], "0x80072EFD");
    EXPECT_EQ(object["bytes_sent"], 0);

    // run: the line of each call; demo: eighteen objects.
    const RunResult run = run_tool({"run", "-", "--json"},
                                   "# a comment\nInitTrans lpszDeviceId=d lpszDeviceKey=" +
                                       encode_device_key(service.url()) + "\n\nCloseTrans\n");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream run_lines(run.out);
    std::string first, second;
    std::getline(run_lines, first);
    std::getline(run_lines, second);
    EXPECT_EQ(json::parse(first)["line"], 2);
    EXPECT_EQ(json::parse(second)["line"], 4);
    EXPECT_EQ(json::parse(second)["operation"], "CloseTrans");
    const RunResult demo = run_tool({"demo", "--dir", (dir / "demo").string(), "--json", "--no-progress"});
    ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
    std::istringstream demo_lines(demo.out);
    int count = 0;
    for (std::string line; std::getline(demo_lines, line); ++count)
        EXPECT_EQ(json::parse(line)["code"], "0000") << line;
    EXPECT_EQ(count, 18);
}

// A service that takes one connection, reads its request to the end of the body its
// Content-Length declares, and then never answers: the call times out after the whole request
// went out. What it read is what --json must count.
class ReadingListener {
public:
    ReadingListener() {
        fd_ = listen_on_loopback(port_);
        reader_ = std::thread([this] { read_one(); });
    }
    ~ReadingListener() {
        stop_ = true;
        reader_.join();
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    ReadingListener(const ReadingListener &) = delete;
    ReadingListener &operator=(const ReadingListener &) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The body bytes read, as many as its Content-Length declared; -1 until the body is whole.
    long long body_read() const noexcept { return body_read_; }

private:
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) return true;
        }
        return false;
    }
    void read_one() {
        if (!wait_readable(fd_)) return;
        client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string received;
        std::size_t head_end = std::string::npos;
        long long declared = -1;
        char buffer[4096];
        while (client_ >= 0 && wait_readable(client_)) {
            const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
                std::smatch length;
                const std::string head = received.substr(0, head_end);
                if (std::regex_search(head, length, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase)))
                    declared = std::stoll(length[1]);
                head_end += 4;
            }
            if (head_end != std::string::npos && declared >= 0 &&
                static_cast<long long>(received.size() - head_end) >= declared) {
                body_read_ = static_cast<long long>(received.size() - head_end);
                return;  // and holds the connection, answering nothing
            }
        }
    }
    int fd_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> body_read_{-1};
    std::thread reader_;
};

// A call that times out once its request is out still counts the bytes that went, whichever
// transport carried them, with the time-out's class and exit status.
class TimeOutAfterSendingTest : public ::testing::TestWithParam<const char *> {};

TEST_P(TimeOutAfterSendingTest, JsonCountsTheBytesThatWentOut) {
    ReadingListener listener;
    const RunResult r = run_tool({"call", "InitTrans", "lpszDeviceId=dev-1", "--endpoint", listener.url(),
                                  "--transport", GetParam(), "--json"});
    EXPECT_EQ(r.status, 28) << r.out << r.err;
    const json object = json::parse(r.out);
    EXPECT_EQ(object["class"], "timeout") << r.out;
    EXPECT_EQ(object["exit"], 28) << r.out;
    ASSERT_GT(listener.body_read(), 0) << "the listener did not get the whole request";
    ASSERT_TRUE(object["bytes_sent"].is_number_unsigned()) << r.out;
    EXPECT_EQ(object["bytes_sent"].get<long long>(), listener.body_read()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Transports, TimeOutAfterSendingTest, ::testing::Values("auto", "curl"));

// Texts of another code page come out as UTF-8 in JSON.
TEST(JsonTest, ResultsOfAnotherCodePageAreUtf8) {
    const RunResult r = run_tool({"call", "InitTrans", "lpszDeviceId=d", "lpszDeviceKey=", "--code-page", "GBK",
                                  "--json"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(json::parse(r.out)["result"], "1101^密钥为空");
}

// --json when the tool refuses the command line: the one object names every argument left out.
TEST(JsonTest, ARefusedCommandLineIsOneObjectListingWhatIsMissing) {
    const RunResult r = run_tool({"call", "WriteFlux", "lpszDeviceId=d", "--json"});
    EXPECT_EQ(r.status, 2) << r.err;
    const json object = json::parse(r.out);
    EXPECT_EQ(object["class"], "usage");
    EXPECT_EQ(object["exit"], 2);
    EXPECT_EQ(object["missing"],
              json::array({"lpszDirectId", "byDriveWayId", "lpszPeriodBegin", "lpszPeriodEnd"}));
    EXPECT_FALSE(object["hint"].get<std::string>().empty());
}

// The proxy's user:password from a file or the environment, never from a word of the command
// line; a proxy that asks for them and does not get them is a connection failure (exit 7).
struct CredentialsCase {
    const char *name;
    const char *file_content;  // nullptr: no --proxy-credentials-file
    const char *environment;   // KORVANE_PROXY_CREDENTIALS; nullptr: unset
    bool file_missing;         // --proxy-credentials-file names no file
    int status;
};

void PrintTo(const CredentialsCase &c, std::ostream *os) { *os << c.name; }

class ProxyCredentialsTest : public ::testing::TestWithParam<CredentialsCase> {
protected:
    void TearDown() override { ::unsetenv("KORVANE_PROXY_CREDENTIALS"); }
};

TEST_P(ProxyCredentialsTest, ComeFromAFileOrTheEnvironment) {
    const CredentialsCase &c = GetParam();
    TempDir dir;
    ServeProcess service(dir / "store");
    korvane::test::ForwardProxy proxy("camera:s3cret");
    std::vector<std::string> args{"call", "InitTrans", "lpszDeviceId=d", "--endpoint", service.url(), "--proxy",
                                  proxy.url()};
    if (c.file_content || c.file_missing) {
        if (c.file_content) write_file(dir / "credentials", c.file_content);
        args.insert(args.end(), {"--proxy-credentials-file", (dir / "credentials").string()});
    }
    if (c.environment) ::setenv("KORVANE_PROXY_CREDENTIALS", c.environment, 1);
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ProxyCredentialsTest,
    ::testing::Values(CredentialsCase{"none", nullptr, nullptr, false, 7},
                      CredentialsCase{"file", "camera:s3cret\n", nullptr, false, 0},
                      CredentialsCase{"file_with_crlf", "camera:s3cret\r\nignored\n", nullptr, false, 0},
                      CredentialsCase{"environment", nullptr, "camera:s3cret", false, 0},
                      CredentialsCase{"file_before_environment", "camera:s3cret\n", "camera:wrong", false, 0},
                      CredentialsCase{"wrong_password", "camera:wrong\n", nullptr, false, 7},
                      CredentialsCase{"unreadable_file", nullptr, nullptr, true, 2}),
    [](const auto &info) { return std::string(info.param.name); });

struct MissingCase {
    const char *name;
    std::vector<std::string> args;
    const char *err;  // the whole list, as a regular expression searched in stderr
};

void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.name; }

class MissingArgumentsTest : public ::testing::TestWithParam<MissingCase> {};

// Every argument the agent would refuse is named at once, before anything is sent: the
// service never sees a request.
TEST_P(MissingArgumentsTest, AreListedAtOnceAndNothingIsSent) {
    TempDir dir;
    ServeProcess service(dir / "store");
    std::vector<std::string> args = GetParam().args;
    for (const char *a : {"--device", "d", "--endpoint"}) args.emplace_back(a);
    args.push_back(service.url());
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_search(r.err, std::regex(GetParam().err))) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "store" / "records.jsonl") &&
                 !read_lines(dir / "store" / "records.jsonl").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, MissingArgumentsTest,
    ::testing::Values(
        MissingCase{"write_flux_all",
                    {"call", "WriteFlux"},
                    "5 missing arguments of WriteFlux.*\n  lpszDeviceId\n  lpszDirectId\n"
                    "  byDriveWayId  \\(the agent's refusal calls it 4100\\^lpszDriveWayId\\)\n"
                    "  lpszPeriodBegin\n  lpszPeriodEnd\n$"},
        MissingCase{"write_flux_one",
                    {"call", "WriteFlux", "lpszDeviceId=d", "lpszDirectId=1", "lpszPeriodBegin=a", "lpszPeriodEnd=b"},
                    "1 missing argument of WriteFlux.*\n  byDriveWayId  \\(the agent's refusal calls it "
                    "4100\\^lpszDriveWayId\\)\n$"},
        MissingCase{"mobile_epv_many", {"call", "writeMobileEPVInfo", "lpszDeviceId=d"},
                    "2[0-9] missing arguments of writeMobileEPVInfo"}),
    [](const auto &info) { return std::string(info.param.name); });

// An empty text is not a missing one.
TEST(MissingArgumentsTest, EmptyTextsAreGiven) {
    TempDir dir;
    ServeProcess service(dir / "store");
    const RunResult r =
        run_tool({"call", "WriteFlux", "lpszDeviceId=", "lpszDirectId=", "byDriveWayId=", "lpszPeriodBegin=",
                  "lpszPeriodEnd=", "--device", "d", "--endpoint", service.url()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000^OK\n");
}

// In a script the agent refuses as a host's call would be refused; the result text stays as
// it is, and stderr names the parameter the refusal means.
TEST(RefusalNoteTest, NamesTheParameterBehindARefusalsSpelling) {
    const RunResult r = run_tool({"run", "-"},
                                 "WriteFlux lpszDeviceId=d lpszDirectId=1\nWriteFlux lpszDeviceId=d lpszDirectId=1 "
                                 "byDriveWayId=2\n");
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "1 WriteFlux: 4100^lpszDriveWayId\n2 WriteFlux: 4100^lpszPeriodBegin\n");
    EXPECT_EQ(r.err, "korvane: <stdin>:1: lpszDriveWayId in the refusal is the parameter byDriveWayId\n");
}

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *err;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, RefusesTheCommandLineWithExitTwo) {
    const RunResult r = run_tool(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_search(r.err, std::regex(GetParam().err))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, UsageTest,
    ::testing::Values(
        UsageCase{"key_not_hex", {"call", "QuerySyncTime", "--device", "d", "--key", "ZZZZ"},
                  "--key: a device key is hexadecimal digits; \"ZZZZ\" has \"Z\" at position 1"},
        UsageCase{"proxy_with_path", {"call", "QuerySyncTime", "--proxy", "http://127.0.0.1:3128/x"},
                  "--proxy takes http://host\\[:port\\]"},
        UsageCase{"unknown_transport", {"call", "QuerySyncTime", "--transport", "winhttp"}, "--transport"},
        UsageCase{"progress_both_ways", {"demo", "--progress", "--no-progress"}, "excludes"}),
    [](const auto &info) { return std::string(info.param.name); });

// --progress draws an upload's progress into a file, with the rate and the time left;
// --no-progress and the default (stderr not a terminal) draw nothing.
TEST(ProgressTest, ForcedIntoAFileItShowsRateAndTimeLeft) {
    TempDir dir;
    ServeProcess service(dir / "store");
    write_file(dir / "a.jpg", std::string(2000000, 'p'));
    for (const char *wanted : {"--progress", "--no-progress", ""}) {
        std::vector<std::string> args = full_call("SyncWriteVehicleInfo", {{"lpszPicLocalPath1", (dir / "a.jpg").string()}},
                                                  {"--device", "d", "--endpoint", service.url()});
        if (*wanted) args.emplace_back(wanted);
        const RunResult r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::string_view(wanted) == "--progress")
            EXPECT_TRUE(std::regex_search(
                r.err, std::regex("\\[#{30}\\] 100%  2\\.0 MB of 2\\.0 MB  [0-9.]+ [kM]?B/s  ETA 0:00\n")))
                << r.err;
        else
            EXPECT_EQ(r.err, "") << wanted;
    }
}

}  // namespace
}  // namespace korvane::tool_test
