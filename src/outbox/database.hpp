// database.hpp - a small RAII layer over SQLite for the outbox: one connection, prepared
// statements, transactions; every SQLite error thrown as an OutboxFailure with SQLite's words.
#pragma once

#include "outbox/outbox_failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::outbox {

class Database;

class Statement {
public:
    Statement(Database &db, std::string_view sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, std::string_view text);
    Statement &bind_blob(int index, std::string_view bytes);
    Statement &bind_null(int index);
    // Steps once: true while a row is there.
    bool step();
    // Steps to the end (for statements that return no rows).
    void run();
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;
    void reset();

private:
    Database &db_;
    sqlite3_stmt *statement_ = nullptr;
};

class Database {
public:
    // Opens (creating) the database file in WAL mode with synchronous=FULL. `what` names it in
    // failures.
    explicit Database(const std::string &path);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    void execute(std::string_view sql);
    void execute_script(const char *sql);  // several statements
    std::int64_t last_insert_id() const;
    std::int64_t changes() const;
    sqlite3 *handle() const noexcept { return db_; }
    // The failure for the last error of this connection: "damaged" for a corrupt or
    // not-a-database file, "full" for a full disk, else an I/O error.
    [[noreturn]] void failed(std::string_view what, int code) const;

private:
    sqlite3 *db_ = nullptr;
    std::string path_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Database &db);
    ~Transaction();
    void commit();

private:
    Database &db_;
    bool done_ = false;
};

}  // namespace korvane::outbox
