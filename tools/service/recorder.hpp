// recorder.hpp - the one owner of what the embedded service writes down about requests: the
// journal for the inspector page (entries and the kept raw bytes of rejected requests), the
// --verbose log line, and the masking of session ids in all of it.
//
//   auto capture = recorder.capture(head);       // fed with the body as it arrives
//   recorder.refused(recorder.entry(head), refusal, capture.get());
//   recorder.answered(std::move(entry), text, capture.get());
#pragma once

#include "http_engine.hpp"
#include "journal.hpp"
#include "soap_request.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::service {

class Sessions;

class Recorder {
public:
    using LogSink = std::function<void(std::string_view line)>;
    Recorder(Journal &journal, const Sessions &sessions, LogSink log);

    // What the journal knows of a request from its head.
    static JournalEntry entry(const HttpHead &head);
    // ... of a request whose head was refused as it came: the method and the target of its
    // request line where they are plain text, else nothing.
    static JournalEntry entry_of_raw(std::string_view raw, const std::string &peer);

    // A capture of the request's raw bytes, the head already in it (for a head refused as it
    // came, the bytes received).
    std::unique_ptr<Journal::Capture> capture(const HttpHead &head);
    std::unique_ptr<Journal::Capture> capture_raw(std::string_view raw);

    // The envelope as an entry shows it: cut at the journal's limit, session ids masked.
    std::string shown_envelope(std::string_view envelope) const;

    // A request refused before it was read whole: logged and journaled with its refusal.
    void refused(JournalEntry entry, const Refusal &refusal, Journal::Capture *capture);
    // A request read whole and answered with `text` (with HTTP status `status`, 0 dropped):
    // journaled, the raw bytes kept when it was rejected. `operation` is the row it matched
    // (null when it matched none), which names it in the log line.
    void answered(JournalEntry entry, const Operation *operation, int status, const std::string &text,
                  Journal::Capture *capture);

    // The --verbose line of one request.
    void log(std::string_view peer, std::string_view what, std::uint64_t bytes, int status, std::string_view text) const;

private:
    void keep_raw(JournalEntry &entry, std::string_view label, Journal::Capture *capture);
    void add(JournalEntry entry);

    Journal &journal_;
    const Sessions &sessions_;
    LogSink log_;
};

// The service's clock as QuerySyncTime and the log give it: "2024-05-01 08:30:00", local time.
std::string local_time_now();

}  // namespace korvane::service
