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

// Replaces the content of every <name>...</name> with "***".
void mask_element(std::string &text, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    std::size_t at = 0;
    while ((at = text.find(open, at)) != std::string::npos) {
        const std::size_t start = at + open.size();
        const std::size_t end = text.find(close, start);
        if (end == std::string::npos) break;
        if (end > start) text.replace(start, end - start, "***");
        at = start;
    }
}

}  // namespace

void add_agent_options(CLI::App &command, AgentOptions &options) {
    command.add_option("--code-page", options.code_page,
                       "code page of the texts given and printed (iconv name: UTF-8, GBK, ...)")
        ->capture_default_str();
    command.add_option("--log", options.log,
                       "append the session ids of rejected logins to this file (default: no log)");
    command.add_flag("--trace", options.trace,
                     "print every request and reply to stderr, session ids masked");
}

ProgressBar::ProgressBar() : enabled_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    if (drawn_) std::fputs("\r\033[K", stderr);
}

void ProgressBar::update(std::uint64_t sent, std::uint64_t total) {
    if (!enabled_ || total == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!drawn_ && now - start_ < kProgressDelay) return;
    if (drawn_ && sent < total && now - last_drawn_ < kProgressInterval) return;
    last_drawn_ = now;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(sent * kWidth / total);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%  %.1f of %.1f MB", bar, static_cast<int>(sent * 100 / total),
                 static_cast<double>(sent) / 1e6, static_cast<double>(total) / 1e6);
    std::fflush(stderr);
    drawn_ = true;
}

std::string mask_session_ids(std::string_view bytes, bool login_reply) {
    std::string text(bytes);
    mask_element(text, "sid");
    mask_element(text, "sessionId");
    if (login_reply) {
        // The result of an accepted login: "0000^" and the session id.
        const std::size_t at = text.find("0000^");
        if (at != std::string::npos) {
            const std::size_t start = at + 5;
            const std::size_t end = text.find('<', start);
            if (end != std::string::npos && end > start) text.replace(start, end - start, "***");
        }
    }
    return text;
}

ToolAgent::ToolAgent() = default;

bool ToolAgent::configure(const AgentOptions &options, std::string &error) {
    if (agent_.set_option("code_page", options.code_page) != 0) {
        error = "code page \"" + options.code_page + "\" is unknown or not an 8-bit code page";
        return false;
    }
    agent_.set_option("diagnostic_log", options.log);
    trace_ = options.trace;
    if (trace_) {
        agent_.set_trace([this](std::string_view direction, std::string_view bytes) {
            const bool request = direction == "request";
            const std::string shown = mask_session_ids(bytes, !request && method_ == "InitTrans");
            std::fprintf(stderr, "%s %s %s\n", request ? ">>>" : "<<<", method_.c_str(),
                         request ? "request" : "reply");
            std::fwrite(shown.data(), 1, shown.size(), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        });
    }
    agent_.set_progress([this](std::uint64_t sent, std::uint64_t total) {
        if (progress_) progress_->update(sent, total);
    });
    return true;
}

void ToolAgent::begin_call(std::string_view method) {
    method_ = method;
    progress_ = std::make_unique<ProgressBar>();
}

void ToolAgent::end_call() { progress_.reset(); }

}  // namespace korvane::tool
