// agent_options.cpp - the shared options, the progress bar, the masked trace and the report
// of each call.
#include "agent_options.hpp"

#include <korvane/status.hpp>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <strings.h>
#include <unistd.h>

namespace korvane::tool {
namespace {

// An upload shows a bar once it has lasted this long, and redraws it at most this often.
constexpr auto kProgressDelay = std::chrono::milliseconds(300);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// "1.5 MB", "12.0 kB", "900 B".
std::string amount(double bytes) {
    char text[32];
    if (bytes >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else if (bytes >= 1e3)
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

// "0:07", "1:02:03"; "--:--" while the rate is not known.
std::string clock_text(double seconds) {
    if (!(seconds >= 0) || seconds > 360000) return "--:--";
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// Where the proxy's user:password comes from without --proxy-credentials-file.
constexpr const char *kProxyCredentialsVariable = "KORVANE_PROXY_CREDENTIALS";

// A file's first line without its line end, as a secret is kept in a file of its own.
bool read_first_line(const std::string &path, std::string &line) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return !in.bad();
}

// The value of "Content-Length:" in a traced request head ("> Content-Length: 123").
std::optional<std::uint64_t> content_length(std::string_view head) {
    constexpr std::string_view kField = "Content-Length:";
    for (std::size_t at = 0; at < head.size();) {
        std::size_t end = head.find('\n', at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("> ")) line.remove_prefix(2);
        if (line.size() <= kField.size() || strncasecmp(line.data(), kField.data(), kField.size()) != 0) continue;
        line.remove_prefix(kField.size());
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec == std::errc()) return value;
    }
    return std::nullopt;
}

}  // namespace

void add_agent_options(CLI::App &command, AgentOptions &options) {
    command.add_option("--code-page", options.code_page,
                       "code page of the texts given and printed (iconv name: UTF-8, GBK, ...)")
        ->capture_default_str();
    command.add_option("--log", options.log,
                       "append the session ids of rejected logins to this file (default: no log)");
    command.add_flag("--trace", options.trace,
                     "print each exchange to stderr as curl -v does (URL, headers, DIME records, envelopes,"
                     " timings), session ids masked");
    command.add_flag("--trace-raw", options.trace_raw, "as --trace, with the envelopes as sent and received");
    command.add_option("--ca-bundle", options.ca_bundle,
                       "PEM file of the CAs to trust for https (default: the system's store)");
    command.add_option("--proxy", options.proxy,
                       "send through this HTTP proxy, http://host[:port] (default: none; the environment's"
                       " proxy variables are never read)");
    command.add_option("--proxy-credentials-file", options.proxy_credentials_file,
                       "read user:password for the proxy from this file's first line (default: the"
                       " environment variable KORVANE_PROXY_CREDENTIALS, else none); never a word of the"
                       " command line, which other users can read");
    command.add_option("--transport", options.transport,
                       "auto: the agent's own transport for plain http, libcurl for https and proxies;"
                       " curl: libcurl for every call")
        ->check(CLI::IsMember({"auto", "curl"}))
        ->capture_default_str();
    CLI::Option *on = command.add_flag_callback(
        "--progress", [&options] { options.progress = true; },
        "draw the progress of uploads (share, bytes, rate, time left) on stderr even when it is not a"
        " terminal (default: only on a terminal)");
    CLI::Option *off = command.add_flag_callback(
        "--no-progress", [&options] { options.progress = false; }, "never draw the progress of uploads");
    on->excludes(off);
    command.add_flag("--json", options.json,
                     "print one JSON object per call (operation, result, code, message, outcome, status,"
                     " class, exit, elapsed_ms, bytes_sent) instead of the result text");
}

ProgressBar::ProgressBar(std::optional<bool> wanted)
    : enabled_(wanted.value_or(::isatty(STDERR_FILENO) == 1)),
      forced_(wanted.value_or(false)),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    if (!drawn_) return;
    // On a terminal the bar goes away; forced into a file or pipe, its last state stays.
    std::fputs(terminal_ && !forced_ ? "\r\033[K" : "\n", stderr);
    std::fflush(stderr);
}

void ProgressBar::update(std::uint64_t sent, std::uint64_t total) {
    if (!enabled_ || total == 0) return;
    const auto now = std::chrono::steady_clock::now();
    const bool done = sent >= total;
    if (!drawn_ && !forced_ && now - start_ < kProgressDelay) return;
    if (drawn_ && !done && now - last_drawn_ < kProgressInterval) return;
    last_drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total - std::min(sent, total)) / rate : -1;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(std::min(sent, total) * kWidth / total);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%  %s of %s  %s/s  ETA %s%s", bar,
                 static_cast<int>(std::min(sent, total) * 100 / total), amount(static_cast<double>(sent)).c_str(),
                 amount(static_cast<double>(total)).c_str(), amount(rate).c_str(),
                 done ? "0:00" : clock_text(left).c_str(), terminal_ ? "\033[K" : "");
    std::fflush(stderr);
    drawn_ = true;
}


ToolAgent::ToolAgent() = default;

bool ToolAgent::configure(const AgentOptions &options, std::string &error) {
    if (agent_.set_option("code_page", options.code_page) != 0) {
        error = "code page \"" + options.code_page + "\" is unknown or not an 8-bit code page";
        return false;
    }
    agent_.set_option("diagnostic_log", options.log);
    if (!options.ca_bundle.empty() && agent_.set_option("ca_bundle", options.ca_bundle) != 0) {
        error = "cannot use the CA bundle \"" + options.ca_bundle + "\"";
        return false;
    }
    if (!options.proxy.empty() && agent_.set_option("proxy", options.proxy) != 0) {
        error = "--proxy takes http://host[:port] (a name, an IPv4 address or [IPv6]), not \"" + options.proxy +
                "\"";
        return false;
    }
    std::string credentials;
    if (!options.proxy_credentials_file.empty()) {
        if (!read_first_line(options.proxy_credentials_file, credentials)) {
            error = "cannot read the proxy credentials from " + options.proxy_credentials_file;
            return false;
        }
    } else if (const char *from_environment = std::getenv(kProxyCredentialsVariable)) {
        credentials = from_environment;
    }
    if (!credentials.empty()) agent_.set_option("proxy_credentials", credentials);
    if (agent_.set_option("transport", options.transport) != 0) {
        error = "--transport takes auto or curl, not \"" + options.transport + "\"";
        return false;
    }
    progress_wanted_ = options.progress;
    trace_ = options.trace || options.trace_raw;
    // The trace hook also tells the length of each request sent; without --trace it prints
    // nothing, and the envelopes are not indented for it.
    agent_.set_option("trace_format", options.trace && !options.trace_raw ? "pretty" : "raw");
    agent_.set_trace([this](std::string_view kind, std::string_view text) {
        if (kind == "request-head") request_length_ = content_length(text);
        if (!trace_) return;
        if (kind == "info" && text.starts_with("* POST ")) std::fprintf(stderr, "* %s\n", method_.c_str());
        std::fwrite(text.data(), 1, text.size(), stderr);
        if (!text.empty() && text.back() != '\n') std::fputc('\n', stderr);
        std::fflush(stderr);
    });
    agent_.set_progress([this](std::uint64_t sent, std::uint64_t total) {
        uploaded_ = sent;
        if (progress_) progress_->update(sent, total);
    });
    return true;
}

void ToolAgent::begin_call(std::string_view method) {
    method_ = method;
    request_length_.reset();
    uploaded_.reset();
    progress_ = std::make_unique<ProgressBar>(progress_wanted_);
    start_ = std::chrono::steady_clock::now();
}

CallReport ToolAgent::end_call(const std::string &result) {
    CallReport report;
    report.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    progress_.reset();
    report.operation = method_;
    report.result = result;
    report.outcome = agent_.last_outcome();
    report.status = agent_.last_status();
    report.ending = classify(report.outcome, report.status);
    report.exit = report.ending.exit_code;
    // An upload counts its body as it goes; a plain request is sent whole once it is sent at
    // all, which a reply (even a bad one) proves. Refused, unresolved, unconnected: nothing.
    // Any other failure (a time-out, a reset) tells what the agent saw go out before it.
    const std::string_view cls = report.ending.name;
    if (uploaded_)
        report.bytes_sent = *uploaded_;
    else if (cls == "answered" || cls == "login" || cls == "reply")
        report.bytes_sent = request_length_;
    else if (cls == "refused" || cls == "name" || cls == "connect" || cls == "tls")
        report.bytes_sent = 0;
    else if (report.outcome != Outcome::none)
        report.bytes_sent = agent_.last_body_sent();
    return report;
}

}  // namespace korvane::tool
