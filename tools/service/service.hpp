// service.hpp - the embedded service: the service side of the eighteen operations over HTTP,
// for integrators, the demo and the tests. It checks every request against its operation's
// row, keeps sessions, answers queries from its settings and stores what it accepts.
//
//   korvane::service::Settings settings;
//   settings.store = "/tmp/store";
//   korvane::service::Service service(settings);
//   if (!service.start(&error)) ...;      // port 0 picks a free port: service.port()
//   ... agent.InitTrans("dev-1", korvane::encode_device_key(service.url())) ...
//   service.stop();                       // also done by the destructor
#pragma once

#include "soap_request.hpp"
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
    std::vector<std::string> devices;       // devices allowed to log in; empty : any
    std::string sync_time;                  // QuerySyncTime's answer; "" : the service's clock
    std::string limit_speed = "60";         // QueryLimitSpeed's answer
    std::string violate_speed = "66";       // QueryViolateSpeed's answer
    std::size_t max_body = 64u << 20;       // largest request body, bytes
    std::chrono::milliseconds read_timeout{10000};     // longest silence while a request arrives
    std::chrono::milliseconds request_timeout{120000}; // longest time a body may take to arrive
    unsigned threads = 16;                  // requests served at once
    // One line per request when set (the --verbose log); the service is silent otherwise.
    std::function<void(std::string_view line)> log;
};

// What one HTTP request brought, and what the service answers.
struct Exchange {
    std::string content_type;
    std::string soap_action;  // the header's value as sent, quotes included
    std::string body;
    std::string peer;         // for the log
};
struct Answer {
    int http_status = 200;
    std::string content_type = "text/xml; charset=utf-8";
    std::string body;
    std::string text;         // the result text the body carries
};

class Service {
public:
    explicit Service(Settings settings);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Opens the store, binds and starts serving on a thread of its own. False with a reason
    // when the store cannot be opened or the address cannot be bound.
    bool start(std::string *error = nullptr);
    // Stops listening, lets requests in progress finish and returns. Safe to call twice.
    void stop();

    int port() const noexcept { return port_; }
    std::string url() const;  // "http://ADDRESS:PORT/"
    const std::filesystem::path &store_directory() const noexcept { return settings_.store; }
    std::uint64_t record_count() const;
    std::size_t live_sessions() const;

    // Answers one request: the whole service logic without the HTTP part (used by the HTTP
    // handler, and directly by tests).
    Answer handle(const Exchange &exchange);

private:
    struct Http;
    Answer answer(const Request &request);
    Answer refusal_answer(const Refusal &refusal, std::string_view method_element);
    void log(const Exchange &exchange, std::string_view what, const Answer &answer) const;

    Settings settings_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Http> http_;
    int port_ = 0;

    struct Sessions;
    std::unique_ptr<Sessions> sessions_;
};

}  // namespace korvane::service
