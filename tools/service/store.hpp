// store.hpp - where the embedded service keeps what it accepts: records.jsonl, one JSON line
// per accepted call, and each attachment as a file beside it named after its record.
#pragma once

#include "soap_request.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::service {

class Store {
public:
    // Creates the directory if need be; numbering goes on after the records already there.
    // Throws std::filesystem::filesystem_error when the directory cannot be made.
    explicit Store(std::filesystem::path directory);

    const std::filesystem::path &directory() const noexcept { return directory_; }
    std::filesystem::path records_path() const { return directory_ / "records.jsonl"; }
    std::uint64_t record_count() const;

    // Writes the attachments (each to a temporary name, then renamed), then appends the
    // record's line with one write. Returns the record's sequence number. Throws
    // std::runtime_error naming what failed; a record whose line was not written is not
    // counted, and its attachment files are removed again.
    std::uint64_t save(const Request &request, std::optional<std::string> device,
                       std::optional<std::string> session);

    // The file name of the n-th (1-based) attachment of a record: "000007-SyncWriteVehicleInfo-2.jpg".
    static std::string attachment_name(std::uint64_t sequence, std::string_view method, std::size_t n,
                                       std::string_view path_text, std::string_view media_type);

private:
    std::filesystem::path directory_;
    mutable std::mutex mutex_;
    std::uint64_t last_sequence_ = 0;
};

}  // namespace korvane::service
