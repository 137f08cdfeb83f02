// service.hpp - the embedded service: the service side of the eighteen operations over HTTP,
// for integrators, the demo and the tests. It checks every request against its operation's
// row, keeps sessions, answers queries from its settings and stores what it accepts. Request
// bodies are read as they arrive: DIME attachments go straight to files in the store.
//
//   korvane::service::Settings settings;
//   settings.store = "/tmp/store";
//   korvane::service::Service service(settings);
//   if (!service.start(&error)) ...;      // port 0 picks a free port: service.port()
//   ... agent.InitTrans("dev-1", korvane::encode_device_key(service.url())) ...
//   service.stop();                       // also done by the destructor
#pragma once

#include "faults.hpp"
#include "http_engine.hpp"
#include "inspector.hpp"
#include "journal.hpp"
#include "soap_request.hpp"
#include "record_once.hpp"
#include "store.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service {

struct Settings {
    std::string address = "127.0.0.1";
    int port = 0;                           // 0 : a free port
    std::filesystem::path store = "korvane-store";
    bool fsync = false;                     // fsync each record before its reply
    std::vector<std::string> devices;       // devices allowed to log in; empty : any
    std::string sync_time;                  // QuerySyncTime's answer; "" : the service's clock
    std::string limit_speed = "60";         // QueryLimitSpeed's answer
    std::string violate_speed = "66";       // QueryViolateSpeed's answer
    std::uint64_t max_body = 64u << 20;     // largest request body, bytes (DIME attachments included)
    std::size_t max_envelope = 1u << 20;    // largest SOAP envelope (a plain body is one), bytes
    std::chrono::milliseconds head_timeout{10000};     // from a connection's opening to a whole request head
    std::chrono::milliseconds request_timeout{0};      // from the head to the whole body; 0: none
    std::uint64_t min_rate = 1024;                     // a body's floor, bytes a second over each window
    std::chrono::milliseconds rate_window{30000};      // ... of this length
    std::chrono::milliseconds read_timeout{10000};     // longest silence on a connection (whole seconds)
    unsigned max_connections = 1000;        // open at once; beyond, 503
    unsigned max_connections_per_peer = 100; // open at once from one address; beyond, 503
    unsigned threads = 4;                   // event threads of the HTTP engine
    std::size_t max_open_attachments = 256; // attachment files being received at once, in all; beyond, E005
    std::chrono::seconds session_idle{86400};  // a session unused this long expires
    std::size_t max_sessions = 100000;      // beyond, the session used least recently ends
    FaultRules faults;                      // scripted faults
    Journal::Limits journal;                // what the inspector page remembers and keeps
    std::filesystem::path tls_cert, tls_key;  // PEM files: serve https; empty : plain http
    bool page = true;                       // the inspector page, its API, files and the WSDL
    // The token the page needs on a non-loopback address; "" : a new random one there.
    std::string page_token;
    std::vector<std::string> page_hosts;    // Host names the page answers to besides the machine's own
    // One line per request when set (the --verbose log); the service is silent otherwise.
    std::function<void(std::string_view line)> log;
};

class Service {
public:
    explicit Service(Settings settings);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Opens the store, binds and starts serving on threads of its own. False with a reason
    // when the store cannot be opened or the address cannot be bound (a port in use is one).
    bool start(std::string *error = nullptr);
    // Stops listening and closes every connection (a request being answered is answered
    // first). Safe to call twice.
    void stop();
    // Stops taking connections, lets those open finish for up to `grace`, then stops.
    // True when every connection had finished.
    bool stop_gracefully(std::chrono::milliseconds grace);

    int port() const noexcept { return port_; }
    std::string url() const;  // "http://ADDRESS:PORT/" ("https://..." with TLS), the first of urls()
    // One URL per address the service really listens on, loopback ones first.
    std::vector<std::string> urls() const;
    // The token the page needs; "" when it needs none (loopback) or there is no page.
    const std::string &page_token() const noexcept { return token_; }
    const std::filesystem::path &store_directory() const noexcept { return settings_.store; }
    std::uint64_t record_count() const;
    std::size_t live_sessions() const;

    // The reply to a request read whole: its checks, the session, the store, the scripted
    // faults. `entry` (what the upload saw of the request) goes to the journal completed, with
    // the raw bytes of `capture` kept when the request is rejected.
    HttpReply answer(ReadResult read, JournalEntry entry, Journal::Capture *capture);
    // Puts a request that was refused before it could be read into the journal.
    void journal_refusal(JournalEntry entry, const Refusal &refusal, Journal::Capture *capture);
    // Completes an entry (live ids in its headers and target masked, the device its body names)
    // and adds it to the journal.
    void add_to_journal(JournalEntry entry);
    // The Fault (or, for status 200, the ordinary reply) carrying a refusal's text.
    HttpReply refusal_reply(const Refusal &refusal, std::string_view method_element = {}) const;
    void log(std::string_view peer, std::string_view what, std::uint64_t bytes, int status, std::string_view text) const;
    const Settings &settings() const noexcept { return settings_; }
    Store &store() noexcept { return *store_; }
    Journal &journal() noexcept { return *journal_; }

    // Masks, in place and keeping the length, every live session id that stands alone (a run
    // of digits that is a live id) in bytes that leave the store: the kept raw requests and
    // the envelopes the page shows.
    void mask_live_ids(std::string &bytes) const;

    // The inspector page: a GET of the page, its API or its files.
    HttpReply page(const HttpHead &head) const;
    // The live sessions, newest first.
    std::vector<SessionView> sessions() const;

private:
    std::pair<HttpReply, std::string> answer(Request &request, JournalEntry &entry);  // the reply and its text
    std::pair<HttpReply, std::string> answer_once(const std::string &id, Request &request, JournalEntry &entry);
    HttpReply scripted(const FaultRule &rule, std::string_view method_element) const;
    void note_session(const Request &request, JournalEntry &entry);  // the page's device and session

    Settings settings_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<RecordOnce> once_;  // outbox records stored once per id (record_once.hpp)
    std::unique_ptr<HttpEngine> http_;
    int port_ = 0;
    std::vector<std::string> addresses_;  // listened on, after start()
    std::vector<std::string> hosts_;      // Host header values the page answers
    std::string token_;

    struct Sessions;
    std::unique_ptr<Sessions> sessions_;
};

}  // namespace korvane::service
