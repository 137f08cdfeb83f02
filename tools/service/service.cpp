// service.cpp - the embedded service: sessions, answers, and the HTTP front on cpp-httplib.
#include "service.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace korvane::service {
namespace {

// The service's clock as QuerySyncTime gives it: "2024-05-01 08:30:00", local time.
std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string ok(std::string_view what) { return std::string(code::ok) + '^' + std::string(what); }

// How much of a body over the limit is read and dropped before the connection is closed.
constexpr std::size_t kDrainAfterRefusal = 16u << 20;

}  // namespace

// Live sessions: session id -> device id.
struct Service::Sessions {
    mutable std::mutex mutex;
    std::map<std::string, std::string, std::less<>> live;
    std::mt19937_64 random{std::random_device{}()};

    std::string open(const std::string &device) {
        std::lock_guard lock(mutex);
        std::string id;
        do {
            id = std::to_string(100000000 + random() % 900000000);  // nine digits
        } while (live.count(id) != 0);
        live.emplace(id, device);
        return id;
    }
    std::optional<std::string> device_of(std::string_view id) const {
        std::lock_guard lock(mutex);
        const auto it = live.find(id);
        if (it == live.end()) return std::nullopt;
        return it->second;
    }
    void close(std::string_view id) {
        std::lock_guard lock(mutex);
        if (const auto it = live.find(id); it != live.end()) live.erase(it);
    }
};

struct Service::Http {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> ended{false};  // the listening thread has returned
};

Service::Service(Settings settings)
    : settings_(std::move(settings)), sessions_(std::make_unique<Sessions>()) {}

Service::~Service() { stop(); }

std::string Service::url() const {
    std::string host = settings_.address;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port_) + "/";
}

std::uint64_t Service::record_count() const { return store_ ? store_->record_count() : 0; }

std::size_t Service::live_sessions() const {
    std::lock_guard lock(sessions_->mutex);
    return sessions_->live.size();
}

Answer Service::refusal_answer(const Refusal &refusal, std::string_view method_element) {
    Answer answer;
    answer.text = refusal.text();
    answer.http_status = refusal.http_status;
    answer.body = refusal.http_status == 200
                      ? reply_envelope(method_element.empty() ? "refused" : method_element, answer.text)
                      : fault_envelope(refusal);
    return answer;
}

Answer Service::answer(const Request &request) {
    const Operation &op = *request.operation;
    std::optional<std::string> device;
    std::optional<std::string> session;
    std::string text;

    if (op.method == "InitTrans") {
        const std::string *id = request.field("strDeviceId");
        device = id ? *id : std::string();
        if (!settings_.devices.empty() &&
            std::find(settings_.devices.begin(), settings_.devices.end(), *device) == settings_.devices.end())
            return refusal_answer({code::unknown_device, "device \"" + *device + "\" may not log in"},
                                  op.method_element);
        session = sessions_->open(*device);
        text = ok(*session);
    } else if (op.session_element.empty()) {
        text = ok("OK");  // WriteEnvStatus needs no session
    } else {
        device = sessions_->device_of(request.session);
        if (!device)
            return refusal_answer({code::no_session, "session id \"" + request.session +
                                                         "\" is not live; log in with InitTrans first"},
                                  op.method_element);
        session = request.session;
        if (op.method == "QuerySyncTime")
            text = ok(settings_.sync_time.empty() ? local_time_now() : settings_.sync_time);
        else if (op.method == "QueryLimitSpeed")
            text = ok(settings_.limit_speed);
        else if (op.method == "QueryViolateSpeed")
            text = ok(settings_.violate_speed);
        else
            text = ok("OK");
    }

    try {
        store_->save(request, device, session);
    } catch (const std::exception &e) {
        if (op.method == "InitTrans") sessions_->close(*session);
        return refusal_answer({code::not_stored, std::string("the record was not stored: ") + e.what(), 500},
                              op.method_element);
    }
    if (op.method == "CloseTrans") sessions_->close(request.session);

    Answer answer;
    answer.text = std::move(text);
    answer.body = reply_envelope(op.method_element, answer.text);
    return answer;
}

Answer Service::handle(const Exchange &exchange) {
    Answer result;
    std::string_view what = "?";
    try {
        ReadResult read = read_request(exchange.content_type, exchange.soap_action, exchange.body);
        if (read.refusal) {
            result = refusal_answer(*read.refusal, read.method_element);
        } else {
            what = read.request->operation->method;
            result = answer(*read.request);
        }
    } catch (const std::exception &e) {
        result = refusal_answer({code::not_stored, std::string("the request was not handled: ") + e.what(), 500}, {});
    }
    log(exchange, what, result);
    return result;
}

void Service::log(const Exchange &exchange, std::string_view what, const Answer &answer) const {
    if (!settings_.log) return;
    std::string line = local_time_now() + " " + exchange.peer + " " + std::string(what) + " " +
                       std::to_string(exchange.body.size()) + " bytes -> " +
                       std::to_string(answer.http_status) + " " + answer.text;
    try {
        settings_.log(line);
    } catch (...) {
        // A failing log sink does not fail the request.
    }
}

bool Service::start(std::string *error) {
    if (http_) return true;
    try {
        store_ = std::make_unique<Store>(settings_.store);
    } catch (const std::exception &e) {
        if (error) *error = std::string("cannot open the store: ") + e.what();
        return false;
    }
    auto http = std::make_unique<Http>();
    httplib::Server &server = http->server;
    const unsigned threads = std::max(2u, settings_.threads);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_tcp_nodelay(true);
    const auto read_ms = settings_.read_timeout.count();
    server.set_read_timeout(read_ms / 1000, (read_ms % 1000) * 1000);
    server.set_write_timeout(read_ms / 1000, (read_ms % 1000) * 1000);
    // One request per connection (the agent opens one per call anyway): whatever a client
    // sends after a refused request is never read as a request of its own.
    server.set_keep_alive_max_count(1);
    // A connection on which no request begins is closed after the same silence.
    server.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>((read_ms + 999) / 1000)));
    server.set_payload_max_length(settings_.max_body);

    auto fault = [](httplib::Response &res, const Refusal &refusal) {
        res.status = refusal.http_status;
        res.set_content(fault_envelope(refusal), "text/xml; charset=utf-8");
    };

    // A request with a body: read it within the limits, then answer it.
    server.Post(".*", [this, fault](const httplib::Request &req, httplib::Response &res,
                                    const httplib::ContentReader &content_reader) {
        std::string body;
        bool too_large = false;
        bool too_slow = false;
        const auto deadline = std::chrono::steady_clock::now() + settings_.request_timeout;
        std::size_t drained = 0;
        const bool whole = content_reader([&](const char *data, std::size_t length) {
            if (std::chrono::steady_clock::now() > deadline) {
                too_slow = true;
                return false;
            }
            if (too_large || body.size() + length > settings_.max_body) {
                // Read on a little without keeping it, so that the client, still sending, is
                // not cut off by a reset before it reads the refusal.
                too_large = true;
                body.clear();
                drained += length;
                return drained <= kDrainAfterRefusal;
            }
            body.append(data, length);
            return true;
        });
        Exchange exchange{req.get_header_value("Content-Type"), req.get_header_value("SOAPAction"),
                          {}, req.remote_addr + ":" + std::to_string(req.remote_port)};
        std::optional<Refusal> refusal;
        if (too_large || res.status == 413)  // over the limit by its chunks, or by its Content-Length
            refusal = Refusal{code::too_large,
                              "the body is larger than " + std::to_string(settings_.max_body) + " bytes", 413};
        else if (!whole)
            refusal = Refusal{code::incomplete,
                              too_slow ? "the body did not arrive in time" : "the body did not arrive whole", 408};
        if (refusal) {
            fault(res, *refusal);
            log(exchange, "-", Answer{refusal->http_status, {}, {}, refusal->text()});
            return;
        }
        exchange.body = std::move(body);
        const Answer answer = handle(exchange);
        res.status = answer.http_status;
        res.set_content(answer.body, answer.content_type.c_str());
    });
    // A POST without a body.
    server.Post(".*", [this, fault](const httplib::Request &req, httplib::Response &res) {
        const Refusal refusal{code::not_soap, "the request has no body", 400};
        fault(res, refusal);
        log(Exchange{{}, {}, {}, req.remote_addr + ":" + std::to_string(req.remote_port)}, "-",
            Answer{400, {}, {}, refusal.text()});
    });
    server.Get(".*", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content("korvane service: POST SOAP requests to any path of " + url() + "\n" +
                            std::to_string(record_count()) + " records in " + settings_.store.string() + "\n",
                        "text/plain; charset=utf-8");
    });
    // Whatever the HTTP layer refuses (a malformed request line, a method other than GET or
    // POST) gets a Fault naming it, unless a handler wrote a body already.
    server.set_error_handler([fault](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty()) return;
        if (res.status == 413)
            fault(res, {code::too_large, "the body is larger than the service accepts", 413});
        else
            fault(res, {code::not_soap, "the HTTP request is malformed or not a POST (status " +
                                            std::to_string(res.status) + ")", res.status});
    });
    server.set_exception_handler([fault](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        fault(res, {code::not_stored, "the request was not handled", 500});
    });

    int port = settings_.port;
    bool bound;
    if (port == 0) {
        port = server.bind_to_any_port(settings_.address);
        bound = port > 0;
    } else {
        bound = server.bind_to_port(settings_.address, port);
    }
    if (!bound) {
        if (error)
            *error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port);
        return false;
    }
    port_ = port;
    Http &h = *http;
    http->thread = std::thread([&h] {
        h.server.listen_after_bind();
        h.ended = true;
    });
    // stop() must not come before the server runs, or it would run on.
    while (!server.is_running() && !h.ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http_ = std::move(http);
    return true;
}

void Service::stop() {
    if (!http_) return;
    http_->server.stop();
    if (http_->thread.joinable()) http_->thread.join();
    http_.reset();
}

}  // namespace korvane::service
