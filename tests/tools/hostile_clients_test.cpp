// `korvane serve` under hostile clients: each row of the table is a client that misbehaves
// (trickles its head or body, sits idle, declares a body over the limit, sends conflicting
// lengths or forbidden characters, half-closes, holds every connection one address may have,
// starts a second service on the port) and the outcome it must get, while good clients on
// another loopback address log in, query and log out all along: none of their calls may fail.
// Then the store under faults: a write that fails in the middle of a record, and kill -9 in
// the middle of uploads followed by a restart.
#include "tool_process.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace korvane::tool_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using json = nlohmann::json;

// A raw client socket from a loopback address of its own (127.0.0.2, ...), so that a hostile
// client's connections count against its own address, not the good clients'.
class RawClient {
public:
    RawClient(int port, const char *from) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const noexcept { return connected_; }
    bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    void half_close() { ::shutdown(fd_, SHUT_WR); }
    // True once the service has closed the connection; what it sent before is in received().
    bool closed(std::chrono::milliseconds wait = 0ms) {
        pollfd p{fd_, POLLIN, 0};
        while (!closed_ && ::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) closed_ = true;
            else received_.append(buffer, static_cast<std::size_t>(n));
        }
        return closed_;
    }
    // Waits for the service to close (10 s at most) and returns what it sent.
    std::string reply() {
        const auto give_up = Clock::now() + 10s;
        while (!closed(100ms) && Clock::now() < give_up) {}
        return received_;
    }
    const std::string &received() const noexcept { return received_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

std::string write_env_status(std::string_view env_id) {
    return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><writeEnvStatus><strEnvId>" +
           std::string(env_id) +
           "</strEnvId><strEnvTarget>t</strEnvTarget><strEnvType>s</strEnvType>"
           "</writeEnvStatus></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The deadlines and caps the table's service runs with: short, so that no row waits long.
const std::vector<std::string> kLimits = {"--head-timeout", "1", "--request-timeout", "1.5", "--read-timeout", "1",
                                          "--max-body", "65536", "--max-connections", "400",
                                          "--max-connections-per-peer", "64"};

struct Hostile {
    const char *name;
    // Plays the client against the service and checks the outcome it gets.
    std::function<void(ServeProcess &service, const std::filesystem::path &store)> play;
};
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

// `count` connections from `from` sending `prefix` at once and then `bytes` a byte at a time,
// one byte per connection every `pace`: each must be closed by the service, with no reply,
// long before it would have sent everything (the deadline runs from the start, however
// steadily bytes come).
void trickle(int port, const char *from, int count, const std::string &prefix, const std::string &bytes,
             std::chrono::milliseconds pace) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(port, from));
        clients.back()->send(prefix);
    }
    const auto start = Clock::now();
    std::size_t next = 0;
    for (bool open = true; open && Clock::now() - start < 8s; ++next) {
        open = false;
        for (auto &c : clients) {
            if (c->closed()) continue;
            open = true;
            if (next < bytes.size()) c->send(bytes.substr(next, 1));
        }
        std::this_thread::sleep_for(pace);
    }
    EXPECT_LT(next, bytes.size()) << "the service let the clients send everything";
    for (auto &c : clients) {
        EXPECT_TRUE(c->closed()) << "a trickling connection is still open";
        EXPECT_EQ(c->received(), "") << "a dropped request gets no reply";
    }
}

const std::vector<Hostile> kHostiles = {
    {"head_trickled",
     [](ServeProcess &s, const std::filesystem::path &) {
         trickle(s.port(), "127.0.0.2", 30, "",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nSOAPAction: \"uri:writeEnvStatus\"\r\n"
                 "X-Padding: " + std::string(200, 'p') + "\r\n\r\n",
                 100ms);
     }},
    {"body_trickled",
     [](ServeProcess &s, const std::filesystem::path &) {
         const std::string request = http_post("text/xml", "uri:writeEnvStatus", write_env_status(std::string(200, 'b')));
         const auto head_end = request.find("\r\n\r\n") + 4;
         trickle(s.port(), "127.0.0.2", 10, request.substr(0, head_end), request.substr(head_end), 100ms);
     }},
    {"idle_connections",
     [](ServeProcess &s, const std::filesystem::path &) {
         std::vector<std::unique_ptr<RawClient>> idle;
         for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
         for (auto &c : idle) {
             ASSERT_TRUE(c->connected());
             EXPECT_EQ(c->reply(), "");
             EXPECT_TRUE(c->closed());
         }
     }},
    {"oversize_declared_body",
     [](ServeProcess &s, const std::filesystem::path &) {
         // Only the head goes out: the refusal must come without the body.
         RawClient c(s.port(), "127.0.0.2");
         c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nSOAPAction: \"uri:writeEnvStatus\"\r\n"
                "Content-Length: 104857600\r\n\r\n");
         const std::string reply = c.reply();
         EXPECT_EQ(http_status(reply), 413) << reply;
         EXPECT_NE(reply.find("<faultstring>E003^the body is declared at 104857600 bytes"), std::string::npos) << reply;
     }},
    {"conflicting_lengths",
     [](ServeProcess &s, const std::filesystem::path &) {
         const std::string body = write_env_status("cl");
         RawClient c(s.port(), "127.0.0.2");
         c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nSOAPAction: \"uri:writeEnvStatus\"\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Length: " +
                std::to_string(body.size() + 10) + "\r\n\r\n" + body + std::string(10, ' '));
         const std::string reply = c.reply();
         EXPECT_EQ(http_status(reply), 400) << reply;
         EXPECT_NE(reply.find("<faultstring>E001^the request has Content-Length headers that disagree"),
                   std::string::npos) << reply;
     }},
    {"forbidden_character_references",
     [](ServeProcess &s, const std::filesystem::path &) {
         for (const char *value : {"a&#0;b", "a&#x1;b", "a&#xFFFE;b", "a\x01" "b", "a&#1114112;b"}) {
             const std::string reply = raw_exchange(s.port(), http_post("text/xml", "uri:writeEnvStatus", write_env_status(value)));
             EXPECT_EQ(http_status(reply), 400) << value << ": " << reply;
             EXPECT_NE(reply.find("E001^the envelope "), std::string::npos) << reply;
             EXPECT_NE(reply.find("which XML 1.0 forbids"), std::string::npos) << reply;
         }
         // Allowed ones still pass: tab, line feed, and a character beyond the BMP.
         const std::string ok = raw_exchange(s.port(), http_post("text/xml", "uri:writeEnvStatus", write_env_status("a&#9;&#xA;&#x1F600;b")));
         EXPECT_NE(ok.find("0000^OK"), std::string::npos) << ok;
     }},
    {"half_close_after_request",
     [](ServeProcess &s, const std::filesystem::path &store) {
         RawClient c(s.port(), "127.0.0.2");
         c.send(http_post("text/xml", "uri:writeEnvStatus", write_env_status("half-closed")));
         c.half_close();
         const std::string reply = c.reply();
         EXPECT_EQ(http_status(reply), 200) << reply;
         EXPECT_NE(reply.find("0000^OK"), std::string::npos) << reply;
         int stored = 0;
         for (const std::string &line : read_lines(store / "records.jsonl"))
             stored += json::parse(line)["fields"]["strEnvId"] == "half-closed";
         EXPECT_EQ(stored, 1);
     }},
    {"every_connection_one_address_may_have",
     [](ServeProcess &s, const std::filesystem::path &) {
         std::vector<std::unique_ptr<RawClient>> held;
         for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.3"));
         std::this_thread::sleep_for(100ms);  // the service has taken them all
         RawClient beyond(s.port(), "127.0.0.3");
         beyond.send(http_post("text/xml", "uri:writeEnvStatus", write_env_status("beyond")));
         const std::string reply = beyond.reply();
         EXPECT_EQ(http_status(reply), 503) << reply;
         EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos) << reply;
         EXPECT_NE(reply.find("<faultstring>E005^"), std::string::npos) << reply;
     }},
    {"second_service_on_the_port",
     [](ServeProcess &s, const std::filesystem::path &store) {
         const std::string port = std::to_string(s.port());
         const RunResult second = run_tool({"serve", "--listen", "127.0.0.1:" + port, "--store", (store.parent_path() / "other").string()});
         EXPECT_EQ(second.status, 1);
         EXPECT_NE(second.err.find("port " + port + " is in use"), std::string::npos) << second.err;
         EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;
     }},
};

class HostileClientTest : public ::testing::TestWithParam<Hostile> {
protected:
    // Good clients, one after another, from 127.0.0.1 while the hostile client plays.
    struct GoodClients {
        std::atomic<bool> stop{false};
        std::atomic<int> served{0};
        std::vector<std::string> failures;
        std::thread thread;
    };
    void start_good_clients(GoodClients &good) {
        good.thread = std::thread([&good, key = encode_device_key(service.url()), log = (dir / "log").string()] {
            while (!good.stop) {
                Agent agent;
                agent.set_option("diagnostic_log", log);
                const std::string login = agent.InitTrans("good", key);
                const std::string limit = agent.QueryLimitSpeed("good", "01", "K33");
                const std::string logout = agent.CloseTrans();
                if (login.rfind("0000^", 0) != 0 || limit != "0000^60" || logout != "0000^OK")
                    good.failures.push_back(login + " | " + limit + " | " + logout);
                else
                    ++good.served;
            }
        });
    }

    TempDir dir;
    ServeProcess service{dir / "store", kLimits};
};

TEST_P(HostileClientTest, GetsItsOutcomeWhileGoodClientsAreServed) {
    GoodClients good;
    start_good_clients(good);
    GetParam().play(service, dir / "store");
    // The good clients go on until they have made a few calls (a quick row ends before any).
    for (const auto give_up = Clock::now() + 10s; good.served < 3 && Clock::now() < give_up;)
        std::this_thread::sleep_for(10ms);
    good.stop = true;
    good.thread.join();
    EXPECT_TRUE(good.failures.empty()) << good.failures.size() << " good calls failed, the first: " << good.failures.front();
    EXPECT_GE(good.served, 3) << "good clients were not served";
    for (const std::string &line : read_lines(dir / "store" / "records.jsonl")) EXPECT_TRUE(json::accept(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Clients, HostileClientTest, ::testing::ValuesIn(kHostiles),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The store under faults -----------------------------------------------------------------

std::vector<json> records_of(const std::filesystem::path &store) {
    std::vector<json> out;
    for (const std::string &line : read_lines(store / "records.jsonl")) out.push_back(json::parse(line));
    return out;
}

std::vector<std::string> files_ending(const std::filesystem::path &dir, std::string_view ending) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            names.push_back(name);
    }
    return names;
}

// An upload of one vehicle pass with up to seven pictures.
std::string upload(Agent &agent, const std::string &plate, const std::vector<std::string> &pictures) {
    std::string p[7];
    for (std::size_t i = 0; i < pictures.size() && i < 7; ++i) p[i] = pictures[i];
    return agent.SyncWriteVehicleInfo("dev", "v", "t", "1", "2", plate, "02", "2024-06-11 08:30:00", "", "", 60, 60, 60,
                                      "", "", 4, "", "K33", p[0], p[1], p[2], p[3], p[4], p[5], p[6], "", "", "");
}

// The file size limit of a running process (RLIMIT_FSIZE needs no privilege for one's own child).
void limit_file_size(pid_t pid, rlim_t bytes) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = bytes;  // the soft limit only, so that it can be lifted again
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
}

struct WriteFault {
    const char *name;
    std::size_t picture_bytes;  // of the one attachment of the upload that fails
    int headroom;               // bytes records.jsonl may still grow by
    int next;                   // number of the record stored after (the failed one's is spent)
};
void PrintTo(const WriteFault &f, std::ostream *os) { *os << f.name; }

class WriteFaultTest : public ::testing::TestWithParam<WriteFault> {};

// A write fails in the middle of a record (the line, or an attachment): the call gets E090,
// records.jsonl keeps whole lines only, no .part file is left, and once writing is possible
// again the next records are whole and readable, with numbers never issued before.
TEST_P(WriteFaultTest, LeavesNoTornLineAndNoPartFile) {
    TempDir dir;
    const auto store = dir / "store";
    ServeProcess service(store, {"--max-body", "8MiB"});
    Agent agent;
    agent.set_option("diagnostic_log", (dir / "log").string());
    ASSERT_EQ(agent.InitTrans("dev", encode_device_key(service.url())).substr(0, 5), "0000^");
    const auto picture = dir / "pass.jpg";
    write_file(picture, std::string(GetParam().picture_bytes, 'j'));
    const auto size_before = std::filesystem::file_size(store / "records.jsonl");
    limit_file_size(service.pid(), size_before + static_cast<rlim_t>(GetParam().headroom));
    const std::string failed = upload(agent, "FAILS", {picture.string()});
    EXPECT_NE(failed.find("E090^the "), std::string::npos) << failed;
    EXPECT_EQ(std::filesystem::file_size(store / "records.jsonl"), size_before);
    EXPECT_TRUE(files_ending(store, ".part").empty());
    EXPECT_TRUE(files_ending(store, ".jpg").empty());

    limit_file_size(service.pid(), RLIM_INFINITY);  // the disk has room again
    EXPECT_EQ(upload(agent, "STORED", {picture.string()}), "0000^OK");
    const std::vector<json> records = records_of(store);
    ASSERT_EQ(records.size(), 2u);  // the login and the upload that went through
    EXPECT_EQ(records[1]["fields"]["strLicense"], "STORED");
    EXPECT_EQ(records[1]["seq"].get<int>(), GetParam().next) << "the number of the failed record was issued again";
    EXPECT_EQ(files_ending(store, ".jpg").size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(store / records[1]["attachments"][0]["file"].get<std::string>()),
              GetParam().picture_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteFaultTest,
    // RLIMIT_FSIZE bounds every file: in the first row the picture fits and the line does not,
    // in the second a 4 MiB picture runs past a limit of about 1 MiB.
    ::testing::Values(WriteFault{"in_the_record_line", 100, 40, 3},
                      WriteFault{"in_an_attachment", 4u << 20, 1 << 20, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// kill -9 while uploads are under way, then a restart on the same store: every line whole,
// every number unique, every acknowledged upload present, no .part file left, a torn line set
// aside if there was one, and numbering going on after everything issued before.
TEST(KillTest, UploadsCutByKillNineLeaveAWholeStore) {
    TempDir dir;
    const auto store = dir / "store";
    std::set<std::string> acknowledged;
    {
        ServeProcess service(store);
        const auto picture = dir / "pass.jpg";
        write_file(picture, std::string(512u << 10, 'j'));
        std::mutex mutex;
        std::atomic<bool> stop{false};
        std::vector<std::thread> uploaders;
        for (int t = 0; t < 4; ++t)
            uploaders.emplace_back([&, t] {
                Agent agent;
                agent.set_option("diagnostic_log", (dir / "log").string());
                agent.InitTrans("dev", encode_device_key(service.url()));
                const std::string p = picture.string();
                for (int i = 0; !stop; ++i) {
                    const std::string plate = "P" + std::to_string(t) + "-" + std::to_string(i);
                    if (upload(agent, plate, {p, p}) == "0000^OK") {
                        std::lock_guard lock(mutex);
                        acknowledged.insert(plate);
                    }
                }
            });
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(service.stop(SIGKILL), 128 + SIGKILL);
        stop = true;
        for (auto &u : uploaders) u.join();
    }
    ASSERT_FALSE(acknowledged.empty());

    std::uint64_t highest = 0;  // of everything a number stands on before the restart
    for (const auto &e : std::filesystem::directory_iterator(store))
        highest = std::max<std::uint64_t>(highest, std::strtoull(e.path().filename().c_str(), nullptr, 10));
    const std::string content = read_file(store / "records.jsonl");
    const auto last_newline = content.rfind('\n');
    const std::string tail = content.substr(last_newline == std::string::npos ? 0 : last_newline + 1);
    if (tail.size() > 8 && tail.rfind("{\"seq\":", 0) == 0) highest = std::max<std::uint64_t>(highest, std::strtoull(tail.c_str() + 7, nullptr, 10));

    ServeProcess restarted(store);
    Agent agent;
    agent.set_option("diagnostic_log", (dir / "log").string());
    ASSERT_EQ(agent.InitTrans("dev", encode_device_key(restarted.url())).substr(0, 5), "0000^");

    std::set<std::uint64_t> numbers;
    std::set<std::string> plates;
    const std::vector<std::string> lines = read_lines(store / "records.jsonl");
    for (const std::string &line : lines) {
        const json record = json::parse(line);  // throws on a line that is not whole
        EXPECT_TRUE(numbers.insert(record["seq"].get<std::uint64_t>()).second) << "number issued twice: " << line;
        if (record["operation"] == "SyncWriteVehicleInfo") {
            plates.insert(record["fields"]["strLicense"].get<std::string>());
            for (const auto &a : record["attachments"])
                EXPECT_EQ(std::filesystem::file_size(store / a["file"].get<std::string>()), 512u << 10);
        }
    }
    for (const std::string &plate : acknowledged) EXPECT_EQ(plates.count(plate), 1u) << plate << " was acknowledged";
    EXPECT_GT(*numbers.rbegin(), highest) << "the login after the restart reused a number";
    EXPECT_TRUE(files_ending(store, ".part").empty());
    if (!tail.empty()) {
        const std::vector<std::string> aside = files_ending(store, "Z");
        ASSERT_EQ(aside.size(), 1u) << "the torn line was not set aside";
        EXPECT_EQ(read_file(store / aside.front()), tail);
    }
}

}  // namespace
}  // namespace korvane::tool_test
