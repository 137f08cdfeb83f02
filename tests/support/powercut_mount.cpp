// PowercutMount: starts powercut_fs on a temporary folder, speaks to its control file, and
// unmounts and removes everything when it goes.
#include "powercut_mount.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KORVANE_POWERCUT_FS
#error "KORVANE_POWERCUT_FS names the powercut_fs program"
#endif

namespace korvane::test {

namespace fs = std::filesystem;

namespace {

// Tries the PATH entries in order, or /usr/bin and /bin when PATH is unset. An empty entry is
// skipped, not read as the current folder.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Waits for a child to end, for at most `bound`; SIGKILL after that.
void reap(pid_t pid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    // With WNOHANG, waitpid gives 0 only while the child still runs. Its pid or an error ends the
    // loop, so a child already collected does not use up the bound.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// The plain checks run first and the first one that fails supplies the text; a real mount is tried
// only when they all pass.
std::string PowercutMount::unavailable() {
    if (::geteuid() != 0) return "the power-cut file system needs root to mount";
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    ::close(fd);
    if (!on_path("fusermount3")) return "fusermount3 is not installed (Debian package fuse3)";
    if (::access(KORVANE_POWERCUT_FS, X_OK) != 0) return "the program " KORVANE_POWERCUT_FS " is missing";
    // Root without the right to mount (a container) has all of the above: try it, once.
    static const std::string mounts = [] {
        // The probe is unmounted and its folder removed on leaving this block. The static keeps
        // the outcome, so later calls in the same process do not mount again.
        try {
            PowercutMount probe;
            return std::string();
        } catch (const std::exception& e) {
            return std::string("cannot mount the power-cut file system here: ") + e.what();
        }
    }();
    return mounts;
}

PowercutMount::PowercutMount() {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real folder name.
    std::string pattern = (fs::temp_directory_path() / "korvane-powercut-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    backing_ = base_ / "backing";
    mount_ = base_ / "mnt";
    fs::create_directory(backing_);
    fs::create_directory(mount_);
    // A constructor that throws gets no destructor call, so the folder has to be removed here.
    try {
        mount();
    } catch (...) {
        std::error_code ec;
        fs::remove_all(base_, ec);
        throw;
    }
}

PowercutMount::~PowercutMount() {
    // Unmounting comes first, so that the removal works on plain folders and not through the
    // mounted file system.
    unmount();
    std::error_code ec;
    fs::remove_all(base_, ec);
}

void PowercutMount::mount() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Taken before the fork, so that the child has a value to compare its parent with.
    const pid_t parent = ::getpid();
    const std::string fd_text = std::to_string(ready[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no signal would ever come; a
        // changed parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::fcntl(ready[1], F_SETFD, 0);  // the one descriptor the program keeps
        ::execl(KORVANE_POWERCUT_FS, "powercut_fs", backing_.c_str(), mount_.c_str(), "--ready-fd",
                fd_text.c_str(), "--uncounted-suffix", "-shm", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    // The parent's write end is closed by now, so a child that exits early gives end of file: poll
    // returns 1, read returns 0 and the mount counts as failed without waiting the full 30
    // seconds.
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    const bool up = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("powercut_fs did not come up on " + mount_.string());
    }
    // Set only once the ready byte has arrived, so after a failed mount it stays -1 and unmount()
    // does nothing.
    daemon_ = pid;
}

void PowercutMount::unmount() {
    if (daemon_ < 0) return;
    bool done = false;
    // 200 attempts with 5 ms pauses allow a busy mount about one second to become free.
    for (int attempt = 0; attempt < 200 && !done; ++attempt) {
        // EINVAL and ENOENT mean there is nothing mounted here to take down, which counts as done.
        done = ::umount2(mount_.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A lazy detach takes the mount out of the tree even while files on it are open.
    if (!done) ::umount2(mount_.c_str(), MNT_DETACH);
    reap(daemon_, std::chrono::seconds(10));
    daemon_ = -1;
}

void PowercutMount::remount() {
    // backing_ is left alone, so the new mount starts from the files the old one left there.
    unmount();
    mount();
}

void PowercutMount::command(const std::string& line) {
    const fs::path control = mount_ / ".powercut";
    const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + control.string());
    const std::string text = line + "\n";
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    // A short write counts as a refusal too. The check follows the close so that throwing leaks no
    // descriptor.
    if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error("powercut_fs refused: " + line);
}

// Reads pairs of name and number: "ops 12 cut 1" gives ops 12 and cut true. Unknown names are
// passed over, and a control file that cannot be opened leaves the defaults.
PowercutCounters PowercutMount::counters() const {
    std::ifstream in(mount_ / ".powercut");
    PowercutCounters c;
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "ops") c.ops = value;
        else if (key == "syncs") c.syncs = value;
        else if (key == "cut") c.cut = value != 0;
        else if (key == "failed_syncs") c.failed_syncs = value;
        else if (key == "failed_writes") c.failed_writes = value;
    }
    return c;
}

void PowercutMount::cut(pid_t victim) {
    // The victim must be named before the cut is ordered; if this command throws, no cut is sent.
    if (victim > 0) command("victim " + std::to_string(victim));
    command("cut");
}

}  // namespace korvane::test
