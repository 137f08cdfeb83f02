// deliver.cpp - one round of delivery: login, the oldest pending records in order, one call
// each through the agent's normal path (record id header, the outbox's copies attached),
// each attempt classed, the delivered ones removed in groups, logout, and the backoff.
#include "outbox/outbox_impl.hpp"

#include "agent/agent_impl.hpp"
#include "outbox/arguments.hpp"
#include "outbox/backoff.hpp"
#include "outbox/classify.hpp"
#include "outbox/file_sync.hpp"

#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>

#include <deque>
#include <new>

namespace korvane {

using namespace outbox;

namespace {

// The HTTP header every attempt carries: "<outbox id>-<record number>".
constexpr std::string_view kRecordHeader = "Korvane-Outbox-Record";
// Delivered records are removed in one transaction per this many (and at the round's end).
constexpr std::size_t kRemovalGroup = 256;

const Operation *row_where(bool (*match)(const Operation &)) {
    for (const Operation &op : operations())
        if (match(op)) return &op;
    return nullptr;
}

// A call of the agent through invoke; the ending as the classes need it.
struct Call {
    std::string result;
    Outcome outcome = Outcome::none;
    std::uint32_t status = 0;
    std::string detail;
};

Call call(Agent &agent, const Operation &op, std::span<const Variant> args, CallHooks *hooks) {
    Agent::Impl &impl = AgentInternals::of(agent);
    Call c;
    impl.hooks = hooks;
    if (hooks) hooks->failure_detail.clear();
    const std::uint32_t rc = invoke(agent, op.dispid, args, &c.result);
    impl.hooks = nullptr;
    if (rc == status::out_of_memory) throw std::bad_alloc();
    c.outcome = agent.last_outcome();
    c.status = rc ? rc : agent.last_status();
    if (rc) c.outcome = Outcome::failed;
    if (hooks) c.detail = hooks->failure_detail;
    return c;
}

// The session's login or logout, with the device's id and key where the row has them: the key
// in its key parameter (or, in a row whose key is an ordinary text, its last parameter), the id
// in the others.
Call session_call(Agent &agent, const Operation &op, Text device_id, Text device_key) {
    std::vector<Variant> args;
    bool has_key = false;
    for (const Parameter &p : op.parameters) has_key |= p.kind == ParameterKind::key;
    for (const Parameter &p : op.parameters) {
        if (p.kind == ParameterKind::key || (!has_key && &p == &op.parameters.back())) args.emplace_back(device_key);
        else if (p.is_number()) args.emplace_back(std::int32_t{0});
        else args.emplace_back(device_id);
    }
    CallHooks hooks;  // no header of its own: only the failure's detail is wanted
    return call(agent, op, args, &hooks);
}

struct PendingRecord {
    std::uint64_t id = 0;
    std::int32_t dispid = 0;
    std::string arguments;
    std::vector<std::string> names, sha256;
    std::vector<std::uint64_t> sizes;
};

// The pending records after a given one, oldest first, read from the database a batch at a
// time (records put while the round runs are found by the next batch).
class PendingQueue {
public:
    explicit PendingQueue(Database &db)
        : rows_(db, "SELECT id, dispid, arguments FROM records WHERE state = 'pending' AND id > ?1 ORDER BY id LIMIT ?2"),
          files_(db, "SELECT record, name, size, sha256 FROM files WHERE record BETWEEN ?1 AND ?2 ORDER BY record, position") {}

    std::optional<PendingRecord> next(std::uint64_t after) {
        while (!batch_.empty() && batch_.front().id <= after) batch_.pop_front();
        if (batch_.empty()) fill(after);
        if (batch_.empty()) return std::nullopt;
        PendingRecord r = std::move(batch_.front());
        batch_.pop_front();
        return r;
    }

private:
    void fill(std::uint64_t after) {
        rows_.reset();
        rows_.bind(1, static_cast<std::int64_t>(after)).bind(2, std::int64_t{kBatch});
        while (rows_.step())
            batch_.push_back({static_cast<std::uint64_t>(rows_.integer(0)), static_cast<std::int32_t>(rows_.integer(1)),
                              rows_.text(2), {}, {}, {}});
        if (batch_.empty()) return;
        files_.reset();
        files_.bind(1, static_cast<std::int64_t>(batch_.front().id)).bind(2, static_cast<std::int64_t>(batch_.back().id));
        auto at = batch_.begin();
        while (files_.step()) {
            const auto record = static_cast<std::uint64_t>(files_.integer(0));
            while (at != batch_.end() && at->id < record) ++at;
            if (at == batch_.end() || at->id != record) continue;  // a record not pending
            at->names.push_back(files_.text(1));
            at->sizes.push_back(static_cast<std::uint64_t>(files_.integer(2)));
            at->sha256.push_back(files_.text(3));
        }
    }

    static constexpr int kBatch = 64;
    Statement rows_, files_;
    std::deque<PendingRecord> batch_;
};

// Why a record's copies cannot be sent; "" when every one is whole.
std::string damage_of(const Paths &paths, const PendingRecord &r) {
    for (std::size_t k = 0; k < r.names.size(); ++k) {
        try {
            const FileDigest d = digest_of(paths.file(r.names[k]));
            if (d.size != r.sizes[k])
                return "file " + std::to_string(k + 1) + " (" + r.names[k] + ") has " + std::to_string(d.size) +
                       " bytes, not " + std::to_string(r.sizes[k]);
            if (d.sha256 != r.sha256[k]) return "file " + std::to_string(k + 1) + " (" + r.names[k] + ") does not match its SHA-256";
        } catch (const OutboxFailure &f) {
            return "file " + std::to_string(k + 1) + " is missing or unreadable: " + f.text;
        }
    }
    return {};
}

}  // namespace

DeliverReport Outbox::deliver(Agent &agent, Text device_id, Text device_key, DeliverBudget budget) noexcept {
    DeliverReport report;
    Impl &impl = *impl_;
    std::vector<PendingRecord> delivered;  // answered "0000", not yet removed
    std::optional<Impl::Lease> db;

    // Removes the delivered records: the rows in one commit, then their files.
    auto remove_delivered = [&] {
        if (delivered.empty()) return;
        {
            Transaction t(**db);
            Statement f(**db, "DELETE FROM files WHERE record = ?1");
            Statement r(**db, "DELETE FROM records WHERE id = ?1");
            for (const PendingRecord &p : delivered) {
                f.reset();
                f.bind(1, static_cast<std::int64_t>(p.id)).run();
                r.reset();
                r.bind(1, static_cast<std::int64_t>(p.id)).run();
            }
            t.commit();
        }
        for (const PendingRecord &p : delivered)
            for (const std::string &name : p.names) remove_file(impl.paths.file(name));
        delivered.clear();
    };

    auto stop = [&](DeliveryClass c, std::string text, const Call &by) {
        report.stopped = c;
        report.text = std::move(text);
        report.stop_outcome = by.outcome;
        report.stop_status = by.status;
    };

    try {
        FileLock lock(impl.paths.deliver_lock, FileLock::Mode::exclusive, false);
        if (!lock.held()) fail(OutboxCode::busy, "another round of delivery runs on this outbox");
        db.emplace(impl.connection());

        if (!budget.ignore_backoff && impl.meta(**db, "due_boot") == boot_id() &&
            monotonic_ms() < std::stoll(impl.meta(**db, "due_ms", "0"))) {
            report.not_due = true;
            return report;
        }
        PendingQueue queue(**db);
        std::optional<PendingRecord> next = queue.next(0);
        if (!next) return report;

        const Operation *login = row_where([](const Operation &op) { return op.rule == Rule::login; });
        const Operation *logout = row_where([](const Operation &op) { return op.service_reply == ServiceReply::logout; });
        auto log_in = [&]() -> bool {
            const Call c = session_call(agent, *login, device_id, device_key);
            if (c.outcome == Outcome::answered && c.result.starts_with("0000")) return true;
            DeliveryClass k = classify_attempt({c.outcome, c.status, c.detail, c.result}, {});
            if (k == DeliveryClass::refused || k == DeliveryClass::delivered || c.outcome == Outcome::rejected ||
                c.outcome == Outcome::refused)
                k = DeliveryClass::login;
            if (k == DeliveryClass::quarantined) k = DeliveryClass::not_sent;
            stop(k, "the login was not accepted: " + c.result, c);
            return false;
        };

        if (log_in()) {
            const std::string header_name(kRecordHeader);
            bool logged_in_again = false;  // for the record in hand, after a try-again reply
            while (next) {
                if (budget.max_records && report.attempts >= budget.max_records) break;
                if (budget.stop && budget.stop->load()) break;
                PendingRecord &r = *next;
                const std::string damage = damage_of(impl.paths, r);
                const Operation *op = find_operation(r.dispid);
                std::optional<StoredArguments> args = decode_arguments(r.arguments);
                if (!damage.empty() || !op || !args || args->variants.size() != op->parameters.size()) {
                    Transaction t(**db);
                    impl.settle(**db, r.id, "quarantined", damage.empty() ? "its arguments cannot be read" : damage,
                                DeliveryClass::quarantined, false);
                    t.commit();
                    ++report.quarantined;
                    next = queue.next(r.id);
                    continue;
                }
                const std::string record_id = impl.id + "-" + std::to_string(r.id);
                const HeaderField header{header_name, record_id};
                std::vector<std::string> copies;
                for (const std::string &name : r.names) copies.push_back(impl.paths.file(name));
                CallHooks hooks;
                hooks.headers = std::span<const HeaderField>(&header, 1);
                hooks.attachment_files = copies;
                const Call c = call(agent, *op, args->variants, &hooks);
                ++report.attempts;
                const DeliveryClass k = classify_attempt({c.outcome, c.status, c.detail, c.result}, {});

                if (k == DeliveryClass::delivered) {
                    ++report.delivered;
                    const std::uint64_t after = r.id;
                    delivered.push_back(std::move(r));
                    if (delivered.size() >= kRemovalGroup) remove_delivered();
                    next = queue.next(after);
                    logged_in_again = false;
                    continue;
                }
                if (k == DeliveryClass::refused && has_prefix(c.result, impl.options.try_again_prefixes)) {
                    Transaction t(**db);
                    Statement s(**db, "UPDATE records SET attempts = attempts + 1, last_class = 'refused', last_text = ?2 WHERE id = ?1");
                    s.bind(1, static_cast<std::int64_t>(r.id)).bind(2, std::string_view(c.result)).run();
                    t.commit();
                    if (logged_in_again) {
                        stop(DeliveryClass::not_sent, "the service asked again to try later: " + c.result, c);
                        break;
                    }
                    logged_in_again = true;
                    if (!log_in()) break;
                    continue;  // the same record once more
                }
                logged_in_again = false;
                if (k == DeliveryClass::refused || k == DeliveryClass::quarantined) {
                    Transaction t(**db);
                    impl.settle(**db, r.id, k == DeliveryClass::refused ? "refused" : "quarantined", c.result, k, true);
                    t.commit();
                    if (k == DeliveryClass::refused) ++report.refused;
                    else ++report.quarantined;
                    next = queue.next(r.id);
                    continue;
                }
                // Not sent, or ambiguous: the round stops; the record waits for the next.
                {
                    Transaction t(**db);
                    Statement s(**db,
                                "UPDATE records SET attempts = attempts + 1, ambiguous = ambiguous + ?2, "
                                "last_class = ?3, last_text = ?4 WHERE id = ?1");
                    s.bind(1, static_cast<std::int64_t>(r.id))
                        .bind(2, std::int64_t{k == DeliveryClass::ambiguous ? 1 : 0})
                        .bind(3, std::string_view(delivery_class_name(k)))
                        .bind(4, std::string_view(c.result))
                        .run();
                    t.commit();
                }
                if (k == DeliveryClass::ambiguous) ++report.ambiguous;
                stop(k, c.result, c);
                break;
            }
            remove_delivered();
            if (logout) (void)session_call(agent, *logout, device_id, device_key);
        }

        // The backoff: a round that stopped early makes the next wait; a whole one clears it.
        Transaction t(**db);
        if (report.stopped == DeliveryClass::none) {
            impl.set_meta(**db, "failures", "0");
            impl.set_meta(**db, "due_ms", "0");
        } else {
            const auto failures = static_cast<std::uint32_t>(std::stoul(impl.meta(**db, "failures", "0")) + 1);
            const auto wait = backoff_delay(failures, impl.options.backoff_base, impl.options.backoff_cap);
            impl.set_meta(**db, "failures", std::to_string(failures));
            impl.set_meta(**db, "due_boot", boot_id());
            impl.set_meta(**db, "due_ms", std::to_string(monotonic_ms() + wait.count()));
        }
        if (report.stopped != DeliveryClass::none || report.refused || report.quarantined) {
            const DeliveryClass last = report.stopped != DeliveryClass::none ? report.stopped
                                       : report.refused                    ? DeliveryClass::refused
                                                                           : DeliveryClass::quarantined;
            impl.set_meta(**db, "last_class", delivery_class_name(last));
            if (report.stopped != DeliveryClass::none) impl.set_meta(**db, "last_text", report.text);
        }
        t.commit();
    } catch (const OutboxFailure &f) {
        report.error = {f.code, f.text};
    } catch (const std::bad_alloc &) {
        report.error = {OutboxCode::out_of_memory, "out of memory"};
    } catch (const std::exception &e) {
        report.error = {OutboxCode::io_error, e.what()};
    }
    if (!delivered.empty()) {
        try {
            remove_delivered();
        } catch (...) {
            // Left pending: sent again with the same record id, the service answers the repeat.
        }
    }
    return report;
}

}  // namespace korvane
