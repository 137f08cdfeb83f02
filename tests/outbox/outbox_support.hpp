// outbox_support.hpp - what the outbox's tests share: a folder of their own, random files,
// the arguments of a record upload made from its row, and the embedded service on 127.0.0.1
// with its store and its record ids.
#pragma once

#include "service.hpp"

#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>
#include <korvane/outbox.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::outbox_test {

// A folder under the temporary folder, removed with everything in it.
class Folder {
public:
    Folder();
    ~Folder();
    const std::filesystem::path &path() const noexcept { return path_; }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void write_random_file(const std::string &path, std::size_t size, unsigned seed);
std::string read_file(const std::string &path);

// Arguments for a row: every text `tag` (the record's mark, so a stored record can be found),
// numbers 7, and the file parameters taken in order from `files` ("" once they run out).
struct RecordArguments {
    std::vector<std::optional<std::string>> texts;
    std::vector<Variant> variants() const;
    const Operation *operation = nullptr;
};
RecordArguments record_arguments(const Operation &op, const std::string &tag, const std::vector<std::string> &files = {});

// The first row that attaches files, and the first record upload that does not.
const Operation &row_with_files();
const Operation &row_without_files();

// The embedded service, its store in a folder of its own.
class Service {
public:
    // `store`: a folder to keep the records in ("" : one of its own, removed with it).
    explicit Service(const std::string &faults = "", bool fsync = false, const std::string &store = "");
    ~Service();
    std::string key() const;
    std::string url() const;
    int port() const;
    const std::filesystem::path &store() const { return store_path_; }
    // The stored record lines (records.jsonl), in order.
    std::vector<std::string> records() const;
    // Lines of the record ids kept (record-ids.tsv): id, record number, answer.
    std::vector<std::string> record_ids() const;
    // What the inspector page lists (its API), oldest first.
    struct Entry {
        std::string operation;
        bool accepted = false;
        std::uint64_t repeat_of = 0;
    };
    std::vector<Entry> journal() const;

private:
    Folder store_;
    std::filesystem::path store_path_;
    std::unique_ptr<service::Service> service_;
};

// An outbox with test-sized defaults (no free-disk reserve, a short backoff).
std::unique_ptr<Outbox> open_outbox(const std::string &dir, OutboxOptions options = {});
OutboxOptions test_options();

}  // namespace korvane::outbox_test
