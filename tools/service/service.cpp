// service.cpp - the embedded service: sessions, answers, and the reading of request bodies as
// they arrive (a DIME message record by record, each attachment into its .part file).
#include "service.hpp"

#include "soap/dime.hpp"
#include "soap/failure.hpp"

#include <algorithm>
#include <ctime>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>

namespace korvane::service {
namespace {

using Clock = std::chrono::steady_clock;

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

constexpr const char *kXml = "text/xml; charset=utf-8";

// A POST body as it arrives. A plain body is the envelope, gathered up to its limit; a DIME
// message is read record by record: the first payload is the envelope, each later one goes
// to a .part file in the store as its bytes come. Anything refused is dropped from there on;
// the .part files go with the object unless the store took them.
class SoapUpload final : public BodyReader, private DimeStreamReader::Events {
public:
    SoapUpload(Service &service, const HttpHead &head, bool dime)
        : service_(service), soap_action_(head.header("SOAPAction")), peer_(head.peer), dime_(dime), reader_(*this) {}

    bool body(std::string_view bytes) override {
        received_ += bytes.size();
        if (refusal_) return false;
        if (!dime_) {
            take_envelope(bytes);
            return !refusal_;
        }
        try {
            reader_.feed(bytes);
        } catch (const Failure &failure) {
            refuse_dime(failure);
        } catch (const std::exception &e) {  // an attachment that cannot be written
            refusal_ = Refusal{code::not_stored, std::string("the attachment was not stored: ") + e.what(), 500};
        }
        if (refusal_) attachments_.clear();  // their .part files go at once
        return !refusal_;
    }

    HttpReply finish(bool too_large) override {
        if (too_large)
            refusal_ = Refusal{code::too_large,
                               "the body is larger than the " + std::to_string(service_.settings().max_body) +
                                   " bytes the service accepts",
                               413};
        if (!refusal_ && dime_) {
            try {
                reader_.finish();
            } catch (const Failure &failure) {
                refuse_dime(failure);
            }
        }
        if (refusal_) {
            attachments_.clear();
            service_.log(peer_, "-", received_, refusal_->http_status, refusal_->text());
            return service_.refusal_reply(*refusal_);
        }
        return service_.answer(read_request(soap_action_, std::move(envelope_), std::move(attachments_), dime_), peer_,
                               received_);
    }

private:
    void refuse_dime(const Failure &failure) {
        if (!refusal_)
            refusal_ = Refusal{code::bad_dime,
                               "malformed DIME message" + (failure.detail().empty() ? std::string() : ": " + failure.detail()),
                               400};
    }

    void take_envelope(std::string_view bytes) {
        const std::size_t limit = std::min<std::uint64_t>(service_.settings().max_envelope, service_.settings().max_body);
        if (envelope_.size() + bytes.size() > limit) {
            refusal_ = Refusal{code::too_large,
                               "the SOAP envelope is larger than the " + std::to_string(limit) +
                                   " bytes the service accepts",
                               413};
            envelope_.clear();
            envelope_.shrink_to_fit();
            return;
        }
        envelope_.append(bytes);
    }

    // DIME events. A payload is a record, or a chain of chunks, that starts outside a chain.
    void begin(const DimeStreamReader::Record &record) override {
        if (!in_chain_) {
            ++payloads_;
            if (payloads_ == 1 && record.type != kDimeEnvelopeType)
                refusal_ = Refusal{code::bad_dime,
                                   "the first DIME record is not a SOAP envelope: its type is \"" +
                                       record.type.substr(0, 64) + "\", expected \"" + std::string(kDimeEnvelopeType) + "\"",
                                   400};
            if (payloads_ > 1 && !refusal_)
                attachments_.push_back({record.type, std::make_unique<PartFile>(service_.store().directory())});
        }
        in_chain_ = record.chunked;
        if (refusal_) throw Failure(0);  // stops the reader; the refusal is set already
    }
    void data(std::string_view bytes) override {
        if (payloads_ == 1)
            take_envelope(bytes);
        else
            attachments_.back().file->write(bytes);
        if (refusal_) throw Failure(0);
    }
    void end(const DimeStreamReader::Record &) override {}

    Service &service_;
    std::string soap_action_;
    std::string peer_;
    bool dime_;
    DimeStreamReader reader_;
    std::string envelope_;
    std::vector<ReceivedAttachment> attachments_;
    std::optional<Refusal> refusal_;
    std::uint64_t received_ = 0;
    std::size_t payloads_ = 0;
    bool in_chain_ = false;
};

}  // namespace

// Live sessions: session id -> device id, with the time each was last used. A session unused
// for the idle time is gone; when there are as many as allowed, a login ends the one used
// least recently.
struct Service::Sessions {
    struct Session {
        std::string device;
        Clock::time_point used;
        std::list<std::string>::iterator order;  // in `by_use`, most recent last
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Session> live;
    std::list<std::string> by_use;
    std::mt19937_64 random{std::random_device{}()};
    std::chrono::seconds idle;
    std::size_t most;

    Sessions(std::chrono::seconds idle_time, std::size_t max) : idle(idle_time), most(std::max<std::size_t>(1, max)) {}

    void drop(std::unordered_map<std::string, Session>::iterator it) {
        by_use.erase(it->second.order);
        live.erase(it);
    }
    void expire(Clock::time_point now) {
        while (!by_use.empty()) {
            const auto it = live.find(by_use.front());
            if (now - it->second.used < idle) break;
            drop(it);
        }
    }

    std::string open(const std::string &device) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        expire(now);
        while (live.size() >= most) drop(live.find(by_use.front()));
        std::string id;
        do {
            id = std::to_string(100000000 + random() % 900000000);  // nine digits
        } while (live.count(id) != 0);
        const auto order = by_use.insert(by_use.end(), id);
        live.emplace(id, Session{device, now, order});
        return id;
    }
    // The device of a live session, which counts as a use of it.
    std::optional<std::string> device_of(const std::string &id) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        expire(now);
        const auto it = live.find(id);
        if (it == live.end()) return std::nullopt;
        it->second.used = now;
        by_use.splice(by_use.end(), by_use, it->second.order);
        return it->second.device;
    }
    void close(const std::string &id) {
        std::lock_guard lock(mutex);
        if (const auto it = live.find(id); it != live.end()) drop(it);
    }
};

Service::Service(Settings settings)
    : settings_(std::move(settings)),
      sessions_(std::make_unique<Sessions>(settings_.session_idle, settings_.max_sessions)) {}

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

HttpReply Service::refusal_reply(const Refusal &refusal, std::string_view method_element) const {
    HttpReply reply;
    reply.status = refusal.http_status;
    reply.content_type = kXml;
    reply.body = refusal.http_status == 200
                     ? reply_envelope(method_element.empty() ? "refused" : method_element, refusal.text())
                     : fault_envelope(refusal);
    return reply;
}

HttpReply Service::answer(ReadResult read, std::string_view peer, std::uint64_t bytes) {
    HttpReply reply;
    std::string_view what = "?";
    std::string text;
    try {
        if (read.refusal) {
            reply = refusal_reply(*read.refusal, read.method_element);
            text = read.refusal->text();
        } else {
            what = read.request->operation->method;
            std::tie(reply, text) = answer(*read.request);
        }
    } catch (const std::exception &e) {
        const Refusal refusal{code::not_stored, std::string("the request was not handled: ") + e.what(), 500};
        reply = refusal_reply(refusal);
        text = refusal.text();
    }
    log(peer, what, bytes, reply.status, text);
    return reply;
}

std::pair<HttpReply, std::string> Service::answer(Request &request) {
    const Operation &op = *request.operation;
    std::optional<std::string> device;
    std::optional<std::string> session;
    std::string text;
    auto refused = [&](const Refusal &refusal) {
        return std::pair{refusal_reply(refusal, op.method_element), refusal.text()};
    };

    if (op.method == "InitTrans") {
        const std::string *id = request.field("strDeviceId");
        device = id ? *id : std::string();
        if (!settings_.devices.empty() &&
            std::find(settings_.devices.begin(), settings_.devices.end(), *device) == settings_.devices.end())
            return refused({code::unknown_device, "device \"" + *device + "\" may not log in"});
        session = sessions_->open(*device);
        text = ok(*session);
    } else if (op.session_element.empty()) {
        text = ok("OK");  // WriteEnvStatus needs no session
    } else {
        device = sessions_->device_of(request.session);
        if (!device)
            return refused({code::no_session,
                            "session id \"" + request.session + "\" is not live; log in with InitTrans first"});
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
        return refused({code::not_stored, std::string("the record was not stored: ") + e.what(), 500});
    }
    if (op.method == "CloseTrans") sessions_->close(request.session);

    HttpReply reply;
    reply.content_type = kXml;
    reply.body = reply_envelope(op.method_element, text);
    return std::pair{std::move(reply), std::move(text)};
}

void Service::log(std::string_view peer, std::string_view what, std::uint64_t bytes, int status,
                  std::string_view text) const {
    if (!settings_.log) return;
    std::string line = local_time_now() + " " + std::string(peer) + " " + std::string(what) + " " +
                       std::to_string(bytes) + " bytes -> " + std::to_string(status) + " " + std::string(text);
    try {
        settings_.log(line);
    } catch (...) {
        // A failing log sink does not fail the request.
    }
}

bool Service::start(std::string *error) {
    if (http_) return true;
    try {
        store_ = std::make_unique<Store>(settings_.store, settings_.fsync);
    } catch (const std::exception &e) {
        if (error) *error = std::string("cannot open the store: ") + e.what();
        return false;
    }
    HttpLimits limits;
    limits.head_timeout = settings_.head_timeout;
    limits.body_timeout = settings_.request_timeout;
    limits.idle_timeout = settings_.read_timeout;
    limits.max_body = settings_.max_body;
    limits.max_connections = settings_.max_connections;
    limits.max_connections_per_peer = settings_.max_connections_per_peer;
    limits.threads = settings_.threads;

    // What the engine refuses by itself comes as a Fault like every other refusal.
    auto http = std::make_unique<HttpEngine>(limits, [this](const HttpRefusal &r) {
        std::string_view code = code::not_soap;
        if (r.kind == HttpRefusal::busy) code = code::busy;
        if (r.kind == HttpRefusal::too_large) code = code::too_large;
        if (r.status == 500) code = code::not_stored;
        const Refusal refusal{code, r.message, r.status};
        log(r.head ? r.head->peer : std::string(), "-", 0, r.status, refusal.text());
        HttpReply reply = refusal_reply(refusal);
        if (r.kind == HttpRefusal::busy) reply.headers.emplace_back("Retry-After", "1");
        return reply;
    });
    http->route("POST", "/", [this](const HttpHead &head) {
        const BodyKind kind = body_kind(head.header("Content-Type"));
        if (kind == BodyKind::unsupported) {
            const Refusal refusal{code::not_soap,
                                  "Content-Type \"" + head.header("Content-Type") +
                                      "\" is neither text/xml nor application/dime",
                                  415};
            log(head.peer, "-", 0, refusal.http_status, refusal.text());
            return HttpRoute::reply(refusal_reply(refusal));
        }
        return HttpRoute::read(std::make_unique<SoapUpload>(*this, head, kind == BodyKind::dime));
    });
    http->route("GET", "/", [this](const HttpHead &) {
        return HttpRoute::reply({200, "text/plain; charset=utf-8",
                                 "korvane service: POST SOAP requests to any path of " + url() + "\n" +
                                     std::to_string(record_count()) + " records in " + settings_.store.string() + "\n",
                                 {}});
    });
    if (!http->start(settings_.address, settings_.port, error)) {
        store_.reset();
        return false;
    }
    port_ = http->port();
    http_ = std::move(http);
    return true;
}

void Service::stop() {
    if (!http_) return;
    http_->stop();
    http_.reset();
}

}  // namespace korvane::service
