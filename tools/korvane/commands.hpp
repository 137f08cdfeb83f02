// commands.hpp - the subcommands of the korvane tool, each a function returning the exit status.
#pragma once

#include "agent_options.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::tool {

struct CallOptions {
    AgentOptions agent;
    std::string device;    // --device: log in first as this device
    std::string key;       // --key
    std::string endpoint;  // --endpoint: encoded into a key
    bool verbose = false;  // print the login's and logout's results on stderr
    bool fail_on_reply = false;  // exit kExitReply when the reply does not begin with "0000"
};

struct RunOptions {
    AgentOptions agent;
    bool fail_on_reply = false;  // exit kExitReply when a reply does not begin with "0000"
};

// A text for a message: bytes below 0x20, 0x7F and the backslash written as \xNN.
std::string printable(std::string_view bytes);

int call_command(const CallOptions &options, const std::string &operation,
                 const std::vector<std::string> &words);
int run_command(const RunOptions &options, const std::string &file);

struct DemoOptions {
    AgentOptions agent;
    std::string directory;  // "" : a new temporary directory
    std::string endpoint;   // "" : the embedded service, started for the demo; else that service
    bool verbose = false;   // the service's log on stderr
};
int demo_command(const DemoOptions &options);

}  // namespace korvane::tool
