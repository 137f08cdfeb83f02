// agent_options.hpp - what every subcommand that calls the service shares: the code page,
// the diagnostic log, the transport options, the trace of requests and replies, the progress
// bar of uploads and the JSON output of each call.
#pragma once

#include "call_report.hpp"
#include "exit_codes.hpp"

#include <korvane/agent.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace korvane::tool {

struct AgentOptions {
    std::string code_page = "UTF-8";
    std::string log;     // diagnostic log; "" : none
    bool trace = false;      // each exchange to stderr, as curl -v shows it, session ids masked
    bool trace_raw = false;  // the same with the envelopes as they are
    std::string ca_bundle;   // CAs to trust for https; "" : the system's store
    std::string proxy;       // http://host[:port]; "" : none
    std::string proxy_credentials_file;  // its first line is user:password for the proxy; "" :
                                         // $KORVANE_PROXY_CREDENTIALS, else none
    std::string transport = "auto";  // auto or curl
    std::optional<bool> progress;    // --progress / --no-progress; unset: when stderr is a terminal
    bool json = false;       // one JSON object per call on stdout instead of the result text
};

// Adds --code-page, --log, --trace, --trace-raw, --ca-bundle, --proxy,
// --proxy-credentials-file, --transport,
// --progress, --no-progress and --json to a subcommand.
void add_agent_options(CLI::App &command, AgentOptions &options);

// A bar on stderr for an upload that lasts more than a moment: its share, the bytes, the rate
// and the time left. Drawn when stderr is a terminal, or always when forced (then also when
// the upload is quick, and ended with a line end rather than cleared). One per call.
class ProgressBar {
public:
    explicit ProgressBar(std::optional<bool> wanted);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    void update(std::uint64_t sent, std::uint64_t total);

private:
    bool enabled_;
    bool forced_;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_drawn_;
};

// An agent object set up from the options. Sets `error` and returns false for an option value
// the agent refuses (code page, CA bundle, proxy, transport).
class ToolAgent {
public:
    ToolAgent();
    ToolAgent(const ToolAgent &) = delete;  // the callbacks hold its address
    ToolAgent &operator=(const ToolAgent &) = delete;
    bool configure(const AgentOptions &options, std::string &error);
    Agent &agent() noexcept { return agent_; }

    // Names the operation about to run (the trace masks the session id of a login reply).
    void begin_call(std::string_view method);
    // Ends the call that begin_call began: its report, from the agent's outcome and status.
    CallReport end_call(const std::string &result);

private:
    Agent agent_;
    bool trace_ = false;
    std::optional<bool> progress_wanted_;
    std::string method_;
    std::unique_ptr<ProgressBar> progress_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::uint64_t> request_length_;  // Content-Length of the request sent
    std::optional<std::uint64_t> uploaded_;        // body bytes an upload reported sent
};

}  // namespace korvane::tool
