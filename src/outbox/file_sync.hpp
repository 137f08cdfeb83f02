// file_sync.hpp - the outbox's file-system calls: copies made durable, folder syncs, renames,
// locks and free space. POSIX in file_sync_posix.cpp; this is the one file a Windows build
// replaces.
#pragma once

#include "outbox/outbox_failure.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::outbox {

struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
};

// Copies `source` (the host's path) into the new file `target`: a reflink where the file
// system gives one (never a hard link), else the bytes; hashes what was copied and syncs the
// copy. A source that changes size while it is copied fails. Throws OutboxFailure:
// unreadable for the source, io_error or full for the copy (which is then removed).
FileDigest copy_synced(const std::string &source, const std::string &target);

// Size and SHA-256 of a file; throws OutboxFailure(unreadable) naming it.
FileDigest digest_of(const std::string &path);

// Syncs a folder so that names created, renamed or removed in it are durable. Throws io_error.
void sync_directory(const std::string &path);
// Creates a folder (and syncs its parent) unless it is there. Throws io_error.
void make_directory(const std::string &path);
// Renames within one folder. Throws io_error.
void rename_file(const std::string &from, const std::string &to);
// Removes a file; a missing one is no failure. False when it could not be removed.
bool remove_file(const std::string &path) noexcept;
bool file_exists(const std::string &path) noexcept;
// Free space that an unprivileged writer may use on the file system holding `path`.
std::uint64_t free_bytes(const std::string &path);
// Every name in a folder but "." and "..".
std::vector<std::string> names_in(const std::string &path);

// An advisory lock on a file (created when need be), released with the object.
class FileLock {
public:
    enum class Mode { shared, exclusive };
    // Waits for the lock when `wait`; otherwise held() tells whether it was had.
    FileLock(const std::string &path, Mode mode, bool wait);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const noexcept { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// The random bytes of new names and ids, as hex.
std::string random_hex(std::size_t bytes);

}  // namespace korvane::outbox
