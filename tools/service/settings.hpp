// settings.hpp - what the embedded service is told when it is made: where it listens and
// stores, what it answers, and the limits of each of its parts (each part's own struct).
#pragma once

#include "faults.hpp"
#include "http_engine.hpp"
#include "journal.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service {

// Bounds of a SOAP request's body beyond those of the HTTP engine.
struct UploadLimits {
    std::size_t max_envelope = 1u << 20;     // largest SOAP envelope (a plain body is one), bytes
    std::size_t max_open_attachments = 256;  // attachment files being received at once, in all; beyond, E005
};

// Bounds of the live sessions.
struct SessionLimits {
    std::chrono::seconds idle{86400};  // a session unused this long expires
    std::size_t most = 100000;         // beyond, the session used least recently ends
};

// The answers of the queries.
struct QueryAnswers {
    std::string sync_time;              // QuerySyncTime's answer; "" : the service's clock
    std::string limit_speed = "60";     // QueryLimitSpeed's answer
    std::string violate_speed = "66";   // QueryViolateSpeed's answer
};

struct Settings {
    std::string address = "127.0.0.1";
    int port = 0;                           // 0 : a free port
    std::filesystem::path store = "korvane-store";
    bool fsync = false;                     // fsync each record before its reply
    std::vector<std::string> devices;       // devices allowed to log in; empty : any
    QueryAnswers answers;
    // Deadlines, the body's rate floor and size, connection caps, event threads. Its TLS
    // certificate and key are read from tls_cert and tls_key when the service starts.
    HttpLimits http;
    UploadLimits upload;
    SessionLimits sessions;
    FaultRules faults;                      // scripted faults
    JournalLimits journal;                  // what the inspector page remembers and keeps
    std::filesystem::path tls_cert, tls_key;  // PEM files: serve https; empty : plain http
    bool page = true;                       // the inspector page, its API, files and the WSDL
    // The token the page needs on a non-loopback address; "" : a new random one there.
    std::string page_token;
    std::vector<std::string> page_hosts;    // Host names the page answers to besides the machine's own
    // One line per request when set (the --verbose log); the service is silent otherwise.
    std::function<void(std::string_view line)> log;
};

}  // namespace korvane::service
