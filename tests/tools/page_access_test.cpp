// `korvane serve` on a lab network, tried from a second host: a network namespace made by the
// test holds a veth pair, 10.77.0.1 (the service's side) and 10.77.0.2 (the other host's).
// Beyond loopback every target of the page (the page, its API, attachments, kept raw
// requests, the WSDL) needs the page token, given once and then kept in a cookie; SOAP is open
// to devices; the Host header must name this machine on every address; the start lines name
// every address with its device key. Making the namespace needs root: elsewhere the tests
// are skipped, saying so.
#include "tool_process.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>

namespace korvane::tool_test {
namespace {

constexpr const char *kService = "10.77.0.1";
constexpr const char *kOtherHost = "10.77.0.2";
constexpr const char *kToken = "lab-token-0123456789abcdef";

// Runs a command to its end; its exit status, or -1.
int run(const std::vector<std::string> &args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// This thread in a network namespace of its own (processes it starts inherit it), with the
// veth pair up; the thread's first namespace again when destroyed.
class LabNetwork {
public:
    LabNetwork() {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0) {
            why_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("a network namespace needs root (CAP_SYS_ADMIN): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
            {"ip", "addr", "add", std::string(kService) + "/24", "dev", "v0"},
            {"ip", "addr", "add", std::string(kOtherHost) + "/24", "dev", "v1"},
            {"ip", "link", "set", "v0", "up"},
            {"ip", "link", "set", "v1", "up"},
        };
        for (const auto &step : steps)
            if (run(step) != 0) {
                why_ = "\"" + step[1] + " " + step[2] + " " + step[3] + "\" failed (no ip(8), or no veth in this kernel)";
                return;
            }
    }
    ~LabNetwork() {
        if (entered_) ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    LabNetwork(const LabNetwork &) = delete;
    LabNetwork &operator=(const LabNetwork &) = delete;

    // Why the lab cannot be used; "" when it can.
    const std::string &unusable() const noexcept { return why_; }

private:
    int home_ = -1;
    bool entered_ = false;
    std::string why_;
};

std::string header_of(std::string_view response, std::string_view name) {
    const std::string head(response.substr(0, response.find("\r\n\r\n")));
    std::smatch m;
    const std::regex line("\r\n" + std::string(name) + ": ([^\r]*)", std::regex::icase);
    return std::regex_search(head, m, line) ? m[1].str() : std::string();
}

std::string machine_name() {
    char name[256] = "";
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct AccessCase {
    const char *name;
    const char *listen;      // the service's --listen
    const char *option;      // a further option, "" none
    const char *to;          // the address connected to
    const char *method;
    const char *target;      // {token}: the page token
    const char *host;        // the Host header; {port} and {name} (this machine's name) filled in
    const char *credential;  // "", "cookie", "wrong cookie", "bearer"
    int status;
    const char *expect;      // a part of the response, "" none
};
void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

// A service 10.77.0.1 and a client 10.77.0.2 are in the lab, as are 127.0.0.1 and localhost.
const std::vector<AccessCase> kAccess = {
    // Bound to the lab address: every target of the page needs the token.
    {"page_without_token", "10.77.0.1:0", "", kService, "GET", "/", "10.77.0.1:{port}", "", 401, "needs its token"},
    {"page_wrong_cookie", "10.77.0.1:0", "", kService, "GET", "/", "10.77.0.1:{port}", "wrong cookie", 401, ""},
    {"page_token_given_once", "10.77.0.1:0", "", kService, "GET", "/?token={token}", "10.77.0.1:{port}", "", 200,
     "Set-Cookie: korvane_page=lab-token-0123456789abcdef; Path=/; HttpOnly; SameSite=Strict"},
    {"page_wrong_token", "10.77.0.1:0", "", kService, "GET", "/?token=lab-token-0123456789abcdeX", "10.77.0.1:{port}", "",
     401, ""},
    {"page_with_cookie", "10.77.0.1:0", "", kService, "GET", "/", "10.77.0.1:{port}", "cookie", 200, "<script"},
    {"page_with_bearer", "10.77.0.1:0", "", kService, "GET", "/", "10.77.0.1:{port}", "bearer", 200, "<script"},
    {"script_without_token", "10.77.0.1:0", "", kService, "GET", "/inspector.js", "10.77.0.1:{port}", "", 401, ""},
    {"state_without_token", "10.77.0.1:0", "", kService, "GET", "/api/state", "10.77.0.1:{port}", "", 401, ""},
    {"state_with_cookie", "10.77.0.1:0", "", kService, "GET", "/api/state", "10.77.0.1:{port}", "cookie", 200,
     "\"counts\""},
    {"requests_without_token", "10.77.0.1:0", "", kService, "GET", "/api/requests?after=0", "10.77.0.1:{port}", "", 401,
     ""},
    {"requests_with_cookie", "10.77.0.1:0", "", kService, "GET", "/api/requests?after=0", "10.77.0.1:{port}", "cookie",
     200, "Cache-Control: no-store"},
    {"one_request_without_token", "10.77.0.1:0", "", kService, "GET", "/api/requests/1", "10.77.0.1:{port}", "", 401, ""},
    {"picture_without_token", "10.77.0.1:0", "", kService, "GET", "/files/000001-SyncWriteVehicleInfo-1.jpg",
     "10.77.0.1:{port}", "", 401, ""},
    {"picture_with_cookie", "10.77.0.1:0", "", kService, "GET", "/files/000001-SyncWriteVehicleInfo-1.jpg",
     "10.77.0.1:{port}", "cookie", 200, "picture"},
    {"raw_without_token", "10.77.0.1:0", "", kService, "GET", "/raw/000001-E001.http", "10.77.0.1:{port}", "", 401, ""},
    {"raw_with_cookie_not_cached", "10.77.0.1:0", "", kService, "GET", "/raw/000001-E001.http", "10.77.0.1:{port}",
     "cookie", 200, "Cache-Control: no-store"},
    {"wsdl_without_token", "10.77.0.1:0", "", kService, "GET", "/?wsdl", "10.77.0.1:{port}", "", 401, ""},
    {"wsdl_token_in_its_url", "10.77.0.1:0", "", kService, "GET", "/?wsdl&token={token}", "10.77.0.1:{port}", "", 200,
     "wsdl:definitions"},
    {"soap_open_to_devices", "10.77.0.1:0", "", kService, "POST", "/", "10.77.0.1:{port}", "", 200, "0000^OK"},
    // The Host header names this machine, whatever the address.
    {"host_elsewhere", "10.77.0.1:0", "", kService, "GET", "/api/state", "evil.example:{port}", "cookie", 403, ""},
    {"host_without_port", "10.77.0.1:0", "", kService, "GET", "/api/state", "10.77.0.1", "cookie", 403, ""},
    {"host_the_machines_name", "10.77.0.1:0", "", kService, "GET", "/api/state", "{name}:{port}", "cookie", 200, ""},
    {"host_told_of", "10.77.0.1:0", "--page-host=Camera-Lab.example", kService, "GET", "/api/state",
     "camera-lab.example:{port}", "cookie", 200, ""},
    // Every address: loopback too needs the token once the service listens beyond it.
    {"any_loopback_without_token", "0.0.0.0:0", "", "127.0.0.1", "GET", "/api/state", "127.0.0.1:{port}", "", 401, ""},
    {"any_loopback_with_cookie", "0.0.0.0:0", "", "127.0.0.1", "GET", "/api/state", "localhost:{port}", "cookie", 200,
     ""},
    {"any_other_address", "0.0.0.0:0", "", kOtherHost, "GET", "/api/state", "10.77.0.2:{port}", "cookie", 200, ""},
    {"any_rebound_name", "0.0.0.0:0", "", kService, "GET", "/api/state", "rebind.example:{port}", "cookie", 403, ""},
    {"any_soap_open", "0.0.0.0:0", "", kService, "POST", "/", "rebind.example:{port}", "", 200, "0000^OK"},
    // No page at all: SOAP alone.
    {"no_page", "10.77.0.1:0", "--no-page", kService, "GET", "/", "10.77.0.1:{port}", "cookie", 405, ""},
    {"no_page_no_wsdl", "10.77.0.1:0", "--no-page", kService, "GET", "/?wsdl&token={token}", "10.77.0.1:{port}", "", 405,
     ""},
    {"no_page_soap", "10.77.0.1:0", "--no-page", kService, "POST", "/", "10.77.0.1:{port}", "", 200, "0000^OK"},
    // Loopback alone: no token, loopback names only.
    {"loopback_needs_no_token", "127.0.0.1:0", "", "127.0.0.1", "GET", "/api/state", "127.0.0.1:{port}", "", 200, ""},
    {"loopback_other_name", "127.0.0.1:0", "", "127.0.0.1", "GET", "/api/state", "{name}:{port}", "", 403, ""},
};

class LabTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lab_ = new LabNetwork; }
    static void TearDownTestSuite() {
        delete lab_;
        lab_ = nullptr;
    }
    void SetUp() override {
        if (!lab_->unusable().empty()) GTEST_SKIP() << "no lab network: " << lab_->unusable();
    }

    static LabNetwork *lab_;
};
LabNetwork *LabTest::lab_ = nullptr;

class PageAccessTest : public LabTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(PageAccessTest, TargetAnsweredOnlyWithItsCredential) {
    const AccessCase &c = GetParam();
    TempDir dir;
    std::filesystem::create_directories(dir / "store");
    write_file(dir / "store" / "records.jsonl", "{\"seq\":1,\"operation\":\"SyncWriteVehicleInfo\"}\n");
    write_file(dir / "store" / "000001-SyncWriteVehicleInfo-1.jpg", "\xFF\xD8picture");
    std::vector<std::string> options{"--page-token", kToken};
    if (*c.option) options.emplace_back(c.option);
    ServeProcess service(dir / "store", options, c.listen);
    ASSERT_GT(service.port(), 0) << service.banner();
    const std::string port = std::to_string(service.port());
    // A rejected request, so that there is a kept raw request to ask for.
    raw_exchange(service.port(), http_post("text/xml", "uri:writeEnvStatus", "<bad"), c.to, nullptr);

    std::string request = std::string(c.method) + " " + replaced(c.target, "{token}", kToken) + " HTTP/1.1\r\nHost: " +
                          replaced(replaced(c.host, "{port}", port), "{name}", machine_name()) + "\r\n";
    const std::string credential = c.credential;
    if (credential == "cookie") request += "Cookie: theme=dark; korvane_page=" + std::string(kToken) + "\r\n";
    if (credential == "wrong cookie") request += "Cookie: korvane_page=lab-token-0123456789abcdeX\r\n";
    if (credential == "bearer") request += "Authorization: Bearer " + std::string(kToken) + "\r\n";
    if (std::string_view(c.method) == "POST") {
        const std::string body = write_env_status();
        request += "Content-Type: text/xml\r\nSOAPAction: \"uri:writeEnvStatus\"\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
        request += "\r\n";
    }
    const std::string response = raw_exchange(service.port(), request, c.to, c.to == std::string_view(kService) ? kOtherHost : nullptr);
    EXPECT_EQ(http_status(response), c.status) << response.substr(0, 600);
    EXPECT_NE(response.find(c.expect), std::string::npos) << response.substr(0, 600);
    if (c.status != 200) {
        EXPECT_EQ(header_of(response, "Set-Cookie"), "") << "a refusal sets no cookie";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, PageAccessTest, ::testing::ValuesIn(kAccess),
                         [](const auto &info) { return std::string(info.param.name); });

// On every address: one start line per address the service really listens on, each with the
// device key that leads there, and the page's address with its token; a device on the other
// host logs in with the key printed for the lab address.
TEST_F(LabTest, StartLinesNameEveryAddressWithItsKey) {
    TempDir dir;
    ServeProcess service(dir / "store", {}, "0.0.0.0:0");
    ASSERT_GT(service.port(), 0) << service.banner();
    const std::string port = std::to_string(service.port());
    std::string token;
    for (const char *address : {"127.0.0.1", kService, kOtherHost}) {
        const std::string url = "http://" + std::string(address) + ":" + port + "/";
        const std::string line = "listening on " + url + "\ndevice key: ";
        const auto at = service.banner().find(line);
        ASSERT_NE(at, std::string::npos) << service.banner();
        const auto key_at = at + line.size();
        const std::string key = service.banner().substr(key_at, service.banner().find('\n', key_at) - key_at);
        EXPECT_EQ(decode_device_key(key), url);
    }
    EXPECT_EQ(service.banner().find("page: http://127.0.0.1:"), std::string::npos) << service.banner();
    const std::string page = "page: http://" + std::string(kService) + ":" + port + "/?token=";
    const auto at = service.banner().find(page);
    ASSERT_NE(at, std::string::npos) << service.banner();
    token = service.banner().substr(at + page.size(), 32);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // The printed token opens the page.
    const std::string response = raw_exchange(service.port(),
                                              "GET /api/state HTTP/1.1\r\nHost: 10.77.0.1:" + port +
                                                  "\r\nCookie: korvane_page=" + token + "\r\n\r\n",
                                              kService, kOtherHost);
    EXPECT_EQ(http_status(response), 200) << response;

    Agent agent;
    agent.set_option("diagnostic_log", (dir / "log").string());
    const std::string url = "http://" + std::string(kService) + ":" + port + "/";
    ASSERT_EQ(agent.InitTrans("camera", encode_device_key(url)).substr(0, 5), "0000^");
    EXPECT_EQ(agent.QueryLimitSpeed("camera", "01", "K33"), "0000^60");
    EXPECT_EQ(agent.CloseTrans(), "0000^OK");
}

TEST(PageTokenOption, UnusableTokensRefused) {
    TempDir dir;
    for (const char *token : {"short", "has space in it 0123456789", "semi;colon-0123456789"}) {
        const RunResult r = run_tool({"serve", "--listen", "127.0.0.1:0", "--store", (dir / "s").string(), "--page-token", token});
        EXPECT_EQ(r.status, 2) << token;
        EXPECT_NE(r.err.find("page token"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace korvane::tool_test
