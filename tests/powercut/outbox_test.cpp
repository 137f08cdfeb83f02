// The outbox under power cuts: a put of a record with three pictures, and a round of delivery,
// cut at each of their sync points (before and after it is applied), at random operations,
// and with a sync failing; after each cut and a remount every record a put reported stored is
// whole, none is half there, and none is gone that the service has not answered.
//
// KORVANE_POWERCUT_POINTS sets how many random rounds the random row runs (300 by default, 30
// in a sanitizer build; 1000 for the full run by hand); KORVANE_POWERCUT_SEED repeats a run.
#include "powercut_mount.hpp"
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>
#include <korvane/outbox.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::Outbox;
using korvane::OutboxError;
using korvane::OutboxOptions;
using korvane::OutboxRecord;
using korvane::test::PowercutMount;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The host's pictures, outside the mount, in sets of three: the first set of sizes that end
// inside, on and across block boundaries, further sets of random sizes.
class Pictures {
public:
    Pictures() {
        std::string pattern = (fs::temp_directory_path() / "korvane-pictures-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        add_set({20000, 8192, 70001});
    }
    ~Pictures() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;

    // Adds three pictures of the sizes given; returns the set's number.
    std::size_t add_set(const std::vector<std::size_t>& sizes) {
        std::vector<std::string> set;
        for (std::size_t size : sizes) {
            std::string data(size, '\0');
            for (char& c : data) c = static_cast<char>(bytes_());
            const fs::path p = dir_ / ("picture" + std::to_string(contents_.size() + 1) + ".jpg");
            std::ofstream(p, std::ios::binary) << data;
            set.push_back(p.string());
            contents_[p.string()] = data;
        }
        sets_.push_back(set);
        return sets_.size() - 1;
    }
    const std::vector<std::string>& set(std::size_t n) const { return sets_.at(n); }
    // The bytes of a picture, or a note that the path is none of these pictures.
    std::string content(const std::string& path) const {
        auto it = contents_.find(path);
        return it == contents_.end() ? "(not a picture of this test: " + path + ")" : it->second;
    }

private:
    fs::path dir_;
    std::mt19937 bytes_{7};
    std::vector<std::vector<std::string>> sets_;
    std::map<std::string, std::string> contents_;
};

// A record upload with (at least) three file parameters, the first three naming the pictures.
const korvane::Operation& picture_operation() {
    for (const korvane::Operation& op : korvane::operations()) {
        std::size_t files = 0;
        for (const korvane::Parameter& p : op.parameters) files += p.kind == korvane::ParameterKind::file;
        if (files >= 3 && op.rule == korvane::Rule::plain) return op;
    }
    throw std::runtime_error("no operation attaches three files");
}

class RecordArguments {
public:
    RecordArguments(const Pictures& pictures, int serial, std::size_t set = 0) {
        const korvane::Operation& op = picture_operation();
        dispid_ = op.dispid;
        texts_.reserve(op.parameters.size());
        std::size_t picture = 0;
        for (const korvane::Parameter& p : op.parameters) {
            if (p.is_number()) {
                args_.emplace_back(std::int32_t{serial});
                continue;
            }
            if (p.kind == korvane::ParameterKind::file)
                texts_.push_back(picture < 3 ? pictures.set(set)[picture++] : std::string());
            else
                texts_.push_back("v-" + std::string(p.name) + "-" + std::to_string(serial));
            args_.emplace_back(texts_.back());
        }
    }
    std::int32_t dispid() const { return dispid_; }
    std::span<const korvane::Variant> args() const { return args_; }

private:
    std::int32_t dispid_ = 0;
    std::vector<std::string> texts_;
    std::vector<korvane::Variant> args_;
};

OutboxOptions options() {
    OutboxOptions o;
    o.limits.reserve_bytes = 0;  // the backing folder's disk is not what these rows are about
    o.backoff_base = std::chrono::milliseconds(1);
    o.backoff_cap = std::chrono::milliseconds(1);
    return o;
}

// What a child process reported (a line per step, each sent as soon as the step ended) and
// how it ended.
struct ChildEnd {
    std::vector<std::string> lines;
    bool killed = false;
    std::string text() const {
        std::string t;
        for (const std::string& l : lines) t += (t.empty() ? "" : " | ") + l;
        return t;
    }
};

// Runs `work(say)` in a child process registered as the cut's victim; `say` sends one line.
template <class Work>
ChildEnd in_child(PowercutMount& mount, Work work) {
    int go[2], back[2];
    if (::pipe(go) != 0 || ::pipe(back) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(go[1]);
        ::close(back[0]);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(3);
        work([fd = back[1]](const std::string& line) {
            const std::string l = line + "\n";
            [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
        });
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(back[1]);
    mount.command("victim " + std::to_string(pid));
    [[maybe_unused]] ssize_t n = ::write(go[1], "g", 1);
    ::close(go[1]);
    std::string all;
    char buf[512];
    for (ssize_t got; (got = ::read(back[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(got));
    ::close(back[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildEnd end;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) end.lines.push_back(line);
    end.killed = WIFSIGNALED(status);
    return end;
}

// Opens the outbox and puts each record in turn, saying "stored ID" or "failed TEXT" for each;
// then, when `then` is given, calls it with the outbox still open.
template <class Say>
void put_all(const fs::path& dir, const std::vector<RecordArguments>& records, Say say,
             const std::function<void()>& then = {}) {
    OutboxError error;
    auto outbox = Outbox::open(dir.string(), options(), error);
    if (!outbox) return say("open-failed " + error.text);
    for (const RecordArguments& record : records) {
        const korvane::PutResult r = outbox->put(record.dispid(), record.args());
        say(r.ok() ? "stored " + std::to_string(r.id) : "failed " + r.error.text);
    }
    if (then) then();
}

std::optional<std::uint64_t> stored_id(const std::string& line) {
    if (line.rfind("stored ", 0) != 0) return std::nullopt;
    return std::stoull(line.substr(7));
}

// The state after a reboot: the outbox opens, verify quarantines nothing, every record is
// whole (its row, its three files, their bytes the host's), `must_have` are all there, and no
// file lies in files/ without a row. Returns the records by number.
std::map<std::uint64_t, OutboxRecord> check_whole(const fs::path& dir, const Pictures& pictures,
                                                  const std::set<std::uint64_t>& must_have) {
    std::map<std::uint64_t, OutboxRecord> records;
    OutboxError error;
    auto outbox = Outbox::open(dir.string(), options(), error);
    if (!outbox) {
        ADD_FAILURE() << "the outbox does not open after the cut: " << error.text;
        return records;
    }
    std::uint64_t quarantined = 0;
    const OutboxError verified = outbox->verify(&quarantined);
    EXPECT_TRUE(verified.ok()) << verified.text;
    EXPECT_EQ(quarantined, 0u) << "a record was half there";
    std::set<std::string> names;
    for (const OutboxRecord& listed : outbox->list()) {
        const std::optional<OutboxRecord> r = outbox->show(listed.id);
        if (!r) {
            ADD_FAILURE() << "record " << listed.id << " is listed but cannot be shown";
            continue;
        }
        EXPECT_EQ(r->state, "pending") << "record " << r->id << ": " << r->reply;
        EXPECT_EQ(r->files.size(), 3u) << "record " << r->id;
        for (const korvane::OutboxFile& f : r->files) {
            names.insert(f.name);
            const fs::path copy = dir / "files" / f.name;
            EXPECT_EQ(read_file(copy), pictures.content(f.original)) << "record " << r->id << " file " << f.name;
        }
        records.emplace(r->id, *r);
    }
    for (std::uint64_t id : must_have) EXPECT_TRUE(records.count(id)) << "record " << id << " was stored and is gone";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "files", ec))
        EXPECT_TRUE(names.count(e.path().filename().string())) << "left without a row: " << e.path().filename();
    return records;
}

// --- the table -------------------------------------------------------------------------------

enum class Phase {
    first_put,  // a put that creates the outbox
    put,        // a put into an outbox that holds a record
    deliver,    // a round of delivery of three records
};
enum class Point {
    before_sync,  // cut instead of each sync point in turn
    after_sync,   // cut right after each sync point, before it is answered
    each_op,      // cut instead of each operation in turn
    each_op_kept, // the same, with half of what was not synced written back by the disk anyway
    random_op,    // up to three puts of random sizes, cut at a random operation
    sync_eio,     // each sync point in turn fails with EIO; a cut as soon as the put returns
};

struct PowercutRow {
    const char* name;
    Phase phase;
    Point point;
};

const std::vector<PowercutRow> kRows = {
    {"put_before_each_sync", Phase::put, Point::before_sync},
    {"put_after_each_sync", Phase::put, Point::after_sync},
    {"put_at_each_operation", Phase::put, Point::each_op},
    {"put_at_each_operation_some_unsynced_kept", Phase::put, Point::each_op_kept},
    {"puts_at_random_operations", Phase::put, Point::random_op},
    {"put_with_each_sync_failing", Phase::put, Point::sync_eio},
    {"first_put_before_each_sync", Phase::first_put, Point::before_sync},
    {"first_put_with_each_sync_failing", Phase::first_put, Point::sync_eio},
    {"deliver_before_each_sync", Phase::deliver, Point::before_sync},
    {"deliver_after_each_sync", Phase::deliver, Point::after_sync},
    {"deliver_at_each_operation", Phase::deliver, Point::each_op},
    {"deliver_at_each_operation_some_unsynced_kept", Phase::deliver, Point::each_op_kept},
    {"deliver_with_each_sync_failing", Phase::deliver, Point::sync_eio},
};

// How far the phase under test reaches, counted from its start: its sync points and operations.
struct Extent {
    std::uint64_t syncs = 0;
    std::uint64_t ops = 0;
};

std::string arm_command(Point point, const korvane::test::PowercutCounters& start, std::uint64_t offset) {
    switch (point) {
    case Point::before_sync: return "cut-at-sync " + std::to_string(start.syncs + offset);
    case Point::after_sync: return "cut-after-sync " + std::to_string(start.syncs + offset);
    case Point::each_op:
    case Point::random_op: return "cut-at-op " + std::to_string(start.ops + offset);
    case Point::each_op_kept:
        return "cut-at-op " + std::to_string(start.ops + offset) + "\nkeep-unsynced 50 " + std::to_string(offset);
    case Point::sync_eio: return "fail-sync-at " + std::to_string(start.syncs + offset);
    }
    return {};
}

constexpr std::size_t kLargestPicture = 300000;

// The sizes of the pictures of a random round's puts: one to three puts, three pictures each.
std::vector<std::vector<std::size_t>> random_puts(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::size_t> count(1, 3), size(1, kLargestPicture);
    std::vector<std::vector<std::size_t>> puts(count(random));
    for (auto& sizes : puts) sizes = {size(random), size(random), size(random)};
    return puts;
}

class OutboxPowercut : public ::testing::TestWithParam<PowercutRow> {
protected:
    void SetUp() override {
        const std::string why = PowercutMount::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        service_.reply_with([](const korvane::test::RecordedRequest& request) {
            // The login's answer carries a session; every record is stored.
            for (const korvane::Operation& op : korvane::operations())
                if (op.rule == korvane::Rule::login &&
                    request.header("SOAPAction").find(op.soap_action) != std::string::npos)
                    return korvane::test::soap_reply("0000^4711");
            return korvane::test::soap_reply("0000");
        });
    }

    // One round on a fresh mount: earlier records put (and returned) in this process; the
    // phase run in a child, with the cut or fault armed `offset` past the phase's start (none
    // when 0); a cut (unless there was one); a remount; the checks. `puts` are the picture
    // sizes of the records the phase puts. Returns the phase's extent.
    Extent round(Phase phase, Point point, std::uint64_t offset,
                 const std::vector<std::vector<std::size_t>>& puts = {{}}) {
        Pictures pictures;
        PowercutMount mount;
        const fs::path dir = mount.root() / "outbox";
        const int earlier = phase == Phase::first_put ? 0 : phase == Phase::put ? 1 : 3;
        std::set<std::uint64_t> stored;
        std::string outbox_id;
        if (earlier > 0) {
            OutboxError error;
            auto outbox = Outbox::open(dir.string(), options(), error);
            if (!outbox) {
                ADD_FAILURE() << error.text;
                return {};
            }
            outbox_id = outbox->outbox_id();
            for (int i = 1; i <= earlier; ++i) {
                const RecordArguments record(pictures, i);
                const korvane::PutResult r = outbox->put(record.dispid(), record.args());
                EXPECT_TRUE(r.ok()) << r.error.text;
                stored.insert(r.id);
            }
        }
        const korvane::test::PowercutCounters start = mount.counters();
        if (offset) mount.command(arm_command(point, start, offset));
        // A delivery that goes on after a failed sync shows only where the disk kept some of
        // what it did next.
        if (offset && point == Point::sync_eio && phase == Phase::deliver)
            mount.command("keep-unsynced 50 " + std::to_string(offset));
        service_.clear();

        ChildEnd end;
        if (phase != Phase::deliver) {
            std::vector<RecordArguments> records;
            for (const auto& sizes : puts)
                records.emplace_back(pictures, 100 + static_cast<int>(records.size()),
                                     sizes.empty() ? 0 : pictures.add_set(sizes));
            // With a sync failed, the power goes the moment the put has returned: what it
            // reported must already be true, whatever closing the outbox would sync later.
            std::function<void()> then;
            if (point == Point::sync_eio && offset) then = [&mount] { mount.cut(); };
            end = in_child(mount, [&](auto say) { put_all(dir, records, say, then); });
        } else {
            const std::string key = service_.key();
            end = in_child(mount, [&](auto say) {
                OutboxError error;
                auto outbox = Outbox::open(dir.string(), options(), error);
                if (!outbox) return say("open-failed " + error.text);
                korvane::Agent agent;
                agent.set_option("diagnostic_log", "");
                const korvane::DeliverReport r = outbox->deliver(agent, "dev-1", key, {0, true});
                say("delivered " + std::to_string(r.delivered) + " " + r.text + r.error.text);
                if (point == Point::sync_eio && offset) mount.cut();  // before anything closes
            });
        }
        const korvane::test::PowercutCounters after = mount.counters();
        const Extent extent{after.syncs - start.syncs, after.ops - start.ops};
        SCOPED_TRACE("the child said \"" + end.text() + "\"" + (end.killed ? " and was killed" : ""));

        for (const std::string& line : end.lines)
            if (auto id = stored_id(line)) stored.insert(*id);
        if (!offset) {
            EXPECT_FALSE(end.killed);
            const std::string expected = phase != Phase::deliver ? "stored " : "delivered " + std::to_string(earlier);
            EXPECT_TRUE(!end.lines.empty() && end.lines.back().rfind(expected, 0) == 0) << "not a clean run";
        }
        if (phase != Phase::deliver && point == Point::sync_eio && offset) {
            // A failed sync is a clear failure (what it leaves is checked after the cut).
            for (const std::string& line : end.lines)
                EXPECT_TRUE(stored_id(line) || line.rfind("failed ", 0) == 0 || line.rfind("open-failed ", 0) == 0)
                    << line;
        }
        std::set<std::string> answered;
        for (const korvane::test::RecordedRequest& r : service_.requests()) {
            const std::string id = r.header("Korvane-Outbox-Record");
            if (!id.empty()) answered.insert(id);
        }
        if (!mount.counters().cut) mount.cut();
        mount.remount();

        const auto records = check_whole(dir, pictures, phase != Phase::deliver ? stored : std::set<std::uint64_t>{});
        if (phase == Phase::deliver) {
            for (std::uint64_t id : stored) {
                const std::string record_id = outbox_id + "-" + std::to_string(id);
                EXPECT_TRUE(records.count(id) || answered.count(record_id))
                    << "record " << record_id << " is gone and the service never answered it";
            }
        }
        return extent;
    }

    korvane::test::TestService service_;
};

std::uint64_t random_rounds() {
    if (const char* n = std::getenv("KORVANE_POWERCUT_POINTS")) return std::strtoull(n, nullptr, 10);
    return KORVANE_POWERCUT_RANDOM_ROUNDS;
}

TEST_P(OutboxPowercut, WhatWasStoredStaysWholeAndNothingIsHalfThere) {
    const PowercutRow& row = GetParam();
    if (row.point == Point::random_op) {
        // The longest workload once without a cut bounds the operations a cut is drawn from.
        const std::vector<std::vector<std::size_t>> longest(3, std::vector<std::size_t>(3, kLargestPicture));
        const Extent extent = round(row.phase, row.point, 0, longest);
        ASSERT_FALSE(HasFailure()) << "the puts fail without any cut";
        std::uint64_t seed = std::random_device{}();
        if (const char* s = std::getenv("KORVANE_POWERCUT_SEED")) seed = std::strtoull(s, nullptr, 10);
        std::cout << "[ powercut ] " << row.name << ": KORVANE_POWERCUT_SEED=" << seed
                  << " KORVANE_POWERCUT_POINTS=" << random_rounds() << "\n";
        std::mt19937_64 random(seed);
        std::uniform_int_distribution<std::uint64_t> op(1, extent.ops);
        for (std::uint64_t i = 0; i < random_rounds(); ++i) {
            const std::uint64_t workload = random(), offset = op(random);
            SCOPED_TRACE("round " + std::to_string(i) + ": puts of seed " + std::to_string(workload) +
                         ", cut at operation " + std::to_string(offset));
            round(row.phase, row.point, offset, random_puts(workload));
            if (HasFailure()) break;
        }
        return;
    }
    // The phase once without a cut: how many sync points and operations it has.
    const Extent extent = round(row.phase, row.point, 0);
    ASSERT_FALSE(HasFailure()) << "the phase fails without any cut";
    ASSERT_GT(extent.syncs, 0u);
    const bool by_op = row.point == Point::each_op || row.point == Point::each_op_kept;
    const std::uint64_t points = by_op ? extent.ops : extent.syncs;
    for (std::uint64_t offset = 1; offset <= points; ++offset) {
        SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(offset) + " of " + std::to_string(points));
        round(row.phase, row.point, offset);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboxPowercut, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
