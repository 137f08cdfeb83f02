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

#include "settings.hpp"
#include "store.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvane::service {

class Answers;
class HttpEngine;
class Journal;
class Recorder;
class Sessions;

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
    // The store, once started (what it found at its opening, its records).
    Store &store() noexcept { return *store_; }
    std::uint64_t record_count() const;
    std::size_t live_sessions() const;

private:
    bool open_store(std::string *error);
    void add_routes(HttpEngine &http);
    HttpResponse engine_refusal(const HttpRefusal &refusal);
    HttpResponse page(const HttpHead &head) const;  // the inspector page, its API or its files
    void name_hosts();

    Settings settings_;
    std::unique_ptr<Sessions> sessions_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<Answers> answers_;
    std::unique_ptr<HttpEngine> http_;
    int port_ = 0;
    std::vector<std::string> addresses_;  // listened on, after start()
    std::vector<std::string> hosts_;      // Host header values the page answers
    std::string token_;
};

}  // namespace korvane::service
