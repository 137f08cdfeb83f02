// The power-cut file system itself: after a cut it holds exactly what was made durable, it
// fails syncs and writes when told to, it cuts at a numbered sync point or operation with the
// writer killed, and SQLite in WAL mode keeps its commits across a cut with two processes.
#include "powercut_mount.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::test::PowercutMount;

#define SKIP_WITHOUT_POWERCUT()                                          \
    do {                                                                 \
        const std::string why = PowercutMount::unavailable();           \
        if (!why.empty()) GTEST_SKIP() << why;                           \
    } while (0)

// One step a writer takes on the mount.
enum class Do {
    durable,    // path := arg, the file synced and its folder synced
    write,      // path := arg (created or truncated), nothing synced
    append,     // path += arg, nothing synced
    fsync,      // fsync(path)
    fdatasync,  // fdatasync(path)
    sync_dir,   // fsync of the folder path
    rename,     // rename path to arg
    unlink,     // unlink path
    mkdir,      // mkdir path
    command,    // a line for the control file
};

struct Step {
    Do what;
    std::string path;
    std::string arg = {};
    int expect_errno = 0;  // what the step's last call must fail with, 0 for success
};

// Runs one step; returns the errno of its failing call, or 0.
int run_step(PowercutMount& mount, const Step& step) {
    const fs::path p = mount.root() / step.path;
    auto write_all = [&](int flags) {
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        int err = 0;
        if (::write(fd, step.arg.data(), step.arg.size()) != static_cast<ssize_t>(step.arg.size())) err = errno;
        ::close(fd);
        return err;
    };
    auto sync = [&](const fs::path& path, bool data_only, int flags) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd < 0) return errno;
        const int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
        const int err = rc == 0 ? 0 : errno;
        ::close(fd);
        return err;
    };
    switch (step.what) {
    case Do::durable:
        if (int e = write_all(O_WRONLY | O_CREAT | O_TRUNC)) return e;
        if (int e = sync(p, false, O_RDONLY)) return e;
        return sync(p.parent_path(), false, O_RDONLY | O_DIRECTORY);
    case Do::write: return write_all(O_WRONLY | O_CREAT | O_TRUNC);
    case Do::append: return write_all(O_WRONLY | O_CREAT | O_APPEND);
    case Do::fsync: return sync(p, false, O_RDONLY);
    case Do::fdatasync: return sync(p, true, O_RDONLY);
    case Do::sync_dir: return sync(p, false, O_RDONLY | O_DIRECTORY);
    case Do::rename: return ::rename(p.c_str(), (mount.root() / step.arg).c_str()) == 0 ? 0 : errno;
    case Do::unlink: return ::unlink(p.c_str()) == 0 ? 0 : errno;
    case Do::mkdir: return ::mkdir(p.c_str(), 0755) == 0 ? 0 : errno;
    case Do::command: mount.command(step.path); return 0;
    }
    return EINVAL;
}

std::optional<std::string> content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct KeepCase {
    const char* name;
    std::vector<Step> steps;
    Expected after_cut;  // each path's content after the cut and a remount; nullopt: absent
};

const std::vector<KeepCase> kKeepCases = {
    {"unsynced_data_dropped", {{Do::durable, "a", "old"}, {Do::write, "a", "new"}}, {{"a", "old"}}},
    {"unsynced_append_dropped", {{Do::durable, "a", "old"}, {Do::append, "a", "+more"}}, {{"a", "old"}}},
    {"fsynced_data_kept", {{Do::durable, "a", "old"}, {Do::write, "a", "new"}, {Do::fsync, "a"}}, {{"a", "new"}}},
    {"fdatasynced_data_kept",
     {{Do::durable, "a", "old"}, {Do::append, "a", "+more"}, {Do::fdatasync, "a"}},
     {{"a", "old+more"}}},
    {"created_without_folder_sync_gone", {{Do::write, "b", "x"}, {Do::fsync, "b"}}, {{"b", std::nullopt}}},
    {"created_with_only_folder_sync_empty", {{Do::write, "b", "x"}, {Do::sync_dir, "."}}, {{"b", ""}}},
    {"created_and_both_synced_kept", {{Do::write, "b", "x"}, {Do::fsync, "b"}, {Do::sync_dir, "."}}, {{"b", "x"}}},
    {"rename_without_folder_sync_rolled_back",
     {{Do::durable, "a", "old"}, {Do::rename, "a", "c"}},
     {{"a", "old"}, {"c", std::nullopt}}},
    {"rename_with_folder_sync_kept",
     {{Do::durable, "a", "old"}, {Do::rename, "a", "c"}, {Do::sync_dir, "."}},
     {{"a", std::nullopt}, {"c", "old"}}},
    {"rename_over_a_file_rolled_back",
     {{Do::durable, "a", "A"}, {Do::durable, "c", "C"}, {Do::rename, "a", "c"}},
     {{"a", "A"}, {"c", "C"}}},
    {"rename_of_unsynced_data_keeps_the_durable_data",
     {{Do::durable, "a", "old"}, {Do::write, "a", "new"}, {Do::rename, "a", "c"}, {Do::sync_dir, "."}},
     {{"a", std::nullopt}, {"c", "old"}}},
    {"unlink_without_folder_sync_comes_back", {{Do::durable, "a", "old"}, {Do::unlink, "a"}}, {{"a", "old"}}},
    {"unlink_with_folder_sync_gone",
     {{Do::durable, "a", "old"}, {Do::unlink, "a"}, {Do::sync_dir, "."}},
     {{"a", std::nullopt}}},
    {"folder_without_parent_sync_gone_with_its_files",
     {{Do::mkdir, "d"}, {Do::durable, "d/f", "x"}},
     {{"d/f", std::nullopt}}},
    {"folder_with_parent_sync_kept", {{Do::mkdir, "d"}, {Do::sync_dir, "."}, {Do::durable, "d/f", "x"}}, {{"d/f", "x"}}},
    {"sync_eio_then_a_retried_sync_succeeds_without_the_data",
     {{Do::durable, "a", "old"},
      {Do::command, "fail-sync next"},
      {Do::write, "a", "new"},
      {Do::fsync, "a", {}, EIO},
      {Do::fsync, "a"}},
     {{"a", "old"}}},
    {"folder_sync_eio_keeps_the_names_undone",
     {{Do::command, "fail-sync next"}, {Do::write, "b", "x"}, {Do::fsync, "b", {}, EIO}, {Do::sync_dir, "."}},
     {{"b", ""}}},
    {"every_sync_fails_until_told_otherwise",
     {{Do::command, "fail-sync every"},
      {Do::write, "b", "x"},
      {Do::fsync, "b", {}, EIO},
      {Do::sync_dir, ".", {}, EIO},
      {Do::command, "fail-sync off"},
      {Do::sync_dir, "."}},
     {{"b", ""}}},
    {"unsynced_state_kept_where_the_disk_wrote_it_back",
     {{Do::durable, "a", "old"}, {Do::write, "a", "new"}, {Do::mkdir, "d"}, {Do::write, "d/b", "x"},
      {Do::command, "keep-unsynced 100 1"}},
     {{"a", "new"}, {"d/b", "x"}}},
    {"write_enospc", {{Do::durable, "a", "old"}, {Do::command, "fail-write next"}, {Do::append, "a", "+more", ENOSPC}, {Do::append, "a", "!"}, {Do::fsync, "a"}}, {{"a", "old!"}}},
};

class PowercutKeeps : public ::testing::TestWithParam<KeepCase> {};

TEST_P(PowercutKeeps, AfterACutOnlyWhatWasMadeDurableRemains) {
    SKIP_WITHOUT_POWERCUT();
    PowercutMount mount;
    const KeepCase& c = GetParam();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(run_step(mount, c.steps[i]), c.steps[i].expect_errno) << "step " << i << " (" << c.steps[i].path << ")";
    }
    mount.cut();
    EXPECT_TRUE(mount.counters().cut);
    struct stat st{};
    EXPECT_NE(::stat((mount.root() / ".").c_str(), &st), 0) << "the file system answers after the cut";
    mount.remount();
    for (const auto& [path, expected] : c.after_cut) {
        EXPECT_EQ(content(mount.root() / path), expected) << path;
        EXPECT_EQ(content(mount.backing() / path), expected) << "backing " << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PowercutKeeps, ::testing::ValuesIn(kKeepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer in a process of its own, killed by the cut: a durable "a", "a" rewritten and synced,
// then a new "b" written, synced, and its folder synced. Sync points 1-2 make "a" durable;
// 3 syncs the new "a"; 4 syncs "b"'s data; 5 its name.
struct CutCase {
    const char* name;
    const char* command;  // armed before the writer starts
    bool killed;          // the writer dies by the cut
    Expected after_cut;
};

const std::vector<CutCase> kCutCases = {
    {"before_sync_3", "cut-at-sync 3", true, {{"a", "1"}, {"b", std::nullopt}}},
    {"after_sync_3", "cut-after-sync 3", true, {{"a", "2"}, {"b", std::nullopt}}},
    {"before_sync_5", "cut-at-sync 5", true, {{"a", "2"}, {"b", std::nullopt}}},
    {"after_sync_5", "cut-after-sync 5", true, {{"a", "2"}, {"b", "b"}}},
    {"at_op_3", "cut-at-op 3", true, {{"a", std::nullopt}, {"b", std::nullopt}}},
    {"never", "cut-at-op 1000", false, {{"a", "2"}, {"b", "b"}}},
};

class PowercutCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowercutCuts, TheWriterDiesWithThePowerAndTheFileSystemFreezes) {
    SKIP_WITHOUT_POWERCUT();
    PowercutMount mount;
    const CutCase& c = GetParam();
    mount.command(c.command);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(3);
        const std::vector<Step> script = {{Do::durable, "a", "1"}, {Do::write, "a", "2"}, {Do::fsync, "a"},
                                          {Do::write, "b", "b"},   {Do::fsync, "b"},      {Do::sync_dir, "."}};
        for (const Step& s : script)
            if (run_step(mount, s) != 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(go[0]);
    mount.command("victim " + std::to_string(pid));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.killed) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        EXPECT_TRUE(mount.counters().cut);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(mount.counters().syncs, 5u);
        mount.cut();
    }
    mount.remount();
    for (const auto& [path, expected] : c.after_cut) EXPECT_EQ(content(mount.root() / path), expected) << path;
}

INSTANTIATE_TEST_SUITE_P(Rows, PowercutCuts, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SQLite as the outbox uses it: WAL, synchronous=FULL, a second process writing the same
// database at the same time (the -shm file shared through the mount). Committed rows survive
// the cut; the open transaction does not.
TEST(PowercutSqlite, WalCommitsOfTwoProcessesSurviveACut) {
    SKIP_WITHOUT_POWERCUT();
    PowercutMount mount;
    const std::string path = (mount.root() / "db").string();
    auto exec = [](sqlite3* db, const char* sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
        std::string text = err ? err : "";
        sqlite3_free(err);
        return rc == SQLITE_OK ? std::string() : "rc " + std::to_string(rc) + ": " + text;
    };
    auto count = [](sqlite3* db) {
        sqlite3_stmt* st = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(x);"
                       "INSERT INTO t VALUES (1);"), "");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sqlite3* other = nullptr;
        const bool ok = sqlite3_open(path.c_str(), &other) == SQLITE_OK && count(other) == 1 &&
                        sqlite3_exec(other, "PRAGMA synchronous=FULL; INSERT INTO t VALUES (2);", nullptr,
                                     nullptr, nullptr) == SQLITE_OK;
        ::_exit(ok ? 0 : 1);  // the connection stays open, as in a process that dies
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(count(db), 2) << "the second process's commit is seen through the shared -shm";
    ASSERT_EQ(exec(db, "INSERT INTO t VALUES (3); BEGIN; INSERT INTO t VALUES (4);"), "");
    mount.cut();
    sqlite3_close_v2(db);
    mount.remount();
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(count(db), 3);
    EXPECT_EQ(exec(db, "PRAGMA integrity_check"), "");
    sqlite3_close_v2(db);
}

}  // namespace
