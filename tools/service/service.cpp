// service.cpp - the embedded service put together: the store, the journal, the sessions and
// the answers behind the HTTP engine's routes, and the names the page answers to.
#include "service.hpp"

#include "answers.hpp"
#include "page_access.hpp"
#include "recorder.hpp"
#include "sessions.hpp"
#include "soap_upload.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace korvane::service {

// Runs the HTTP service from opening its store to closing its connections. start() opens the store
// and the parts built on it, gives the engine its routes and then binds it. A POST to / goes to
// the upload reader, a GET or HEAD to the inspector page when that is enabled, and what the engine
// turns down by itself comes back through engine_refusal(). http_ is set only once a start has
// succeeded, so it also serves as the running flag that start(), stop() and stop_gracefully()
// test.
Service::Service(Settings settings)
    : settings_(std::move(settings)), sessions_(std::make_unique<Sessions>(settings_.sessions)) {}

// Stopping here matters because hosts_ and token_ are declared after http_ and so are destroyed
// before it, while the page route still reads them.
Service::~Service() { stop(); }

std::string Service::url() const {
    const std::vector<std::string> all = urls();
    if (!all.empty()) return all.front();
    std::string host = settings_.address;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return (settings_.tls_cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_) + "/";
}

std::vector<std::string> Service::urls() const {
    std::vector<std::string> all;
    for (const std::string &address : addresses_)
        all.push_back((settings_.tls_cert.empty() ? "http://" : "https://") +
                      (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                      std::to_string(port_) + "/");
    return all;
}

// Answers 0 before the store is open. stop() leaves the store in place, so the count can still be
// read afterwards.
std::uint64_t Service::record_count() const { return store_ ? store_->record_count() : 0; }

std::size_t Service::live_sessions() const { return sessions_->live(); }

bool Service::open_store(std::string *error) {
    try {
        store_ = std::make_unique<Store>(settings_.store, settings_.fsync);
        // The journal lives in a directory inside the store, so both come under the same catch: a
        // failure of either is reported as the store not opening.
        journal_ = std::make_unique<Journal>(settings_.store / "rejected", settings_.journal);
    } catch (const std::exception &e) {
        if (error) *error = std::string("cannot open the store: ") + e.what();
        store_.reset();
        return false;
    }
    // The recorder and the answers are built from the objects above, dereferenced here, so they
    // come last.
    recorder_ = std::make_unique<Recorder>(*journal_, *sessions_, settings_.log);
    answers_ = std::make_unique<Answers>(settings_, *sessions_, *store_, *recorder_);
    return true;
}

// What the engine refuses by itself comes as a Fault like every other refusal.
HttpResponse Service::engine_refusal(const HttpRefusal &r) {
    // The default for whatever the engine refuses; the tests below replace it, and the last that
    // matches wins, so a status of 500 overrides the kind.
    std::string_view code = code::not_soap;
    if (r.kind == HttpRefusal::busy) code = code::busy;
    if (r.kind == HttpRefusal::too_large) code = code::too_large;
    if (r.status == 500) code = code::not_stored;
    const Refusal refusal{code, r.message, r.status};
    if (r.head) {
        // On the page too; the raw head is kept unless the service is only busy.
        std::unique_ptr<Journal::Capture> capture;
        if (r.kind != HttpRefusal::busy) capture = recorder_->capture(*r.head);
        recorder_->refused(Recorder::entry(*r.head), refusal, capture.get());
    } else if (!r.raw.empty()) {
        // A head refused as it came: kept as received, the page showing what of its request
        // line could be read.
        auto capture = recorder_->capture_raw(r.raw);
        recorder_->refused(Recorder::entry_of_raw(r.raw, r.peer), refusal, capture.get());
    } else {
        // Neither a parsed head nor raw bytes came with the refusal, so there is nothing to
        // capture and only a log line is written.
        recorder_->log(r.peer, "-", 0, r.status, refusal.text());
    }
    return refusal_reply(refusal);
}

// The handlers use recorder_, store_ and answers_ through `this`, so open_store() must have
// succeeded before the engine starts serving.
void Service::add_routes(HttpEngine &http) {
    http.route("POST", "/", [this](const HttpHead &head) {
        const BodyKind kind = body_kind(head.header("Content-Type"));
        if (kind == BodyKind::unsupported) {
            const Refusal refusal{code::not_soap,
                                  "Content-Type \"" + head.header("Content-Type") +
                                      "\" is neither text/xml nor application/dime",
                                  415};
            // Refused on the head alone, with 415 and before a body reader is made.
            auto capture = recorder_->capture(head);
            recorder_->refused(Recorder::entry(head), refusal, capture.get());
            return HttpRoute::reply(refusal_reply(refusal));
        }
        return HttpRoute::read(soap_upload({settings_, *store_, *recorder_, *answers_}, head, kind == BodyKind::dime));
    });
    // The inspector page, its API and its files; GET /?wsdl the WSDL.
    if (settings_.page)
        for (const char *method : {"GET", "HEAD"})
            http.route(method, "/", [this](const HttpHead &head) { return HttpRoute::reply(page(head)); });
}

// A loopback service answers its loopback names; any other its machine's names and addresses
// (and the names it is told of).
void Service::name_hosts() {
    // Reads port_ and addresses_, so start() fills in both before calling this.
    const bool https = !settings_.tls_cert.empty();
    hosts_ = is_loopback_address(settings_.address) ? loopback_hosts(settings_.address, port_, https)
                                                    : machine_hosts(addresses_, port_, https);
    // Configured names are stored in lower case with the port. Clients leave a default port out of
    // the Host header, so on 443 with TLS, or 80 without, the bare name is added too: "Box.Local"
    // on 443 gives "box.local:443" and "box.local".
    for (std::string name : settings_.page_hosts) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        hosts_.push_back(name + ":" + std::to_string(port_));
        if (port_ == (https ? 443 : 80)) hosts_.push_back(name);
    }
}

bool Service::start(std::string *error) {
    if (http_) return true;
    if (!open_store(error)) return false;
    // A copy, so the PEM texts read below go to the engine without being kept in settings_.
    HttpLimits limits = settings_.http;
    if (!settings_.tls_cert.empty()) {
        // A file that cannot be opened leaves `into` empty, so a missing file and an empty one
        // fail alike.
        auto read_pem = [&](const std::filesystem::path &path, std::string &into) {
            std::ifstream in(path, std::ios::binary);
            into.assign(std::istreambuf_iterator<char>(in), {});
            if (!in.bad() && !into.empty()) return true;
            if (error) *error = "cannot read " + path.string();
            return false;
        };
        if (!read_pem(settings_.tls_cert, limits.tls_certificate) || !read_pem(settings_.tls_key, limits.tls_key)) {
            store_.reset();
            return false;
        }
    }
    // Held in a local until it has started, so a failed start leaves http_ null and stop() has
    // nothing to do.
    auto http = std::make_unique<HttpEngine>(limits, [this](const HttpRefusal &r) { return engine_refusal(r); });
    add_routes(*http);
    if (settings_.page && !is_loopback_address(settings_.address)) {
        // Settled before the engine starts, so the first page request already finds the token. On
        // a loopback address this is skipped and token_ is left as it was.
        token_ = settings_.page_token;
        try {
            if (token_.empty()) token_ = new_page_token();
        } catch (const std::exception &e) {
            if (error) *error = e.what();
            store_.reset();
            return false;
        }
    }
    if (!http->start(settings_.address, settings_.port, error)) {
        store_.reset();
        return false;
    }
    port_ = http->port();
    addresses_ = listening_addresses(settings_.address);
    name_hosts();
    http_ = std::move(http);
    return true;
}

// Gathers what the inspector needs afresh for each request and moves its reply, field by field,
// into the engine's response type.
HttpResponse Service::page(const HttpHead &head) const {
    InspectorSource source;
    source.url = url();
    source.store = settings_.store;
    for (const FaultRule &rule : settings_.faults.rules()) source.faults.push_back(rule.describe());
    // Passed as a callable, so the session list is taken when the inspector calls it, not here.
    source.sessions = [this] { return sessions_->views(); };
    source.hosts = hosts_;
    source.token = token_;
    source.https = !settings_.tls_cert.empty();
    const std::string host = head.header("Host");
    const std::string cookie = head.header("Cookie");
    const std::string authorization = head.header("Authorization");
    PageReply page = inspect(*journal_, source, {head.path, head.query, host, cookie, authorization});
    HttpResponse reply;
    reply.status = page.status;
    reply.content_type = std::move(page.content_type);
    reply.body = std::move(page.body);
    reply.headers = std::move(page.headers);
    reply.file = std::move(page.file);
    return reply;
}

bool Service::stop_gracefully(std::chrono::milliseconds grace) {
    if (!http_) return true;
    // New connections are shut out first; otherwise they could keep the engine from becoming idle.
    // stop() then runs whether or not the grace was enough, and the result tells which.
    http_->stop_accepting();
    const bool idle = http_->wait_idle(grace);
    stop();
    return idle;
}

void Service::stop() {
    if (!http_) return;
    http_->stop();
    // Clearing the pointer makes a second stop() return at once and lets start() run again.
    http_.reset();
}

}  // namespace korvane::service
