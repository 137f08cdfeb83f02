// record_once.hpp - the service's memory of outbox records: a request that carries the
// outbox's record header ("Korvane-Outbox-Record: <outbox id>-<number>") is stored once per
// id, and a repeat of an id already stored is answered with the first answer, not stored
// again. Kept in STORE/record-ids.tsv (one "id TAB record number TAB answer" line per id),
// read back at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::service {

class RecordOnce {
public:
    static constexpr std::string_view kHeader = "Korvane-Outbox-Record";

    // Reads the ids stored so far. `sync`: each new id is synced before its answer goes.
    // Throws std::runtime_error naming the file.
    RecordOnce(std::filesystem::path file, bool sync);

    // The record id a request's headers carry (the header's name in any case); "" when none.
    static std::string id_of(const std::vector<std::pair<std::string, std::string>> &headers);

    struct Answer {
        std::string text;          // the result text
        std::uint64_t record = 0;  // the stored record's number; 0 : not stored
        bool repeat = false;       // the first answer given again
    };
    // Answers a request that carries `id`: the first answer again when the id is known;
    // otherwise `first()` (which stores the record) and, when it stored one, remembers it.
    // Requests with the same id are answered one after the other.
    Answer answer(const std::string &id, const std::function<Answer()> &first);

private:
    std::filesystem::path file_;
    bool sync_;
    std::mutex mutex_;
    std::unordered_map<std::string, Answer> known_;
};

}  // namespace korvane::service
