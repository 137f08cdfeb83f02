// answers.hpp - what the embedded service answers a request it has read whole: a refusal, a
// scripted fault, or the answer its operation's row names (a new session, a query's value,
// "0000^OK"), with the record stored first. Also the replies every part of the service sends
// for a refusal.
#pragma once

#include "http_engine.hpp"
#include "journal.hpp"
#include "record_once.hpp"
#include "settings.hpp"
#include "soap_request.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::service {

class Recorder;
class Sessions;
class Store;

// The Fault (or, for status 200, the ordinary reply in the response element of
// `method_element`) carrying a refusal's text.
HttpResponse refusal_reply(const Refusal &refusal, std::string_view method_element = {});

// A message of the service's own naming a file of the store: the store's folder left out, so
// that a client learns nothing of the machine's layout.
std::string relative_to_store(std::string text, const std::filesystem::path &store);

class Answers {
public:
    Answers(const Settings &settings, Sessions &sessions, Store &store, Recorder &recorder);

    // The reply to a request read whole: its checks, the session, the store, the scripted
    // faults. `entry` (what the upload saw of the request) goes to the journal completed, with
    // the raw bytes of `capture` kept when the request is rejected.
    HttpResponse reply(ReadResult read, JournalEntry entry, Journal::Capture *capture);

private:
    std::pair<HttpResponse, std::string> answer(SoapRequest &request, JournalEntry &entry);  // the reply and its text
    void note_session(const SoapRequest &request, JournalEntry &entry);  // the page's device and session
    // A request that carries an outbox record id: stored once per id (answers_once.cpp).
    std::pair<HttpResponse, std::string> answer_once(const std::string &id, SoapRequest &request, JournalEntry &entry);

    const Settings &settings_;
    Sessions &sessions_;
    Store &store_;
    Recorder &recorder_;
    RecordOnce once_;  // the outbox record ids stored, with their first answers
};

}  // namespace korvane::service
