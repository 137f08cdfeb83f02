// powercut_fs: a FUSE file system for the tests that passes everything through to a backing
// folder, remembers what has not yet been made durable, and on a "cut" rolls the backing folder
// back to exactly what a power cut would have left.
//
// Durable means: a file's data after its fsync/fdatasync; a name (create, mkdir, rename, link,
// unlink, rmdir) after its parent folder's fsync. Everything else is discarded by a cut.
//
// Usage: powercut_fs BACKING MOUNTPOINT [--ready-fd N] [--uncounted-suffix S]
// Control: the file "/.powercut" inside the mount (not listed). Reading it gives the counters;
// writing a line gives a command:
//   cut                     cut now
//   cut-at-op N             cut instead of applying the N-th counted operation
//   cut-at-sync K           cut instead of applying the K-th sync point
//   cut-after-sync K        apply the K-th sync point, then cut before answering it
//   fail-sync next|every|off   answer sync points with EIO
//   fail-sync-at K          answer the K-th sync point with EIO
//   fail-write next|every|off  answer writes with ENOSPC
//   victim PID              a process killed with SIGKILL at the moment of the cut
//   keep-unsynced P SEED    at the cut, each file's unsynced data and each folder's unsynced
//                           names survive with P % chance (a disk writes back what it likes)
// After a cut every operation fails with EIO until the file system is mounted again.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Id = std::uint64_t;

constexpr const char* kControl = "/.powercut";
// All bits set, a value no Handle pointer takes, so fi->fh alone tells the control file from a
// backing file.
constexpr std::uint64_t kControlHandle = ~std::uint64_t{0};

// What the file system knows of one file or folder. A node whose durable state equals its live
// state is "clean" and stores nothing; a dirty one keeps its durable state apart.
struct Node {
    bool dir = false;
    bool data_dirty = false;
    std::string data;  // durable content of a file while data_dirty
    bool entries_dirty = false;
    std::map<std::string, Id> entries;  // durable names of a folder while entries_dirty
    bool poisoned = false;  // a sync of it failed: later syncs no longer make its data durable
    // Permission bits taken when the node is first met, used to recreate it at a cut; 0 selects a
    // default there.
    mode_t mode = 0;
};

// An open file or folder of the backing store.
struct Handle {
    int fd = -1;
    Id id = 0;
    bool counted = true;
};

enum class Fault { off, next, every };

struct State {
    std::string backing;
    std::string stage;
    std::string uncounted_suffix;
    std::unordered_map<Id, Node> nodes;
    std::unordered_map<ino_t, Id> by_ino;
    // Ids are never reused, unlike inode numbers, so durable entries can go on naming a file that
    // has been deleted.
    Id next_id = 1;
    Id root = 0;
    bool frozen = false;
    std::uint64_t ops = 0;
    std::uint64_t syncs = 0;
    std::uint64_t failed_syncs = 0;
    std::uint64_t failed_writes = 0;
    // Thresholds are compared with counters that run from the mount and are not reset; 0 turns a
    // threshold off.
    std::uint64_t cut_at_op = 0;
    std::uint64_t cut_at_sync = 0;
    std::uint64_t cut_after_sync = 0;
    std::uint64_t fail_sync_at = 0;
    Fault fail_sync = Fault::off;
    Fault fail_write = Fault::off;
    std::set<pid_t> victims;
    std::set<Handle*> handles;
    unsigned keep_percent = 0;
    std::uint64_t keep_seed = 0;  // open ones; those the kernel never released go at unmount
    int ready_fd = -1;
};

// Has no lock: fuse_loop in main handles one request at a time. A multi-threaded loop would need
// one around every operation.
State g;

std::string real(const char* path) { return g.backing + path; }

// With the suffix ".log", "/a.log" is not counted and "/a.txt" is; with no suffix every path
// counts. Uncounted paths skip only the counters and the injected faults: their durable state is
// still tracked, and a cut rolls them back too.
bool counted_path(const std::string& path) {
    const auto& s = g.uncounted_suffix;
    return s.empty() || path.size() < s.size() || path.compare(path.size() - s.size(), s.size(), s) != 0;
}

// "/d/f" gives "/d", and "/f" gives "/", whose slash must be kept to name the root.
std::string parent_of(const char* path) {
    std::string p = path;
    const auto slash = p.find_last_of('/');
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// Finds the node for an inode or makes one. A new node starts clean, so whatever the backing
// folder held before the first change counts as durable. Hard links share an inode and therefore a
// node.
Id id_for(const struct stat& st) {
    auto it = g.by_ino.find(st.st_ino);
    if (it != g.by_ino.end()) return it->second;
    const Id id = g.next_id++;
    Node& n = g.nodes[id];
    n.dir = S_ISDIR(st.st_mode);
    n.mode = st.st_mode & 07777;
    g.by_ino[st.st_ino] = id;
    return id;
}

std::optional<Id> id_of_real(const std::string& r) {
    struct stat st{};
    if (::lstat(r.c_str(), &st) != 0) return std::nullopt;
    return id_for(st);
}

Id new_node(const std::string& r, bool dir) {
    struct stat st{};
    ::lstat(r.c_str(), &st);
    // The backing store may give a new file the inode number of a deleted one. Dropping the old
    // mapping gives the new file its own id and leaves the deleted file's durable state untouched.
    g.by_ino.erase(st.st_ino);
    const Id id = id_for(st);
    Node& n = g.nodes[id];
    n.dir = dir;
    n.data_dirty = !dir;  // a new file's durable content is empty until it is synced
    n.data.clear();
    n.entries_dirty = dir;  // a new folder holds no durable names until it is synced
    n.entries.clear();
    return id;
}

// Reads with pread from offset 0, so the descriptor's own position does not matter or move.
bool read_all(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    off_t off = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
}

bool read_all_path(const std::string& r, std::string& out) {
    const int fd = ::open(r.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_all(fd, out);
    ::close(fd);
    return ok;
}

std::map<std::string, Id> live_entries(const std::string& r) {
    std::map<std::string, Id> out;
    DIR* d = ::opendir(r.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (auto id = id_of_real(r + "/" + name)) out[name] = *id;
    }
    ::closedir(d);
    return out;
}

// Keeps a folder's durable names before its first change since it was last synced.
void folder_changes(const std::string& folder_path) {
    const std::string r = real(folder_path.c_str());
    auto id = id_of_real(r);
    if (!id) return;
    Node& n = g.nodes[*id];
    if (n.entries_dirty) return;
    // live_entries may add nodes to g.nodes while `n` is in use; references into an unordered_map
    // stay valid when it grows.
    n.entries = live_entries(r);
    n.entries_dirty = true;
}

// Keeps a file's durable content before its first change since it was last synced.
void data_changes(Id id, int fd, const std::string& r) {
    Node& n = g.nodes[id];
    if (n.dir || n.data_dirty) return;
    // Reads through the open descriptor when there is one, as the file may no longer have a path.
    // Content that cannot be read is taken as empty.
    const bool ok = fd >= 0 ? read_all(fd, n.data) : read_all_path(r, n.data);
    if (!ok) n.data.clear();
    n.data_dirty = true;
}

// A name about to go away: if it is the last one of its file, the file's durable content must
// outlive the live one, since a durable folder may still name it.
void name_goes(const std::string& r) {
    struct stat st{};
    if (::lstat(r.c_str(), &st) != 0) return;
    const Id id = id_for(st);
    Node& n = g.nodes[id];
    if (S_ISDIR(st.st_mode)) {
        // A removed folder has no live path to list at a cut, so its durable names are saved now.
        if (!n.entries_dirty) {
            n.entries = live_entries(r);
            n.entries_dirty = true;
        }
        g.by_ino.erase(st.st_ino);
    } else if (st.st_nlink <= 1) {
        data_changes(id, -1, r);
        g.by_ino.erase(st.st_ino);
    }
}

// --- the cut ---------------------------------------------------------------------------------

void live_paths(const std::string& r, std::unordered_map<Id, std::string>& out) {
    DIR* d = ::opendir(r.c_str());
    if (!d) return;
    std::vector<std::string> dirs;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = r + "/" + name;
        struct stat st{};
        if (::lstat(child.c_str(), &st) != 0) continue;
        const Id id = id_for(st);
        // For a hard-linked file the first path found is kept; any of them leads to the same
        // content.
        out.emplace(id, child);
        if (S_ISDIR(st.st_mode)) dirs.push_back(child);
    }
    ::closedir(d);
    // Descends only after closing the directory, so a deep tree does not hold one open stream per
    // level.
    for (const auto& child : dirs) live_paths(child, out);
}

void write_file(const std::string& path, const std::string& data, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? mode : 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Writes the durable tree into the stage folder. It starts at the root and follows durable names
// where a folder is dirty and live names where it is clean. A file synced in an unsynced folder is
// therefore missing afterwards, while an unsynced new file in a synced folder is there but empty.
struct Materializer {
    std::unordered_map<Id, std::string> live;
    std::unordered_map<Id, std::string> made;  // files already written (hard links)
    std::set<Id> folders_seen;
    std::mt19937_64 random{g.keep_seed};
    std::unordered_map<Id, bool> kept;

    // Whether the disk happened to write back this node's unsynced state before the cut.
    bool keeps_unsynced(Id id) {
        // A node without a live path has no unsynced state left to read, so only its durable state
        // can be used.
        if (g.keep_percent == 0 || !live.count(id)) return false;
        auto it = kept.find(id);
        if (it != kept.end()) return it->second;
        // With P = 30 the remainders 0 to 29 keep the state, and with P = 100 all do. Folders are
        // walked in name order and the generator is seeded for each cut, so the same tree, node
        // ids and seed give the same outcome.
        const bool keep = random() % 100 < g.keep_percent;
        kept.emplace(id, keep);
        return keep;
    }

    void folder(Id id, const std::string& dest) {
        // After an unsynced move a folder can be named in two places, or even inside itself.
        // Filling it only the first time ends such a walk; a second place gets an empty folder.
        if (!folders_seen.insert(id).second) return;
        Node& n = g.nodes[id];
        std::map<std::string, Id> entries;
        if (n.entries_dirty && !keeps_unsynced(id)) {
            entries = n.entries;
        } else if (auto it = live.find(id); it != live.end()) {
            entries = live_entries(it->second);
        }
        for (const auto& [name, child_id] : entries) {
            const std::string target = dest + "/" + name;
            Node& c = g.nodes[child_id];
            if (c.dir) {
                ::mkdir(target.c_str(), c.mode ? c.mode : 0755);
                folder(child_id, target);
                continue;
            }
            // The node was already written under another name, so this name becomes a hard link to
            // it, as before the cut.
            if (auto m = made.find(child_id); m != made.end()) {
                ::link(m->second.c_str(), target.c_str());
                continue;
            }
            std::string content;
            if (c.data_dirty && !keeps_unsynced(child_id)) {
                content = c.data;
            } else if (auto it = live.find(child_id); it != live.end()) {
                read_all_path(it->second, content);
            }
            write_file(target, content, c.mode);
            made.emplace(child_id, target);
        }
    }
};

// Builds the whole durable tree in the stage folder first, since clean files are copied from their
// live paths, and only then empties the backing folder and moves the result in.
void cut() {
    std::error_code ec;
    fs::remove_all(g.stage, ec);
    fs::create_directories(g.stage, ec);
    Materializer m;
    m.live.emplace(g.root, g.backing);
    live_paths(g.backing, m.live);
    m.folder(g.root, g.stage);
    for (const auto& e : fs::directory_iterator(g.backing, ec)) fs::remove_all(e.path(), ec);
    for (const auto& e : fs::directory_iterator(g.stage, ec))
        fs::rename(e.path(), fs::path(g.backing) / e.path().filename(), ec);
    fs::remove_all(g.stage, ec);
    // From here begin_op and the other checks answer EIO. The victims are signalled while the call
    // that caused the cut is still unanswered.
    g.frozen = true;
    for (pid_t pid : g.victims) ::kill(pid, SIGKILL);
}

// Every counted operation passes here before it is applied; nonzero means "answer this".
int begin_op(bool counted, bool sync) {
    if (g.frozen) return -EIO;
    if (!counted) return 0;
    ++g.ops;
    if (sync) ++g.syncs;
    if ((g.cut_at_op && g.ops == g.cut_at_op) || (sync && g.cut_at_sync && g.syncs == g.cut_at_sync)) {
        cut();
        return -EIO;
    }
    return 0;
}

bool take_fault(Fault& f) {
    if (f == Fault::off) return false;
    // "next" is used up by the first operation that takes it; "every" stays until switched off.
    if (f == Fault::next) f = Fault::off;
    return true;
}

// A sync point about to be applied: EIO if told so.
bool sync_fails(bool counted) {
    if (!counted) return false;
    // begin_op has already counted this sync, so g.syncs is its own number. When fail-sync-at
    // matches, a pending "next" is not used up.
    if (!(g.fail_sync_at && g.syncs == g.fail_sync_at) && !take_fault(g.fail_sync)) return false;
    ++g.failed_syncs;
    return true;
}

// A sync point applied: cut now if told so.
int end_sync(bool counted) {
    if (counted && g.cut_after_sync && g.syncs == g.cut_after_sync) {
        cut();
        return -EIO;
    }
    return 0;
}

Handle* handle(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

Handle* new_handle(int fd, Id id, bool counted) {
    Handle* h = new Handle{fd, id, counted};
    g.handles.insert(h);
    return h;
}

void free_handle(Handle* h) {
    if (!h) return;
    ::close(h->fd);
    g.handles.erase(h);
    delete h;
}

// Whether a call names the control file, by its path or by its open handle.
bool is_control(const char* path, const fuse_file_info* fi) {
    return (fi && fi->fh == kControlHandle) || (path && std::strcmp(path, kControl) == 0);
}

// --- control file ----------------------------------------------------------------------------

std::string status_text() {
    std::ostringstream s;
    s << "ops " << g.ops << "\nsyncs " << g.syncs << "\ncut " << (g.frozen ? 1 : 0)
      << "\nfailed_syncs " << g.failed_syncs << "\nfailed_writes " << g.failed_writes << "\n";
    return s.str();
}

bool parse_fault(const std::string& word, Fault& f) {
    if (word == "next") f = Fault::next;
    else if (word == "every") f = Fault::every;
    else if (word == "off") f = Fault::off;
    else return false;
    return true;
}

// Takes the text of one write, so a command must not be split over two. Lines take effect one by
// one: a bad line gives EINVAL, but those before it stay in force.
int control(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string cmd, arg;
        words >> cmd >> arg;
        if (cmd.empty()) continue;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(arg.c_str(), &end, 10);
        const bool number = !arg.empty() && end && *end == '\0';
        if (cmd == "cut" && arg.empty()) {
            if (!g.frozen) cut();
        } else if (cmd == "cut-at-op" && number) {
            g.cut_at_op = n;
        } else if (cmd == "cut-at-sync" && number) {
            g.cut_at_sync = n;
        } else if (cmd == "cut-after-sync" && number) {
            g.cut_after_sync = n;
        } else if (cmd == "fail-sync-at" && number) {
            g.fail_sync_at = n;
        } else if (cmd == "fail-sync" && parse_fault(arg, g.fail_sync)) {
        } else if (cmd == "fail-write" && parse_fault(arg, g.fail_write)) {
        } else if (cmd == "keep-unsynced" && number && n <= 100) {
            std::string seed;
            words >> seed;
            g.keep_percent = static_cast<unsigned>(n);
            // A missing seed reads as 0.
            g.keep_seed = std::strtoull(seed.c_str(), nullptr, 10);
        } else if (cmd == "victim" && number && n > 0) {
            g.victims.insert(static_cast<pid_t>(n));
        } else {
            return -EINVAL;
        }
    }
    return 0;
}

// --- operations ------------------------------------------------------------------------------

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    // Answered before the frozen check, so the counters can still be read after a cut.
    if (path && std::strcmp(path, kControl) == 0) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        return 0;
    }
    if (g.frozen) return -EIO;
    // An open file is asked through its descriptor, which also works after its last name is gone.
    if (fi && fi->fh && fi->fh != kControlHandle) return ::fstat(handle(fi)->fd, st) == 0 ? 0 : -errno;
    if (!path) return -ENOENT;
    return ::lstat(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int op_access(const char* path, int mask) {
    if (std::strcmp(path, kControl) == 0) return 0;
    if (g.frozen) return -EIO;
    return ::access(real(path).c_str(), mask) == 0 ? 0 : -errno;
}

int op_readlink(const char* path, char* buf, size_t size) {
    if (g.frozen) return -EIO;
    // readlink does not terminate its result; one byte is held back for the NUL.
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int op_opendir(const char* path, fuse_file_info* fi) {
    if (g.frozen) return -EIO;
    const std::string r = real(path);
    const int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    auto id = id_of_real(r);
    fi->fh = reinterpret_cast<std::uint64_t>(new_handle(fd, id ? *id : 0, true));
    return 0;
}

int op_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    if (g.frozen) return -EIO;
    // closedir closes the descriptor it was given, so it gets a duplicate and the handle stays
    // usable. The duplicate shares its position with the original, hence the rewind before
    // reading.
    const int fd = ::dup(handle(fi)->fd);
    if (fd < 0) return -errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return -errno;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        // Offset 0 tells libfuse that the whole listing comes in this one call.
        if (fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(d);
    return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
    free_handle(handle(fi));
    return 0;
}

// Nothing is flushed for real: forgetting the saved names is what makes the live ones durable. An
// injected failure leaves them saved, so a later sync of the folder can still succeed. Folder
// syncs always count, whatever the suffix.
int op_fsyncdir(const char*, int, fuse_file_info* fi) {
    Handle* h = handle(fi);
    if (int e = begin_op(true, true)) return e;
    if (sync_fails(true)) return -EIO;
    if (h && h->id) {
        Node& n = g.nodes[h->id];
        n.entries_dirty = false;
        n.entries.clear();
    }
    return end_sync(true);
}

int op_mkdir(const char* path, mode_t mode) {
    if (int e = begin_op(counted_path(path), false)) return e;
    folder_changes(parent_of(path));
    const std::string r = real(path);
    if (::mkdir(r.c_str(), mode) != 0) return -errno;
    new_node(r, true);
    return 0;
}

int op_unlink(const char* path) {
    if (int e = begin_op(counted_path(path), false)) return e;
    // Saves the parent's names while they still include this one; name_goes then saves the content
    // they lead to. A cut before the folder is synced brings the file back.
    folder_changes(parent_of(path));
    const std::string r = real(path);
    name_goes(r);
    return ::unlink(r.c_str()) == 0 ? 0 : -errno;
}

int op_rmdir(const char* path) {
    if (int e = begin_op(counted_path(path), false)) return e;
    folder_changes(parent_of(path));
    const std::string r = real(path);
    name_goes(r);
    return ::rmdir(r.c_str()) == 0 ? 0 : -errno;
}

// A cut rebuilds only folders and regular files, so other kinds are refused here and in op_mknod.
int op_symlink(const char*, const char*) { return -EPERM; }

int op_rename(const char* from, const char* to, unsigned int flags) {
    // A rename counts only when both names do.
    if (int e = begin_op(counted_path(from) && counted_path(to), false)) return e;
    folder_changes(parent_of(from));
    folder_changes(parent_of(to));
    const std::string rf = real(from), rt = real(to);
    id_of_real(rf);
    // A file that is replaced loses a name, and its durable content must be saved before that. In
    // an exchange both files keep one.
    if (!(flags & RENAME_EXCHANGE)) name_goes(rt);
    // Moves only the live name. Until the parents are synced, a cut puts a replaced file back
    // under its name with its durable content.
    return ::renameat2(AT_FDCWD, rf.c_str(), AT_FDCWD, rt.c_str(), flags) == 0 ? 0 : -errno;
}

int op_link(const char* from, const char* to) {
    if (int e = begin_op(counted_path(to), false)) return e;
    folder_changes(parent_of(to));
    const std::string rf = real(from);
    id_of_real(rf);
    return ::link(rf.c_str(), real(to).c_str()) == 0 ? 0 : -errno;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (is_control(path, fi)) return 0;
    if (g.frozen) return -EIO;
    if (fi && fi->fh) return ::fchmod(handle(fi)->fd, mode) == 0 ? 0 : -errno;
    return ::chmod(real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (is_control(path, fi)) return 0;
    if (g.frozen) return -EIO;
    if (fi && fi->fh) return ::fchown(handle(fi)->fd, uid, gid) == 0 ? 0 : -errno;
    return ::lchown(real(path).c_str(), uid, gid) == 0 ? 0 : -errno;
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    if (is_control(path, fi)) return 0;
    if (g.frozen) return -EIO;
    if (fi && fi->fh) return ::futimens(handle(fi)->fd, tv) == 0 ? 0 : -errno;
    return ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (is_control(path, fi)) return 0;
    Handle* h = fi && fi->fh ? handle(fi) : nullptr;
    // An open file goes by the choice made when it was opened, a bare path by its suffix.
    if (int e = begin_op(h ? h->counted : counted_path(path), false)) return e;
    if (h) {
        data_changes(h->id, h->fd, {});
        return ::ftruncate(h->fd, size) == 0 ? 0 : -errno;
    }
    const std::string r = real(path);
    if (auto id = id_of_real(r)) data_changes(*id, -1, r);
    return ::truncate(r.c_str(), size) == 0 ? 0 : -errno;
}

// Shared by open, create and mknod. Only an open that creates or truncates changes anything, so
// only those are counted and save durable state, in both cases before the backing file is touched.
int open_backing(const char* path, fuse_file_info* fi, bool creating, mode_t mode) {
    const std::string r = real(path);
    // Writes come with explicit offsets, and on Linux pwrite to an O_APPEND descriptor ignores
    // them. O_DIRECT would demand aligned buffers.
    int flags = fi->flags & ~(O_APPEND | O_NOCTTY | O_DIRECT);
    // data_changes reads the old content through this same descriptor, so a write-only open must
    // be readable too.
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    const bool existed = ::access(r.c_str(), F_OK) == 0;
    const bool counted = counted_path(path);
    if (creating && !existed) {
        if (int e = begin_op(counted, false)) return e;
        folder_changes(parent_of(path));
    } else if (flags & O_TRUNC) {
        if (int e = begin_op(counted, false)) return e;
        if (auto id = id_of_real(r)) data_changes(*id, -1, r);
    }
    const int fd = ::open(r.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    // A newly made file needs new_node, which marks it as having no durable content; id_of_real
    // would take it as already durable.
    const Id id = creating && !existed ? new_node(r, false) : id_of_real(r).value_or(0);
    fi->fh = reinterpret_cast<std::uint64_t>(new_handle(fd, id, counted));
    fi->keep_cache = 1;
    return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (std::strcmp(path, kControl) == 0) return -EEXIST;
    if (g.frozen) return -EIO;
    return open_backing(path, fi, true, mode);
}

int op_mknod(const char* path, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) return -EPERM;
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_CREAT | O_EXCL;
    if (g.frozen) return -EIO;
    const int e = open_backing(path, &fi, true, mode);
    // mknod leaves nothing open, so the handle that open_backing made is released at once.
    if (e == 0) free_handle(handle(&fi));
    return e;
}

int op_open(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, kControl) == 0) {
        fi->fh = kControlHandle;
        // op_getattr reports size 0 for the control file; direct I/O makes reads reach op_read
        // regardless of that size.
        fi->direct_io = 1;
        return 0;
    }
    if (g.frozen) return -EIO;
    return open_backing(path, fi, false, 0);
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    if (fi->fh == kControlHandle) {
        const std::string s = status_text();
        if (off >= static_cast<off_t>(s.size())) return 0;
        const size_t n = std::min(size, s.size() - static_cast<size_t>(off));
        std::memcpy(buf, s.data() + off, n);
        return static_cast<int>(n);
    }
    if (g.frozen) return -EIO;
    const ssize_t n = ::pread(handle(fi)->fd, buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    if (fi->fh == kControlHandle) {
        // Handled before begin_op, so commands are not counted and still work after a cut.
        const int e = control(std::string(buf, size));
        return e ? e : static_cast<int>(size);
    }
    Handle* h = handle(fi);
    if (int e = begin_op(h->counted, false)) return e;
    // The failed write has been counted as an operation but changes neither the file nor its saved
    // state.
    if (h->counted && take_fault(g.fail_write)) {
        ++g.failed_writes;
        return -ENOSPC;
    }
    // Only the first write since the last sync copies the old content; it has to happen before
    // pwrite overwrites it.
    data_changes(h->id, h->fd, {});
    const ssize_t n = ::pwrite(h->fd, buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) {
    if (g.frozen) return -EIO;
    return ::statvfs(g.backing.c_str(), st) == 0 ? 0 : -errno;
}

// Closing a file makes nothing durable and is not a counted operation.
int op_flush(const char*, fuse_file_info*) { return 0; }

int op_release(const char*, fuse_file_info* fi) {
    if (fi->fh == kControlHandle) return 0;
    free_handle(handle(fi));
    return 0;
}

// Like op_fsyncdir it only changes the records: dropping the saved content makes the live content
// durable. The name stays unsynced until the parent folder is synced too.
int op_fsync(const char*, int, fuse_file_info* fi) {
    if (is_control(nullptr, fi)) return 0;
    Handle* h = handle(fi);
    if (int e = begin_op(h->counted, true)) return e;
    Node& n = g.nodes[h->id];
    if (sync_fails(h->counted)) {
        n.poisoned = true;
        return -EIO;
    }
    // After one failed sync, later ones report success but leave the durable content as it was, so
    // a program that merely retries loses its data at the cut.
    if (!n.poisoned) {
        struct stat st{};
        // A file without a name has no path for the cut to read, yet a durable folder entry may
        // still lead to it, so the synced content is kept in the node.
        if (::fstat(h->fd, &st) == 0 && st.st_nlink == 0) {
            // No name left: its durable content is what it holds now.
            read_all(h->fd, n.data);
            n.data_dirty = true;
        } else {
            n.data_dirty = false;
            n.data.clear();
        }
    }
    return end_sync(h->counted);
}

int op_fallocate(const char*, int mode, off_t off, off_t len, fuse_file_info* fi) {
    if (is_control(nullptr, fi)) return -EOPNOTSUPP;
    Handle* h = handle(fi);
    if (int e = begin_op(h->counted, false)) return e;
    data_changes(h->id, h->fd, {});
    return ::fallocate(h->fd, mode, off, len) == 0 ? 0 : -errno;
}

void* op_init(fuse_conn_info*, fuse_config* cfg) {
    // Passes on the backing store's inode numbers, so hard links show the same one.
    cfg->use_ino = 1;
    // Without this libfuse renames an open file to a hidden name instead of deleting it, and
    // op_unlink would not see the deletion.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    // With no caching of names and attributes the kernel asks again each time, so it does not go
    // on answering from what it knew before a cut.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    if (g.ready_fd >= 0) {
        const char c = '1';
        // One byte tells the waiting process that the file system has started.
        [[maybe_unused]] ssize_t n = ::write(g.ready_fd, &c, 1);
        ::close(g.ready_fd);
        g.ready_fd = -1;
    }
    return nullptr;
}

fuse_operations make_ops() {
    fuse_operations o{};
    o.getattr = op_getattr;
    o.readlink = op_readlink;
    o.mknod = op_mknod;
    o.mkdir = op_mkdir;
    o.unlink = op_unlink;
    o.rmdir = op_rmdir;
    o.symlink = op_symlink;
    o.rename = op_rename;
    o.link = op_link;
    o.chmod = op_chmod;
    o.chown = op_chown;
    o.truncate = op_truncate;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.statfs = op_statfs;
    o.flush = op_flush;
    o.release = op_release;
    o.fsync = op_fsync;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.releasedir = op_releasedir;
    o.fsyncdir = op_fsyncdir;
    o.init = op_init;
    o.access = op_access;
    o.create = op_create;
    o.utimens = op_utimens;
    o.fallocate = op_fallocate;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: powercut_fs BACKING MOUNTPOINT [--ready-fd N] [--uncounted-suffix S]\n");
        return 2;
    }
    std::error_code ec;
    // real() appends FUSE paths, which start with "/", directly to this string, so it has to be an
    // absolute path without a trailing slash.
    g.backing = fs::canonical(argv[1], ec).string();
    if (ec) {
        std::fprintf(stderr, "powercut_fs: %s: %s\n", argv[1], ec.message().c_str());
        return 1;
    }
    // Beside the backing folder rather than in it, so that emptying the backing folder during a
    // cut leaves the stage alone.
    g.stage = g.backing + ".powercut-stage";
    const std::string mountpoint = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--ready-fd") g.ready_fd = std::atoi(argv[i + 1]);
        else if (opt == "--uncounted-suffix") g.uncounted_suffix = argv[i + 1];
        else {
            std::fprintf(stderr, "powercut_fs: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // The root needs its id before any cut, since the rebuild starts from it.
    if (auto root = id_of_real(g.backing)) g.root = *root;

    char prog[] = "powercut_fs";
    char opt_o[] = "-o";
    char opts[] = "fsname=powercut,subtype=powercut,auto_unmount";
    char* fargv[] = {prog, opt_o, opts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fargv);
    const fuse_operations ops = make_ops();
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!f) return 1;
    if (fuse_mount(f, mountpoint.c_str()) != 0) {
        fuse_destroy(f);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(f));
    // The single-threaded loop; the unlocked global state relies on it.
    const int rc = fuse_loop(f);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    while (!g.handles.empty()) free_handle(*g.handles.begin());
    return rc == 0 ? 0 : 1;
}
