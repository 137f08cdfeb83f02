// posix/attachment_file.cpp - attached files through POSIX descriptors; ids from getrandom(2).
#include "soap/attachment_file.hpp"

#include "soap/failure.hpp"

#include <korvane/status.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace korvane {
namespace {

// Sizes and offsets go to the system as off_t: it must hold every size a file can have here
// (the build asks for 64-bit file calls on 32-bit systems too).
static_assert(sizeof(off_t) >= sizeof(std::int64_t), "built without 64-bit file offsets");

// Why a path cannot be opened, in the family of the agent's statuses. A missing file whose
// folder is there is "not found"; a missing folder on the way is "path not found".
std::uint32_t open_status(const std::string &path, int error) {
    switch (error) {
        case ENOENT: {
            const auto slash = path.find_last_of('/');
            if (slash == std::string::npos) return status::file_not_found;
            const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
            struct stat info {};
            if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return status::path_not_found;
            return status::file_not_found;
        }
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return status::path_not_found;
        case EACCES:
        case EPERM: return status::access_denied;
        case EISDIR:
        case ENXIO:
        case ENODEV: return status::not_regular_file;
        case ENOMEM: return status::out_of_memory;
        case EOVERFLOW:
        case EFBIG: return status::file_too_large;
        default: return status::read_fault;
    }
}

}  // namespace

AttachmentFile AttachmentFile::open(const std::string &path, const std::string &name) {
    // O_NONBLOCK keeps a FIFO from stalling the open; it changes nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        throw Failure(open_status(path, error), name);
    }
    AttachmentFile file(path, name, fd, 0);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw Failure(errno == EOVERFLOW ? status::file_too_large : status::read_fault, name);
    if (!S_ISREG(info.st_mode)) throw Failure(status::not_regular_file, name);
    file.size_ = static_cast<std::uint64_t>(info.st_size);
    return file;
}

AttachmentFile::AttachmentFile(AttachmentFile &&other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

AttachmentFile::~AttachmentFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

int AttachmentFile::descriptor() const noexcept { return static_cast<int>(handle_); }

std::int64_t AttachmentFile::read_at(std::uint64_t offset, char *buffer, std::size_t count) const noexcept {
    for (;;) {
        const ssize_t n = ::pread(static_cast<int>(handle_), buffer, count, static_cast<off_t>(offset));
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

// getrandom(2): making a std::random_device costs about 100 us on some virtual machines,
// more than a whole call.
void random_bytes(std::span<unsigned char> bytes) {
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw Failure(status::read_fault, "no source of random numbers for the ids");
}

}  // namespace korvane
