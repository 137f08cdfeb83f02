// file_sync_posix.cpp - the outbox's file-system calls on POSIX: durable copies (FICLONE or
// bytes), fsync of files and folders, renames, flock and statvfs.
#include "outbox/file_sync.hpp"

#include "outbox/sha256.hpp"
#include "soap/attachment_file.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace korvane::outbox {
namespace {

// Wraps the POSIX calls behind the outbox's files so that an errno becomes an OutboxFailure
// carrying the path and the system's text. One read loop, stream, serves both copying and
// checking: it hashes what it reads and writes it out only when given an output descriptor. A
// finished copy has durable contents but not yet a durable name, so a caller that needs the name
// after a crash also syncs the folder. Descriptors are held by small owners whose destructors
// close them, which lets the code throw at nearly any step.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string why(int error) { return std::strerror(error); }

// Tells a lack of room (ENOSPC, or EDQUOT for a quota) apart from other errors, because put treats
// full differently when it decides whether to keep its copies.
[[noreturn]] void write_failed(const std::string &what, const std::string &path, int error) {
    const OutboxCode code = error == ENOSPC || error == EDQUOT ? OutboxCode::full : OutboxCode::io_error;
    fail(code, what + " " + path + ": " + why(error));
}

// Reads the whole of `fd` into the hash (and into `out` when it is open); the size read.
std::uint64_t stream(int fd, const std::string &source, Sha256 &hash, int out, const std::string &target) {
    std::vector<char> buffer(1 << 17);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(OutboxCode::unreadable, "cannot read " + source + ": " + why(errno));
        }
        if (n == 0) return total;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
        // With out at -1 the loop is skipped and the data is only hashed. A write may take less
        // than it was given: of 131072 bytes a first call may take 100000, and the next then
        // starts at offset 100000 with 31072 left.
        for (ssize_t done = 0; out >= 0 && done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                write_failed("cannot write", target, errno);
            }
            done += w;
        }
    }
}

}  // namespace

FileDigest copy_synced(const std::string &source, const std::string &target) {
    Descriptor in;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) fail(OutboxCode::unreadable, "cannot open " + source + ": " + why(errno));
    struct stat before {};
    // Checks the opened descriptor, not the path, so the file examined is the one that gets
    // copied. A folder can be opened read-only too and is turned away here.
    if (::fstat(in.fd, &before) != 0 || !S_ISREG(before.st_mode))
        fail(OutboxCode::unreadable, source + " is not a regular file");
    Descriptor out;
    // O_EXCL makes an existing target an error. This stands before the try block, so the unlink in
    // its handler can't delete a file that this call didn't create.
    out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0) write_failed("cannot create", target, errno);
    try {
        Sha256 hash;
        FileDigest digest;
        // A failed clone, for instance across file systems or on one without reflinks, isn't an
        // error: the bytes are copied instead.
        if (::ioctl(out.fd, FICLONE, in.fd) == 0) {
            // The copy shares the blocks; the hash is of the copy, which the host cannot change.
            Descriptor copy;
            // The output descriptor is write-only, so hashing the clone needs a second one opened
            // for reading.
            copy.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
            if (copy.fd < 0) write_failed("cannot reopen", target, errno);
            digest.size = stream(copy.fd, target, hash, -1, target);
        } else {
            digest.size = stream(in.fd, source, hash, out.fd, target);
        }
        struct stat after {};
        // Both the source's size now and the number of bytes hashed must equal the size seen at
        // the start: 100 bytes at first and 120 afterwards fails, and so does a read that ended at
        // 90.
        if (::fstat(in.fd, &after) != 0 || after.st_size != before.st_size ||
            digest.size != static_cast<std::uint64_t>(before.st_size))
            fail(OutboxCode::unreadable, source + " changed size while it was copied");
        if (::fsync(out.fd) != 0) write_failed("cannot sync", target, errno);
        // The descriptor is taken from its owner before closing, so the result of close can be
        // checked and the destructor doesn't close the same number again.
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) write_failed("cannot close", target, errno);
        digest.sha256 = hash.hex();
        return digest;
    } catch (...) {
        ::unlink(target.c_str());
        throw;
    }
}

FileDigest digest_of(const std::string &path) {
    Descriptor in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) fail(OutboxCode::unreadable, "cannot open " + path + ": " + why(errno));
    Sha256 hash;
    FileDigest digest;
    digest.size = stream(in.fd, path, hash, -1, path);
    digest.sha256 = hash.hex();
    return digest;
}

void sync_directory(const std::string &path) {
    Descriptor dir;
    // fsync works on a read-only descriptor, and O_DIRECTORY rejects a path that isn't a folder.
    dir.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) fail(OutboxCode::io_error, "cannot open the folder " + path + ": " + why(errno));
    if (::fsync(dir.fd) != 0) fail(OutboxCode::io_error, "cannot sync the folder " + path + ": " + why(errno));
}

void make_directory(const std::string &path) {
    // Creates first and looks at the error afterwards, so another process making the same folder
    // in between does no harm. A link to a folder is accepted, since stat follows it.
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
            fail(OutboxCode::io_error, path + " is not a folder");
        }
        write_failed("cannot create the folder", path, errno);
    }
    const auto slash = path.find_last_of('/');
    // The parent of "a/b" is "a", of "box" it is ".", and of "/box" it is "/". The path must have
    // no trailing slash, or the folder itself would be taken for its parent.
    sync_directory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

void rename_file(const std::string &from, const std::string &to) {
    // An existing target is replaced in one step, as POSIX rename does.
    if (::rename(from.c_str(), to.c_str()) != 0) write_failed("cannot rename", from, errno);
}

bool remove_file(const std::string &path) noexcept { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool file_exists(const std::string &path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t free_bytes(const std::string &path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) fail(OutboxCode::io_error, "cannot see the free space of " + path + ": " + why(errno));
    // f_bavail counts units of f_frsize bytes, so 1000 units of 4096 make 4096000. The cast comes
    // first to keep the product in 64 bits.
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::vector<std::string> names_in(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (!dir) fail(OutboxCode::io_error, "cannot read the folder " + path + ": " + why(errno));
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// flock ties the lock to this one open of the file, so two FileLock objects exclude each other
// even within one process.
FileLock::FileLock(const std::string &path, Mode mode, bool wait) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fail(OutboxCode::io_error, "cannot open the lock " + path + ": " + why(errno));
    const int op = (mode == Mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    int r;
    do r = ::flock(fd_, op);
    while (r != 0 && errno == EINTR);
    held_ = r == 0;
    // Only a lock held elsewhere, asked for without waiting, leaves held() false quietly. Other
    // failures throw, and the descriptor is closed by hand because a constructor that throws gets
    // no destructor call.
    if (!held_ && (wait || errno != EWOULDBLOCK)) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        fail(OutboxCode::io_error, "cannot lock " + path + ": " + why(error));
    }
}

FileLock::~FileLock() {
    // Closing the descriptor drops the lock; the lock file itself stays for the next user.
    if (fd_ >= 0) ::close(fd_);
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    try {
        random_bytes(raw);
    } catch (...) {
        fail(OutboxCode::io_error, "no random bytes from the system");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", and 16 bytes become 32
    // characters.
    for (unsigned char b : raw) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

}  // namespace korvane::outbox
