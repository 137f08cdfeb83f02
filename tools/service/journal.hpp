// journal.hpp - what the embedded service remembers of recent requests, for its inspector
// page: a bounded ring of entries (what each request brought and what it got, accepted or
// rejected, newest last), and the raw bytes of rejected requests kept on disk under
// STORE/rejected/, bounded in count and size, the oldest dropped first.
//
//   Journal journal(store / "rejected", limits);   // the folder is made when first needed
//   auto capture = journal.capture();         // fed with the request as it arrives
//   capture->write(head); capture->write(body_chunk); ...
//   entry.raw = capture->keep("E011");         // rejected: "000042-E011.http"; else drop it
//   journal.add(std::move(entry));
#pragma once

#include "value_checks.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::service {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct DimeRecordInfo {
    std::string type;
    std::string id;
    std::uint64_t length = 0;
};

// An attachment as the store keeps it.
struct StoredFile {
    std::string element;  // the path element it belongs to, e.g. "strPicLocalPath1"
    std::string file;     // its name in the store
    std::string type;     // its DIME type, e.g. "image/jpeg"
    std::uint64_t bytes = 0;
};

struct JournalEntry {
    std::uint64_t id = 0;  // given by the journal, from 1
    std::chrono::system_clock::time_point time;
    std::string peer;         // "127.0.0.1:53122"
    std::string method;       // HTTP method and target
    std::string target;
    Pairs headers;            // as received, in order
    std::uint64_t body_bytes = 0;

    std::string operation;    // method name of the operation; "" when none was recognised
    std::string device;       // the session's device (or InitTrans's); "" when unknown
    bool device_named = false;// the device is only the one the body names: no live session
    std::string session;      // the session as the page shows it: masked, never the id itself
    std::uint64_t session_number = 0;  // the live session's number in this run; 0 none
    bool session_live = false;         // the session id named a live session
    int http_status = 0;
    std::string result;       // the result text the reply carries (session ids masked)
    bool accepted = false;    // answered as the operation asks (stored, or a query answered)
    std::string fault;        // the scripted fault that answered it, as written; "" none
    std::uint64_t record = 0; // its number in records.jsonl; 0 when not stored
    std::uint64_t repeat_of = 0; // an outbox record's repeat: the record its first attempt stored

    std::string envelope;     // the SOAP envelope received, session ids masked, cut when long
    bool envelope_cut = false;
    bool fields_read = false; // the request matched its operation and its fields were read
    Pairs fields;             // element and value received, in wire order, session excluded
    std::vector<DimeRecordInfo> dime;
    std::vector<StoredFile> files;
    std::vector<ValueFlag> flags;  // values that look wrong for their fields (given by add())

    std::string raw;          // file of the raw bytes under the rejected folder; "" none
    std::uint64_t raw_bytes = 0;
    bool raw_cut = false;     // the raw file holds only the first raw_bytes of the request

    bool rejected() const { return !accepted && fault.empty(); }
};

// What the journal remembers and keeps.
struct JournalLimits {
    std::size_t entries = 1000;               // entries remembered
    std::size_t entry_bytes = 32u << 20;      // and their approximate total size
    std::size_t envelope_bytes = 64u << 10;   // an envelope kept in an entry is cut here
    std::size_t kept_files = 100;             // rejected requests kept on disk
    std::uint64_t kept_bytes = 64u << 20;     // and their total size
    std::uint64_t kept_file_bytes = 16u << 20;// one kept request is cut here
};

class Journal {
public:
    // The raw bytes of one request as they arrive: the first ones in memory, the rest in a
    // scratch file under the rejected folder, up to the limit of one kept file. Destroying it
    // without keep() forgets them.
    class Capture {
    public:
        ~Capture();
        Capture(const Capture &) = delete;
        Capture &operator=(const Capture &) = delete;

        void write(std::string_view bytes);
        // Keeps the bytes as a file of the rejected folder named after `label` (e.g. "E011"),
        // dropping the oldest kept files beyond the limits. Returns the file's name, or "" when
        // nothing could be kept. The capture is spent afterwards. Before they are written,
        // session ids are masked in place (`***...` as long as the id, so that offsets stay
        // true): the content of every session element, and whatever `mask` masks besides.
        using Mask = std::function<void(std::string &bytes)>;
        std::string keep(std::string_view label, const Mask &mask = {});
        std::uint64_t bytes() const noexcept { return total_; }  // all bytes written
        std::uint64_t kept() const noexcept { return held_; }     // bytes a keep() would keep

    private:
        friend class Journal;
        explicit Capture(Journal &journal);
        void spill();

        Journal &journal_;
        std::string memory_;
        int fd_ = -1;
        std::filesystem::path scratch_;
        std::uint64_t total_ = 0;
        std::uint64_t held_ = 0;
        bool failed_ = false;
    };

    // Removes the scratch files an earlier run left in the rejected folder and applies the
    // limits to the kept files found there. The folder is made when a request is first kept.
    // Throws std::filesystem::filesystem_error when it cannot be read.
    Journal(std::filesystem::path rejected_folder, JournalLimits limits);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    const JournalLimits &limits() const noexcept { return limits_; }
    const std::filesystem::path &rejected_folder() const noexcept { return folder_; }

    std::unique_ptr<Capture> capture();

    // Remembers an entry, giving it the next id (returned) and the flags of its values' checks;
    // the oldest go beyond the limits.
    std::uint64_t add(JournalEntry entry);

    struct Counts {
        std::uint64_t requests = 0, accepted = 0, rejected = 0, faulted = 0;
    };
    Counts counts() const;  // of every entry ever added

    // Entries with an id above `after`, oldest first, at most `most` (the newest of them).
    std::vector<JournalEntry> since(std::uint64_t after, std::size_t most) const;
    std::optional<JournalEntry> find(std::uint64_t id) const;
    std::uint64_t last_id() const;

    // Whether `name` is a kept raw file still on disk (the page serves only those).
    bool is_kept(std::string_view name) const;

    // A session id masked for display, as the tool's --trace masks it.
    static constexpr std::string_view kMasked = "***";
    // The envelope with the content of every session element (those the rows name) masked.
    static std::string mask_sessions(std::string_view envelope);
    // The same in place, each masked id replaced by as many '*' as it has bytes; element
    // names compare without case.
    static void mask_sessions_in_place(std::string &bytes);

private:
    std::string keep_file(const std::filesystem::path &scratch, std::string_view memory, std::string_view label);
    void trim_kept_locked();
    static std::size_t weight(const JournalEntry &entry);

    const std::filesystem::path folder_;
    const JournalLimits limits_;
    mutable std::mutex mutex_;
    std::vector<JournalEntry> ring_;  // oldest first
    std::size_t ring_bytes_ = 0;
    std::uint64_t next_id_ = 1;
    Counts counts_;
    ValueChecker checker_;  // in the order the entries are added
    struct Kept {
        std::string name;
        std::uint64_t bytes;
    };
    std::vector<Kept> kept_;  // oldest first
    std::uint64_t kept_bytes_ = 0;
    std::uint64_t next_kept_ = 1;
    std::uint64_t next_scratch_ = 1;
};

}  // namespace korvane::service
