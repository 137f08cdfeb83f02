// outbox_command.cpp - `korvane outbox DIR put|deliver|status|list|show|retry|drop|verify`:
// the durable outbox from the command line.
#include "outbox_command.hpp"

#include "calls.hpp"
#include "commands.hpp"
#include "exit_codes.hpp"

#include <korvane/device_key.hpp>
#include <korvane/outbox.hpp>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace korvane::tool {
namespace {

using json = nlohmann::ordered_json;

std::atomic<bool> g_stop{false};
extern "C" void on_stop_signal(int) { g_stop = true; }

void complain(const std::string &message) { std::fprintf(stderr, "korvane outbox: %s\n", message.c_str()); }

void print(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string dumped(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

int exit_of(const OutboxError &e) {
    switch (e.code) {
        case OutboxCode::ok: return 0;
        case OutboxCode::refused:
        case OutboxCode::not_taken:
        case OutboxCode::unreadable: return kExitOutboxRefused;
        case OutboxCode::full: return kExitOutboxFull;
        case OutboxCode::damaged: return kExitOutboxDamaged;
        case OutboxCode::not_found: return kExitOutboxNotFound;
        case OutboxCode::busy: return kExitOutboxBusy;
        case OutboxCode::invalid: return kExitUsage;
        case OutboxCode::io_error:
        case OutboxCode::out_of_memory: return kExitFailed;
    }
    return kExitFailed;
}

json record_json(const OutboxRecord &r, bool whole) {
    json j;
    j["id"] = r.id;
    j["record_id"] = r.record_id;
    j["state"] = r.state;
    j["operation"] = r.operation;
    j["files"] = r.files.size();
    j["bytes"] = r.bytes;
    j["attempts"] = r.attempts;
    j["ambiguous"] = r.ambiguous;
    j["created"] = r.created;
    j["reply"] = r.reply;
    j["last_class"] = r.last_class;
    j["last_text"] = r.last_text;
    if (!whole) return j;
    json args = json::object();
    for (const auto &[name, value] : r.arguments) args[name] = value ? json(*value) : json(nullptr);
    j["arguments"] = std::move(args);
    json files = json::array();
    for (const OutboxFile &f : r.files)
        files.push_back({{"position", f.position}, {"parameter", f.parameter}, {"original", f.original},
                         {"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
    j["files"] = std::move(files);
    return j;
}

json status_json(const OutboxStatus &s) {
    json j;
    j["pending"] = s.pending;
    j["bytes"] = s.bytes;
    j["oldest_age_s"] = s.oldest_age_s < 0 ? json(nullptr) : json(s.oldest_age_s);
    j["refused"] = s.refused;
    j["quarantined"] = s.quarantined;
    j["ambiguous_attempts"] = s.ambiguous_attempts;
    j["last_failure_class"] = delivery_class_name(s.last_failure);
    j["last_failure_text"] = s.last_failure_text;
    j["next_attempt_ms"] = s.next_attempt_ms < 0 ? json(nullptr) : json(s.next_attempt_ms);
    return j;
}

// The exit status of a round: the class that stopped it, else 3 when the service refused a
// record, else 0.
int round_exit(const DeliverReport &r) {
    if (!r.error.ok()) return exit_of(r.error);
    if (r.not_due) return kExitOutboxNotDue;
    switch (r.stopped) {
        case DeliveryClass::ambiguous: return kExitBadReply;
        case DeliveryClass::login:
            if (r.stop_outcome != Outcome::failed) return kExitLoginRefused;
            return classify(r.stop_outcome, r.stop_status).exit_code;
        case DeliveryClass::not_sent: {
            const int code = classify(r.stop_outcome, r.stop_status).exit_code;
            return code == kExitAnswered ? kExitReply : code;  // a "try again" reply twice
        }
        default: break;
    }
    return r.refused ? kExitReply : kExitAnswered;
}

std::string round_line(const DeliverReport &r) {
    std::string line = "delivered " + std::to_string(r.delivered) + ", refused " + std::to_string(r.refused) +
                       ", quarantined " + std::to_string(r.quarantined) + ", ambiguous " + std::to_string(r.ambiguous);
    if (r.stopped != DeliveryClass::none) line += "; stopped (" + std::string(delivery_class_name(r.stopped)) + "): " + r.text;
    if (r.not_due) line += "; not due yet";
    return line;
}

int deliver(Outbox &outbox, const OutboxCommand &o) {
    ToolAgent tool_agent;
    std::string error;
    if (!tool_agent.configure(o.agent, error)) {
        complain(error);
        return kExitUsage;
    }
    const std::string key = !o.key.empty() ? o.key : encode_device_key(o.endpoint);
    DeliverBudget budget;
    budget.max_records = o.max;
    budget.ignore_backoff = o.now;
    budget.stop = &g_stop;
    if (!o.watch) {
        const DeliverReport r = outbox.deliver(tool_agent.agent(), std::string_view(o.device), std::string_view(key), budget);
        if (!r.error.ok()) complain(r.error.text);
        print(round_line(r));
        return round_exit(r);
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    while (!g_stop) {
        const DeliverReport r = outbox.deliver(tool_agent.agent(), std::string_view(o.device), std::string_view(key), budget);
        if (!r.error.ok() && r.error.code != OutboxCode::busy) {
            complain(r.error.text);
            return exit_of(r.error);
        }
        if (r.attempts || r.stopped != DeliveryClass::none) print(round_line(r));
        budget.ignore_backoff = false;
        // Waits for the backoff, or polls for new records, in steps that notice the signal.
        const OutboxStatus s = outbox.status();
        const std::int64_t wait = s.pending && s.next_attempt_ms > 0 ? s.next_attempt_ms : o.poll_ms;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        while (!g_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return kExitAnswered;
}

int put(Outbox &outbox, const OutboxCommand &o) {
    std::string error;
    std::optional<Call> call = parse_call(o.operation, o.words, error);
    if (!call) {
        complain(error);
        return kExitUsage;
    }
    std::vector<Variant> args;
    for (const Parameter &p : call->operation->parameters) {
        if (p.is_number()) args.emplace_back(call->number(p.name));
        else args.emplace_back(call->text(p.name));
    }
    const PutResult r = outbox.put(call->operation->dispid, args);
    if (!r.ok()) {
        complain(r.error.text);
        return exit_of(r.error);
    }
    print(std::to_string(r.id));
    return 0;
}

}  // namespace

CLI::App *add_outbox_command(CLI::App &app, OutboxCommand &o) {
    CLI::App *cmd = app.add_subcommand("outbox", "Keep record uploads on disk until the service has them");
    cmd->add_option("dir", o.directory, "the outbox's folder (made when missing)")->required();
    cmd->add_option("--max-bytes", o.options.limits.max_bytes, "cap on the bytes held (0: none)");
    cmd->add_option("--max-records", o.options.limits.max_records, "cap on the records held (0: none)");
    cmd->add_option("--reserve", o.options.limits.reserve_bytes, "free disk space a put must leave");
    cmd->require_subcommand(1);

    CLI::App *put_cmd = cmd->add_subcommand("put", "Store one record upload, durably; prints its number");
    put_cmd->add_option("operation", o.operation, "operation name, e.g. SyncWriteVehicleInfo")->required();
    put_cmd->add_option("parameters", o.words, "name=value per parameter, as for `korvane call`");
    put_cmd->callback([&o] { o.command = "put"; });

    CLI::App *deliver_cmd = cmd->add_subcommand("deliver", "Log in, send the pending records in order, log out");
    deliver_cmd->add_option("--device", o.device, "the device id of the login")->required();
    deliver_cmd->add_option("--key", o.key, "device key of the login");
    deliver_cmd->add_option("--endpoint", o.endpoint, "endpoint URL of the login, encoded into a key for you");
    deliver_cmd->add_option("--max", o.max, "records to attempt in one round (0: all)");
    deliver_cmd->add_flag("--now", o.now, "attempt now, even when the backoff says later");
    deliver_cmd->add_flag("--watch", o.watch, "keep delivering until SIGTERM or SIGINT (ends after the call in flight)");
    deliver_cmd->add_option("--poll-ms", o.poll_ms, "with --watch: how often an empty outbox is looked at");
    deliver_cmd->add_option("--try-again", o.options.try_again_prefixes,
                            "a reply prefix that means \"try again\" (the record is sent again after a new login)");
    deliver_cmd->add_option("--backoff-base-ms", o.backoff_base_ms, "backoff base (1000)");
    deliver_cmd->add_option("--backoff-cap-ms", o.backoff_cap_ms, "backoff cap (300000)");
    add_agent_options(*deliver_cmd, o.agent);
    deliver_cmd->callback([&o] { o.command = "deliver"; });
    deliver_cmd->footer(
        "Exit status: 0 nothing due is left; 3 the service refused a record (kept, the rest went on);\n"
        "6 name, 7 connect, 28 time-out, 60 TLS: the round stopped before a byte was sent; 8 the round\n"
        "stopped after the request went out (ambiguous: sent again, with the same record id); 67 the\n"
        "login was refused; 14 the backoff's time has not come (--now); 12 another round runs.");

    CLI::App *status_cmd = cmd->add_subcommand("status", "Records pending, bytes held, failures, next attempt");
    status_cmd->add_flag("--json", o.json, "one JSON object");
    status_cmd->callback([&o] { o.command = "status"; });
    CLI::App *list_cmd = cmd->add_subcommand("list", "One line per record kept");
    list_cmd->add_flag("--json", o.json, "a JSON array");
    list_cmd->callback([&o] { o.command = "list"; });
    CLI::App *show_cmd = cmd->add_subcommand("show", "One record with its arguments and files");
    show_cmd->add_option("id", o.id, "the record's number")->required();
    show_cmd->add_flag("--json", o.json, "one JSON object");
    show_cmd->callback([&o] { o.command = "show"; });
    CLI::App *retry_cmd = cmd->add_subcommand("retry", "Make a refused or quarantined record pending again");
    retry_cmd->add_option("id", o.id, "the record's number")->required();
    retry_cmd->callback([&o] { o.command = "retry"; });
    CLI::App *drop_cmd = cmd->add_subcommand("drop", "Remove a record and its files for good");
    drop_cmd->add_option("id", o.id, "the record's number")->required();
    drop_cmd->add_flag("--yes", o.yes, "yes, remove it");
    drop_cmd->callback([&o] { o.command = "drop"; });
    CLI::App *verify_cmd = cmd->add_subcommand("verify", "Check the database and every pending record's files");
    verify_cmd->callback([&o] { o.command = "verify"; });
    return cmd;
}

int outbox_command(OutboxCommand &o) {
    if (o.backoff_base_ms) o.options.backoff_base = std::chrono::milliseconds(*o.backoff_base_ms);
    if (o.backoff_cap_ms) o.options.backoff_cap = std::chrono::milliseconds(*o.backoff_cap_ms);
    if (o.command == "drop" && !o.yes) {
        complain("drop removes the record for good: say --yes");
        return kExitUsage;
    }
    if (o.command == "deliver" && o.key.empty() == o.endpoint.empty()) {
        complain("deliver needs --key KEY or --endpoint URL");
        return kExitUsage;
    }
    OutboxError error;
    std::unique_ptr<Outbox> outbox = Outbox::open(o.directory, o.options, error);
    if (!outbox) {
        complain(error.text);
        return exit_of(error);
    }
    if (o.command == "put") return put(*outbox, o);
    if (o.command == "deliver") return deliver(*outbox, o);
    if (o.command == "status") {
        const OutboxStatus s = outbox->status();
        if (o.json) {
            print(dumped(status_json(s)));
        } else {
            const json j = status_json(s);
            for (const auto &[name, value] : j.items())
                print(name + ": " + (value.is_string() ? value.get<std::string>() : value.dump()));
        }
        return 0;
    }
    if (o.command == "list") {
        const std::vector<OutboxRecord> records = outbox->list(&error);
        if (!error.ok()) {
            complain(error.text);
            return exit_of(error);
        }
        json all = json::array();
        for (const OutboxRecord &r : records) {
            if (o.json) all.push_back(record_json(r, false));
            else
                print(std::to_string(r.id) + " " + r.state + " " + r.operation + " " + std::to_string(r.files.size()) + " " +
                      std::to_string(r.bytes) + " " + std::to_string(r.attempts) + " " + std::to_string(r.ambiguous));
        }
        if (o.json) print(dumped(all));
        return 0;
    }
    if (o.command == "show") {
        const std::optional<OutboxRecord> r = outbox->show(o.id, &error);
        if (!r) {
            complain(error.text);
            return exit_of(error);
        }
        const json j = record_json(*r, true);
        if (o.json) {
            print(dumped(j));
        } else {
            for (const auto &[name, value] : j.items())
                print(name + ": " + (value.is_string() ? value.get<std::string>() : dumped(value)));
        }
        return 0;
    }
    if (o.command == "retry" || o.command == "drop") {
        error = o.command == "retry" ? outbox->retry(o.id) : outbox->drop(o.id);
        if (!error.ok()) complain(error.text);
        return exit_of(error);
    }
    if (o.command == "verify") {
        const std::vector<OutboxRecord> before = outbox->list();
        std::uint64_t quarantined = 0;
        error = outbox->verify(&quarantined);
        if (!error.ok()) {
            complain(error.text);
            return exit_of(error);
        }
        for (const OutboxRecord &r : outbox->list()) {
            bool was = false;
            for (const OutboxRecord &b : before)
                if (b.id == r.id) was = b.state == "quarantined";
            if (r.state == "quarantined" && !was) print(std::to_string(r.id) + " quarantined: " + r.reply);
        }
        return quarantined ? kExitOutboxQuarantined : 0;
    }
    return kExitUsage;
}

}  // namespace korvane::tool
