// recorder.cpp - journal entries, kept raw requests and log lines, session ids masked.
#include "recorder.hpp"

#include "named_device.hpp"
#include "sessions.hpp"

#include <algorithm>
#include <ctime>

namespace korvane::service {
namespace {

// The request head as it came, for the kept raw bytes of a rejected request.
std::string request_head(const HttpHead &head) {
    std::string text = head.method + " " + head.path + (head.query.empty() ? "" : "?" + head.query) + " " +
                       head.version + "\r\n";
    for (const auto &[name, value] : head.headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

}  // namespace

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

Recorder::Recorder(Journal &journal, const Sessions &sessions, LogSink log)
    : journal_(journal), sessions_(sessions), log_(std::move(log)) {}

JournalEntry Recorder::entry(const HttpHead &head) {
    JournalEntry entry;
    entry.time = std::chrono::system_clock::now();
    entry.peer = head.peer;
    entry.method = head.method;
    entry.target = head.query.empty() ? head.path : head.path + "?" + head.query;
    entry.headers = head.headers;
    return entry;
}

JournalEntry Recorder::entry_of_raw(std::string_view raw, const std::string &peer) {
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

std::unique_ptr<Journal::Capture> Recorder::capture(const HttpHead &head) {
    auto capture = journal_.capture();
    capture->write(request_head(head));
    return capture;
}

std::unique_ptr<Journal::Capture> Recorder::capture_raw(std::string_view raw) {
    auto capture = journal_.capture();
    capture->write(raw);
    return capture;
}

std::string Recorder::shown_envelope(std::string_view envelope) const {
    std::string shown = Journal::mask_sessions(envelope.substr(0, journal_.limits().envelope_bytes));
    sessions_.mask_live_ids(shown);
    return shown;
}

void Recorder::refused(JournalEntry entry, const Refusal &refusal, Journal::Capture *capture) {
    log(entry.peer, "-", entry.body_bytes, refusal.http_status, refusal.text());
    entry.http_status = refusal.http_status;
    entry.result = refusal.text();
    keep_raw(entry, refusal.code, capture);
    add(std::move(entry));
}

void Recorder::answered(JournalEntry entry, const Operation *operation, int status, const std::string &text,
                        Journal::Capture *capture) {
    log(entry.peer, operation ? operation->method : "?", entry.body_bytes, status, text);
    entry.http_status = status;
    // An accepted login's reply carries the new session id: the page shows it masked.
    entry.result = entry.accepted && operation && operation->service_reply == ServiceReply::login
                       ? "0000^" + std::string(Journal::kMasked)
                       : text;
    if (entry.rejected()) keep_raw(entry, std::string_view(text).substr(0, text.find('^')), capture);
    add(std::move(entry));
}

void Recorder::keep_raw(JournalEntry &entry, std::string_view label, Journal::Capture *capture) {
    if (!capture) return;
    entry.raw_bytes = capture->kept();
    entry.raw_cut = capture->kept() < capture->bytes();
    entry.raw = capture->keep(label, [this](std::string &bytes) { sessions_.mask_live_ids(bytes); });
}

void Recorder::add(JournalEntry entry) {
    // A live id may stand in a header or the target as well as in the body: masked there too.
    for (auto &header : entry.headers) sessions_.mask_live_ids(header.second);
    sessions_.mask_live_ids(entry.target);
    name_device(entry);
    journal_.add(std::move(entry));
}

void Recorder::log(std::string_view peer, std::string_view what, std::uint64_t bytes, int status,
                   std::string_view text) const {
    if (!log_) return;
    std::string line = local_time_now() + " " + std::string(peer) + " " + std::string(what) + " " +
                       std::to_string(bytes) + " bytes -> " + std::to_string(status) + " " + std::string(text);
    try {
        log_(line);
    } catch (...) {
        // A failing log sink does not fail the request.
    }
}

}  // namespace korvane::service
