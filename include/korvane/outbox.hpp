// korvane/outbox.hpp - the durable outbox: records kept on disk until the service has them.
//
// An outbox is opened on a folder and keeps its records in SQLite (outbox.db) and each
// record's attached files as copies of its own beside it (files/). put() takes a record
// upload and returns only once the record is durable; deliver() logs in with an agent, sends
// the oldest pending records in order through the agent's normal path, and logs out. Nothing
// runs in the background. Nothing here throws; every failure comes back as an OutboxError
// whose text says what happened. docs/outbox.md describes the folder and the database.
//
// One process may put while another delivers; several threads may put on one Outbox at once.
// deliver(), verify(), retry() and drop() may run beside puts as well.
#pragma once

#include <korvane/agent.hpp>
#include <korvane/dispatch.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

enum class OutboxCode {
    ok,
    refused,        // the agent would refuse the arguments (the text is its "4100^..." text)
    not_taken,      // not a record upload (a login, logout or query), or arguments not of the row
    full,           // a cap (bytes, records) or the free-disk reserve, or the disk is full
    io_error,       // a write, sync, rename or read failed
    unreadable,     // an attached file could not be opened or read
    damaged,        // the database is damaged or not an outbox's; nothing was changed
    not_found,      // no record of that number
    busy,           // another round of delivery runs on this folder
    invalid,        // a bad option or argument
    out_of_memory,
};

struct OutboxError {
    OutboxCode code = OutboxCode::ok;
    std::string text;  // what happened, for a person; "" when ok
    bool ok() const noexcept { return code == OutboxCode::ok; }
};

// Limits that protect evidence: past any of them a put is refused and nothing is stored; an
// older record is never dropped to make room. Zero turns a limit off.
struct OutboxLimits {
    std::uint64_t max_bytes = 4ull << 30;       // files and arguments of every record kept
    std::uint64_t max_records = 100000;         // records kept, whatever their state
    std::uint64_t reserve_bytes = 64ull << 20;  // free disk space a put must leave
};

struct OutboxOptions {
    OutboxLimits limits;
    // A round that stops before its end waits a random time between 0 and
    // min(backoff_cap, backoff_base * 2^(failures - 1)) before the next (full jitter), on the
    // monotonic clock.
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds backoff_cap{300000};
    // Replies beginning with one of these are not settled refusals: the record is sent again
    // after one new login (none by default).
    std::vector<std::string> try_again_prefixes;
};

struct PutResult {
    std::uint64_t id = 0;  // the record's number, from 1, never reused; 0 on failure
    OutboxError error;
    bool ok() const noexcept { return error.ok(); }
};

// How one delivery attempt (or a round's stop) is classed.
enum class DeliveryClass {
    none,
    delivered,    // the service answered "0000...": the record is removed
    refused,      // the service answered something else: kept with its reply, not retried
    not_sent,     // failed before any byte of the request was sent: the round stops
    ambiguous,    // failed after the request (or part of it) went out: retried, counted
    login,        // the login was not accepted (or could not be made): the round stops
    quarantined,  // a file of the record is missing or damaged: set aside with the reason
};
const char *delivery_class_name(DeliveryClass c) noexcept;  // "none", "delivered", ...

struct DeliverBudget {
    std::uint64_t max_records = 0;  // records to attempt this round; 0 : every pending one
    bool ignore_backoff = false;    // attempt now even when the backoff says later
    const std::atomic<bool> *stop = nullptr;  // once true, the round ends after the call in flight
};

struct DeliverReport {
    std::uint64_t attempts = 0, delivered = 0, refused = 0, quarantined = 0, ambiguous = 0;
    DeliveryClass stopped = DeliveryClass::none;  // why the round stopped early; none : it did not
    std::string text;       // the failure's text when it stopped early
    Outcome stop_outcome = Outcome::none;  // how the agent's call that stopped it ended
    std::uint32_t stop_status = 0;         // and its status
    bool not_due = false;   // nothing attempted: the backoff's time has not come
    OutboxError error;      // the outbox itself failed (busy, damaged, I/O)
};

struct OutboxStatus {
    std::uint64_t pending = 0;             // records still to deliver
    std::uint64_t bytes = 0;               // held by every record kept
    std::int64_t oldest_age_s = -1;        // of the oldest pending record; -1 : none
    std::uint64_t refused = 0;             // settled refusals kept
    std::uint64_t quarantined = 0;
    std::uint64_t ambiguous_attempts = 0;  // summed over the records kept
    DeliveryClass last_failure = DeliveryClass::none;
    std::string last_failure_text;
    std::int64_t next_attempt_ms = -1;     // from now; 0 : now; -1 : nothing pending
};

struct OutboxFile {
    std::uint32_t position = 0;  // 1-based among the record's attached files
    std::string parameter;       // the parameter that named it
    std::string original;        // the host's path, as the request's body carries it
    std::string name;            // the copy, under DIR/files/
    std::uint64_t size = 0;
    std::string sha256;          // 64 lower-case hex digits
};

struct OutboxRecord {
    std::uint64_t id = 0;
    std::string record_id;  // "<outbox id>-<id>", the header every attempt carries
    std::string operation;  // the method name
    std::string state;      // "pending", "refused", "quarantined"
    std::int64_t created = 0;  // unix seconds
    std::uint64_t bytes = 0, attempts = 0, ambiguous = 0;
    std::string reply;      // a refusal's reply, or the reason of a quarantine
    std::string last_class, last_text;
    std::vector<std::pair<std::string, std::optional<std::string>>> arguments;  // name, text (nullopt: absent)
    std::vector<OutboxFile> files;
};

class Outbox {
public:
    // Opens (creating when need be) the outbox in `directory`: checks the database's schema
    // and sweeps files left without a row. Null with `error` set when it cannot.
    static std::unique_ptr<Outbox> open(const std::string &directory, const OutboxOptions &options,
                                        OutboxError &error) noexcept;
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Stores a record of operation `dispid` (arguments in the row's order, as invoke takes
    // them). Durable before it returns: files written and synced, their folder synced, then
    // the row committed.
    PutResult put(std::int32_t dispid, std::span<const Variant> args) noexcept;

    // One round of delivery with `agent`: login, the oldest pending records in order, logout.
    DeliverReport deliver(Agent &agent, Text device_id, Text device_key, DeliverBudget budget = {}) noexcept;

    OutboxStatus status() noexcept;
    std::string outbox_id() const;  // 32 hex digits, random at creation

    // Checks the database, then every pending record's files (size and SHA-256); a record
    // with a damaged or missing file is quarantined with the reason. `quarantined` gets how
    // many this call set aside.
    OutboxError verify(std::uint64_t *quarantined = nullptr) noexcept;
    OutboxError retry(std::uint64_t id) noexcept;  // a refused or quarantined record pending again
    OutboxError drop(std::uint64_t id) noexcept;   // removes the record, then its files

    std::vector<OutboxRecord> list(OutboxError *error = nullptr) noexcept;  // without arguments
    std::optional<OutboxRecord> show(std::uint64_t id, OutboxError *error = nullptr) noexcept;

    struct Impl;

private:
    explicit Outbox(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
