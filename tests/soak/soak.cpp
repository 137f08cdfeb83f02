// soak.cpp - many agents at once for a while: 16 agent objects on 16 threads, each running
// rounds of every kind of call against the embedded service (login, all the uploads and
// queries, attachments, logout), a call the agent refuses and a call a hostile service
// fails. Every result must be the one meant for that agent, the service's store must hold
// each agent's records under that agent's own session, and the process must end with the
// open descriptors and the threads it began with and its resident memory within a small
// slack. Then rejected logins from several threads and processes append to one diagnostic
// log, whose entries must stand whole, none interleaved with another.
//
//   korvane_soak                     the short run ctest makes (16 agents x 10 rounds)
//   korvane_soak --rounds 150        a long run, some 3300 calls per agent (or KORVANE_SOAK_ROUNDS=150)
//   korvane_soak --agents 2 --rounds 12 --log-processes 0 --rss-slack-mib -1   the valgrind run
//
// Prints its figures; exits 0 when every check held, 1 otherwise.
#include "emulator.hpp"
#include "operation_calls.hpp"
#include <korvane/operations.hpp>
#include "service.hpp"
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Growth of the resident set allowed between the end of the warm-up round and the end of the
// run: the allocator's arenas for 16 threads settle over the first rounds (measured: about
// 1 MiB, the same after 10 rounds as after 150). A leak of 100 bytes a call outgrows it in
// the long run of some 48,000 calls; valgrind's run catches smaller ones.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssSlackMiB = -1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kRssSlackMiB = -1;
#else
constexpr long kRssSlackMiB = 4;
#endif
#else
constexpr long kRssSlackMiB = 4;
#endif

struct Options {
    int agents = 16;
    int rounds = 10;
    int log_processes = 3;   // child processes writing the diagnostic log (and the parent)
    int log_threads = 4;     // threads in each of them
    int log_logins = 40;     // rejected logins per thread
    std::size_t log_entry = 3000;  // bytes of each rejected session id
    // Growth of the resident set allowed, MiB; negative : not checked (under valgrind, whose
    // allocator holds freed blocks back, as AddressSanitizer's quarantine does).
    long rss_slack_mib = kRssSlackMiB;
};

// Failures are collected, printed (the first few) and make the exit status.
class Report {
public:
    void fail(const std::string &what) {
        std::lock_guard lock(mutex_);
        if (++failures_ <= 20) std::fprintf(stderr, "soak: FAILED: %s\n", what.c_str());
    }
    int failures() const { return failures_; }

private:
    std::mutex mutex_;
    std::atomic<int> failures_{0};
};

Report report;

std::size_t count_entries(const char *directory) {
    std::error_code error;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(directory, error); !error && it != fs::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Figures {
    std::size_t fds, threads;
    long rss_kib;
};

Figures measure() { return {count_entries("/proc/self/fd"), count_entries("/proc/self/task"), resident_kib()}; }

// The figures once the services' threads have finished closing their ends of the last
// connections: the same descriptors and threads twice in a row, 100 ms apart (5 s at most).
Figures settled() {
    Figures last = measure();
    for (int wait = 0; wait < 50; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Figures now = measure();
        if (now.fds == last.fds && now.threads == last.threads) return now;
        last = now;
    }
    return last;
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// ---- The hostile service's part: one failure per round, a different one each time ---------

struct Hostile {
    const char *what;
    test::Reply reply;
    std::uint32_t status;
};

std::vector<Hostile> hostile_replies() {
    auto body = [](std::string text, int status = 200, std::string type = "text/xml") {
        test::Reply r;
        r.body = std::move(text);
        r.status = status;
        r.content_type = std::move(type);
        return r;
    };
    test::Reply dropped;
    dropped.mode = test::Reply::Mode::drop;
    return {
        {"malformed XML", body("<soap:Envelope><unclosed>"), status::malformed_xml},
        {"SOAP Fault", test::soap_fault("soap:Server", "busy"), status::soap_fault},
        {"dropped connection", dropped, status::connection_reset},
        {"HTML 404", body("<html/>", 404, "text/html"), status::http_status_base + 404},
        {"DOCTYPE", body("<!DOCTYPE x><x/>"), status::doctype_refused},
        {"lying DIME", body(std::string("\x0E\x20\x00\x00\x00\x00\x00\x00\x7F\xFF\xFF\xFF", 12), 200,
                            "application/dime"),
         status::invalid_server_response},
    };
}

// ---- One agent's rounds ------------------------------------------------------------------

struct AgentRun {
    int index = 0;
    std::string device;        // "soak-07"
    std::string picture, video;
    std::uint64_t calls = 0, answered = 0, refused = 0, failed = 0;
};

// The values of a call: every text names the agent and the parameter, the files are the
// agent's own, and the key leads to `key`.
test::Arguments arguments_for(const AgentRun &run, const std::string &key, std::string_view method) {
    return test::Arguments(
        [&run, key, attaches = test::attaches_files(method)](std::string_view parameter) -> std::optional<std::string> {
            if (parameter == "lpszDeviceId") return run.device;
            if (parameter == "lpszDeviceKey") return key;
            if (parameter.find("LocalPath") != std::string_view::npos) {
                if (!attaches) return run.device + ":" + std::string(parameter);
                if (parameter == "lpszPicLocalPath1") return run.picture;
                if (parameter == "lpszVideoLocalPath1") return run.video;
                return std::string();
            }
            return run.device + ":" + std::string(parameter);
        },
        [&run](std::string_view parameter) {
            return static_cast<std::int32_t>(run.index * 1000 + static_cast<int>(parameter.size()));
        });
}

void expect(AgentRun &run, bool ok, const std::string &what, const std::string &result) {
    if (!ok) report.fail(run.device + ": " + what + " gave \"" + result.substr(0, 200) + "\"");
}

void one_round(Agent &agent, AgentRun &run, int round, const service::Service &service,
               const test::TestService &hostile, const std::vector<Hostile> &hostiles) {
    const std::string key = encode_device_key(service.url());
    const std::string login = agent.InitTrans(run.device, key);
    ++run.calls;
    const bool logged_in = login.starts_with("0000^") && login.size() > 5 && login.substr(5) == agent.session_id();
    expect(run, logged_in, "InitTrans", login);
    if (!logged_in) return;

    for (const Operation &d : operations()) {
        if (d.method == "InitTrans" || d.method == "CloseTrans") continue;
        test::Arguments args = arguments_for(run, key, d.method);
        const std::string result = test::call_operation(agent, d.method, args).value_or("no method");
        ++run.calls;
        std::string expected = "0000^OK";
        if (d.method == "QuerySyncTime") expected = "0000^2024-06-11 08:30:00";
        if (d.method == "QueryLimitSpeed") expected = "0000^60";
        if (d.method == "QueryViolateSpeed") expected = "0000^66";
        expect(run, result == expected && agent.last_outcome() == Outcome::answered, std::string(d.method), result);
        if (result == expected) ++run.answered;
    }

    // A call the agent refuses: nothing is sent.
    test::Arguments absent(
        [&run](std::string_view parameter) -> std::optional<std::string> {
            if (parameter == "lpszLicense") return std::nullopt;
            return run.device;
        },
        [](std::string_view) { return 0; });
    const std::string refusal = test::call_operation(agent, "WriteVioInfo", absent).value_or("");
    ++run.calls;
    expect(run, refusal == "4100^lpszLicense" && agent.last_outcome() == Outcome::refused, "refused WriteVioInfo",
           refusal);
    if (agent.last_outcome() == Outcome::refused) ++run.refused;

    const std::string logout = agent.CloseTrans();
    ++run.calls;
    expect(run, logout == "0000^OK", "CloseTrans", logout);

    // A hostile service: the failure the round's reply must give.
    const Hostile &h = hostiles[static_cast<std::size_t>(run.index + round) % hostiles.size()];
    const std::string env_id = run.device + ":" + std::to_string(static_cast<int>(&h - hostiles.data()));
    const std::string failure = agent.WriteEnvStatus(env_id, "t", "y", hostile.key());
    ++run.calls;
    expect(run,
           failure.starts_with("A099^" + status_message(h.status)) && agent.last_status() == h.status,
           std::string("WriteEnvStatus against ") + h.what, failure);
    if (agent.last_outcome() == Outcome::failed) ++run.failed;
}

// ---- The service's store: each record under the session of the agent that sent it -------

void check_store(const service::Service &service, const std::vector<AgentRun> &runs, int rounds_per_agent) {
    std::ifstream in(service.store_directory() / "records.jsonl");
    std::map<std::string, std::map<std::string, int>> per_device;  // device -> operation -> count
    std::map<std::string, const AgentRun *> by_device;
    for (const AgentRun &run : runs) by_device[run.device] = &run;
    std::string line;
    std::size_t records = 0;
    while (std::getline(in, line)) {
        ++records;
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) {
            report.fail("store: a line that is not JSON");
            continue;
        }
        const std::string operation = record.value("operation", "");
        const auto &fields = record["fields"];
        std::string device = record["device"].is_string() ? record["device"].get<std::string>() : "";
        if (operation == "WriteEnvStatus") device = fields.value("strEnvId", "").substr(0, 7);
        const auto found = by_device.find(device);
        if (found == by_device.end()) {
            report.fail("store: a record of no agent: " + line.substr(0, 200));
            continue;
        }
        ++per_device[device][operation];
        // Every text the agent sent names the agent whose session it came under.
        for (const auto &[element, value] : fields.items()) {
            if (!value.is_string()) continue;
            const std::string text = value.get<std::string>();
            // Integers are the agent's index times 1000 plus the length of their name.
            if (element.size() > 1 && element[0] == 'l' && std::isupper(static_cast<unsigned char>(element[1]))) {
                if (text != std::to_string(found->second->index * 1000 + static_cast<int>(element.size())))
                    report.fail("store: " + operation + " of " + device + " holds " + element + "=" + text);
                continue;
            }
            const bool own = text.starts_with(device) || text.find("/" + device + "/") != std::string::npos ||
                             element == "sid" || element == "sessionId" || element == "strDeviceKey" ||
                             text.empty();
            if (!own) report.fail("store: " + operation + " of " + device + " holds " + element + "=" + text);
        }
        if (record.contains("attachments")) {
            for (const auto &a : record["attachments"]) {
                const std::uint64_t bytes = a.value("bytes", std::uint64_t{0});
                const std::string element = a.value("element", "");
                const std::string &path = element == "strVideoLocalPath1" ? found->second->video : found->second->picture;
                if (bytes != fs::file_size(path))
                    report.fail("store: " + device + "'s " + element + " holds " + std::to_string(bytes) + " bytes");
            }
        }
    }
    for (const AgentRun &run : runs) {
        for (const Operation &d : operations()) {
            const int stored = per_device[run.device][std::string(d.method)];
            // WriteEnvStatus goes to the embedded service once a round (and to the hostile one).
            if (stored != rounds_per_agent)
                report.fail("store: " + run.device + " has " + std::to_string(stored) + " " + std::string(d.method) +
                            " records, not " + std::to_string(rounds_per_agent));
        }
    }
    std::printf("soak: store: %zu records, each under the session of the agent that sent it\n", records);
}

// ---- The diagnostic log ------------------------------------------------------------------

// The rejected session id of one login: "[WWW-NNNNN]" then the writer's letter, to `size`
// bytes. Its "[" makes the login reply's id one the agent rejects and logs.
std::string log_entry(int writer, int n, std::size_t size) {
    char head[32];
    std::snprintf(head, sizeof head, "[%03d-%05d]", writer, n);
    std::string entry = head;
    entry.resize(size, static_cast<char>('a' + writer % 26));
    return entry;
}

// Rejected logins of writers first..first+threads-1, each on a thread of its own.
bool write_rejected_logins(const std::string &key, const std::string &log, int first, int threads, int logins) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, writer = first + t] {
            Agent agent;
            agent.set_option("diagnostic_log", log);
            for (int n = 0; n < logins; ++n) {
                const std::string result = agent.InitTrans(std::to_string(writer) + "/" + std::to_string(n), key);
                if (result != "1103^初始化审核失败!") ok = false;
            }
        });
    }
    for (std::thread &w : workers) w.join();
    return ok;
}

void check_log(const Options &o, int writers, const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t expected = static_cast<std::size_t>(writers) * o.log_logins;
    std::vector<std::vector<bool>> seen(static_cast<std::size_t>(writers),
                                        std::vector<bool>(static_cast<std::size_t>(o.log_logins)));
    std::size_t whole = 0;
    for (std::size_t at = 0; at + o.log_entry <= log.size(); at += o.log_entry) {
        int writer = -1, n = -1;
        if (std::sscanf(log.c_str() + at, "[%3d-%5d]", &writer, &n) != 2 || writer < 0 || writer >= writers || n < 0 ||
            n >= o.log_logins || log.compare(at, o.log_entry, log_entry(writer, n, o.log_entry)) != 0 ||
            seen[writer][n]) {
            report.fail("diagnostic log: the entry at byte " + std::to_string(at) + " is not whole");
            break;
        }
        seen[writer][n] = true;
        ++whole;
    }
    if (log.size() != expected * o.log_entry || whole != expected)
        report.fail("diagnostic log: " + std::to_string(log.size()) + " bytes, " + std::to_string(whole) +
                    " whole entries of " + std::to_string(expected));
    std::printf("soak: diagnostic log: %d processes x %d threads x %d rejected logins: %zu entries of %zu bytes, "
                "%s\n",
                o.log_processes + 1, o.log_threads, o.log_logins, whole, o.log_entry,
                whole == expected ? "none interleaved" : "INTERLEAVED");
}

void run_log_phase(const Options &o, const fs::path &dir) {
    const std::string log = (dir / "korvane.log").string();
    test::TestService service;
    service.reply_with([&o](const test::RecordedRequest &request) {
        // The device id is "writer/n"; the reply's session id is that login's entry.
        const auto at = request.body.find("<strDeviceId>");
        int writer = 0, n = 0;
        if (at != std::string::npos) std::sscanf(request.body.c_str() + at + 13, "%d/%d", &writer, &n);
        return test::soap_reply("0000^" + log_entry(writer, n, o.log_entry));
    });
    const std::string key = service.key();
    std::vector<pid_t> children;
    const std::string threads = std::to_string(o.log_threads);
    const std::string logins = std::to_string(o.log_logins);
    for (int p = 1; p <= o.log_processes; ++p) {
        const std::string first = std::to_string(p * o.log_threads);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child runs this program again, so that it starts with one thread of its own.
            ::execl("/proc/self/exe", "korvane_soak", "--log-child", key.c_str(), log.c_str(), first.c_str(),
                    threads.c_str(), logins.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (pid > 0) children.push_back(pid);
        else report.fail("fork");
    }
    if (!write_rejected_logins(key, log, 0, o.log_threads, o.log_logins))
        report.fail("diagnostic log: a rejected login did not give 1103");
    for (const pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            report.fail("diagnostic log: a writing process failed");
    }
    check_log(o, (o.log_processes + 1) * o.log_threads, log);
    const auto mode = fs::status(log).permissions();
    if (mode != (fs::perms::owner_read | fs::perms::owner_write)) report.fail("diagnostic log: not mode 0600");
}

// ---- The whole run -------------------------------------------------------------------------

int soak(const Options &o) {
    char pattern[] = "/tmp/korvane-soak-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;

    service::Settings settings;
    settings.store = dir / "store";
    settings.answers.sync_time = "2024-06-11 08:30:00";
    settings.http.threads = static_cast<unsigned>(o.agents) + 2;
    // The inspector's journal is memory the service keeps on purpose, bounded; a small bound
    // fills during the warm-up, so that resident memory measures the agents alone.
    settings.journal.entries = 32;
    service::Service service(settings);
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "soak: the embedded service did not start: %s\n", error.c_str());
        return 1;
    }
    test::TestService hostile;
    const std::vector<Hostile> hostiles = hostile_replies();
    hostile.reply_with([&hostiles](const test::RecordedRequest &request) {
        const auto at = request.body.find("<strEnvId>");
        const auto colon = request.body.find(':', at);
        const std::size_t which = at == std::string::npos ? 0 : std::strtoul(request.body.c_str() + colon + 1, nullptr, 10);
        return hostiles[which % hostiles.size()].reply;
    });

    std::vector<AgentRun> runs(static_cast<std::size_t>(o.agents));
    std::vector<Agent> agents(static_cast<std::size_t>(o.agents));
    for (int i = 0; i < o.agents; ++i) {
        AgentRun &run = runs[static_cast<std::size_t>(i)];
        run.index = i;
        run.device = "soak-" + two_digits(i);
        const fs::path folder = dir / run.device;
        fs::create_directories(folder);
        run.picture = (folder / "picture 1.jpg").string();
        run.video = (folder / "video.mp4").string();
        std::ofstream(run.picture, std::ios::binary) << std::string(20000 + 37 * static_cast<std::size_t>(i), static_cast<char>('A' + i));
        std::ofstream(run.video, std::ios::binary) << std::string(90000 + 11 * static_cast<std::size_t>(i), static_cast<char>('a' + i));
        agents[static_cast<std::size_t>(i)].set_option("diagnostic_log", "");
    }

    auto run_rounds = [&](int first, int count) {
        std::vector<std::thread> threads;
        for (int i = 0; i < o.agents; ++i) {
            threads.emplace_back([&, i] {
                for (int r = first; r < first + count; ++r) {
                    one_round(agents[static_cast<std::size_t>(i)], runs[static_cast<std::size_t>(i)], r, service,
                              hostile, hostiles);
                    hostile.clear();
                }
            });
        }
        for (std::thread &t : threads) t.join();
    };

    // The first round settles what lives for the whole process (libcurl's and OpenSSL's global
    // state, the allocator's arenas); the figures are taken after it.
    run_rounds(0, 1);
    const Figures before = settled();
    const auto started = Clock::now();
    run_rounds(1, o.rounds);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const Figures after = settled();

    std::uint64_t calls = 0, answered = 0, refused = 0, failed = 0;
    for (const AgentRun &run : runs) {
        calls += run.calls;
        answered += run.answered;
        refused += run.refused;
        failed += run.failed;
    }
    std::printf("soak: %d agents on %d threads x %d rounds (+1 warm-up): %llu calls in %.1f s "
                "(%llu answered, %llu refused, %llu failed by a hostile service, all as expected)\n",
                o.agents, o.agents, o.rounds, static_cast<unsigned long long>(calls), seconds,
                static_cast<unsigned long long>(answered), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(failed));
    // qemu-user keeps some hundred KiB of its own for every thread a program ever made, and
    // the service makes one per connection: its resident memory is not the agents'.
    const bool emulated = test::under_user_mode_emulator();
    const bool rss_checked = o.rss_slack_mib >= 0 && !emulated;
    const std::string slack = rss_checked ? "slack " + std::to_string(o.rss_slack_mib) + " MiB"
                              : emulated && o.rss_slack_mib >= 0
                                  ? "skipped: under a user-mode emulator, which keeps memory of its own for every "
                                    "thread ever made"
                                  : "not checked here";
    std::printf("soak: open descriptors %zu -> %zu, threads %zu -> %zu, resident memory %.1f MiB -> %.1f MiB (%s)\n",
                before.fds, after.fds, before.threads, after.threads, before.rss_kib / 1024.0, after.rss_kib / 1024.0,
                slack.c_str());
    if (after.fds != before.fds) report.fail("open descriptors changed");
    if (after.threads != before.threads) report.fail("threads changed");
    if (rss_checked && after.rss_kib - before.rss_kib > o.rss_slack_mib * 1024)
        report.fail("resident memory grew past the slack");

    service.stop();
    check_store(service, runs, o.rounds + 1);
    if (o.log_processes >= 0 && o.log_logins > 0) run_log_phase(o, dir);

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::printf("soak: %s\n", report.failures() == 0 ? "passed" : "FAILED");
    return report.failures() == 0 ? 0 : 1;
}

int to_int(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

}  // namespace
}  // namespace korvane::soak

int main(int argc, char **argv) {
    using namespace korvane::soak;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 7 && std::strcmp(argv[1], "--log-child") == 0)
        return write_rejected_logins(argv[2], argv[3], to_int(argv[4]), to_int(argv[5]), to_int(argv[6])) ? 0 : 1;
    Options o;
    if (const char *rounds = std::getenv("KORVANE_SOAK_ROUNDS")) o.rounds = to_int(rounds);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = to_int(argv[i + 1]);
        if (name == "--agents") o.agents = value;
        else if (name == "--rounds") o.rounds = value;
        else if (name == "--log-processes") o.log_processes = value;
        else if (name == "--log-threads") o.log_threads = value;
        else if (name == "--log-logins") o.log_logins = value;
        else if (name == "--rss-slack-mib") o.rss_slack_mib = value;
        else {
            std::fprintf(stderr, "usage: korvane_soak [--agents N] [--rounds N] [--log-processes N] "
                                 "[--log-threads N] [--log-logins N] [--rss-slack-mib N, -1: unchecked]\n");
            return 2;
        }
    }
    if (o.agents < 1 || o.agents > 64 || o.rounds < 1 || o.log_threads < 1 || o.log_processes < 0) return 2;
    return soak(o);
}
