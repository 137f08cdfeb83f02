// agent_options.hpp - what every subcommand that calls the service shares: the code page,
// the diagnostic log, the trace of requests and replies, and the progress bar of uploads.
#pragma once

#include <korvane/agent.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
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
};

// Adds --code-page, --log, --trace, --trace-raw and --ca-bundle to a subcommand.
void add_agent_options(CLI::App &command, AgentOptions &options);

// A bar on stderr for an upload that lasts more than a moment, only when stderr is a
// terminal. One per call: it clears its line when it is destroyed.
class ProgressBar {
public:
    ProgressBar();
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    void update(std::uint64_t sent, std::uint64_t total);

private:
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_drawn_;
};

// An agent object set up from the options. Sets `error` and returns false for a code page
// the system does not know.
class ToolAgent {
public:
    ToolAgent();
    ToolAgent(const ToolAgent &) = delete;  // the callbacks hold its address
    ToolAgent &operator=(const ToolAgent &) = delete;
    bool configure(const AgentOptions &options, std::string &error);
    Agent &agent() noexcept { return agent_; }

    // Names the operation about to run (the trace masks the session id of a login reply).
    void begin_call(std::string_view method);
    void end_call();

private:
    Agent agent_;
    bool trace_ = false;
    std::string method_;
    std::unique_ptr<ProgressBar> progress_;
};

}  // namespace korvane::tool
