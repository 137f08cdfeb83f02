// `korvane serve` under hostile clients: each row of the table is a client that misbehaves
// (trickles its head or body, sits idle, declares a body over the limit, sends conflicting
// lengths or forbidden characters, half-closes, holds every connection one address may have,
// starts a second service on the port, sends a DIME message of endless empty records, hunts
// for live session ids in kept requests and replies, floods the slots with trickles from
// eleven addresses, sends what SOAP's XML forbids) or a client the service must not cut (a
// slow but steady upload), and the outcome it must get, while good clients on another
// loopback address log in, query and log out all along: none of their calls may fail.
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

#include <algorithm>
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

// The deadlines and caps the table's service runs with: short, so that no row waits long. A
// body must come at 1000 bytes a second over every second (no whole-body deadline).
const std::vector<std::string> kLimits = {"--head-timeout", "1", "--min-rate", "1000", "--rate-window", "1",
                                          "--read-timeout", "1", "--max-body", "65536", "--max-connections", "400",
                                          "--max-connections-per-peer", "64"};

// A DIME message: an envelope record, then `empty_records` records without data.
std::string dime_message(std::string_view envelope, std::size_t empty_records) {
    auto record = [](bool first, bool last, std::uint8_t tnf, std::string_view type, std::string_view data) {
        std::string r(12, '\0');
        r[0] = static_cast<char>(0x08 | (first ? 0x04 : 0) | (last ? 0x02 : 0));
        r[1] = static_cast<char>(tnf << 4);
        r[6] = static_cast<char>(type.size() >> 8);
        r[7] = static_cast<char>(type.size() & 0xFF);
        for (int i = 0; i < 4; ++i) r[8 + i] = static_cast<char>((data.size() >> (24 - 8 * i)) & 0xFF);
        auto padded = [](std::string_view bytes) { return std::string(bytes) + std::string((4 - bytes.size() % 4) % 4, '\0'); };
        return r + padded(type) + padded(data);
    };
    std::string message = record(true, empty_records == 0, 2, "http://schemas.xmlsoap.org/soap/envelope/", envelope);
    for (std::size_t i = 0; i < empty_records; ++i)
        message += record(false, i + 1 == empty_records, 1, "image/jpeg", "");
    return message;
}

std::string fault_code(std::string_view reply) {
    const auto at = reply.find("<faultcode>");
    return at == std::string_view::npos ? std::string()
                                        : std::string(reply.substr(at + 11, reply.find('<', at + 11) - at - 11));
}

// The kept raw request files of the store, newest last.
std::vector<std::filesystem::path> kept_requests(const std::filesystem::path &store) {
    std::vector<std::filesystem::path> kept;
    if (std::filesystem::exists(store / "rejected"))
        for (const auto &e : std::filesystem::directory_iterator(store / "rejected")) kept.push_back(e.path());
    std::sort(kept.begin(), kept.end());
    return kept;
}

struct Hostile {
    const char *name;
    // Plays the client against the service and checks the outcome it gets.
    std::function<void(ServeProcess &service, const std::filesystem::path &store)> play;
};
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

// `per_address` connections from each of `addresses` sending `prefix` at once and then `bytes`
// a byte at a time, one byte per connection every `pace`: each must be closed by the service,
// with no reply, long before it would have sent everything (within `limit`; the deadline runs
// from the start, however steadily bytes come).
void trickle(int port, const std::vector<std::string> &addresses, int per_address, const std::string &prefix,
             const std::string &bytes, std::chrono::milliseconds pace, std::chrono::seconds limit = 8s) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const std::string &from : addresses)
        for (int i = 0; i < per_address; ++i) {
            clients.push_back(std::make_unique<RawClient>(port, from.c_str()));
            clients.back()->send(prefix);
        }
    const auto start = Clock::now();
    std::size_t next = 0;
    for (bool open = true; open && Clock::now() - start < limit; ++next) {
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
         trickle(s.port(), {"127.0.0.2"}, 30, "",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nSOAPAction: \"uri:writeEnvStatus\"\r\n"
                 "X-Padding: " + std::string(200, 'p') + "\r\n\r\n",
                 100ms);
     }},
    {"body_trickled",
     [](ServeProcess &s, const std::filesystem::path &) {
         const std::string request = http_post("text/xml", "uri:writeEnvStatus", write_env_status(std::string(200, 'b')));
         const auto head_end = request.find("\r\n\r\n") + 4;
         trickle(s.port(), {"127.0.0.2"}, 10, request.substr(0, head_end), request.substr(head_end), 100ms);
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
    {"dime_records_beyond_the_operations_files",
     [](ServeProcess &s, const std::filesystem::path &store) {
         // writeEnvStatus takes no file: the first record after the envelope is one too many,
         // refused before any file is opened, however many follow.
         const std::string body = dime_message(write_env_status("many"), 2500);
         const std::string reply = raw_exchange(s.port(), http_post("application/dime", "uri:writeEnvStatus", body));
         EXPECT_NE(reply.find("E012^DIME record 2 is one attachment too many: the operation takes at most 0"),
                   std::string::npos) << reply;
         for (const auto &e : std::filesystem::directory_iterator(store))
             EXPECT_NE(e.path().extension(), ".part") << e.path();
     }},
    {"session_id_masked_where_it_leaves_the_store",
     [](ServeProcess &s, const std::filesystem::path &store) {
         Agent agent;
         agent.set_option("diagnostic_log", (store.parent_path() / "log").string());
         const std::string login = agent.InitTrans("masked", encode_device_key(s.url()));
         ASSERT_EQ(login.substr(0, 5), "0000^");
         const std::string id = login.substr(5);
         // Its element misnamed (E011), and the id, padded, in its own element (E021).
         const std::string misnamed =
             "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
             "<SOAP-ENV:Body><QueryLimitSpeed><SID>" + id + "</SID><strDeviceId>d</strDeviceId></QueryLimitSpeed>"
             "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
         const std::string padded =
             "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
             "<SOAP-ENV:Body><writeFlux><sid> \n" + id + "\t</sid><strDeviceId>d</strDeviceId><strDirectId>1</strDirectId>"
             "<strDriveWayId>1</strDriveWayId><strPeriodBegin>a</strPeriodBegin><strPeriodEnd>b</strPeriodEnd>"
             "<nFlux>1</nFlux></writeFlux></SOAP-ENV:Body></SOAP-ENV:Envelope>";
         for (const auto &[action, envelope] : {std::pair{"uri:QueryLimitSpeed", misnamed}, std::pair{"uri:writeFlux", padded}}) {
             const std::string request = http_post("text/xml", action, envelope);
             const std::string reply = raw_exchange(s.port(), request);
             EXPECT_EQ(reply.find(id), std::string::npos) << "the reply echoes the live id: " << reply;
             const std::vector<std::filesystem::path> kept = kept_requests(store);
             ASSERT_FALSE(kept.empty());
             const std::string raw = read_file(kept.back());
             EXPECT_EQ(raw.find(id), std::string::npos) << "a kept request holds the live id";
             // Masked where it stood, byte for byte: offsets in the kept file stay true.
             const auto at = request.find(id);
             ASSERT_EQ(raw.size(), request.size());
             EXPECT_EQ(raw.substr(at, id.size()), std::string(id.size(), '*'));
             EXPECT_EQ(raw.substr(0, at).find("POST /korvane HTTP/1.1"), 0u);
             const std::string page = raw_exchange(s.port(), "GET /raw/" + kept.back().filename().string() +
                                                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n");
             EXPECT_NE(page.find("Cache-Control: no-store"), std::string::npos) << page.substr(0, 400);
         }
         // In a header and in the target of a request the service answers: the page shows
         // neither.
         std::string request = http_post("text/xml", "uri:QueryLimitSpeed", misnamed);
         request.replace(request.find(" HTTP/1.1"), 0, "?sid=" + id);
         request.insert(request.find("\r\n") + 2, "X-Session: " + id + "\r\n");
         raw_exchange(s.port(), request);
         const std::string listed = raw_exchange(s.port(), "GET /api/requests?after=0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                               std::to_string(s.port()) + "\r\n\r\n");
         const json list = json::parse(listed.substr(listed.find("\r\n\r\n") + 4));
         int with_header = 0;
         for (const json &summary : list.at("entries")) {
             const std::string one = raw_exchange(s.port(), "GET /api/requests/" + std::to_string(summary["id"].get<std::uint64_t>()) +
                                                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n");
             with_header += one.find("X-Session") != std::string::npos;
             EXPECT_EQ(one.find(id), std::string::npos) << "the page shows the live id: " << one;
         }
         EXPECT_EQ(with_header, 1);
         EXPECT_EQ(agent.CloseTrans(), "0000^OK");
     }},
    {"service_faults_are_the_services",
     [](ServeProcess &s, const std::filesystem::path &) {
         // The store cannot grow: E090 as the service's fault, naming no path of this machine.
         // (A service of its own: the good clients' records would fail as well.)
         TempDir dir;
         ServeProcess own(dir / "store");
         ASSERT_GT(own.port(), 0);
         rlimit limit{};
         ASSERT_EQ(::prlimit(own.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
         rlimit full = limit;
         full.rlim_cur = 0;
         ASSERT_EQ(::prlimit(own.pid(), RLIMIT_FSIZE, &full, nullptr), 0);
         const std::string reply = raw_exchange(own.port(), http_post("text/xml", "uri:writeEnvStatus", write_env_status("full")));
         EXPECT_EQ(http_status(reply), 500) << reply;
         EXPECT_NE(reply.find("<faultstring>E090^"), std::string::npos) << reply;
         EXPECT_EQ(fault_code(reply), "SOAP-ENV:Server") << reply;
         EXPECT_EQ(reply.find((dir / "store").string()), std::string::npos) << "the reply names the store's folder: " << reply;
         // Busy: the service's, too (and to be tried again).
         std::vector<std::unique_ptr<RawClient>> held;
         for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.6"));
         std::this_thread::sleep_for(100ms);
         RawClient beyond(s.port(), "127.0.0.6");
         beyond.send(http_post("text/xml", "uri:writeEnvStatus", write_env_status("busy")));
         const std::string busy = beyond.reply();
         EXPECT_EQ(http_status(busy), 503) << busy;
         EXPECT_EQ(fault_code(busy), "SOAP-ENV:Server") << busy;
         // A device's own fault stays the client's.
         const std::string bad = raw_exchange(s.port(), http_post("text/xml", "uri:writeEnvStatus", "<not xml"));
         EXPECT_EQ(fault_code(bad), "SOAP-ENV:Client") << bad;
     }},
    {"xml_soap_forbids",
     [](ServeProcess &s, const std::filesystem::path &) {
         const std::string envelope = write_env_status("x");
         const std::pair<std::string, std::string> cases[] = {
             {"<!DOCTYPE e [<!ENTITY k \"v\">]>" + envelope, "E001^the envelope holds a DOCTYPE"},
             {write_env_status("a&k;b"), "E001^the envelope refers to the entity &amp;k;, which no declaration defines"},
             {write_env_status("a & b"), "E001^the envelope holds an ampersand that begins no reference"},
             {envelope + "<more/>", "E001^the envelope has content after the Envelope element"},
             {envelope + "text", "E001^the envelope has content after the Envelope element"},
             {"text" + envelope, "E001^the envelope has text before the Envelope element"},
         };
         for (const auto &[body, expected] : cases) {
             const std::string reply = raw_exchange(s.port(), http_post("text/xml", "uri:writeEnvStatus", body));
             EXPECT_EQ(http_status(reply), 400) << body;
             EXPECT_NE(reply.find(expected), std::string::npos) << body << ": " << reply;
         }
         // The five predefined entities, and a comment after the Envelope, still pass.
         const std::string ok = raw_exchange(
             s.port(), http_post("text/xml", "uri:writeEnvStatus", write_env_status("&lt;&gt;&amp;&apos;&quot;") + "<!-- end -->"));
         EXPECT_NE(ok.find("0000^OK"), std::string::npos) << ok;
     }},
    {"trickling_flood_from_eleven_addresses",
     [](ServeProcess &s, const std::filesystem::path &) {
         // Each connection sends a byte every 300 ms, far below the floor: all are cut within
         // a few windows, long before the body could be whole.
         std::vector<std::string> addresses;
         for (int i = 10; i < 21; ++i) addresses.push_back("127.0.0." + std::to_string(i));
         const std::string request = http_post("text/xml", "uri:writeEnvStatus", write_env_status(std::string(200, 'f')));
         const auto head_end = request.find("\r\n\r\n") + 4;
         trickle(s.port(), addresses, 8, request.substr(0, head_end), request.substr(head_end), 300ms, 20s);
     }},
    {"slow_steady_upload_above_the_floor",
     [](ServeProcess &s, const std::filesystem::path &store) {
         // 4000 bytes a second for about four seconds: slower than the whole-body deadline of
         // old would have let it be, and above the floor all along, so it is stored.
         const std::string request = http_post("text/xml", "uri:writeEnvStatus", write_env_status(std::string(15600, 's')));
         RawClient c(s.port(), "127.0.0.7");
         const auto head_end = request.find("\r\n\r\n") + 4;
         c.send(request.substr(0, head_end));
         for (std::size_t at = head_end; at < request.size(); at += 400) {
             ASSERT_TRUE(c.send(request.substr(at, 400))) << "cut at byte " << at;
             std::this_thread::sleep_for(100ms);
         }
         const std::string reply = c.reply();
         EXPECT_NE(reply.find("0000^OK"), std::string::npos) << reply;
         int stored = 0;
         for (const std::string &line : read_lines(store / "records.jsonl"))
             stored += json::parse(line)["fields"]["strEnvId"] == std::string(15600, 's');
         EXPECT_EQ(stored, 1);
     }},
    {"every_connection_beyond_the_cap_told_busy",
     [](ServeProcess &s, const std::filesystem::path &) {
         std::vector<std::unique_ptr<RawClient>> held;
         for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.8"));
         std::this_thread::sleep_for(100ms);
         std::vector<std::unique_ptr<RawClient>> beyond;
         for (int i = 0; i < 40; ++i) {
             beyond.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.8"));
             beyond.back()->send(http_post("text/xml", "uri:writeEnvStatus", write_env_status("beyond")));
         }
         int busy = 0;
         for (auto &c : beyond) busy += http_status(c->reply()) == 503 && c->received().find("E005^") != std::string::npos;
         EXPECT_EQ(busy, 40) << "refused connections closed without the E005 reply";
     }},
    {"malformed_heads_refused_by_the_service_at_once",
     [](ServeProcess &s, const std::filesystem::path &store) {
         // Heads the HTTP library used to answer by itself (its own HTML pages, a head sent
         // twice, a close without a word or after the read time-out): each gets one reply, the
         // service's own Fault, before the head deadline, and is listed with its raw bytes.
         struct Case {
             std::string bytes;
             int status;
             const char *words;
         };
         const Case cases[] = {
             {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, "the Content-Length \"-1\" is not a number"},
             {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +497\r\n\r\n", 400, "the Content-Length \"+497\" is not a number"},
             {"POST / HTTP/1.1\r\nHost x\r\n\r\n", 400, "the header line \"Host x\" is not NAME: VALUE"},
             {"GARBAGE\r\n\r\n", 400, "the request line \"GARBAGE\" is not METHOD TARGET HTTP-VERSION"},
             {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 501,
              "the Transfer-Encoding \"chunked, identity\" is not one the service takes"},
             // The faulty line is judged when it is whole: no need to wait for the head's end.
             {"GET / HTTP/3.0\r\nHost: x\r\n", 505, "the service speaks HTTP/1.0 and HTTP/1.1, not HTTP/3.0"},
         };
         for (const Case &c : cases) {
             SCOPED_TRACE(c.bytes);
             RawClient client(s.port(), "127.0.0.9");
             ASSERT_TRUE(client.send(c.bytes));
             const std::string reply = client.reply();
             EXPECT_EQ(http_status(reply), c.status) << reply;
             EXPECT_EQ(reply.find("\nHTTP/"), std::string::npos) << "more than one head: " << reply;
             EXPECT_NE(reply.find(std::string("<faultstring>E001^") + c.words), std::string::npos) << reply;
             EXPECT_EQ(fault_code(reply), "SOAP-ENV:Client") << reply;
             const std::vector<std::filesystem::path> kept = kept_requests(store);
             ASSERT_FALSE(kept.empty());
             EXPECT_EQ(read_file(kept.back()), c.bytes) << "the kept request is not what was sent";
         }
         const std::string listed = raw_exchange(s.port(), "GET /api/requests?after=0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                               std::to_string(s.port()) + "\r\n\r\n");
         for (const Case &c : cases) EXPECT_NE(listed.find(c.words[0] == 't' ? "E001^the " : "E001^"), std::string::npos);
         EXPECT_NE(listed.find("is not one the service takes (only chunked)"), std::string::npos) << listed.substr(0, 600);
         EXPECT_NE(listed.find("127.0.0.9:"), std::string::npos) << "the refusals are not listed under their client";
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
