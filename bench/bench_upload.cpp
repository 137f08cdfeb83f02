// bench_upload.cpp - writeMobileEPVInfo with six 2 MiB pictures and a 1 GiB video: the
// agent's upload against libcurl sending the same bytes from the same files, and the peak
// resident memory of a process making that call with the big video and with a small one.
#include "bench_upload.hpp"

#include "world.hpp"

#include <benchmark/benchmark.h>

#include <korvane/device_key.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>

extern char **environ;

namespace korvane::bench {
namespace {

constexpr std::uint64_t kBigVideo = 1ull << 30;
constexpr std::uint64_t kSmallVideo = 1ull << 20;

// The big upload as the agent sent it, and the same body rebuilt for bare libcurl.
struct UploadCase {
    UploadFiles files;
    CapturedRequest shape;
    std::unique_ptr<UploadBody> replay;
    std::string failure;  // why the case cannot run
};

PostSpec upload_spec(const CapturedRequest &request) {
    return {world().sink.url(), "uri:writeMobileEPVInfo", request.header("Content-Type"), 0};
}

// Sends one upload through the agent with the sink capturing it, and rebuilds its body.
std::string capture_upload(const UploadFiles &files, CapturedRequest &shape,
                           std::unique_ptr<UploadBody> &replay) {
    auto agent = world().logged_in_agent();
    world().sink.capture_next();
    const std::string result = call_mobile(*agent, &files);
    if (result != kResultText) return "the agent's upload returned \"" + result + "\"";
    if (!world().sink.wait_for_capture(shape)) return "the sink caught no upload";
    replay = UploadBody::from_capture(shape, files.all());
    if (!replay) return "the agent's DIME request does not fit the files (records or length)";
    return {};
}

// Checks on a small upload, byte for byte, that bare libcurl sends what the agent sent.
std::string check_replay() {
    const UploadFiles files = world().upload_files(kSmallVideo);
    CapturedRequest agent_request, curl_request;
    std::unique_ptr<UploadBody> replay;
    if (std::string failure = capture_upload(files, agent_request, replay); !failure.empty())
        return failure;
    BareCurl curl(Handles::fresh);
    std::string reply;
    world().sink.capture_next();
    if (curl.upload(upload_spec(agent_request), *replay, reply) != 200)
        return "bare libcurl could not send the rebuilt upload";
    if (!world().sink.wait_for_capture(curl_request)) return "the sink caught no rebuilt upload";
    if (curl_request.body.empty() || curl_request.body != agent_request.body) {
        std::size_t at = 0;
        while (at < curl_request.body.size() && at < agent_request.body.size() &&
               curl_request.body[at] == agent_request.body[at])
            ++at;
        return "the rebuilt upload differs from the agent's at byte " + std::to_string(at) + " of " +
               std::to_string(agent_request.body.size()) + " (rebuilt: " +
               std::to_string(curl_request.body.size()) + " bytes)";
    }
    return {};
}

UploadCase &upload_case() {
    static UploadCase c = [] {
        UploadCase made;
        if (!world().mobile_failure.empty()) {
            made.failure = world().mobile_failure;
            return made;
        }
        made.failure = check_replay();
        if (!made.failure.empty()) return made;
        made.files = world().upload_files(kBigVideo);
        made.failure = capture_upload(made.files, made.shape, made.replay);
        return made;
    }();
    return c;
}

// While the upload rounds run, the calling thread keeps to the first CPU and the sink to the
// last, so that a round does not depend on where the scheduler happened to put the two (on a
// two-CPU machine they otherwise meet on one CPU now and then, and a single upload's figure
// halves); on one CPU nothing is pinned.
class PinnedApart {
public:
    PinnedApart() {
        const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (cpus < 2 || ::pthread_getaffinity_np(::pthread_self(), sizeof old_, &old_) != 0) return;
        cpu_set_t first;
        CPU_ZERO(&first);
        CPU_SET(0, &first);
        pinned_ = ::pthread_setaffinity_np(::pthread_self(), sizeof first, &first) == 0 &&
                  world().sink.pin_to(static_cast<int>(cpus - 1));
    }
    ~PinnedApart() {
        if (!pinned_) return;
        ::pthread_setaffinity_np(::pthread_self(), sizeof old_, &old_);
        world().sink.pin_to(-1);
    }
    PinnedApart(const PinnedApart &) = delete;
    PinnedApart &operator=(const PinnedApart &) = delete;

private:
    cpu_set_t old_{};
    bool pinned_ = false;
};

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One upload by the agent (its own transport, sendfile), one by the agent on libcurl and one
// by bare libcurl per repetition, the first of them rotating, each timed on its own (wall
// time, and CPU time of the calling thread); "r5" is the agent's throughput over bare
// libcurl's, "r5 cpu" its CPU time over bare libcurl's.
void upload_round(benchmark::State &state) {
    UploadCase &c = upload_case();
    if (!c.failure.empty()) {
        state.SkipWithError(c.failure.c_str());
        return;
    }
    static int round = 0;  // which goes first, from one repetition to the next
    auto agent = world().logged_in_agent();
    auto agent_curl = world().logged_in_agent(nullptr, "curl");
    BareCurl curl(Handles::fresh);
    const PostSpec spec = upload_spec(c.shape);
    std::string reply;
    PinnedApart pinned;
    double seconds[3] = {}, cpu[3] = {};
    const char *const names[3] = {"the agent's upload", "the agent's upload over libcurl", "bare libcurl's upload"};
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int who = (k + round) % 3;
            const double cpu_before = thread_cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            bool ok;
            if (who == 0) {
                ok = call_mobile(*agent, &c.files) == kResultText;
            } else if (who == 1) {
                ok = call_mobile(*agent_curl, &c.files) == kResultText;
            } else {
                reply.clear();
                ok = curl.upload(spec, *c.replay, reply) == 200 && result_of(reply) == kResultText;
            }
            seconds[who] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cpu[who] += thread_cpu_seconds() - cpu_before;
            if (!ok) {
                state.SkipWithError((std::string(names[who]) + " failed").c_str());
                return;
            }
        }
    }
    ++round;
    const double bytes = static_cast<double>(c.shape.body_length) * static_cast<double>(state.iterations());
    state.counters["agent MiB/s"] = bytes / seconds[0] / 1048576.0;
    state.counters["agent_curl MiB/s"] = bytes / seconds[1] / 1048576.0;
    state.counters["curl MiB/s"] = bytes / seconds[2] / 1048576.0;
    state.counters["agent cpu ms"] = cpu[0] / static_cast<double>(state.iterations()) * 1e3;
    state.counters["agent_curl cpu ms"] = cpu[1] / static_cast<double>(state.iterations()) * 1e3;
    state.counters["curl cpu ms"] = cpu[2] / static_cast<double>(state.iterations()) * 1e3;
    state.counters["r5"] = seconds[2] / seconds[0];
    state.counters["r5 cpu"] = cpu[0] / cpu[2];
    state.counters["r5_curl"] = seconds[2] / seconds[1];
    state.counters["r5_curl cpu"] = cpu[1] / cpu[2];
    state.counters["body MiB"] = static_cast<double>(c.shape.body_length) / 1048576.0;
}

BENCHMARK(upload_round)->Name("round/upload_1GiB")->Iterations(1)->Repetitions(16)->UseRealTime()
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Runs this program as a child that makes one upload; returns its peak RSS in KiB or -1.
long child_peak_kib(const std::string &dir, std::uint64_t video_bytes, std::string &failure) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const std::string port = std::to_string(world().sink.port());
    const std::string size = std::to_string(video_bytes);
    std::vector<std::string> args{"/proc/self/exe", "--rss-child", port, dir, size};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[256];
    ssize_t n;
    while (spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        failure = "the upload child failed: " + output;
        return -1;
    }
    return std::strtol(output.c_str(), nullptr, 10);
}

}  // namespace

PeakMemory measure_peak_memory() {
    PeakMemory m;
    if (!world().mobile_failure.empty()) {
        m.failure = world().mobile_failure;
        return m;
    }
    const std::string &dir = world().temp_dir();
    world().upload_files(kSmallVideo);
    world().upload_files(kBigVideo);
    // Twice each, the smaller peak kept: a stray page fault should not decide.
    for (int round = 0; round < 2; ++round) {
        const long small = child_peak_kib(dir, kSmallVideo, m.failure);
        const long big = child_peak_kib(dir, kBigVideo, m.failure);
        if (small < 0 || big < 0) return m;
        m.small_kib = m.small_kib < 0 ? small : std::min(m.small_kib, small);
        m.big_kib = m.big_kib < 0 ? big : std::min(m.big_kib, big);
    }
    return m;
}

int rss_child(int argc, char **argv) {
    if (argc < 5) return 2;
    const std::string url = "http://127.0.0.1:" + std::string(argv[2]) + "/korvane";
    const UploadFiles files = upload_file_names(argv[3], std::strtoull(argv[4], nullptr, 10));
    Agent agent;
    agent.set_option("diagnostic_log", "");
    if (agent.InitTrans(kDeviceId, encode_device_key(url, 0x3C)) != kResultText) return 3;
    const std::string result = call_mobile(agent, &files);
    if (result != kResultText) {
        std::printf("%s\n", result.c_str());
        return 4;
    }
    std::printf("%ld\n", vm_hwm_kib());
    return 0;
}

std::string check_upload_replay() {
    if (!world().mobile_failure.empty()) return world().mobile_failure;
    return check_replay();
}

}  // namespace korvane::bench
