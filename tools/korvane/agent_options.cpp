// agent_options.cpp - the shared options, the progress bar and the masked trace.
#include "agent_options.hpp"

#include <korvane/status.hpp>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <unistd.h>

namespace korvane::tool {
namespace {

// An upload shows a bar once it has lasted this long, and redraws it at most this often.
constexpr auto kProgressDelay = std::chrono::milliseconds(300);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

// The parser keeps references to the fields of `options` and fills them when the command line is
// parsed, so `options` must outlive that parse.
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
}

// The clock starts here, not at the first update, so the delay before the bar appears counts from
// the start of the call.
ProgressBar::ProgressBar() : enabled_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    // Returns to the start of the line and erases to its end, and only when a bar was drawn, so
    // that a short call leaves no control codes on stderr.
    if (drawn_) std::fputs("\r\033[K", stderr);
}

void ProgressBar::update(std::uint64_t sent, std::uint64_t total) {
    // A total of zero would divide by zero below.
    if (!enabled_ || total == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!drawn_ && now - start_ < kProgressDelay) return;
    // Once the bar is visible, the update with everything sent skips the interval, so the bar does
    // not stop short of 100%.
    if (drawn_ && sent < total && now - last_drawn_ < kProgressInterval) return;
    last_drawn_ = now;
    constexpr int kWidth = 30;
    // Multiplying before dividing keeps the fraction: 1.5 MB of 4 MB gives 11 of 30 marks and 37%,
    // both rounded down.
    const int filled = static_cast<int>(sent * kWidth / total);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%  %.1f of %.1f MB", bar, static_cast<int>(sent * 100 / total),
                 static_cast<double>(sent) / 1e6, static_cast<double>(total) / 1e6);
    std::fflush(stderr);
    drawn_ = true;
}


ToolAgent::ToolAgent() = default;

// Call this before the first operation. On false the agent is only partly set up and has neither
// callback installed.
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
    // Either flag turns the trace on; with both given, the raw format wins.
    trace_ = options.trace || options.trace_raw;
    if (trace_) {
        agent_.set_option("trace_format", options.trace_raw ? "raw" : "pretty");
        agent_.set_trace([this](std::string_view kind, std::string_view text) {
            // Puts the operation's name above its request. It is read when the callback runs, so
            // it is the name last given to begin_call.
            if (kind == "info" && text.starts_with("* POST ")) std::fprintf(stderr, "* %s\n", method_.c_str());
            std::fwrite(text.data(), 1, text.size(), stderr);
            if (!text.empty() && text.back() != '\n') std::fputc('\n', stderr);
            std::fflush(stderr);
        });
    }
    agent_.set_progress([this](std::uint64_t sent, std::uint64_t total) {
        // There is a bar only between begin_call and end_call; progress reported outside them is
        // dropped.
        if (progress_) progress_->update(sent, total);
    });
    return true;
}

void ToolAgent::begin_call(std::string_view method) {
    method_ = method;
    progress_ = std::make_unique<ProgressBar>();
}

// Destroying the bar clears its line, so this must come before the result is printed.
void ToolAgent::end_call() { progress_.reset(); }

}  // namespace korvane::tool
