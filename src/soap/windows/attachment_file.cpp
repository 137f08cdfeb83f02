// windows/attachment_file.cpp - attached files through Windows file handles, the path read in
// the ANSI code page as the host wrote it; ids from the system's random number generator.
#include "soap/attachment_file.hpp"

#include "soap/failure.hpp"

#include <korvane/status.hpp>

#include <windows.h>
#include <bcrypt.h>

#include <utility>

namespace korvane {
namespace {

// Folds the system's error into the few statuses a caller sees: a file locked or held by another
// process counts as access denied, and a code not listed here becomes a read fault.
std::uint32_t open_status(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND: return status::file_not_found;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_FILENAME_EXCED_RANGE: return status::path_not_found;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return status::access_denied;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return status::out_of_memory;
        default: return status::read_fault;
    }
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

AttachmentFile AttachmentFile::open(const std::string &path, const std::string &name) {
    // CreateFileA stops at the first zero byte, so a path of "a", zero, "b" would open "a"
    // instead.
    if (path.find('\0') != std::string::npos) throw Failure(status::path_not_found, name);
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it is told apart below.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw Failure(open_status(GetLastError()), name);
    // The object owns the handle from here on, so each throw below closes it through the
    // destructor. The size stays 0 until the checks have passed.
    AttachmentFile file(path, name, reinterpret_cast<std::intptr_t>(handle), 0);
    BY_HANDLE_FILE_INFORMATION info{};
    // Pipes and consoles open like files but have no fixed size to announce.
    if (GetFileType(handle) != FILE_TYPE_DISK) throw Failure(status::not_regular_file, name);
    if (!GetFileInformationByHandle(handle, &info)) throw Failure(status::read_fault, name);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw Failure(status::not_regular_file, name);
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    file.size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return file;
}

// Leaves the source with the invalid handle, which its destructor skips, so the handle is closed
// once.
AttachmentFile::AttachmentFile(AttachmentFile &&other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))),
      size_(other.size_) {}

AttachmentFile::~AttachmentFile() {
    if (as_handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(as_handle(handle_));
}

int AttachmentFile::descriptor() const noexcept { return -1; }

// The position travels in the OVERLAPPED, so a read does not depend on where the last one ended.
std::int64_t AttachmentFile::read_at(std::uint64_t offset, char *buffer, std::size_t count) const noexcept {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // One call reads at most 1 GiB: a count of 3 GiB may return 1 GiB, and the caller must go on
    // from there.
    const DWORD want = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD read = 0;
    // With an OVERLAPPED, a read starting at or past the end fails with ERROR_HANDLE_EOF; that is
    // returned as 0, and other errors as -1.
    if (!ReadFile(as_handle(handle_), buffer, want, &read, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return read;
}

void random_bytes(std::span<unsigned char> bytes) {
    // The null algorithm handle is valid only together with the system-preferred flag.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw Failure(status::read_fault, "no source of random numbers for the ids");
}

}  // namespace korvane
