// The outbox killed with SIGKILL at random moments of its puts and deliveries, a thousand
// times: after each kill the outbox opens, every put that returned is whole or delivered,
// no half record is left, and the service holds each record once.
#include "outbox_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace korvane::outbox_test {
namespace {

int rounds() {
    const char *text = std::getenv("KORVANE_KILL_ROUNDS");
    return text ? std::atoi(text) : 1000;
}

pid_t start_worker(const std::string &box, const std::string &key, const std::string &picture, const std::string &log) {
    std::vector<std::string> words{KORVANE_OUTBOX_WORKER, box, key, picture, log};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// How long, in microseconds, a worker takes from its start through its first round of
// delivery, the two puts after it and the round that delivers them (the log's fourth line). The
// worker is killed then, its lines left in the log for the loop to read with its first round's.
int time_to_first_round(const std::string &box, const std::string &key, const std::string &picture, const std::string &log) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_worker(box, key, picture, log);
    if (pid < 0) return 0;
    int status = 0;
    const auto limit = start + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit && ::waitpid(pid, &status, WNOHANG) == 0) {
        const std::string lines = read_file(log);
        if (std::count(lines.begin(), lines.end(), '\n') >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

TEST(KillLoop, EveryPutThatReturnedIsWholeOrDeliveredOnce) {
    Folder dir;
    Service service;
    const std::string box = dir / "ob";
    const std::string picture = dir / "p.jpg";
    const std::string log = dir / "log";
    write_random_file(picture, 10000, 5);
    const std::string key = service.key();
    std::mt19937 random(20270103);
    std::set<std::uint64_t> returned;
    std::size_t log_read = 0;
    std::uint64_t kills_in_delivery = 0;
    // The kills fall within this long of the worker's start. It is measured first: one worker
    // runs until it has put twice and delivered what it put, and the window is twice that, so the kills
    // fall on starts, puts and deliveries alike however slow the machine (under an emulator a
    // worker's start alone can take longer than a native worker's whole first round). On a
    // machine that slows down later it widens until puts and rounds of delivery both end
    // within it again.
    const int window_us = std::max(60000, 2 * time_to_first_round(box, key, picture, log));
    int widened_us = window_us;
    std::size_t returned_before = 0;
    std::uint64_t rounds_before = 0;
    for (int round = 0; round < rounds(); ++round) {
        if (round % 50 == 49) {
            if ((returned.size() == returned_before || kills_in_delivery == rounds_before) && widened_us < 8 * window_us)
                widened_us *= 2;
            returned_before = returned.size();
            rounds_before = kills_in_delivery;
        }
        const pid_t pid = start_worker(box, key, picture, log);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, widened_us)(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended by itself in round " << round;

        // What the worker said it had stored.
        const std::string lines = read_file(log);
        for (std::size_t at = log_read; at < lines.size();) {
            const std::size_t end = lines.find('\n', at);
            if (end == std::string::npos) break;
            if (lines[at] == 'p') returned.insert(std::stoull(lines.substr(at + 2, end - at - 2)));
            else kills_in_delivery++;
            at = log_read = end + 1;
        }

        OutboxError error;
        auto outbox = Outbox::open(box, test_options(), error);
        ASSERT_TRUE(outbox) << "round " << round << ": " << error.text;
        std::uint64_t quarantined = 0;
        ASSERT_TRUE(outbox->verify(&quarantined).ok());
        ASSERT_EQ(quarantined, 0u) << "a half record in round " << round;
        std::set<std::string> named;
        std::set<std::uint64_t> kept;
        for (const OutboxRecord &r : outbox->list()) {
            kept.insert(r.id);
            ASSERT_EQ(r.files.size(), 3u) << "record " << r.id << " in round " << round;
            for (const OutboxFile &f : r.files) named.insert(f.name);
        }
        std::set<std::string> on_disk;
        for (const auto &entry : std::filesystem::directory_iterator(box + "/files")) on_disk.insert(entry.path().filename().string());
        ASSERT_EQ(on_disk, named) << "files without a row, or rows without files, in round " << round;
        // Delivered: the service stored it under the record's id.
        std::set<std::uint64_t> delivered;
        const std::string prefix = outbox->outbox_id() + "-";
        for (const std::string &line : service.record_ids())
            if (line.starts_with(prefix)) {
                ASSERT_TRUE(delivered.insert(std::stoull(line.substr(prefix.size()))).second);
            }
        for (std::uint64_t id : returned)
            ASSERT_TRUE(kept.count(id) || delivered.count(id)) << "record " << id << " was lost in round " << round;
    }
    // The service holds each record once: one stored upload per record id.
    std::size_t uploads = 0;
    for (const std::string &l : service.records()) uploads += l.find("kill-loop") != std::string::npos;
    EXPECT_EQ(uploads, service.record_ids().size());
    // The loop did put and deliver (the kills fell on both).
    EXPECT_GT(returned.size(), 0u) << "no put ever returned";
    EXPECT_GT(uploads, 0u) << "nothing was ever delivered";
    std::printf("kill loop: %d rounds, %zu puts returned, %zu delivered once each, %llu rounds of delivery ended, "
                "kills within %d ms\n",
                rounds(), returned.size(), uploads, static_cast<unsigned long long>(kills_in_delivery), widened_us / 1000);
}

}  // namespace
}  // namespace korvane::outbox_test
