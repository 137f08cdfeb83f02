// journal.cpp - the ring of recent requests and the kept raw bytes of rejected ones.
#include "journal.hpp"

#include "operation_table.hpp"
#include "soap/element_mask.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace korvane::service {
namespace {

namespace fs = std::filesystem;

// Bytes of one request held in memory before the rest goes to a scratch file.
constexpr std::size_t kInMemory = 256u << 10;
// Marks files that are still being written. The next start deletes whatever carries this prefix,
// and since it does not begin with a digit, kept_number never takes such a file for a kept one.
constexpr std::string_view kScratchPrefix = ".incoming-";
constexpr std::string_view kKeptSuffix = ".http";

// write may take only part of the bytes, so the loop goes on with the rest; a call interrupted by
// a signal is simply repeated. After false, part of the bytes may already be in the file.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// "000042-E011.http" -> 42; nothing for a name the journal did not make.
std::optional<std::uint64_t> kept_number(std::string_view name) {
    // The size test comes first so that the subtraction can't wrap. It also refuses a name that is
    // nothing but the suffix.
    if (name.size() <= kKeptSuffix.size() || name.substr(name.size() - kKeptSuffix.size()) != kKeptSuffix)
        return std::nullopt;
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, number);
    if (error != std::errc() || end != name.data() + dash) return std::nullopt;
    // Checks what lies between the dash and the suffix: "000042-E011.http" has 16 characters with
    // the dash at 6, so 16 - 6 - 1 - 5 = 4 characters remain, "E011".
    for (const char c : name.substr(dash + 1, name.size() - dash - 1 - kKeptSuffix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    return number;
}

// Keeps at most 16 letters and digits, so the label can't bring a slash or dot into the file name
// and kept_number recognises the name at the next start. "E-011" becomes "E011"; a label with
// nothing usable becomes "rejected".
std::string label_text(std::string_view label) {
    std::string out;
    for (const char c : label)
        if (std::isalnum(static_cast<unsigned char>(c)) && out.size() < 16) out += c;
    return out.empty() ? "rejected" : out;
}

// Masks a kept file in place, a window at a time; windows overlap so that an element that
// begins near the end of one is whole in the next.
bool mask_file(const fs::path &path, const Journal::Capture::Mask &mask) {
    constexpr std::size_t kWindow = 1u << 20, kOverlap = 4096;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    std::string window;
    bool ok = true;
    for (off_t at = 0; ok; at += static_cast<off_t>(kWindow)) {
        window.resize(kWindow + kOverlap);
        const ssize_t n = ::pread(fd, window.data(), window.size(), at);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        window.resize(static_cast<std::size_t>(n));
        const std::string before = window;
        Journal::mask_sessions_in_place(window);
        if (mask) mask(window);
        if (window != before)
            ok = ::pwrite(fd, window.data(), window.size(), at) == static_cast<ssize_t>(window.size());
        if (window.size() <= kWindow) break;
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

// --- Capture

Journal::Capture::Capture(Journal &journal) : journal_(journal) {}

// Removes the scratch file of a capture that was dropped or could not be kept. After a successful
// keep() scratch_ is empty, so the kept file stays.
Journal::Capture::~Capture() {
    if (fd_ >= 0) ::close(fd_);
    if (!scratch_.empty()) {
        std::error_code ignored;
        fs::remove(scratch_, ignored);
    }
}

void Journal::Capture::spill() {
    std::error_code error;
    fs::create_directories(journal_.folder_, error);
    {
        // The lock covers only the shared counter, which gives concurrent captures different file
        // names; the disk work runs outside it.
        std::lock_guard lock(journal_.mutex_);
        scratch_ = journal_.folder_ / (std::string(kScratchPrefix) + std::to_string(journal_.next_scratch_++));
    }
    fd_ = ::open(scratch_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The bytes held so far go first, so the file keeps the order of arrival. On failure scratch_
    // stays set and the destructor cleans up.
    if (fd_ < 0 || !write_all(fd_, memory_)) {
        failed_ = true;
        return;
    }
    memory_.clear();
    memory_.shrink_to_fit();
}

void Journal::Capture::write(std::string_view bytes) {
    // Counted before any early return, so bytes() covers the whole request while kept() stops at
    // the limit. With a limit of 10 and 8 held, a chunk of 5 adds 2 to held_ and 5 to total_.
    total_ += bytes.size();
    if (failed_) return;
    // Can't wrap, because held_ grows only by chunks already cut to the remaining room.
    const std::uint64_t room = journal_.limits_.kept_file_bytes - held_;
    if (bytes.size() > room) bytes = bytes.substr(0, static_cast<std::size_t>(room));
    if (bytes.empty()) return;
    held_ += bytes.size();
    // With 200 KiB in memory, a chunk of 100 KiB moves the 200 to the file and is then written
    // after them. Later chunks go straight to the file, as fd_ is open by then.
    if (fd_ < 0 && memory_.size() + bytes.size() > kInMemory) spill();
    if (failed_) return;
    if (fd_ >= 0) {
        if (!write_all(fd_, bytes)) failed_ = true;
    } else {
        memory_.append(bytes);
    }
}

std::string Journal::Capture::keep(std::string_view label, const Mask &mask) {
    if (failed_ || held_ == 0 || journal_.limits_.kept_files == 0) return {};
    if (fd_ >= 0) {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!closed || !mask_file(scratch_, mask)) return {};
    } else {
        mask_sessions_in_place(memory_);
        if (mask) mask(memory_);
    }
    std::string name = journal_.keep_file(scratch_, memory_, label);
    if (!name.empty()) scratch_.clear();  // renamed into place
    failed_ = true;                        // spent
    return name;
}

// --- Journal

Journal::Journal(std::filesystem::path rejected_folder, JournalLimits limits)
    : folder_(std::move(rejected_folder)), limits_(limits) {
    std::vector<std::pair<std::uint64_t, Kept>> found;
    std::error_code missing;
    if (!fs::is_directory(folder_, missing)) return;  // made when the first request is kept
    for (const fs::directory_entry &entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        std::error_code ignored;
        if (name.rfind(kScratchPrefix, 0) == 0) {
            fs::remove(entry.path(), ignored);  // left by a run that ended mid-request
        } else if (const auto number = kept_number(name); number && entry.is_regular_file(ignored)) {
            found.push_back({*number, Kept{name, static_cast<std::uint64_t>(entry.file_size(ignored))}});
        }
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &[number, kept] : found) {
        kept_bytes_ += kept.bytes;
        kept_.push_back(std::move(kept));
        next_kept_ = number + 1;
    }
    std::lock_guard lock(mutex_);
    trim_kept_locked();
}

Journal::~Journal() = default;

// The constructor of Capture is private, which make_unique can't reach, hence the plain new. A
// capture refers back to its journal and must not outlive it.
std::unique_ptr<Journal::Capture> Journal::capture() { return std::unique_ptr<Capture>(new Capture(*this)); }

std::string Journal::keep_file(const fs::path &scratch, std::string_view memory, std::string_view label) {
    // The lock is held to draw the number and again to register the file, but not during the disk
    // work, so other requests aren't held up. A number is used up even when keeping fails, so gaps
    // are normal.
    std::unique_lock lock(mutex_);
    char number[24];
    std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(next_kept_++));
    const std::string name = std::string(number) + "-" + label_text(label) + std::string(kKeptSuffix);
    const fs::path path = folder_ / name;
    lock.unlock();

    std::uint64_t bytes = 0;
    if (!scratch.empty()) {
        std::error_code error;
        // Both names lie in the same folder, so this only moves the directory entry, and a
        // half-written file never shows under a kept name.
        fs::rename(scratch, path, error);
        if (error) return {};
        bytes = fs::file_size(path, error);
        if (error) bytes = 0;
    } else {
        std::error_code made;
        fs::create_directories(folder_, made);
        // Bytes held in memory take the same route through a scratch name, so if the process ends
        // in mid-write, the next start removes the remains.
        const fs::path temporary = folder_ / (std::string(kScratchPrefix) + name);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return {};
        const bool written = write_all(fd, memory);
        const bool closed = ::close(fd) == 0;
        std::error_code error;
        if (written && closed) fs::rename(temporary, path, error);
        if (!written || !closed || error) {
            fs::remove(temporary, error);
            return {};
        }
        bytes = memory.size();
    }
    lock.lock();
    kept_.push_back(Kept{name, bytes});
    kept_bytes_ += bytes;
    trim_kept_locked();
    // Trimming can drop the new file itself, for instance when it alone exceeds kept_bytes. The
    // caller then gets "" instead of the name of a deleted file.
    const bool still_there =
        std::any_of(kept_.begin(), kept_.end(), [&](const Kept &k) { return k.name == name; });
    return still_there ? name : std::string();
}

// The caller must hold mutex_. A file that can't be deleted still leaves the list and the byte
// count, so the loop always ends.
void Journal::trim_kept_locked() {
    while (!kept_.empty() && (kept_.size() > limits_.kept_files || kept_bytes_ > limits_.kept_bytes)) {
        std::error_code ignored;
        fs::remove(folder_ / kept_.front().name, ignored);
        kept_bytes_ -= kept_.front().bytes;
        kept_.erase(kept_.begin());
    }
}

bool Journal::is_kept(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return std::any_of(kept_.begin(), kept_.end(), [&](const Kept &k) { return k.name == name; });
}

std::size_t Journal::weight(const JournalEntry &e) {
    std::size_t bytes = sizeof e + e.peer.size() + e.target.size() + e.result.size() + e.envelope.size() +
                        e.session.size() + e.device.size() + e.fault.size();
    for (const Pairs *pairs : {&e.headers, &e.fields})
        for (const auto &[name, value] : *pairs) bytes += name.size() + value.size() + 64;
    bytes += e.dime.size() * sizeof(DimeRecordInfo) + e.files.size() * sizeof(StoredFile);
    for (const DimeRecordInfo &r : e.dime) bytes += r.type.size() + r.id.size();
    for (const StoredFile &f : e.files) bytes += f.element.size() + f.file.size() + f.type.size();
    for (const ValueFlag &f : e.flags) bytes += sizeof f + f.element.size() + f.value.size() + f.problem.size();
    return bytes;
}

std::uint64_t Journal::add(JournalEntry entry) {
    if (entry.envelope.size() > limits_.envelope_bytes) {
        std::size_t cut = limits_.envelope_bytes;
        while (cut > 0 && (static_cast<unsigned char>(entry.envelope[cut]) & 0xC0) == 0x80) --cut;
        entry.envelope.resize(cut);
        entry.envelope_cut = true;
    }
    std::lock_guard lock(mutex_);
    entry.id = next_id_++;
    if (const Operation *op = entry.fields_read ? find_operation(entry.operation) : nullptr) {
        std::vector<std::string> attached;
        for (const StoredFile &f : entry.files) attached.push_back(f.element);
        entry.flags = checker_.check(*op, entry.device, entry.fields, attached);
    }
    ++counts_.requests;
    if (entry.accepted) ++counts_.accepted;
    if (!entry.fault.empty()) ++counts_.faulted;
    if (entry.rejected()) ++counts_.rejected;
    ring_bytes_ += weight(entry);
    ring_.push_back(std::move(entry));
    while (ring_.size() > 1 && (ring_.size() > limits_.entries || ring_bytes_ > limits_.entry_bytes)) {
        ring_bytes_ -= weight(ring_.front());
        ring_.erase(ring_.begin());
    }
    return ring_.back().id;
}

std::vector<JournalEntry> Journal::since(std::uint64_t after, std::size_t most) const {
    std::lock_guard lock(mutex_);
    const auto first = std::upper_bound(ring_.begin(), ring_.end(), after,
                                        [](std::uint64_t id, const JournalEntry &e) { return id < e.id; });
    const std::size_t count = static_cast<std::size_t>(ring_.end() - first);
    // With ids 1 to 1000 in the ring, after 0 and most 500, the result is 501 to 1000: the older
    // ones are passed over, not the newer. The entries are copied, so the caller can use them
    // without the lock.
    return std::vector<JournalEntry>(count > most ? ring_.end() - static_cast<std::ptrdiff_t>(most) : first,
                                     ring_.end());
}

std::optional<JournalEntry> Journal::find(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = std::lower_bound(ring_.begin(), ring_.end(), id,
                                     [](const JournalEntry &e, std::uint64_t wanted) { return e.id < wanted; });
    // An id above the newest ends at end(); one already dropped lands on the oldest entry, whose
    // id differs. Both give nothing.
    if (it == ring_.end() || it->id != id) return std::nullopt;
    return *it;
}

Journal::Counts Journal::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::uint64_t Journal::last_id() const {
    std::lock_guard lock(mutex_);
    // 0 before the first entry. It comes from the counter, not from the ring, so it doesn't depend
    // on what has been dropped.
    return next_id_ - 1;
}

void Journal::mask_sessions_in_place(std::string &bytes) {
    for (const std::string_view element : session_elements()) mask_element(bytes, element, MaskFill::same_length);
}

std::string Journal::mask_sessions(std::string_view envelope) {
    std::string text(envelope);
    for (const std::string_view element : session_elements()) mask_element(text, element, MaskFill::stars);
    return text;
}

}  // namespace korvane::service
