// database.cpp - the outbox's SQLite connection: opening with its pragmas, statements and
// transactions, and SQLite's errors in the outbox's classes.
#include "outbox/database.hpp"

#include <sqlite3.h>

namespace korvane::outbox {

Database::Database(const std::string &path) : path_(path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        fail(rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB ? OutboxCode::damaged : OutboxCode::io_error,
             "cannot open the database " + path + ": " + text);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 30000);
    // The WAL file is kept when the last connection closes: its name, made durable once by the
    // outbox's folder sync at open, is then never created again by a later process, whose
    // folder sync SQLite makes without looking at its result.
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    try {
        execute("PRAGMA journal_mode=WAL");
        execute("PRAGMA synchronous=FULL");
        execute("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Database::~Database() { sqlite3_close(db_); }

void Database::failed(std::string_view what, int code) const {
    const int primary = code & 0xff;
    std::string text = std::string(what) + ": " + sqlite3_errmsg(db_) + " (" + path_ + ")";
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        fail(OutboxCode::damaged, "the database is damaged, nothing was changed: " + text);
    if (primary == SQLITE_FULL) fail(OutboxCode::full, "the disk is full: " + text);
    if (primary == SQLITE_NOMEM) fail(OutboxCode::out_of_memory, text);
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) fail(OutboxCode::busy, text);
    fail(OutboxCode::io_error, text);
}

void Database::execute(std::string_view sql) {
    Statement statement(*this, sql);
    while (statement.step()) {
    }
}

void Database::execute_script(const char *sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) failed("cannot create the tables", rc);
}

std::int64_t Database::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes(db_); }

Statement::Statement(Database &db, std::string_view sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (rc != SQLITE_OK) db.failed("cannot prepare a statement", rc);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement &Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}
Statement &Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}
Statement &Statement::bind_blob(int index, std::string_view bytes) {
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
}
Statement &Statement::bind_null(int index) {
    sqlite3_bind_null(statement_, index);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_.failed("a database statement failed", rc);
}

void Statement::run() {
    while (step()) {
    }
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }
std::string Statement::text(int column) const {
    const void *bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(static_cast<const char *>(bytes), static_cast<std::size_t>(size)) : std::string();
}
bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

Transaction::Transaction(Database &db) : db_(db) { db.execute("BEGIN IMMEDIATE"); }
Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.execute("ROLLBACK");
        } catch (...) {
        }
    }
}
void Transaction::commit() {
    db_.execute("COMMIT");
    done_ = true;
}

}  // namespace korvane::outbox
