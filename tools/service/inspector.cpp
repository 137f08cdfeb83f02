// inspector.cpp - the answers of the inspector page and its JSON API.
#include "inspector.hpp"

#include "embedded_file.hpp"
#include "page_access.hpp"
#include "wsdl.hpp"

#include <korvane/operations.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace korvane::service {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Answers each GET of the inspector by matching the path in a fixed order: first the WSDL, then
// the embedded page files, the JSON calls, and last the stored files. The host is checked before
// any of that, and the security headers are added afterwards, so refusals carry them too. JSON
// answers are built from copies that the journal hands out under its own lock, so no lock is held
// here while text is produced. Files on disk are answered by path, not by content, and only after
// their name has passed a check. The constant caps one answer of the request list.
constexpr std::size_t kMostPerPage = 500;

// Formats in UTC with milliseconds: 1500 ms after the epoch becomes "1970-01-01T00:00:01.500Z".
// gmtime_r fills a local struct, so concurrent requests don't share the static buffer gmtime would
// use.
std::string iso_time(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

// With the library's default handler, dump throws on invalid UTF-8, and one odd request in the
// journal would then fail the whole answer. The indent of -1 keeps the JSON on one line.
std::string dump(const json &value) {
    // Texts from the wire may hold bytes that are not UTF-8: they show as U+FFFD.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

PageReply with_body(int status, std::string type, std::string body) {
    PageReply reply;
    reply.status = status;
    reply.content_type = std::move(type);
    reply.body = std::move(body);
    return reply;
}

PageReply not_found(std::string_view what) {
    return with_body(404, "text/plain; charset=utf-8", std::string(what) + "\n");
}

// The data is a snapshot of live state, so a cached copy would show old entries; no-store rules
// that out.
PageReply json_reply(const json &value) {
    PageReply reply = with_body(200, "application/json; charset=utf-8", dump(value));
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// Accepts only text that is a decimal number from end to end. "42" gives 42; "", "42a", "-1", "+1"
// and a number too large for 64 bits give nothing, so callers never act on a half-read id.
std::optional<std::uint64_t> parse_id(std::string_view text) {
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The value of `name` in a query "a=1&b=2"; "" when missing.
std::string_view query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // The name must match in full and the first match wins: in "a=1&after=7" the second pair
        // yields "7" for "after". A bare "after" gives the same empty view as a missing one.
        // Nothing is percent-decoded, and the result points into the caller's query.
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// "?wsdl" (any case), also beside other parameters ("?wsdl&token=...").
bool asks_for_wsdl(std::string_view query) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string name(query.substr(0, amp));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "wsdl") return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// The value of the cookie `name` in a Cookie header ("a=1; korvane_page=..."); "" when none.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semicolon = header.find(';');
        std::string_view pair = header.substr(0, semicolon);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        if (semicolon == std::string_view::npos) break;
        header.remove_prefix(semicolon + 1);
    }
    return {};
}

// How a request proved it may read the page: not at all, by the cookie or header a browser or
// script sends with every request, or by the token in its query (the answer then sets the
// cookie).
enum class Proof { none, kept, given };

Proof page_proof(const InspectorSource &source, const PageRequest &request) {
    if (source.token.empty()) return Proof::kept;
    if (const std::string_view given = query_value(request.query, "token"); !given.empty())
        return same_secret(given, source.token) ? Proof::given : Proof::none;
    constexpr std::string_view kBearer = "Bearer ";
    if (request.authorization.substr(0, kBearer.size()) == kBearer)
        return same_secret(request.authorization.substr(kBearer.size()), source.token) ? Proof::kept : Proof::none;
    const std::string_view cookie = cookie_value(request.cookie, kPageCookie);
    return !cookie.empty() && same_secret(cookie, source.token) ? Proof::kept : Proof::none;
}

// The Host header is lowered but the list is not, so entries of source.hosts must be lower case.
// The port is part of the comparison: "localhost:8086" does not match a bare "localhost".
bool host_allowed(const InspectorSource &source, std::string_view host) {
    if (source.hosts.empty()) return true;
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(source.hosts.begin(), source.hosts.end(), lower) != source.hosts.end();
}

// The endpoint the WSDL names: this service as the client reached it.
std::string endpoint_for(const InspectorSource &source, std::string_view host) {
    // The Host header comes from the client and ends up inside the XML, so only characters of host
    // names, ports and bracketed IPv6 addresses pass. Markup, slashes or an empty header fall back
    // to the configured URL.
    const bool plain_host = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    if (!plain_host) return source.url;
    const auto scheme_end = source.url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "http" : source.url.substr(0, scheme_end);
    return scheme + "://" + std::string(host) + "/";
}

// A file of the store the page may serve: an attachment's name as the store makes it,
// "000007-SyncWriteVehicleInfo-2.jpg".
bool is_attachment_name(std::string_view name) {
    // i is a cursor shared by both lambdas. run moves it over the longest stretch of accepted
    // characters and returns its length; expect consumes one character and tells whether it was
    // the wanted one.
    std::size_t i = 0;
    auto run = [&](auto accept) {
        const std::size_t start = i;
        while (i < name.size() && accept(static_cast<unsigned char>(name[i]))) ++i;
        return i - start;
    };
    auto expect = [&](char c) { return i < name.size() && name[i++] == c; };
    // The && chain fixes the order of the steps and stops at the first mismatch. For
    // "000007-SyncWriteVehicleInfo-2.jpg" the runs are 6, 20, 1 and 3 long, and i then equals the
    // size. No slash and no second dot can pass, so a name can't lead out of the store, and other
    // files there, such as records.jsonl, are refused at the first digit.
    return run([](unsigned char c) { return std::isdigit(c); }) > 0 && expect('-') &&
           run([](unsigned char c) { return std::isalpha(c); }) > 0 && expect('-') &&
           run([](unsigned char c) { return std::isdigit(c); }) > 0 && expect('.') &&
           run([](unsigned char c) { return std::islower(c) || std::isdigit(c); }) > 0 && i == name.size();
}

// Pictures are shown; everything else is only downloaded.
std::string_view picture_type(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kPictures[] = {
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
        {".gif", "image/gif"},  {".bmp", "image/bmp"},
    };
    // The strict size test keeps the subtraction from wrapping below zero, which would make substr
    // throw. The comparison is case-sensitive, which suits attachment names, whose extension has
    // no upper case.
    for (const auto &[extension, type] : kPictures)
        if (name.size() > extension.size() && name.substr(name.size() - extension.size()) == extension) return type;
    return {};
}

PageReply file_reply(const fs::path &path, std::string_view name, bool picture_allowed, std::string_view cache) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return not_found("no such file");
    PageReply reply;
    reply.file = path;
    const std::string_view picture = picture_allowed ? picture_type(name) : std::string_view();
    if (!picture.empty()) {
        reply.content_type = std::string(picture);
    } else {
        reply.content_type = "application/octet-stream";
        reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
    }
    reply.headers.emplace_back("Cache-Control", std::string(cache));
    return reply;
}

// There is no default label, so a compiler that checks enum switches can point out a kind added
// later. The last return covers values outside the enumerators.
const char *kind_name(ParameterKind kind) {
    switch (kind) {
        case ParameterKind::text: return "text";
        case ParameterKind::file: return "file";
        case ParameterKind::key: return "key";
        case ParameterKind::number: return "number";
    }
    return "text";
}

// Takes the text before the first '^' as the code when it is at most 8 characters long:
// "E011^text" gives "E011". Without a caret, or with one further on, the result has no code and ""
// is returned.
std::string code_of(std::string_view result) {
    const auto caret = result.find('^');
    return caret == std::string_view::npos || caret > 8 ? std::string() : std::string(result.substr(0, caret));
}

json summary(const JournalEntry &e) {
    json j;
    j["id"] = e.id;
    j["time"] = iso_time(e.time);
    j["peer"] = e.peer;
    j["device"] = e.device;
    j["device_named"] = e.device_named;
    j["session"] = e.session;
    j["session_number"] = e.session_number;
    j["session_live"] = e.session_live;
    j["operation"] = e.operation;
    j["http_status"] = e.http_status;
    j["result"] = e.result;
    j["code"] = code_of(e.result);
    j["accepted"] = e.accepted;
    j["fault"] = e.fault;
    j["repeat_of"] = e.repeat_of;
    j["raw"] = e.raw;
    j["body_bytes"] = e.body_bytes;
    j["attachments"] = e.files.size();
    // The values that look wrong for their fields, each with the parameter it fills.
    const Operation *op = e.operation.empty() ? nullptr : find_operation(e.operation);
    json checks = json::array();
    for (const ValueFlag &flag : e.flags) {
        json check;
        check["element"] = flag.element;
        check["parameter"] = "";
        if (op)
            for (const Parameter &p : op->parameters)
                if (p.element == flag.element) check["parameter"] = p.name;
        check["value"] = flag.value;
        check["problem"] = flag.problem;
        checks.push_back(std::move(check));
    }
    j["checks"] = std::move(checks);
    json values = json::array();  // what the page's search looks through, beside the above
    for (const auto &[element, value] : e.fields)
        if (!value.empty()) values.push_back(value);
    j["values"] = std::move(values);
    return j;
}

// The operation's parameters beside their elements and the values received.
json parameters(const JournalEntry &e) {
    json rows = json::array();
    const Operation *op = e.operation.empty() ? nullptr : find_operation(e.operation);
    // An operation that was not recognised or is not known gives an empty array, not null, so the
    // page can loop over it either way.
    if (!op) return rows;
    // Returns the first field of that name, so a repeated element shows its first value. The
    // pointer leads into e.fields and is valid only as long as the entry.
    auto field = [&](std::string_view element) -> const std::string * {
        for (const auto &[name, value] : e.fields)
            if (name == element) return &value;
        return nullptr;
    };
    const bool read = e.fields_read;
    if (!op->session_element.empty()) {
        json row;
        row["number"] = 0;
        row["name"] = "session id";
        row["element"] = op->session_element;
        row["kind"] = "session";
        // The session element is not among e.fields, so its row tells only whether the fields were
        // read: masked if so, null if not.
        if (read)
            row["value"] = Journal::kMasked;
        else
            row["value"] = nullptr;
        row["note"] = "not read";
        rows.push_back(std::move(row));
    }
    int number = 0;
    for (const Parameter &p : op->parameters) {
        json row;
        // Numbering starts at 1 and follows the operation's own list; parameters without an
        // element are counted too, so the numbers do not shift.
        row["number"] = ++number;
        row["name"] = p.name;
        row["element"] = p.element;
        row["kind"] = kind_name(p.kind);
        // Null means that no value was received, while "" is an element that arrived empty. The
        // note is set on every row, with or without a value, and tells apart a parameter that has
        // no element, one missing from a request that was read, and a request whose fields were
        // never read.
        const std::string *value = p.element.empty() ? nullptr : field(p.element);
        if (value)
            row["value"] = *value;
        else
            row["value"] = nullptr;
        row["note"] = p.element.empty() ? "not sent: decoded into the endpoint URL" : read ? "not received" : "not read";
        rows.push_back(std::move(row));
    }
    return rows;
}

json detail(const JournalEntry &e) {
    json j = summary(e);
    j["method"] = e.method;
    j["target"] = e.target;
    json headers = json::array();
    for (const auto &[name, value] : e.headers) headers.push_back(json::array({name, value}));
    j["headers"] = std::move(headers);
    j["record"] = e.record;
    j["envelope"] = e.envelope;
    j["envelope_cut"] = e.envelope_cut;
    j["parameters"] = parameters(e);
    json dime = json::array();
    for (std::size_t i = 0; i < e.dime.size(); ++i) {
        const DimeRecordInfo &r = e.dime[i];
        json record;
        record["type"] = r.type;
        record["id"] = r.id;
        record["length"] = r.length;
        // The k-th record after the envelope is the k-th stored file.
        record["file"] = i > 0 && i - 1 < e.files.size() ? e.files[i - 1].file : std::string();
        dime.push_back(std::move(record));
    }
    j["dime"] = std::move(dime);
    json files = json::array();
    for (const StoredFile &f : e.files) {
        json file;
        file["element"] = f.element;
        file["file"] = f.file;
        file["type"] = f.type;
        file["bytes"] = f.bytes;
        files.push_back(std::move(file));
    }
    j["files"] = std::move(files);
    j["raw_bytes"] = e.raw_bytes;
    j["raw_cut"] = e.raw_cut;
    return j;
}

json state(const Journal &journal, const InspectorSource &source) {
    json j;
    j["url"] = source.url;
    j["store"] = source.store.string();
    // Taken in one call, so the four numbers come from the same moment even while other requests
    // are being added.
    const Journal::Counts counts = journal.counts();
    j["counts"] = {{"requests", counts.requests},
                   {"accepted", counts.accepted},
                   {"rejected", counts.rejected},
                   {"faulted", counts.faulted}};
    j["last"] = journal.last_id();
    json sessions = json::array();
    // Calling an empty std::function throws, so without a provider the list just stays empty.
    if (source.sessions)
        for (const SessionView &s : source.sessions()) {
            json session;
            session["device"] = s.device;
            session["session"] = Journal::kMasked;
            session["number"] = s.number;
            session["since"] = iso_time(s.since);
            session["calls"] = s.calls;
            sessions.push_back(std::move(session));
        }
    j["sessions"] = std::move(sessions);
    j["faults"] = source.faults;
    return j;
}

}  // namespace

// Built once on first use, which the language makes thread-safe, and never changed, so the
// reference may be kept. The policy allows scripts and styles from this origin only and nothing
// inline, so the page must keep both in separate files.
const Pairs &page_security_headers() {
    static const Pairs kHeaders = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    return kHeaders;
}

std::vector<std::string> loopback_hosts(std::string_view address, int port, bool https) {
    std::vector<std::string> names;
    if (address == "127.0.0.1" || address == "localhost")
        names = {"127.0.0.1", "localhost"};
    else if (address == "::1")
        names = {"[::1]", "localhost"};
    else if (address.rfind("127.", 0) == 0)
        names = {std::string(address)};
    else
        return {};  // any host: the service listens beyond this machine
    std::vector<std::string> hosts;
    for (const std::string &name : names) {
        hosts.push_back(name + ":" + std::to_string(port));
        if (port == (https ? 443 : 80)) hosts.push_back(name);  // the default port may go unsaid
    }
    return hosts;
}

PageReply inspect(const Journal &journal, const InspectorSource &source, const PageRequest &request) {
    PageReply reply = [&]() -> PageReply {
        if (!host_allowed(source, request.host))
            return with_body(403, "text/plain; charset=utf-8",
                             "this service answers its page only to its own names and addresses\n");
        const std::string_view path = request.path;
        const Proof proof = page_proof(source, request);
        if (proof == Proof::none) {
            PageReply refused = with_body(401, "text/plain; charset=utf-8",
                                          "this page needs its token: open the address korvane serve printed at "
                                          "start, the one that ends in ?token=\n");
            refused.headers.emplace_back("Cache-Control", "no-store");
            return refused;
        }
        if (path == "/" && asks_for_wsdl(request.query))
            return with_body(200, "text/xml; charset=utf-8", service_wsdl(endpoint_for(source, request.host)));
        const std::string_view asset = path == "/" ? std::string_view("/index.html") : path;
        for (const EmbeddedFile &file : inspector_files())
            if (file.path == asset) {
                PageReply page = with_body(200, std::string(file.type), std::string(file.bytes));
                page.headers.emplace_back("Cache-Control", "no-cache");
                return page;
            }
        if (path == "/api/state") return json_reply(state(journal, source));
        if (path == "/api/requests") {
            const std::optional<std::uint64_t> after = parse_id(query_value(request.query, "after"));
            json page;
            json entries = json::array();
            for (const JournalEntry &e : journal.since(after.value_or(0), kMostPerPage))
                entries.push_back(summary(e));
            page["last"] = journal.last_id();
            page["entries"] = std::move(entries);
            return json_reply(page);
        }
        constexpr std::string_view kOne = "/api/requests/";
        if (path.rfind(kOne, 0) == 0) {
            const std::optional<std::uint64_t> id = parse_id(path.substr(kOne.size()));
            const std::optional<JournalEntry> entry = id ? journal.find(*id) : std::nullopt;
            if (!entry) return not_found("no such request in the service's memory");
            if (query_value(request.query, "download") != "1") return json_reply(detail(*entry));
            // One record to keep or attach to a report: indented, saved rather than shown.
            PageReply saved = with_body(200, "application/json; charset=utf-8",
                                        detail(*entry).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
            saved.headers.emplace_back("Content-Disposition",
                                       "attachment; filename=\"korvane-request-" + std::to_string(entry->id) + ".json\"");
            saved.headers.emplace_back("Cache-Control", "no-store");
            return saved;
        }
        constexpr std::string_view kFiles = "/files/";
        if (path.rfind(kFiles, 0) == 0) {
            const std::string_view name = path.substr(kFiles.size());
            if (!is_attachment_name(name)) return not_found("no such file");
            return file_reply(source.store / std::string(name), name, true, "private, max-age=3600");
        }
        constexpr std::string_view kRaw = "/raw/";
        if (path.rfind(kRaw, 0) == 0) {
            const std::string_view name = path.substr(kRaw.size());
            if (!journal.is_kept(name)) return not_found("no such kept request");
            return file_reply(journal.rejected_folder() / std::string(name), name, false, "no-store");
        }
        return not_found("not found: the page is at /, SOAP requests are POSTed");
    }();
    for (const auto &header : page_security_headers()) reply.headers.push_back(header);
    if (reply.status != 401 && reply.status != 403 && page_proof(source, request) == Proof::given)
        reply.headers.emplace_back("Set-Cookie", std::string(kPageCookie) + "=" + source.token +
                                                     "; Path=/; HttpOnly; SameSite=Strict" +
                                                     (source.https ? "; Secure" : ""));
    return reply;
}

}  // namespace korvane::service
