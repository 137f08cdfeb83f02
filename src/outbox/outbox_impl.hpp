// outbox_impl.hpp - the state of one open outbox: its folder, options, id, and a pool of
// database connections (one per thread at a time), shared by the files of src/outbox/.
#pragma once

#include "outbox/database.hpp"

#include <korvane/outbox.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::outbox {

inline constexpr const char *kSchemaVersion = "1";

struct Paths {
    std::string directory;  // DIR
    std::string database;   // DIR/outbox.db
    std::string files;      // DIR/files
    std::string put_lock;   // DIR/put.lock: shared by puts, exclusive by the sweep at open
    std::string deliver_lock;  // DIR/deliver.lock: one round of delivery at a time
    std::string file(const std::string &name) const { return files + "/" + name; }
};

}  // namespace korvane::outbox

namespace korvane {

struct Outbox::Impl {
    outbox::Paths paths;
    OutboxOptions options;
    std::string id;  // the outbox's random id

    // A connection lent to one caller, returned to the pool when it goes.
    class Lease {
    public:
        Lease(Impl &impl, std::unique_ptr<outbox::Database> db) : impl_(impl), db_(std::move(db)) {}
        ~Lease();
        Lease(Lease &&other) noexcept : impl_(other.impl_), db_(std::move(other.db_)) {}
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        outbox::Database &operator*() { return *db_; }
        outbox::Database *operator->() { return db_.get(); }

    private:
        Impl &impl_;
        std::unique_ptr<outbox::Database> db_;
    };
    Lease connection();

    std::mutex pool_mutex;
    std::vector<std::unique_ptr<outbox::Database>> pool;

    // The meta table.
    std::string meta(outbox::Database &db, const std::string &key, const std::string &fallback = {});
    void set_meta(outbox::Database &db, const std::string &key, const std::string &value);
    // Records a record's new state (refused, quarantined) with its reply or reason.
    void settle(outbox::Database &db, std::uint64_t record, const char *state, const std::string &text,
                DeliveryClass c, bool attempted);
};

}  // namespace korvane
