// PowercutMount: the tests' handle on one powercut_fs mount - a temporary backing folder and
// mount point, the control file's commands, a remount after a cut, and cleanup at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvane::test {

// The control file's counters, as the file system last reported them.
struct PowercutCounters {
    std::uint64_t ops = 0;    // counted operations (writes, names, syncs) since the mount
    std::uint64_t syncs = 0;  // sync points: fsync, fdatasync, a folder's fsync
    bool cut = false;         // the power has been cut; everything fails until a remount
    std::uint64_t failed_syncs = 0;
    std::uint64_t failed_writes = 0;
};

class PowercutMount {
public:
    // Why the file system cannot be mounted here (not root, no /dev/fuse, no fusermount3,
    // no helper program, a mount refused), or an empty text when it can.
    static std::string unavailable();

    // Mounts a fresh file system over a new, empty backing folder. Throws std::runtime_error
    // when the mount fails.
    PowercutMount();
    ~PowercutMount();
    PowercutMount(const PowercutMount&) = delete;
    PowercutMount& operator=(const PowercutMount&) = delete;

    // Where the file system is mounted; where it keeps its files.
    const std::filesystem::path& root() const { return mount_; }
    const std::filesystem::path& backing() const { return backing_; }

    // One line for the control file (see powercut_fs.cpp); throws when it is refused.
    void command(const std::string& line);
    PowercutCounters counters() const;

    // Cuts the power now, and the process pid with it when nonzero.
    void cut(pid_t victim = 0);
    // As after a reboot: unmounts (whatever state it is in) and mounts the backing folder again.
    void remount();

private:
    void mount();
    void unmount();

    std::filesystem::path base_;
    std::filesystem::path backing_;
    std::filesystem::path mount_;
    pid_t daemon_ = -1;
};

}  // namespace korvane::test
