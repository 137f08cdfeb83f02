// inspector.hpp - the read-only inspector page of the embedded service: the page's own files,
// its JSON API over the journal and the live sessions, the stored attachments and kept raw
// requests it links to, and the WSDL document. Independent of the HTTP engine: the engine
// hands it a GET and sends back what it returns.
//
//   GET /                     the page (index.html, inspector.css, inspector.js)
//   GET /?wsdl                the WSDL document, this service's URL as the endpoint
//   GET /api/state            the service, its counts, live sessions and scripted faults
//   GET /api/requests?after=N the requests after id N, oldest first (at most 500)
//   GET /api/requests/N       one request in full
//   GET /files/NAME           an attachment of the store
//   GET /raw/NAME             the kept raw bytes of a rejected request
//
// Every answer carries a Content-Security-Policy that allows nothing from elsewhere. A Host
// header that is not one of the service's names gets 403; with a page token set, a request
// without it gets 401 (page_access.hpp says how the token is given).
#pragma once

#include "journal.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service {

struct PageRequest {
    std::string_view path;   // the target before any '?', as received
    std::string_view query;  // after the '?', "" when none
    std::string_view host;   // the Host header
    std::string_view cookie;         // the Cookie header, "" when none
    std::string_view authorization;  // the Authorization header, "" when none
};

struct PageReply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::filesystem::path file;  // when not empty, the body is this file's contents
    Pairs headers;               // to send besides Content-Type and Content-Length
};

struct SessionView {
    std::string device;
    std::uint64_t number = 0;  // the session's number in this run, shown instead of its id
    std::chrono::system_clock::time_point since;
    std::uint64_t calls = 0;   // requests made with it, the login included
};

// What the page shows besides the journal.
struct InspectorSource {
    std::string url;                    // "http://127.0.0.1:8086/"
    std::filesystem::path store;
    std::vector<std::string> faults;    // the scripted fault rules, as written
    std::function<std::vector<SessionView>()> sessions;
    // Host names the page answers to; empty: any. A service on loopback answers only to its
    // loopback names, so that a web site cannot read it through a name of its own that
    // resolves to 127.0.0.1.
    std::vector<std::string> hosts;
    // The page token every answer needs (see page_access.hpp); "" : none.
    std::string token;
    bool https = false;  // the token's cookie is then Secure
};

// The host names of a service listening on `address`:`port`: for a loopback address its
// loopback names with the port (and without it on the scheme's default port), else none
// (any host).
std::vector<std::string> loopback_hosts(std::string_view address, int port, bool https = false);

// Answers one GET (or HEAD) of the page. Targets it does not know get 404.
PageReply inspect(const Journal &journal, const InspectorSource &source, const PageRequest &request);

// The security headers of every page answer (exposed for the engine's own error answers).
const Pairs &page_security_headers();

}  // namespace korvane::service
