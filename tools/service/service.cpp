// service.cpp - the embedded service: sessions, answers, and the reading of request bodies as
// they arrive (a DIME message record by record, each attachment into its .part file).
#include "service.hpp"

#include "named_device.hpp"
#include "page_access.hpp"

#include "soap/dime.hpp"
#include "soap/failure.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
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

// The request head as it came, for the kept raw bytes of a rejected request.
std::string request_head(const HttpHead &head) {
    std::string text = head.method + " " + head.path + (head.query.empty() ? "" : "?" + head.query) + " " +
                       head.version + "\r\n";
    for (const auto &[name, value] : head.headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

// What the journal knows of a request from its head.
JournalEntry journal_entry(const HttpHead &head) {
    JournalEntry entry;
    entry.time = std::chrono::system_clock::now();
    entry.peer = head.peer;
    entry.method = head.method;
    entry.target = head.query.empty() ? head.path : head.path + "?" + head.query;
    entry.headers = head.headers;
    return entry;
}

// What the journal knows of a request whose head was refused as it came: the method and the
// target of its request line where they are plain text, else nothing.
JournalEntry journal_entry_of_raw(std::string_view raw, const std::string &peer) {
    JournalEntry entry;
    entry.time = std::chrono::system_clock::now();
    entry.peer = peer;
    while (!raw.empty() && (raw.front() == '\r' || raw.front() == '\n')) raw.remove_prefix(1);
    const std::string_view line = raw.substr(0, raw.find_first_of("\r\n"));
    const auto printable = [](std::string_view word) {
        return !word.empty() && word.size() <= 2048 &&
               std::all_of(word.begin(), word.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    };
    const auto space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    if (space == std::string_view::npos || !printable(method) || method.size() > 32) return entry;
    entry.method = std::string(method);
    const std::string_view rest = line.substr(space + 1);
    if (const std::string_view target = rest.substr(0, rest.find(' ')); printable(target)) entry.target = std::string(target);
    return entry;
}

// A message of the service's own naming a file of the store: the store's folder left out, so
// that a client learns nothing of the machine's layout.
std::string relative_to_store(std::string text, const std::filesystem::path &store) {
    const std::string folder = store.string() + "/";
    for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
        text.erase(at, folder.size());
    return text;
}

// The most attachments a request may carry: as many as its operation has file parameters
// (named by the SOAPAction; unknown, as many as any operation has).
std::size_t most_attachments(std::string_view soap_action) {
    if (soap_action.size() >= 2 && soap_action.front() == '"' && soap_action.back() == '"')
        soap_action = soap_action.substr(1, soap_action.size() - 2);
    auto files = [](const Operation &op) {
        return static_cast<std::size_t>(std::count_if(op.parameters.begin(), op.parameters.end(),
                                                      [](const Parameter &p) { return p.kind == ParameterKind::file; }));
    };
    if (const Operation *op = tool::find_operation_by_action(soap_action)) return files(*op);
    std::size_t most = 0;
    for (const Operation &op : operations()) most = std::max(most, files(op));
    return most;
}

// Longest type and id of a DIME record the service takes.
constexpr std::size_t kMostDimeName = 256;
// DIME records a request's page lists at most.
constexpr std::size_t kMostDimeShown = 64;

// A POST body as it arrives. A plain body is the envelope, gathered up to its limit; a DIME
// message is read record by record: the first payload is the envelope, each later one goes
// to a .part file in the store as its bytes come. Anything refused is dropped from there on;
// the .part files go with the object unless the store took them.
class SoapUpload final : public BodyReader, private DimeStreamReader::Events {
public:
    SoapUpload(Service &service, const HttpHead &head, bool dime)
        : service_(service), soap_action_(head.header("SOAPAction")), peer_(head.peer), dime_(dime), reader_(*this),
          most_attachments_(most_attachments(soap_action_)), entry_(journal_entry(head)),
          capture_(service.journal().capture()) {
        capture_->write(request_head(head));
    }

    bool body(std::string_view bytes) override {
        received_ += bytes.size();
        capture_->write(bytes);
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
            refusal_ = Refusal{code::not_stored,
                               "the attachment was not stored: " + relative_to_store(e.what(), service_.settings().store),
                               500};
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
        if (!refusal_ && too_many_) refusal_ = std::move(too_many_);
        entry_.body_bytes = received_;
        entry_.envelope = Journal::mask_sessions(envelope_.substr(0, service_.journal().limits().envelope_bytes));
        service_.mask_live_ids(entry_.envelope);
        if (refusal_) {
            attachments_.clear();
            service_.log(peer_, "-", received_, refusal_->http_status, refusal_->text());
            service_.journal_refusal(std::move(entry_), *refusal_, capture_.get());
            return service_.refusal_reply(*refusal_);
        }
        return service_.answer(read_request(soap_action_, std::move(envelope_), std::move(attachments_), dime_),
                               std::move(entry_), capture_.get());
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
            if (entry_.dime.size() < kMostDimeShown)
                entry_.dime.push_back({record.type.substr(0, 256), record.id.substr(0, 256), 0});
            if (payloads_ == 1 && record.type != kDimeEnvelopeType)
                refusal_ = Refusal{code::bad_dime,
                                   "the first DIME record is not a SOAP envelope: its type is \"" +
                                       record.type.substr(0, 64) + "\", expected \"" + std::string(kDimeEnvelopeType) + "\"",
                                   400};
            if (!refusal_ && (record.type.size() > kMostDimeName || record.id.size() > kMostDimeName))
                refusal_ = Refusal{code::bad_dime,
                                   "DIME record " + std::to_string(payloads_) + " has a type or id longer than " +
                                       std::to_string(kMostDimeName) + " bytes",
                                   400};
            // Bounds before any file is opened: no more attachments than the operation has
            // file parameters (those beyond are read through, to tell a malformed message, and
            // never stored), and no more part files open than the service allows in all.
            if (payloads_ > 1 && !refusal_ && payloads_ - 1 > most_attachments_ && !too_many_)
            {
                too_many_ = Refusal{code::attachments,
                                    "DIME record " + std::to_string(payloads_) + " is one attachment too many: " +
                                        "the operation takes at most " + std::to_string(most_attachments_)};
                attachments_.clear();  // their .part files go at once
            }
            if (payloads_ > 1 && !refusal_ && !too_many_ &&
                PartFile::open_count() >= service_.settings().max_open_attachments)
                refusal_ = Refusal{code::busy,
                                   "the service is receiving as many attachments as it takes (" +
                                       std::to_string(service_.settings().max_open_attachments) + "); try again",
                                   503};
            if (payloads_ > 1 && !refusal_ && !too_many_)
                attachments_.push_back({record.type, std::make_unique<PartFile>(service_.store().directory())});
        }
        in_chain_ = record.chunked;
        if (refusal_) throw Failure(0);  // stops the reader; the refusal is set already
    }
    void data(std::string_view bytes) override {
        if (payloads_ <= kMostDimeShown) entry_.dime.back().length += bytes.size();
        if (payloads_ == 1)
            take_envelope(bytes);
        else if (!too_many_)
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
    std::size_t most_attachments_;
    std::optional<Refusal> too_many_;  // the first attachment beyond the operation's files
    std::size_t payloads_ = 0;
    bool in_chain_ = false;
    JournalEntry entry_;
    std::unique_ptr<Journal::Capture> capture_;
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
        std::uint64_t number = 0;                // shown on the page instead of the id
        std::chrono::system_clock::time_point since;
        std::uint64_t calls = 1;                 // the login included
    };
    struct Use {
        std::string device;
        std::uint64_t number;
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Session> live;
    std::list<std::string> by_use;
    std::mt19937_64 random{std::random_device{}()};
    std::uint64_t next_number = 1;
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

    std::pair<std::string, std::uint64_t> open(const std::string &device) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        expire(now);
        while (live.size() >= most) drop(live.find(by_use.front()));
        std::string id;
        do {
            id = std::to_string(100000000 + random() % 900000000);  // nine digits
        } while (live.count(id) != 0);
        const auto order = by_use.insert(by_use.end(), id);
        const std::uint64_t number = next_number++;
        live.emplace(id, Session{device, now, order, number, std::chrono::system_clock::now()});
        return {id, number};
    }
    // The device of a live session, which counts as a use of it.
    std::optional<Use> device_of(const std::string &id) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        expire(now);
        const auto it = live.find(id);
        if (it == live.end()) return std::nullopt;
        it->second.used = now;
        ++it->second.calls;
        by_use.splice(by_use.end(), by_use, it->second.order);
        return Use{it->second.device, it->second.number};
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
    if (refusal.code == code::busy) reply.headers.emplace_back("Retry-After", "1");
    return reply;
}

HttpReply Service::answer(ReadResult read, JournalEntry entry, Journal::Capture *capture) {
    HttpReply reply;
    std::string_view what = "?";
    std::string text;
    try {
        if (read.refusal) {
            reply = refusal_reply(*read.refusal, read.method_element);
            text = read.refusal->text();
            if (const Operation *op = tool::find_operation_by_element(read.method_element))
                entry.operation = op->method;
        } else {
            Request &request = *read.request;
            what = request.operation->method;
            entry.operation = request.operation->method;
            entry.fields = request.fields;
            entry.fields_read = true;
            const FaultPlan plan = settings_.faults.plan(request.operation->method);
            if (plan.answer) {
                reply = scripted(*plan.answer, read.method_element);
                text = plan.answer->action == FaultRule::Action::status || plan.answer->action == FaultRule::Action::drop
                           ? std::string()
                           : plan.answer->text;
                entry.fault = plan.answer->describe();
                note_session(request, entry);
            } else if (const std::string id = RecordOnce::id_of(entry.headers); !id.empty()) {
                std::tie(reply, text) = answer_once(id, request, entry);
            } else {
                std::tie(reply, text) = answer(request, entry);
            }
            reply.delay = plan.delay;
        }
    } catch (const std::exception &e) {
        const Refusal refusal{code::not_stored, "the request was not handled: " + relative_to_store(e.what(), settings_.store), 500};
        reply = refusal_reply(refusal);
        text = refusal.text();
        entry.accepted = false;
    }
    log(entry.peer, what, entry.body_bytes, reply.drop ? 0 : reply.status, text);
    entry.http_status = reply.drop ? 0 : reply.status;
    entry.result = entry.accepted && entry.operation == "InitTrans" ? "0000^" + std::string(Journal::kMasked) : text;
    if (entry.rejected() && capture) {
        entry.raw_bytes = capture->kept();
        entry.raw_cut = capture->kept() < capture->bytes();
        entry.raw = capture->keep(text.substr(0, text.find('^')), [this](std::string &bytes) { mask_live_ids(bytes); });
    }
    add_to_journal(std::move(entry));
    return reply;
}

void Service::journal_refusal(JournalEntry entry, const Refusal &refusal, Journal::Capture *capture) {
    entry.http_status = refusal.http_status;
    entry.result = refusal.text();
    if (capture) {
        entry.raw_bytes = capture->kept();
        entry.raw_cut = capture->kept() < capture->bytes();
        entry.raw = capture->keep(refusal.code, [this](std::string &bytes) { mask_live_ids(bytes); });
    }
    add_to_journal(std::move(entry));
}

void Service::add_to_journal(JournalEntry entry) {
    // A live id may stand in a header or the target as well as in the body: masked there too.
    for (auto &header : entry.headers) mask_live_ids(header.second);
    mask_live_ids(entry.target);
    name_device(entry);
    journal_->add(std::move(entry));
}

void Service::note_session(const Request &request, JournalEntry &entry) {
    const Operation &op = *request.operation;
    if (op.method == "InitTrans") {
        if (const std::string *id = request.field("strDeviceId")) entry.device = *id;
        return;
    }
    if (op.session_element.empty()) return;
    entry.session = request.session.empty() ? std::string() : std::string(Journal::kMasked);
    if (const auto live = sessions_->device_of(request.session)) {
        entry.device = live->device;
        entry.session_number = live->number;
        entry.session_live = true;
    }
}

HttpReply Service::scripted(const FaultRule &rule, std::string_view method_element) const {
    HttpReply reply;
    reply.content_type = kXml;
    switch (rule.action) {
        case FaultRule::Action::reply:
            reply.body = reply_envelope(method_element, rule.text);
            break;
        case FaultRule::Action::fault:
            reply.status = 500;
            reply.body = fault_envelope(rule.code, rule.text);
            break;
        case FaultRule::Action::status:
            reply.status = rule.status;
            reply.content_type = "text/plain; charset=utf-8";
            break;
        case FaultRule::Action::drop:
        case FaultRule::Action::delay:
            reply.drop = true;
            break;
    }
    return reply;
}

std::pair<HttpReply, std::string> Service::answer(Request &request, JournalEntry &entry) {
    const Operation &op = *request.operation;
    std::optional<std::string> device;
    std::optional<std::string> session;
    std::string text;
    auto refused = [&](const Refusal &refusal) {
        return std::pair{refusal_reply(refusal, op.method_element), refusal.text()};
    };
    auto not_stored = [&](const std::exception &e) {
        return refused({code::not_stored, "the record was not stored: " + relative_to_store(e.what(), settings_.store), 500});
    };

    if (op.method == "InitTrans") {
        const std::string *id = request.field("strDeviceId");
        device = id ? *id : std::string();
        entry.device = *device;
        if (!settings_.devices.empty() &&
            std::find(settings_.devices.begin(), settings_.devices.end(), *device) == settings_.devices.end())
            return refused({code::unknown_device, "device \"" + *device + "\" may not log in"});
        std::tie(session, entry.session_number) = sessions_->open(*device);
        entry.session = Journal::kMasked;
        entry.session_live = true;
        text = ok(*session);
    } else if (op.session_element.empty()) {
        text = ok("OK");  // WriteEnvStatus needs no session
    } else {
        entry.session = request.session.empty() ? std::string() : std::string(Journal::kMasked);
        const auto live = sessions_->device_of(request.session);
        if (!live)
            return refused({code::no_session, "the session id is not live; log in with InitTrans first"});
        device = live->device;
        entry.device = live->device;
        entry.session_number = live->number;
        entry.session_live = true;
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

    // The attachments as the store will name them, for the page.
    std::vector<StoredFile> files;
    std::size_t k = 0;
    for (const Parameter &p : op.parameters) {
        if (p.kind != ParameterKind::file || k >= request.attachments.size()) continue;
        const std::string *path_text = request.field(p.element);
        if (!path_text || path_text->empty()) continue;
        const ReceivedAttachment &attachment = request.attachments[k++];
        files.push_back({std::string(p.element), std::string(), attachment.type,
                         attachment.file ? attachment.file->size() : 0});
        files.back().file = *path_text;  // named below, once the record has its number
    }
    try {
        entry.record = store_->save(request, device, session);
    } catch (const std::exception &e) {
        if (op.method == "InitTrans") sessions_->close(*session);
        return not_stored(e);
    }
    if (op.method == "CloseTrans") sessions_->close(request.session);
    for (std::size_t n = 0; n < files.size(); ++n)
        files[n].file = Store::attachment_name(entry.record, op.method, n + 1, files[n].file, files[n].type);
    entry.files = std::move(files);
    entry.accepted = true;

    HttpReply reply;
    reply.content_type = kXml;
    reply.body = reply_envelope(op.method_element, text);
    return std::pair{std::move(reply), std::move(text)};
}

HttpReply Service::page(const HttpHead &head) const {
    InspectorSource source;
    source.url = url();
    source.store = settings_.store;
    for (const FaultRule &rule : settings_.faults.rules()) source.faults.push_back(rule.describe());
    source.sessions = [this] { return sessions(); };
    source.hosts = hosts_;
    source.token = token_;
    source.https = !settings_.tls_cert.empty();
    const std::string host = head.header("Host");
    const std::string cookie = head.header("Cookie");
    const std::string authorization = head.header("Authorization");
    PageReply page = inspect(*journal_, source, {head.path, head.query, host, cookie, authorization});
    HttpReply reply;
    reply.status = page.status;
    reply.content_type = std::move(page.content_type);
    reply.body = std::move(page.body);
    reply.headers = std::move(page.headers);
    reply.file = std::move(page.file);
    return reply;
}

void Service::mask_live_ids(std::string &bytes) const {
    constexpr std::size_t kIdDigits = 9;  // as InitTrans issues them
    auto digit = [&](std::size_t i) { return bytes[i] >= '0' && bytes[i] <= '9'; };
    std::lock_guard lock(sessions_->mutex);
    if (sessions_->live.empty()) return;
    for (std::size_t i = 0; i < bytes.size();) {
        if (!digit(i)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < bytes.size() && digit(end)) ++end;
        if (end - i == kIdDigits && sessions_->live.count(bytes.substr(i, kIdDigits)) != 0)
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin() + static_cast<std::ptrdiff_t>(end), '*');
        i = end;
    }
}

std::vector<SessionView> Service::sessions() const {
    std::vector<SessionView> views;
    std::lock_guard lock(sessions_->mutex);
    for (const auto &[id, live] : sessions_->live) views.push_back({live.device, live.number, live.since, live.calls});
    std::sort(views.begin(), views.end(), [](const SessionView &a, const SessionView &b) { return a.number > b.number; });
    return views;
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
        journal_ = std::make_unique<Journal>(settings_.store / "rejected", settings_.journal);
        once_ = std::make_unique<RecordOnce>(settings_.store / "record-ids.tsv", settings_.fsync);
    } catch (const std::exception &e) {
        if (error) *error = std::string("cannot open the store: ") + e.what();
        store_.reset();
        return false;
    }
    HttpLimits limits;
    limits.head_timeout = settings_.head_timeout;
    limits.body_timeout = settings_.request_timeout;
    limits.min_rate = settings_.min_rate;
    limits.rate_window = settings_.rate_window;
    limits.idle_timeout = settings_.read_timeout;
    limits.max_body = settings_.max_body;
    limits.max_connections = settings_.max_connections;
    limits.max_connections_per_peer = settings_.max_connections_per_peer;
    limits.threads = settings_.threads;
    if (!settings_.tls_cert.empty()) {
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

    // What the engine refuses by itself comes as a Fault like every other refusal.
    auto http = std::make_unique<HttpEngine>(limits, [this](const HttpRefusal &r) {
        std::string_view code = code::not_soap;
        if (r.kind == HttpRefusal::busy) code = code::busy;
        if (r.kind == HttpRefusal::too_large) code = code::too_large;
        if (r.status == 500) code = code::not_stored;
        const Refusal refusal{code, r.message, r.status};
        log(r.head ? r.head->peer : r.peer, "-", 0, r.status, refusal.text());
        if (r.head) {
            // On the page too; the raw head is kept unless the service is only busy.
            std::unique_ptr<Journal::Capture> capture;
            if (r.kind != HttpRefusal::busy) {
                capture = journal_->capture();
                capture->write(request_head(*r.head));
            }
            journal_refusal(journal_entry(*r.head), refusal, capture.get());
        } else if (!r.raw.empty()) {
            // A head refused as it came: kept as received, the page showing what of its
            // request line could be read.
            auto capture = journal_->capture();
            capture->write(r.raw);
            journal_refusal(journal_entry_of_raw(r.raw, r.peer), refusal, capture.get());
        }
        return refusal_reply(refusal);
    });
    http->route("POST", "/", [this](const HttpHead &head) {
        const BodyKind kind = body_kind(head.header("Content-Type"));
        if (kind == BodyKind::unsupported) {
            const Refusal refusal{code::not_soap,
                                  "Content-Type \"" + head.header("Content-Type") +
                                      "\" is neither text/xml nor application/dime",
                                  415};
            log(head.peer, "-", 0, refusal.http_status, refusal.text());
            auto capture = journal_->capture();
            capture->write(request_head(head));
            journal_refusal(journal_entry(head), refusal, capture.get());
            return HttpRoute::reply(refusal_reply(refusal));
        }
        return HttpRoute::read(std::make_unique<SoapUpload>(*this, head, kind == BodyKind::dime));
    });
    // The inspector page, its API and its files; GET /?wsdl the WSDL.
    if (settings_.page)
        for (const char *method : {"GET", "HEAD"})
            http->route(method, "/", [this](const HttpHead &head) { return HttpRoute::reply(page(head)); });
    const bool loopback = is_loopback_address(settings_.address);
    if (settings_.page && !loopback) {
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
    const bool https = !settings_.tls_cert.empty();
    // A loopback service answers its loopback names; any other its machine's names and
    // addresses (and the names it is told of).
    hosts_ = loopback ? loopback_hosts(settings_.address, port_, https) : machine_hosts(addresses_, port_, https);
    for (std::string name : settings_.page_hosts) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        hosts_.push_back(name + ":" + std::to_string(port_));
        if (port_ == (https ? 443 : 80)) hosts_.push_back(name);
    }
    http_ = std::move(http);
    return true;
}

bool Service::stop_gracefully(std::chrono::milliseconds grace) {
    if (!http_) return true;
    http_->stop_accepting();
    const bool idle = http_->wait_idle(grace);
    stop();
    return idle;
}

void Service::stop() {
    if (!http_) return;
    http_->stop();
    http_.reset();
}

}  // namespace korvane::service
