// answers.cpp - a request's answer, chosen by its operation's row.
#include "answers.hpp"

#include "operation_table.hpp"
#include "recorder.hpp"
#include "sessions.hpp"
#include "store.hpp"

#include <algorithm>

namespace korvane::service {
namespace {

constexpr const char *kXml = "text/xml; charset=utf-8";

std::string ok(std::string_view what) { return std::string(code::ok) + '^' + std::string(what); }

HttpResponse scripted(const FaultRule &rule, std::string_view method_element) {
    HttpResponse reply;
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

// The value a query answers with, or "OK".
std::string answer_text(ServiceReply kind, const QueryAnswers &answers) {
    switch (kind) {
        case ServiceReply::sync_time:
            return answers.sync_time.empty() ? local_time_now() : answers.sync_time;
        case ServiceReply::limit_speed:
            return answers.limit_speed;
        case ServiceReply::violate_speed:
            return answers.violate_speed;
        case ServiceReply::ok:
        case ServiceReply::login:
        case ServiceReply::logout:
            break;
    }
    return "OK";
}

}  // namespace

HttpResponse refusal_reply(const Refusal &refusal, std::string_view method_element) {
    HttpResponse reply;
    reply.status = refusal.http_status;
    reply.content_type = kXml;
    reply.body = refusal.http_status == 200
                     ? reply_envelope(method_element.empty() ? "refused" : method_element, refusal.text())
                     : fault_envelope(refusal);
    if (refusal.code == code::busy) reply.headers.emplace_back("Retry-After", "1");
    return reply;
}

std::string relative_to_store(std::string text, const std::filesystem::path &store) {
    const std::string folder = store.string() + "/";
    for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
        text.erase(at, folder.size());
    return text;
}

Answers::Answers(const Settings &settings, Sessions &sessions, Store &store, Recorder &recorder)
    : settings_(settings),
      sessions_(sessions),
      store_(store),
      recorder_(recorder),
      once_(settings.store / "record-ids.tsv", settings.fsync) {}

HttpResponse Answers::reply(ReadResult read, JournalEntry entry, Journal::Capture *capture) {
    HttpResponse reply;
    const Operation *matched = nullptr;  // the row of a request that passed the checks
    std::string text;
    try {
        if (read.refusal) {
            reply = refusal_reply(*read.refusal, read.method_element);
            text = read.refusal->text();
            if (const Operation *op = find_operation_by_element(read.method_element)) entry.operation = op->method;
        } else {
            SoapRequest &request = *read.request;
            matched = request.operation;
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
    recorder_.answered(std::move(entry), matched, reply.drop ? 0 : reply.status, text, capture);
    return reply;
}

void Answers::note_session(const SoapRequest &request, JournalEntry &entry) {
    const Operation &op = *request.operation;
    if (op.service_reply == ServiceReply::login) {
        if (const std::string *id = request.field(device_element())) entry.device = *id;
        return;
    }
    if (op.session_element.empty()) return;
    entry.session = request.session.empty() ? std::string() : std::string(Journal::kMasked);
    if (const auto live = sessions_.use(request.session)) {
        entry.device = live->device;
        entry.session_number = live->number;
        entry.session_live = true;
    }
}

std::pair<HttpResponse, std::string> Answers::answer(SoapRequest &request, JournalEntry &entry) {
    const Operation &op = *request.operation;
    std::optional<std::string> device;
    std::optional<std::string> session;
    std::string text;
    auto refused = [&](const Refusal &refusal) {
        return std::pair{refusal_reply(refusal, op.method_element), refusal.text()};
    };

    const bool login = op.service_reply == ServiceReply::login;
    if (login) {
        const std::string *id = request.field(device_element());
        device = id ? *id : std::string();
        entry.device = *device;
        if (!settings_.devices.empty() &&
            std::find(settings_.devices.begin(), settings_.devices.end(), *device) == settings_.devices.end())
            return refused({code::unknown_device, "device \"" + *device + "\" may not log in"});
        std::tie(session, entry.session_number) = sessions_.open(*device);
        entry.session = Journal::kMasked;
        entry.session_live = true;
        text = ok(*session);
    } else if (op.session_element.empty()) {
        text = ok(answer_text(op.service_reply, settings_.answers));  // needs no session
    } else {
        entry.session = request.session.empty() ? std::string() : std::string(Journal::kMasked);
        const auto live = sessions_.use(request.session);
        if (!live) {
            const std::string login_method(login_operation().method);
            return refused({code::no_session, "the session id is not live; log in with " + login_method + " first"});
        }
        device = live->device;
        entry.device = live->device;
        entry.session_number = live->number;
        entry.session_live = true;
        session = request.session;
        text = ok(answer_text(op.service_reply, settings_.answers));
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
        entry.record = store_.save(request, device, session);
    } catch (const std::exception &e) {
        if (login) sessions_.close(*session);
        return refused({code::not_stored, "the record was not stored: " + relative_to_store(e.what(), settings_.store), 500});
    }
    if (op.service_reply == ServiceReply::logout) sessions_.close(request.session);
    for (std::size_t n = 0; n < files.size(); ++n)
        files[n].file = Store::attachment_name(entry.record, op.method, n + 1, files[n].file, files[n].type);
    entry.files = std::move(files);
    entry.accepted = true;

    HttpResponse reply;
    reply.content_type = kXml;
    reply.body = reply_envelope(op.method_element, text);
    return std::pair{std::move(reply), std::move(text)};
}

}  // namespace korvane::service
