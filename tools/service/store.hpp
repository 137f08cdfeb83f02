// store.hpp - where the embedded service keeps what it accepts: records.jsonl, one JSON line
// per accepted call, and each attachment as a file beside it named after its record.
//
// A record line is appended whole or not at all; a number is never issued twice, also across
// a crash: at start-up a torn last line is moved aside into a file of its own and numbering
// resumes after the highest number found on any line, torn or whole, or in an attachment's
// file name. Attachments arrive into ".part" files (PartFile), which are removed on every
// path that does not end in a stored record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>
#include <string>
#include <string_view>

namespace korvane::service {

struct SoapRequest;

// An attachment being received into "incoming-XXXXXX.part" in the store's folder. The file is
// removed when the object goes, unless the store has taken it into a record.
class PartFile {
public:
    // Throws std::runtime_error naming the file when it cannot be made.
    explicit PartFile(const std::filesystem::path &directory);
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    // Appends bytes; throws std::runtime_error naming the file when they cannot be written.
    void write(std::string_view bytes);
    std::uint64_t size() const noexcept { return size_; }
    const std::filesystem::path &path() const noexcept { return path_; }
    // Part files open in this process now (each holds a descriptor until stored or removed).
    static std::size_t open_count() noexcept;

    // For the store: closes the file (after fsync when `sync`), moves it to `target` and gives
    // up ownership. Throws std::runtime_error on failure, still owning it.
    void keep_as(const std::filesystem::path &target, bool sync);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool kept_ = false;
};

class Store {
public:
    // Creates the directory if need be, takes the store for this process alone, removes
    // leftover .part files, sets a torn last line aside and finds where numbering goes on.
    // `sync`: fsync every record (its attachments, the line and the folder) before save()
    // returns. Throws std::runtime_error (or std::filesystem::filesystem_error) naming what
    // failed, e.g. a store another service holds.
    explicit Store(std::filesystem::path directory, bool sync = false);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const std::filesystem::path &directory() const noexcept { return directory_; }
    std::filesystem::path records_path() const { return directory_ / "records.jsonl"; }
    // Whole record lines in records.jsonl.
    std::uint64_t record_count() const;
    // The file a torn last line was moved to at start-up, if there was one.
    const std::optional<std::filesystem::path> &torn_line_file() const noexcept { return torn_; }
    // Attachment files no whole record line names (a run that stopped between storing a
    // record's files and its line), moved to STORE/orphans/ at start-up.
    std::size_t orphans_moved() const noexcept { return orphans_moved_; }

    // Moves the attachments' .part files to their names, then appends the record's line.
    // Returns the record's sequence number. Throws std::runtime_error naming what failed; then
    // records.jsonl is as it was before, the attachments are gone and the number is not
    // issued again.
    std::uint64_t save(SoapRequest &request, std::optional<std::string> device, std::optional<std::string> session);

    // The file name of the n-th (1-based) attachment of a record: "000007-SyncWriteVehicleInfo-2.jpg".
    static std::string attachment_name(std::uint64_t sequence, std::string_view method, std::size_t n,
                                       std::string_view path_text, std::string_view media_type);

private:
    void recover_records();
    void remove_leftovers();
    void move_orphans();

    std::filesystem::path directory_;
    bool sync_;
    int directory_fd_ = -1;  // locked while the store lives
    int records_fd_ = -1;    // open for appending once records.jsonl exists
    mutable std::mutex mutex_;
    std::uint64_t last_sequence_ = 0;
    std::uint64_t records_ = 0;
    std::optional<std::uint64_t> repair_size_;  // a failed append not yet cut back
    std::optional<std::filesystem::path> torn_;
    // At start-up: attachment files by record number, until a whole line claims them.
    std::unordered_map<std::uint64_t, std::vector<std::string>> unclaimed_;
    std::size_t orphans_moved_ = 0;
};

}  // namespace korvane::service
