// posix/diagnostic_log.cpp - one open, one write, one close per entry, none of which can wait.
#include "agent/diagnostic_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace {

// Owns one descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Opens the log for appending, walking its folders one at a time from the root (or the
// working folder) so that no symbolic link is followed anywhere on the path, and only when it
// is, or will be created as, a regular file. O_NONBLOCK keeps the open itself from waiting
// (a pipe with no reader); the final fstat is the check that counts, since the path may change
// between the look and the open. -1 when the log cannot or may not be opened.
int open_log(const std::string &path) noexcept {
    Descriptor folder;
    int at = AT_FDCWD;
    if (path.front() == '/') {
        folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return -1;
        at = folder.get();
    }
    std::size_t start = 0;
    for (;;) {
        while (start < path.size() && path[start] == '/') ++start;
        const std::size_t end = path.find('/', start);
        const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) {
            if (name.empty()) return -1;  // the path names a folder
            struct stat info {};
            if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
                return -1;
            const int fd = ::openat(at, name.c_str(),
                                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                    0600);
            if (fd < 0) return -1;
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        // O_PATH with O_NOFOLLOW | O_DIRECTORY refuses a link to a folder (ENOTDIR) and needs
        // no read permission on the folder, only the search permission a plain open needs.
        const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        folder.reset(next);
        at = next;
        start = end + 1;
    }
}

}  // namespace

void append_diagnostic_log(const std::string &path, std::string_view bytes) noexcept {
    if (path.empty()) return;
    try {
        const Descriptor log(open_log(path));
        if (log.get() < 0 || bytes.empty()) return;
        if (bytes.size() > kDiagnosticLogEntryCap) bytes = bytes.substr(0, kDiagnosticLogEntryCap);
        [[maybe_unused]] const ssize_t written = ::write(log.get(), bytes.data(), bytes.size());
    } catch (...) {  // no memory for a folder's name: the entry is dropped like any other
    }
}

}  // namespace korvane
