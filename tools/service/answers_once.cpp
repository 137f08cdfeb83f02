// answers_once.cpp - the service's answer to a request that carries an outbox record id: the
// record stored once per id, a repeat answered with the first answer and shown as a repeat.
#include "answers.hpp"

namespace korvane::service {

std::pair<HttpResponse, std::string> Answers::answer_once(const std::string &id, SoapRequest &request, JournalEntry &entry) {
    std::optional<std::pair<HttpResponse, std::string>> fresh;
    const RecordOnce::Answer a = once_.answer(id, [&] {
        fresh = answer(request, entry);
        return RecordOnce::Answer{fresh->second, entry.accepted ? entry.record : 0, false};
    });
    if (fresh) return std::move(*fresh);
    note_session(request, entry);
    entry.accepted = true;
    entry.record = a.record;
    entry.repeat_of = a.record;
    HttpResponse reply;
    reply.content_type = "text/xml; charset=utf-8";
    reply.body = reply_envelope(request.operation->method_element, a.text);
    return {std::move(reply), a.text};
}

}  // namespace korvane::service
