// outbox_command.hpp - the `korvane outbox` subcommand: its options and its exit codes beside
// the tool's own (exit_codes.hpp).
#pragma once

#include "agent_options.hpp"

#include <korvane/outbox.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace korvane::tool {

inline constexpr int kExitOutboxRefused = 4;      // put: an absent argument, not a record upload, an unreadable file
inline constexpr int kExitOutboxFull = 5;         // put: a cap, the free-disk reserve, a full disk
inline constexpr int kExitOutboxDamaged = 10;     // the database is damaged (never repaired by deleting)
inline constexpr int kExitOutboxNotFound = 11;    // show, retry, drop: no such record
inline constexpr int kExitOutboxBusy = 12;        // deliver: another round runs on the folder
inline constexpr int kExitOutboxQuarantined = 13; // verify: this run set records aside
inline constexpr int kExitOutboxNotDue = 14;      // deliver: the backoff's time has not come

struct OutboxCommand {
    std::string directory;
    std::string command;  // the subcommand chosen
    OutboxOptions options;
    std::optional<std::int64_t> backoff_base_ms, backoff_cap_ms;
    AgentOptions agent;
    // put
    std::string operation;
    std::vector<std::string> words;
    // deliver
    std::string device, key, endpoint;
    std::uint64_t max = 0;
    bool now = false, watch = false;
    std::int64_t poll_ms = 1000;
    // status, list, show
    bool json = false;
    // show, retry, drop
    std::uint64_t id = 0;
    bool yes = false;
};

CLI::App *add_outbox_command(CLI::App &app, OutboxCommand &options);
int outbox_command(OutboxCommand &options);

}  // namespace korvane::tool
