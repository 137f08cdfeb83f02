// outbox.cpp - opening an outbox (schema check, sweep), put, and the record-keeping commands:
// status, verify, retry, drop, list, show. Delivery is in deliver.cpp.
#include "outbox/outbox_impl.hpp"

#include "outbox/arguments.hpp"
#include "outbox/backoff.hpp"
#include "outbox/file_sync.hpp"
#include "soap/rpc_call.hpp"

#include <korvane/operations.hpp>

#include <chrono>
#include <new>
#include <set>
#include <sys/stat.h>

namespace korvane {

using namespace outbox;

namespace {

// Keeps upload records in a SQLite database and copies of their files in a folder beside it.
// Opening creates or checks the schema, then removes files that no row names. A put validates the
// arguments, copies the files, makes them durable and only then commits the rows naming them,
// while drop deletes the rows before the files; a cut in between therefore leaves a stray file for
// the next sweep, not a row without its files. The outbox's noexcept operations do their work
// inside guarded, which turns exceptions into OutboxError values, and each borrows a pooled
// database connection for as long as it runs.
constexpr const char *kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE records(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  dispid INTEGER NOT NULL,
  arguments BLOB NOT NULL,
  bytes INTEGER NOT NULL,
  created INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('pending','refused','quarantined')),
  attempts INTEGER NOT NULL DEFAULT 0,
  ambiguous INTEGER NOT NULL DEFAULT 0,
  reply TEXT,
  last_class TEXT,
  last_text TEXT);
CREATE TABLE files(
  record INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  parameter TEXT NOT NULL,
  original BLOB NOT NULL,
  name TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY(record, position));
CREATE INDEX records_by_state ON records(state, id);
)";

OutboxError error_of(const OutboxFailure &f) { return OutboxError{f.code, f.text}; }

// Runs `body`, turning every failure into an OutboxError.
template <typename F>
OutboxError guarded(F &&body) noexcept {
    try {
        body();
        return {};
    } catch (const OutboxFailure &f) {
        return error_of(f);
    } catch (const std::bad_alloc &) {
        // bad_alloc is itself a std::exception, so it has to be caught first to keep its own code.
        return {OutboxCode::out_of_memory, "out of memory"};
    } catch (const std::exception &e) {
        return {OutboxCode::io_error, e.what()};
    } catch (...) {
        return {OutboxCode::io_error, "unexpected failure"};
    }
}

std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An estimate for put's first limit check only; a path that can't be examined counts as 0, and the
// size measured during the copy is used for the record.
std::uint64_t size_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;  // the copy reports it
    return static_cast<std::uint64_t>(st.st_size);
}

// Refuses a put past a limit; `incoming` is what the new record would add.
void check_limits(Database &db, const OutboxLimits &limits, const Paths &paths, std::uint64_t incoming, bool disk) {
    // Records count whatever their state, refused and quarantined ones included. The sum over an
    // empty table is NULL, which coalesce turns into 0.
    Statement sums(db, "SELECT count(*), coalesce(sum(bytes), 0) FROM records");
    sums.step();
    const auto records = static_cast<std::uint64_t>(sums.integer(0));
    const auto bytes = static_cast<std::uint64_t>(sums.integer(1));
    // A cap of 0 means no cap. With a cap of 10, a put is taken while 9 records are held and
    // refused at 10.
    if (limits.max_records && records + 1 > limits.max_records)
        fail(OutboxCode::full, "the outbox is full: it holds " + std::to_string(records) + " records, its cap is " +
                                   std::to_string(limits.max_records) + "; nothing was stored");
    // Reaching the cap exactly is allowed: with 900 bytes held and a cap of 1000, 100 more pass
    // and 101 don't.
    if (limits.max_bytes && bytes + incoming > limits.max_bytes)
        fail(OutboxCode::full, "the outbox is full: " + std::to_string(bytes) + " bytes held and " +
                                   std::to_string(incoming) + " more would pass its cap of " +
                                   std::to_string(limits.max_bytes) + "; nothing was stored");
    // The second check in put skips the disk, because by then the copies are already on it and
    // their bytes would be counted twice.
    if (!disk) return;
    const std::uint64_t free = free_bytes(paths.files);
    // The first comparison guards the unsigned subtraction: 500 free minus 600 incoming would wrap
    // to a huge number and pass the reserve test.
    if (free < incoming || free - incoming < limits.reserve_bytes)
        fail(OutboxCode::full, "the disk is too full: " + std::to_string(free) + " bytes free, the record needs " +
                                   std::to_string(incoming) + " and " + std::to_string(limits.reserve_bytes) +
                                   " must stay free; nothing was stored");
}

void create_or_check_schema(Database &db, std::string &outbox_id) {
    Transaction transaction(db);
    // A comparison yields 0 or 1 in SQLite, so the sum counts the tables called meta. No tables at
    // all means a new database; tables without meta mean one that belongs to something else, which
    // must not be written to.
    Statement tables(db, "SELECT count(*), coalesce(sum(name = 'meta'), 0) FROM sqlite_master WHERE type = 'table'");
    tables.step();
    const std::int64_t count = tables.integer(0);
    if (count == 0) {
        // The tables, the schema version and the new id are committed together, so a database that
        // has its tables also has the meta rows that later opens insist on.
        db.execute_script(kSchema);
        outbox_id = random_hex(16);
        Statement insert(db, "INSERT INTO meta(key, value) VALUES ('schema', ?1), ('outbox_id', ?2)");
        insert.bind(1, std::string_view(kSchemaVersion)).bind(2, std::string_view(outbox_id)).run();
        transaction.commit();
        return;
    }
    if (tables.integer(1) != 1) fail(OutboxCode::damaged, "the database is not an outbox's: it has no meta table");
    // Two sub-selects without a FROM give exactly one row even when a key is absent, so the step
    // needs no check.
    Statement schema(db, "SELECT (SELECT value FROM meta WHERE key = 'schema'), (SELECT value FROM meta WHERE key = 'outbox_id')");
    schema.step();
    if (schema.text(0) != kSchemaVersion)
        fail(OutboxCode::damaged, "the database's schema is \"" + schema.text(0) + "\", this outbox knows \"" +
                                      kSchemaVersion + "\"");
    outbox_id = schema.text(1);
    // The id was made from 16 random bytes, hence 32 hex digits.
    if (outbox_id.size() != 32) fail(OutboxCode::damaged, "the database has no outbox id");
    for (const char *table : {"records", "files"}) {
        Statement has(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
        has.bind(1, std::string_view(table)).step();
        if (has.integer(0) != 1) fail(OutboxCode::damaged, std::string("the database has no ") + table + " table");
    }
    // quick_check reports "ok" in its first row when it finds nothing. It is cheaper than the
    // integrity_check that verify runs, which suits a check made at each open.
    Statement check(db, "PRAGMA quick_check");
    check.step();
    if (check.text(0) != "ok") fail(OutboxCode::damaged, "the database is damaged: " + check.text(0) + "; nothing was changed");
}

// Files in DIR/files/ that no row names (a put cut before its commit, a delivered record's files
// whose removal was cut): removed, unless a put is running now.
void sweep(Database &db, const Paths &paths) {
    // A put holds this lock shared from before its first copy until after its commit. While one
    // runs, files without a row are normal, so the sweep gives up instead of waiting.
    FileLock lock(paths.put_lock, FileLock::Mode::exclusive, false);
    if (!lock.held()) return;
    std::set<std::string> named;
    // The names are read after the lock is had; read earlier, they could miss a row committed in
    // the meantime, and its files would be deleted.
    Statement names(db, "SELECT name FROM files");
    while (names.step()) named.insert(names.text(0));
    bool removed = false;
    // Rows hold no name ending in .tmp, so copies cut before their rename are removed here as
    // well.
    for (const std::string &name : names_in(paths.files))
        if (!named.count(name)) removed |= remove_file(paths.file(name));
    if (removed) sync_directory(paths.files);
}

}  // namespace

// These words are stored in last_class and status compares against them to find the class again,
// so changing one orphans what existing databases hold.
const char *delivery_class_name(DeliveryClass c) noexcept {
    switch (c) {
        case DeliveryClass::none: return "none";
        case DeliveryClass::delivered: return "delivered";
        case DeliveryClass::refused: return "refused";
        case DeliveryClass::not_sent: return "not_sent";
        case DeliveryClass::ambiguous: return "ambiguous";
        case DeliveryClass::login: return "login";
        case DeliveryClass::quarantined: return "quarantined";
    }
    return "none";
}

// Gives the connection back to the pool; a Lease that holds none does nothing. If the pool can't
// grow, the connection is just not kept, since an exception must not leave a destructor.
Outbox::Impl::Lease::~Lease() {
    if (!db_) return;
    std::lock_guard lock(impl_.pool_mutex);
    try {
        impl_.pool.push_back(std::move(db_));
    } catch (...) {
    }
}

// Takes the most recently returned connection, or opens another when the pool is empty. The
// opening happens after the mutex is released, so a slow one doesn't hold up other threads.
Outbox::Impl::Lease Outbox::Impl::connection() {
    {
        std::lock_guard lock(pool_mutex);
        if (!pool.empty()) {
            std::unique_ptr<Database> db = std::move(pool.back());
            pool.pop_back();
            return Lease(*this, std::move(db));
        }
    }
    return Lease(*this, std::make_unique<Database>(paths.database));
}

// The fallback stands in only for a missing key; a stored empty value is returned as it is.
std::string Outbox::Impl::meta(Database &db, const std::string &key, const std::string &fallback) {
    Statement s(db, "SELECT value FROM meta WHERE key = ?1");
    s.bind(1, std::string_view(key));
    return s.step() ? s.text(0) : fallback;
}

// Relies on key being the primary key: a second write of the same key hits the conflict clause and
// replaces the value. It opens no transaction of its own.
void Outbox::Impl::set_meta(Database &db, const std::string &key, const std::string &value) {
    Statement s(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
    s.bind(1, std::string_view(key)).bind(2, std::string_view(value)).run();
}

// Records an outcome. The text goes into both reply and last_text, and attempts grows by one only
// when a delivery was really tried. It opens no transaction and doesn't report a missing id, so
// both are up to the caller.
void Outbox::Impl::settle(Database &db, std::uint64_t record, const char *state, const std::string &text,
                          DeliveryClass c, bool attempted) {
    Statement s(db,
                "UPDATE records SET state = ?2, reply = ?3, attempts = attempts + ?4, last_class = ?5, "
                "last_text = ?3 WHERE id = ?1");
    s.bind(1, static_cast<std::int64_t>(record))
        .bind(2, std::string_view(state))
        .bind(3, std::string_view(text))
        .bind(4, std::int64_t{attempted ? 1 : 0})
        .bind(5, std::string_view(delivery_class_name(c)))
        .run();
}

Outbox::Outbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Outbox::~Outbox() = default;

// Builds everything in a local Impl and hands it over as the last step, so the caller gets either
// a ready outbox or null with the error set.
std::unique_ptr<Outbox> Outbox::open(const std::string &directory, const OutboxOptions &options,
                                     OutboxError &error) noexcept {
    std::unique_ptr<Outbox> outbox;
    error = guarded([&] {
        if (directory.empty()) fail(OutboxCode::invalid, "no folder given for the outbox");
        // A cap equal to the base is accepted; a base of 500 with a cap of 200 is not.
        if (options.backoff_base.count() < 0 || options.backoff_cap < options.backoff_base)
            fail(OutboxCode::invalid, "the backoff's base must be 0 or more and not above its cap");
        auto impl = std::make_unique<Impl>();
        impl->options = options;
        // Trailing slashes are cut, so "/var/box//" becomes "/var/box" while "/" stays.
        // make_directory finds the parent at the last slash and depends on this.
        std::string dir = directory;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        impl->paths = Paths{dir, dir + "/outbox.db", dir + "/files", dir + "/put.lock", dir + "/deliver.lock"};
        // The order matters: the outer folder must exist before the files folder, and before the
        // first connection creates the database in it.
        make_directory(dir);
        make_directory(impl->paths.files);
        {
            Impl::Lease db = impl->connection();
            create_or_check_schema(*db, impl->id);
            // Runs only once the schema check has passed, because a database that failed it must
            // not decide which files are deleted.
            sweep(*db, impl->paths);
            // The database's files now exist (outbox.db, its -wal, kept from now on): their
            // names made durable before any put commits into them.
            sync_directory(dir);
        }
        outbox.reset(new Outbox(std::move(impl)));
    });
    if (!error.ok()) outbox.reset();
    return outbox;
}

std::string Outbox::outbox_id() const { return impl_->id; }

// Stores one upload and returns its id, which is 0 unless the error is ok. Cheap checks come
// first, then the copies, then the rows in one transaction; the cleanup at the end covers a
// failure at whatever step it came.
PutResult Outbox::put(std::int32_t dispid, std::span<const Variant> args) noexcept {
    PutResult result;
    std::vector<std::string> made;  // copies written, removed unless the row takes them
    bool keep_copies = false;
    result.error = guarded([&] {
        const Operation *op = find_operation(dispid);
        if (!op) fail(OutboxCode::not_taken, "no operation has the number " + std::to_string(dispid));
        if (op->service_reply != ServiceReply::ok)
            fail(OutboxCode::not_taken, std::string(op->method) +
                                            " is not a record upload; the outbox takes record uploads only");
        // Must come before the loops below, which use one index for both the arguments and the
        // parameters.
        if (args.size() != op->parameters.size())
            fail(OutboxCode::not_taken, std::string(op->method) + " takes " + std::to_string(op->parameters.size()) +
                                            " arguments, not " + std::to_string(args.size()));
        for (std::size_t i = 0; i < args.size(); ++i)
            if (op->parameters[i].is_number() != (args[i].type == Variant::Type::number))
                fail(OutboxCode::not_taken, std::string(op->parameters[i].name) +
                                                (op->parameters[i].is_number() ? " is a number" : " is a text"));
        // A refusal ends the put here, before a file or row has been made.
        if (std::optional<std::string> refused = refusal(*op, args)) fail(OutboxCode::refused, *refused);

        struct Attached {
            const Parameter *parameter;
            std::string original;
            std::string name;
            FileDigest digest;
        };
        std::vector<Attached> files;
        const std::string blob = encode_arguments(args);
        // The encoded arguments count towards the limits along with the files: a blob of 200 bytes
        // with files of 1000 and 500 comes to 1700.
        std::uint64_t incoming = blob.size();
        for (std::size_t i = 0; i < args.size(); ++i) {
            // An empty path attaches nothing. Positions are later numbered over the attached
            // files, not the parameters, so files in the second and fifth arguments get positions
            // 1 and 2.
            if (op->parameters[i].kind != ParameterKind::file || args[i].text->empty()) continue;
            files.push_back({&op->parameters[i], std::string(*args[i].text), {}, {}});
            incoming += size_of(files.back().original);
        }
        Impl::Lease db = impl_->connection();
        // Refuses early, before time and disk space go into copies that couldn't be kept.
        check_limits(*db, impl_->options.limits, impl_->paths, incoming, true);

        // Files first, each synced, then their folder, then the row.
        FileLock lock(impl_->paths.put_lock, FileLock::Mode::shared, true);
        // Puts share the lock, so several can copy at once; the random prefix keeps their names
        // apart without asking the database. Files are named prefix-1, prefix-2 and so on.
        const std::string prefix = random_hex(16);
        std::uint64_t bytes = blob.size();
        for (std::size_t k = 0; k < files.size(); ++k) {
            files[k].name = prefix + "-" + std::to_string(k + 1);
            const std::string target = impl_->paths.file(files[k].name);
            // Noted before the copy starts, so the cleanup knows of it if the copy or the rename
            // fails. After the rename the entry is changed to the final name.
            made.push_back(target + ".tmp");
            files[k].digest = copy_synced(files[k].original, target + ".tmp");
            // Only a complete, synced copy gets the final name; anything cut short still ends in
            // .tmp.
            rename_file(target + ".tmp", target);
            made.back() = target;
            bytes += files[k].digest.size;
        }
        // One sync after the loop covers all the renames. It has to come before the commit, or a
        // power cut could leave a row whose files have lost their names.
        if (!files.empty()) sync_directory(impl_->paths.files);

        Transaction transaction(*db);
        // Checked again inside the transaction, now with the measured sizes, because other puts
        // may have stored records while this one was copying.
        check_limits(*db, impl_->options.limits, impl_->paths, bytes, false);
        Statement insert(*db,
                         "INSERT INTO records(dispid, arguments, bytes, created, state) VALUES (?1, ?2, ?3, ?4, 'pending')");
        insert.bind(1, std::int64_t{dispid})
            .bind_blob(2, blob)
            .bind(3, static_cast<std::int64_t>(bytes))
            .bind(4, now_unix())
            .run();
        // Has to be read before the rows in files are inserted, since each of those inserts
        // changes SQLite's last row id. AUTOINCREMENT keeps the id of a dropped record from being
        // given out again.
        const auto id = static_cast<std::uint64_t>(db->last_insert_id());
        Statement file(*db,
                       "INSERT INTO files(record, position, parameter, original, name, size, sha256) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        for (std::size_t k = 0; k < files.size(); ++k) {
            // The statement is reused for each file and must be reset before it can take new
            // values.
            file.reset();
            file.bind(1, static_cast<std::int64_t>(id))
                .bind(2, static_cast<std::int64_t>(k + 1))
                .bind(3, files[k].parameter->name)
                .bind_blob(4, files[k].original)
                .bind(5, std::string_view(files[k].name))
                .bind(6, static_cast<std::int64_t>(files[k].digest.size))
                .bind(7, std::string_view(files[k].digest.sha256))
                .run();
        }
        // A commit that fails on an I/O error may still have reached the disk: the copies stay
        // for the row it may have left, and the sweep at the next open removes them if it did
        // not. One that found the disk full wrote no commit: its copies go at once.
        keep_copies = true;
        transaction.commit();
        result.id = id;
    });
    if (!result.error.ok()) {
        result.id = 0;
        // The body has ended, so the put lock is already released and a sweep may have taken these
        // files first; remove_file doesn't count a missing file as a failure.
        if (!keep_copies || result.error.code == OutboxCode::full)
            for (const std::string &path : made) remove_file(path);
        // Refused and not_taken speak about the call itself and keep their text. The search keeps
        // the phrase from appearing twice, as the messages of check_limits already end with it.
        if (result.error.code != OutboxCode::refused && result.error.code != OutboxCode::not_taken &&
            result.error.text.find("nothing was stored") == std::string::npos)
            result.error.text += "; nothing was stored";
    }
    return result;
}

// Errors are dropped on purpose of the signature: after a failure the result holds the fields
// filled so far and defaults for the rest.
OutboxStatus Outbox::status() noexcept {
    OutboxStatus s;
    (void)guarded([&] {
        Impl::Lease db = impl_->connection();
        // An aggregate without GROUP BY returns one row even for an empty table. The byte total
        // covers records in every state, while the oldest time looks at pending ones only.
        Statement q(*db,
                    "SELECT coalesce(sum(state = 'pending'), 0), coalesce(sum(bytes), 0), "
                    "(SELECT min(created) FROM records WHERE state = 'pending'), coalesce(sum(state = 'refused'), 0), "
                    "coalesce(sum(state = 'quarantined'), 0), coalesce(sum(ambiguous), 0) FROM records");
        q.step();
        s.pending = static_cast<std::uint64_t>(q.integer(0));
        s.bytes = static_cast<std::uint64_t>(q.integer(1));
        // With nothing pending the age is -1. If the clock was set back, say created at 1000 and
        // now 990, the age is 0 instead of -10.
        s.oldest_age_s = q.is_null(2) ? -1 : std::max<std::int64_t>(0, now_unix() - q.integer(2));
        s.refused = static_cast<std::uint64_t>(q.integer(3));
        s.quarantined = static_cast<std::uint64_t>(q.integer(4));
        s.ambiguous_attempts = static_cast<std::uint64_t>(q.integer(5));
        const std::string last = impl_->meta(*db, "last_class", "none");
        // The stored word is matched against the failure classes only, so "none" and "delivered"
        // leave last_failure at its default.
        for (DeliveryClass c : {DeliveryClass::refused, DeliveryClass::not_sent, DeliveryClass::ambiguous,
                                DeliveryClass::login, DeliveryClass::quarantined})
            if (last == delivery_class_name(c)) s.last_failure = c;
        s.last_failure_text = impl_->meta(*db, "last_text");
        // Here -1 means nothing is waiting and 0 means that no wait applies.
        if (s.pending == 0) {
            s.next_attempt_ms = -1;
        } else {
            s.next_attempt_ms = 0;
            // The due time is a monotonic reading, which has meaning only within the boot that
            // wrote it; after a restart the wait counts as over. Due at 5000 with the clock at
            // 3200 gives 1800, and at 6000 it gives 0.
            if (impl_->meta(*db, "due_boot") == boot_id()) {
                const std::int64_t due = std::stoll(impl_->meta(*db, "due_ms", "0"));
                s.next_attempt_ms = std::max<std::int64_t>(0, due - monotonic_ms());
            }
        }
    });
    return s;
}

// Checks the database first, then hashes the files of each pending record and quarantines the
// records whose files fail. Records in other states are left alone.
OutboxError Outbox::verify(std::uint64_t *quarantined) noexcept {
    std::uint64_t set_aside = 0;
    OutboxError error = guarded([&] {
        Impl::Lease db = impl_->connection();
        {
            Statement check(*db, "PRAGMA integrity_check");
            check.step();
            if (check.text(0) != "ok")
                fail(OutboxCode::damaged, "the database is damaged: " + check.text(0) + "; nothing was changed");
        }
        // The order by record keeps a record's files together, which the skip in the loop below
        // depends on.
        Statement files(*db,
                        "SELECT f.record, f.name, f.size, f.sha256, f.position FROM files f JOIN records r ON r.id = f.record "
                        "WHERE r.state = 'pending' ORDER BY f.record, f.position");
        // Damage is collected first and written after the loop, so records isn't updated while the
        // query that filters on its state is still being read.
        std::vector<std::pair<std::uint64_t, std::string>> damaged;
        while (files.step()) {
            const auto record = static_cast<std::uint64_t>(files.integer(0));
            // One bad file condemns the record, so its other files aren't hashed. Looking at the
            // last entry is enough because the rows are sorted by record.
            if (!damaged.empty() && damaged.back().first == record) continue;
            const std::string name = files.text(1);
            std::string reason;
            // Caught for each file, so a missing or unreadable one counts against its own record
            // and the check goes on with the next.
            try {
                const FileDigest digest = digest_of(impl_->paths.file(name));
                if (digest.size != static_cast<std::uint64_t>(files.integer(2)))
                    reason = "file " + std::to_string(files.integer(4)) + " (" + name + ") has " +
                             std::to_string(digest.size) + " bytes, not " + std::to_string(files.integer(2));
                else if (digest.sha256 != files.text(3))
                    reason = "file " + std::to_string(files.integer(4)) + " (" + name + ") does not match its SHA-256";
            } catch (const OutboxFailure &f) {
                reason = "file " + std::to_string(files.integer(4)) + " is missing or unreadable: " + f.text;
            }
            if (!reason.empty()) damaged.emplace_back(record, reason);
        }
        for (const auto &[record, reason] : damaged) {
            // Each record gets its own transaction, and the count rises only after the commit. If
            // a later one fails, those already set aside stay so and are still counted.
            Transaction t(*db);
            // Passing false leaves attempts as it was, since nothing was sent.
            impl_->settle(*db, record, "quarantined", reason, DeliveryClass::quarantined, false);
            t.commit();
            ++set_aside;
        }
    });
    // Written even when an error is returned, so the caller learns how many records were set aside
    // before it. The pointer may be null.
    if (quarantined) *quarantined = set_aside;
    return error;
}

// Puts a record in whatever state back to pending and clears its reply; attempts and the last
// class and text remain. The files aren't checked here, so a quarantined record that is still
// damaged is set aside again by the next verify.
OutboxError Outbox::retry(std::uint64_t id) noexcept {
    return guarded([&] {
        Impl::Lease db = impl_->connection();
        Transaction t(*db);
        Statement s(*db, "UPDATE records SET state = 'pending', reply = NULL WHERE id = ?1");
        s.bind(1, static_cast<std::int64_t>(id)).run();
        // SQLite counts a matched row as changed even when its values stay the same, so a record
        // that is already pending isn't reported as missing.
        if (db->changes() == 0) fail(OutboxCode::not_found, "no record " + std::to_string(id));
        t.commit();
    });
}

// Commits the removal of the rows before touching the files; the names are collected first because
// afterwards nothing in the database leads to them.
OutboxError Outbox::drop(std::uint64_t id) noexcept {
    return guarded([&] {
        Impl::Lease db = impl_->connection();
        std::vector<std::string> names;
        {
            Transaction t(*db);
            Statement files(*db, "SELECT name FROM files WHERE record = ?1");
            files.bind(1, static_cast<std::int64_t>(id));
            while (files.step()) names.push_back(files.text(0));
            // Deleted explicitly, so the result doesn't depend on foreign keys being enforced,
            // which SQLite does only when a connection turns it on.
            Statement f(*db, "DELETE FROM files WHERE record = ?1");
            f.bind(1, static_cast<std::int64_t>(id)).run();
            Statement r(*db, "DELETE FROM records WHERE id = ?1");
            r.bind(1, static_cast<std::int64_t>(id)).run();
            // Refers to the DELETE just before it, the one on records, so a record without files
            // is still found. Throwing here skips the commit.
            if (db->changes() == 0) fail(OutboxCode::not_found, "no record " + std::to_string(id));
            t.commit();
        }
        // A file that can't be removed doesn't fail the drop: no row names it any more, so a later
        // sweep takes it.
        for (const std::string &name : names) remove_file(impl_->paths.file(name));
    });
}

namespace {

// Reads columns by number, in the order of kRecordColumns, and expects the statement to stand on a
// row.
OutboxRecord record_of(Statement &row, const std::string &outbox_id) {
    OutboxRecord r;
    r.id = static_cast<std::uint64_t>(row.integer(0));
    // Joins the outbox's id and the row's number, so row 7 gets the 32 hex digits followed by
    // "-7".
    r.record_id = outbox_id + "-" + std::to_string(r.id);
    const Operation *op = find_operation(static_cast<std::int32_t>(row.integer(1)));
    // An unknown operation number shows as "?" so that one such record doesn't spoil a whole list.
    r.operation = op ? std::string(op->method) : "?";
    r.bytes = static_cast<std::uint64_t>(row.integer(2));
    r.created = row.integer(3);
    r.state = row.text(4);
    r.attempts = static_cast<std::uint64_t>(row.integer(5));
    r.ambiguous = static_cast<std::uint64_t>(row.integer(6));
    r.reply = row.text(7);
    r.last_class = row.text(8);
    r.last_text = row.text(9);
    return r;
}

// The order is shared with record_of, and show reads arguments as column 10. A new column belongs
// at the end, or those numbers must change too.
constexpr const char *kRecordColumns =
    "SELECT id, dispid, bytes, created, state, attempts, ambiguous, reply, last_class, last_text, arguments FROM records";

// Appends the file rows of the record whose id is already set in r, in position order.
void read_files(Database &db, OutboxRecord &r) {
    Statement f(db, "SELECT position, parameter, original, name, size, sha256 FROM files WHERE record = ?1 ORDER BY position");
    f.bind(1, static_cast<std::int64_t>(r.id));
    while (f.step())
        r.files.push_back({static_cast<std::uint32_t>(f.integer(0)), f.text(1), f.text(2), f.text(3),
                           static_cast<std::uint64_t>(f.integer(4)), f.text(5)});
}

}  // namespace

// On an error the records gathered so far are still returned, possibly without their files, so a
// caller has to look at the error to know whether the list is complete.
std::vector<OutboxRecord> Outbox::list(OutboxError *error) noexcept {
    std::vector<OutboxRecord> records;
    OutboxError e = guarded([&] {
        Impl::Lease db = impl_->connection();
        Statement rows(*db, std::string(kRecordColumns) + " ORDER BY id");
        while (rows.step()) records.push_back(record_of(rows, impl_->id));
        for (OutboxRecord &r : records) read_files(*db, r);
    });
    if (error) *error = e;
    return records;
}

std::optional<OutboxRecord> Outbox::show(std::uint64_t id, OutboxError *error) noexcept {
    std::optional<OutboxRecord> record;
    OutboxError e = guarded([&] {
        Impl::Lease db = impl_->connection();
        Statement row(*db, std::string(kRecordColumns) + " WHERE id = ?1");
        row.bind(1, static_cast<std::int64_t>(id));
        if (!row.step()) fail(OutboxCode::not_found, "no record " + std::to_string(id));
        record = record_of(row, impl_->id);
        const Operation *op = find_operation(static_cast<std::int32_t>(row.integer(1)));
        const std::optional<StoredArguments> args = decode_arguments(row.text(10));
        // The count must match before the loop below, which takes each parameter's name by the
        // argument's index.
        if (!op || !args || args->variants.size() != op->parameters.size())
            fail(OutboxCode::damaged, "record " + std::to_string(id) + " has arguments this outbox cannot read");
        for (std::size_t i = 0; i < args->variants.size(); ++i) {
            const Variant &v = args->variants[i];
            // Numbers are given as decimal text. A text argument without a value becomes nullopt,
            // which keeps it apart from an empty text.
            record->arguments.emplace_back(std::string(op->parameters[i].name),
                                           v.type == Variant::Type::number ? std::optional<std::string>(std::to_string(v.number))
                                           : v.text ? std::optional<std::string>(std::string(*v.text))
                                                    : std::nullopt);
        }
        read_files(*db, *record);
    });
    // The record is filled before its arguments are decoded, so a failure in between would
    // otherwise return half of it.
    if (!e.ok()) record.reset();
    if (error) *error = e;
    return record;
}

}  // namespace korvane
