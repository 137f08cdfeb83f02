// main.cpp - runs the benchmarks (all repetitions shuffled together, so that the machine's
// drift falls on every client alike) and prints the ratios with their goals.
#include "bench_upload.hpp"
#include "world.hpp"

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace korvane::bench {
// Measures the agent against its peers and reports, or checks or profiles them, depending on the
// arguments. main() takes its own flags out of the argument list, hands the rest to Google
// Benchmark, builds the shared world and then follows one path: the smoke test, the profiling loop
// or the full run. In the full run RatioReporter files each kept result in a map under a name, and
// print_summary() fetches figures from it through Summary by spelling the same names. A figure
// that is absent or failed travels as NaN up to the printed table. world() has to exist before any
// of the three paths starts and until print_summary() has returned.
void register_build_benchmarks();
namespace {

// What is kept of one benchmark. The times start as NaN, so an entry created only to hold an error
// has no time that could pass for a measured zero.
struct Result {
    double real_ns = NAN;
    double cpu_ns = NAN;  // of the thread that ran it
    // For a repeated benchmark these come from the median aggregate, so a ratio computed inside
    // each repetition arrives here as the median of the ratios, not as the ratio of two medians.
    std::map<std::string, double> counters;
    std::string error;
};

// Keeps the median of every repeated benchmark (the run itself when it ran once) while the
// console reporter shows them as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Counters inline rather than in columns: the benchmarks have different ones.
    explicit RatioReporter(bool color) : ConsoleReporter(color ? OO_Color : OO_None) {}
    // The library calls this several times for a repeated benchmark, first with the plain runs and
    // then with the aggregates. Everything is still passed on to the console reporter at the end;
    // the filter decides only what is stored.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const bool repeated = run.repetitions > 1;
            // With five repetitions the five plain runs and aggregates such as mean and stddev are
            // skipped and only the median is stored. A failed repetition gets past the filter,
            // because its error has to be recorded.
            if (repeated && !(run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") &&
                !run.error_occurred)
                continue;
            // Creates the entry on first sight. A later run with the same key overwrites the times
            // and the counters of the same name.
            Result &r = results[key(run)];
            if (run.error_occurred) {
                // The error is never cleared, so one failed repetition makes find() reject the
                // benchmark even if a median of the others follows.
                r.error = run.error_message;
                continue;
            }
            // The adjusted time is per iteration in the benchmark's own unit; dividing by the
            // units per second gives seconds, and 1e9 turns them into nanoseconds. For 250 us: 250
            // / 1e6 * 1e9 = 250000 ns.
            r.real_ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            r.cpu_ns = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            for (const auto &[name, counter] : run.counters) r.counters[name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Built from the function name and the thread count alone, so the repetitions and the
    // aggregate of a benchmark share one key. Arguments are left out: two benchmarks that differ
    // only in them would collide. The thread suffix is present for one thread too, and lookups
    // must spell it out.
    static std::string key(const Run &run) {
        return run.run_name.function_name + "/threads:" + std::to_string(run.threads);
    }
    // Returns nullptr alike for an unknown name, a recorded error and a time never set, so callers
    // need one test only. The pointer leads into the map and is good while the reporter lives.
    const Result *find(const std::string &name) const {
        const auto it = results.find(name);
        return it == results.end() || !it->second.error.empty() || std::isnan(it->second.real_ns)
                   ? nullptr
                   : &it->second;
    }
    std::map<std::string, Result> results;
};

// The line comes back without its newline; a file that cannot be opened gives an empty string.
std::string read_first_line(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The kernel gives this figure in units of 1024 bytes, hence the division by 1024 twice: 16777216
// becomes "16.0 GiB".
std::string mem_total() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("MemTotal:", 0) == 0) {
            // Nine is the length of "MemTotal:"; strtod skips the blanks that follow and stops at
            // the unit.
            const double kib = std::strtod(line.c_str() + 9, nullptr);
            char text[32];
            std::snprintf(text, sizeof text, "%.1f GiB", kib / (1024.0 * 1024.0));
            return text;
        }
    return "?";
}

// UTC rather than local time, so the start and end stamps of a run do not depend on the machine's
// time zone.
std::string now_utc() {
    char text[64];
    const std::time_t t = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
    return text;
}

// Takes the first processor's entry and skips the colon and the blank after it. Where the kernel
// lists no such line the answer is "?".
std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "?";
}

// Lookup by name that answers NaN instead of failing, so a run narrowed by a benchmark filter
// still prints a whole table. It keeps a reference, so the reporter must outlive it.
class Summary {
public:
    explicit Summary(const RatioReporter &r) : r_(r) {}

    double us(const std::string &name) const {
        const Result *x = r_.find(name);
        return x ? x->real_ns / 1e3 : NAN;
    }
    double cpu_ns(const std::string &name) const {
        const Result *x = r_.find(name);
        return x ? x->cpu_ns : NAN;
    }
    // NaN covers both a benchmark without a usable result and a counter the benchmark did not set.
    // A misspelled counter name therefore shows up as a missing figure, not as an error.
    double counter(const std::string &name, const std::string &c) const {
        const Result *x = r_.find(name);
        if (!x) return NAN;
        const auto it = x->counters.find(c);
        return it == x->counters.end() ? NAN : it->second;
    }
private:
    const RatioReporter &r_;
};

// Client instructions a call, counted by callgrind in runs of their own (scripts/bench.sh).
struct Instructions {
    // NaN means not given. A ratio with such a count is NaN as well.
    double agent = NAN, agent_curl = NAN, curl = NAN;
};

// "agent=N,agent_curl=N,curl=N"
Instructions parse_instructions(const std::string &text) {
    Instructions counts;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further comma find() gives npos, the largest value, and min() turns it into
        // the end of the text. The step to end + 1 then passes the end and stops the loop.
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        const std::size_t equals = item.find('=');
        if (equals != std::string::npos) {
            const double value = std::strtod(item.c_str() + equals + 1, nullptr);
            const std::string name = item.substr(0, equals);
            if (name == "agent") counts.agent = value;
            else if (name == "agent_curl") counts.agent_curl = value;
            else if (name == "curl") counts.curl = value;
        }
        at = end + 1;
    }
    return counts;
}

void print_summary(const RatioReporter &reporter, const PeakMemory &memory, const Instructions &instructions,
                   const std::string &command, const std::string &load_before, const std::string &started) {
    Summary s(reporter);
    // These must equal what RatioReporter::key() builds, thread suffix included. If a benchmark is
    // renamed and its name here is not, its rows turn into NaN without any other sign.
    const std::string q = "round/QueryLimitSpeed/threads:1", m = "round/writeMobileEPVInfo/threads:1",
                      r = "round/calls_per_second/threads:1", u = "round/upload_1GiB/threads:1";

    std::printf("\n==== korvane benchmark summary ====\n");
    utsname un{};
    uname(&un);
    std::printf("machine : %u CPUs (%s), %s memory, Linux %s\n", std::thread::hardware_concurrency(),
                cpu_model().c_str(), mem_total().c_str(), un.release);
    std::printf("run     : %s .. %s\n", started.c_str(), now_utc().c_str());
    // The second load is read now, after the benchmarks and the memory measurement; the first was
    // read before the world was made.
    std::printf("load    : before %s | after %s\n", load_before.c_str(), read_first_line("/proc/loadavg").c_str());
    std::printf("libcurl : %s\n", curl_version());
    std::printf("command : %s\n", command.c_str());
    std::printf("figures : clients take turns call by call; medians over the repetitions\n\n");

    std::printf("QueryLimitSpeed, new loopback connection per call   wall us   CPU us  sink CPU us\n");
    // Each name is the stem of three counters: "raw" reads "raw us", "raw cpu" and "raw sink". The
    // printed label and the counter names thus cannot drift apart.
    for (const char *c : {"agent", "agent_curl", "curl_new", "curl_kept", "curl_kept_multi", "gsoap_default",
                          "gsoap_buffered", "raw", "agent@2nd", "raw@2nd"}) {
        const std::string n = c;
        std::printf("  %-50s %8.1f %8.1f %8.1f\n", c, s.counter(q, n + " us"), s.counter(q, n + " cpu"),
                    s.counter(q, n + " sink"));
    }
    std::printf("writeMobileEPVInfo without files\n");
    for (const char *c : {"agent", "agent_curl", "curl_new", "curl_kept", "curl_new_streamed"}) {
        const std::string n = c;
        std::printf("  %-50s %8.1f %8.1f %8.1f\n", c, s.counter(m, n + " us"), s.counter(m, n + " cpu"),
                    s.counter(m, n + " sink"));
    }
    std::printf("  (agent = the agent on its own plain-http transport; agent_curl = the agent with transport=curl;\n"
                "   curl_*: bare libcurl with the transport's options; new = a new easy handle per call, kept = one\n"
                "   easy handle reset per call, kept_multi = a new easy handle on one kept multi handle; @2nd = against\n"
                "   the second sink build, %s)\n\n",
                world().second_sink.mode() == SinkMode::epoll ? "epoll" : "blocking workers");

    std::printf("Ratios (medians of the per-repetition ratios):                value   goal        CPU-time ratio\n");
    // Prints one row with its goal. A value equal to the limit counts as met: 0.60 against "<=
    // 0.65" is met, 1.35 against ">= 1.4" is MISSED. NaN is tested first because every comparison
    // with it is false and would read as MISSED. The verdict is only printed; it does not reach
    // the exit status.
    auto line = [&](const char *id, const char *what, double value, bool at_most, double limit, double cpu) {
        const char *verdict = std::isnan(value) ? "NOT MEASURED"
                              : (at_most ? value <= limit : value >= limit) ? "met" : "MISSED";
        std::printf("  %-3s %-55s %7.3f   %s %-5g %-12s", id, what, value, at_most ? "<=" : ">=", limit, verdict);
        if (!std::isnan(cpu)) std::printf(" %.3f", cpu);
        std::printf("\n");
    };
    // Chooses the gSOAP mode that is harder to beat. The ratios are gSOAP over agent, so the
    // smaller one belongs to the faster gSOAP: with 1.5 buffered and 2.1 default, the 1.5 is held
    // against the goal. A NaN on either side makes the comparison false and selects the default
    // mode. The suffix goes on the returned name as well.
    auto gsoap_best = [&](const std::string &suffix, std::string &label) {
        const bool buffered = s.counter(q, "r3_buffered" + suffix) <= s.counter(q, "r3_default" + suffix);
        label = buffered ? "buffered" : "default";
        return (buffered ? "r3_buffered" : "r3_default") + suffix;
    };
    std::string label, label_curl;
    // Chosen separately for the two transports, so the two labels may differ. Both calls must come
    // before the rows that print the labels, since they fill them in.
    const std::string r3 = gsoap_best("", label), r3_curl = gsoap_best("_curl", label_curl);
    const double instructions_ratio = instructions.agent / instructions.curl;
    // A negative size stands for a measurement that did not happen and must not enter the
    // subtraction. Otherwise KiB become MiB: 22528 - 20480 = 2048 KiB, printed as 2.0 and within
    // the limit of 8.
    const double grown_mib = memory.big_kib < 0 || memory.small_kib < 0
                                 ? NAN
                                 : static_cast<double>(memory.big_kib - memory.small_kib) / 1024.0;
    // Where the agent's time or cost is the numerator, smaller is better and the goal is an upper
    // limit. Row 3 has the agent below the line, and rows 5, 6 and 6b compare rates, so those
    // goals are lower limits. Swapping a ratio means swapping its flag too.
    line("1", "QueryLimitSpeed: agent / bare libcurl (new handle)", s.counter(q, "r1"), true, 0.65, s.counter(q, "r1 cpu"));
    line("3", ("QueryLimitSpeed: gSOAP (" + label + ", its faster mode) / agent").c_str(), s.counter(q, r3), false,
         1.4, s.counter(q, r3 + " cpu"));
    line("3b", "QueryLimitSpeed: agent / raw socket", s.counter(q, "r3b"), true, 1.15, s.counter(q, "r3b cpu"));
    line("i", "client instructions a call: agent / bare libcurl", instructions_ratio, true, 0.25, NAN);
    line("5", "upload 6 x 2 MiB + 1 GiB: agent / bare libcurl throughput", s.counter(u, "r5"), false, 1.2, NAN);
    line("5c", "upload: agent CPU time / bare libcurl CPU time", s.counter(u, "r5 cpu"), true, 0.5, NAN);
    line("5m", "upload: peak RSS, 1 GiB video minus 1 MiB video (MiB)", grown_mib, true, 8, NAN);
    line("6", "calls/s: agent on 2 threads / on 1 thread", s.counter(r, "agent scaling"), false, 1.8, NAN);
    line("2", "writeMobileEPVInfo, no files: agent / bare libcurl", s.counter(m, "r2"), true, 1.10,
         s.counter(m, "r2 cpu"));
    // The issue sets no figure here, only "no shared bottleneck": two agents on two threads
    // against two bare libcurl clients, which share nothing by construction.
    line("6b", "calls/s, 2 threads: two agents / two bare libcurl clients", s.counter(r, "r6"), false, 0.95, NAN);

    std::printf("\nThe same cases with the agent on libcurl (transport=curl), for comparison (no goals):\n");
    // Like line() but without goal and verdict, so an unmeasured value shows as a bare nan.
    auto plain = [](const char *id, const char *what, double value, double cpu) {
        std::printf("  %-3s %-55s %7.3f", id, what, value);
        if (!std::isnan(cpu)) std::printf("   CPU %.3f", cpu);
        std::printf("\n");
    };
    // The CPU ratio of each case lies under the name of its wall-time counter plus " cpu"; the
    // rows with a second figure rely on that.
    plain("1", "QueryLimitSpeed: agent_curl / bare libcurl (new handle)", s.counter(q, "r1_curl"),
          s.counter(q, "r1_curl cpu"));
    plain("3", ("QueryLimitSpeed: gSOAP (" + label_curl + ") / agent_curl").c_str(), s.counter(q, r3_curl),
          s.counter(q, r3_curl + " cpu"));
    plain("3b", "QueryLimitSpeed: agent_curl / raw socket", s.counter(q, "r3b_curl"), s.counter(q, "r3b_curl cpu"));
    plain("i", "client instructions a call: agent_curl / bare libcurl", instructions.agent_curl / instructions.curl,
          NAN);
    plain("5", "upload: agent_curl / bare libcurl throughput", s.counter(u, "r5_curl"), NAN);
    plain("5c", "upload: agent_curl CPU time / bare libcurl CPU time", s.counter(u, "r5_curl cpu"), NAN);
    plain("6", "calls/s: agent_curl on 2 threads / on 1 thread", s.counter(r, "agent_curl scaling"), NAN);
    plain("2", "writeMobileEPVInfo, no files: agent_curl / bare libcurl", s.counter(m, "r2_curl"),
          s.counter(m, "r2_curl cpu"));
    std::printf("\nDetails\n");
    std::printf("  handles : bare libcurl kept handle / new handle %.3f, new handle on a kept multi / new handle %.3f;"
                " agent / kept-handle libcurl %.3f (QueryLimitSpeed), %.3f (writeMobileEPVInfo)\n",
                s.counter(q, "kept_over_new"), s.counter(q, "kept_multi_over_new"), s.counter(q, "agent_over_kept"),
                s.counter(m, "agent_over_kept"));
    std::printf("  floor   : over the raw socket: bare libcurl new handle %.3f, kept handle %.3f, gSOAP buffered %.3f\n",
                s.counter(q, "curl_new_over_raw"), s.counter(q, "curl_kept_over_raw"),
                s.counter(q, "gsoap_buffered_over_raw"));
    std::printf("  gSOAP   : default (flush) / agent %.3f, buffered / agent %.3f\n", s.counter(q, "r3_default"),
                s.counter(q, "r3_buffered"));
    std::printf("  stream  : bare libcurl sending the writeMobileEPVInfo bytes through a read callback / from memory %.3f\n",
                s.counter(m, "streamed_over_memory"));
    // The busy figure is stored as a fraction and scaled here: 0.42 prints as 42%.
    std::printf("  sink    : %s; agent / raw %.3f there, %.3f against the second build; sink CPU per raw call %.1f us,"
                " busy %.0f%% while two agents ran flat out\n",
                world().sink.mode() == SinkMode::workers ? "blocking workers" : "epoll", s.counter(q, "r3b"),
                s.counter(q, "r3b@2nd"), s.counter(q, "raw sink"), 100 * s.counter(r, "sink busy agent 2t"));
    std::printf("  upload  : agent %.0f MiB/s (CPU %.0f ms), agent_curl %.0f MiB/s (CPU %.0f ms), bare libcurl %.0f MiB/s"
                " (CPU %.0f ms), body %.1f MiB; peak RSS %.1f MiB (1 MiB video), %.1f MiB (1 GiB video)%s%s\n",
                s.counter(u, "agent MiB/s"), s.counter(u, "agent cpu ms"), s.counter(u, "agent_curl MiB/s"),
                s.counter(u, "agent_curl cpu ms"), s.counter(u, "curl MiB/s"), s.counter(u, "curl cpu ms"),
                s.counter(u, "body MiB"), memory.small_kib / 1024.0, memory.big_kib / 1024.0,
                memory.failure.empty() ? "" : "; ", memory.failure.c_str());
    std::printf("  rate    : calls/s agent %.0f (1 thread), %.0f (2 threads, x%.2f); agent_curl %.0f, %.0f (x%.2f);"
                " bare libcurl %.0f, %.0f (x%.2f)\n",
                s.counter(r, "agent 1t"), s.counter(r, "agent 2t"), s.counter(r, "agent scaling"),
                s.counter(r, "agent_curl 1t"), s.counter(r, "agent_curl 2t"), s.counter(r, "agent_curl scaling"),
                s.counter(r, "curl 1t"), s.counter(r, "curl 2t"), s.counter(r, "curl scaling"));
    std::printf("  instr.  : client instructions a call (callgrind, QueryLimitSpeed): agent %.0f, agent_curl %.0f,"
                " bare libcurl %.0f%s\n",
                instructions.agent, instructions.agent_curl, instructions.curl,
                std::isnan(instructions.agent) ? " (not given: scripts/bench.sh measures them)" : "");

    std::printf("\n  4  request building alone, CPU ns per request (UTF-8 | GBK code page), envelope bytes:\n");
    // Walks the map instead of a fixed list, so a newly registered request appears by itself, in
    // the order of the names.
    for (const auto &[name, result] : reporter.results) {
        if (name.rfind("build/", 0) != 0 || name.find("/utf8/") == std::string::npos) continue;
        // Cuts the operation out between "build/" (6 characters) and "/utf8/": in
        // "build/QueryLimitSpeed/utf8/threads:1" the second part starts at 21, which leaves 15
        // characters. The GBK partner's key is built from the result. The "build/part/" entries
        // have no "/utf8/" in their names and are printed by themselves below.
        const std::string op = name.substr(6, name.find("/utf8/") - 6);
        const std::string gbk = "build/" + op + "/gbk/threads:1";
        std::printf("     %-24s %8.0f | %8.0f   %5.0f bytes\n", op.c_str(), result.cpu_ns,
                    reporter.find(gbk) ? reporter.find(gbk)->cpu_ns : NAN, s.counter(name, "envelope_bytes"));
    }
    std::printf("     parts: escaping a 40-byte text %.0f ns, GBK->UTF-8 of a text %.0f ns, reading the reply"
                " %.0f ns (UTF-8) / %.0f ns (GBK)\n",
                s.cpu_ns("build/part/escape_text/threads:1"), s.cpu_ns("build/part/gbk_to_utf8_text/threads:1"),
                s.cpu_ns("read/reply/utf8/threads:1"), s.cpu_ns("read/reply/gbk/threads:1"));
}

// One of each client against the sink, checking the answers: the build-time smoke test.
int run_smoke() {
    int failures = 0;
    auto check = [&](const char *what, bool ok) {
        std::printf("%-52s %s\n", what, ok ? "ok" : "FAILED");
        failures += ok ? 0 : 1;
    };
    // The world holds the agent's own requests; the libcurl and raw clients send those bytes,
    // while gSOAP builds its request from the arguments.
    World &w = world();
    std::printf("QueryLimitSpeed request: %zu bytes (head %zu, body %zu); writeMobileEPVInfo without files: "
                "%zu bytes; reply: %zu bytes (body %zu)\n",
                w.query.head.size() + w.query.body.size(), w.query.head.size(), w.query.body.size(),
                w.mobile.head.size() + w.mobile.body.size(), Sink::reply().size(),
                Sink::reply().size() - Sink::reply().find("\r\n\r\n") - 4);
    // The session id for gSOAP is the result text without its first five characters. It is copied
    // into a string because the client wants a terminated char pointer.
    const std::string sid(kResultText.substr(5));
    const PostSpec spec{w.sink.url(), "uri:queryLimitSpeed", "text/xml; charset=utf-8", kQueryTimeoutMs};
    std::string reply;
    check("agent QueryLimitSpeed", w.logged_in_agent()->QueryLimitSpeed(kDeviceId, kDirectId, kCarType) == kResultText);
    BareCurl fresh(Handles::fresh), kept(Handles::kept), kept_multi(Handles::kept_multi);
    check("bare libcurl, new handle", fresh.post(spec, w.query.body, reply) == 200 && result_of(reply) == kResultText);
    // Emptied before the next client, so that an answer left by the previous one cannot satisfy
    // the check.
    reply.clear();
    check("bare libcurl, kept handle", kept.post(spec, w.query.body, reply) == 200 && result_of(reply) == kResultText);
    for (int i = 0; i < 2; ++i) {  // twice: the second call runs on the kept multi handle
        reply.clear();
        check("bare libcurl, new handle on a kept multi handle",
              kept_multi.post(spec, w.query.body, reply) == 200 && result_of(reply) == kResultText);
    }
    // This reply still carries its HTTP headers, so the search begins at the blank line after
    // them. The && matters: the reply is cut only once raw_call() has succeeded, as substr()
    // throws when there is no blank line to find.
    check("raw socket", raw_call(w.sink.port(), w.query.head + w.query.body, reply) &&
                            result_of(reply.substr(reply.find("\r\n\r\n"))) == kResultText);
    for (const bool buffered : {false, true}) {
        GsoapClient gsoap(buffered);
        bool ok = false;
        const std::string text = gsoap.query_limit_speed(w.sink.url(), sid.c_str(), kDeviceId, kDirectId, kCarType, ok);
        check(buffered ? "gSOAP client, buffered" : "gSOAP client, default mode", ok && text == kResultText);
    }
    // Case 1 compares like with like only if bare libcurl sends the agent's request exactly.
    CapturedRequest bare;
    // Must be armed before the call it is to record. The chain below then runs in order: send,
    // wait until the sink has filled `bare`, and only then compare head and body.
    w.sink.capture_next();
    reply.clear();
    check("bare libcurl sends the agent's request byte for byte",
          fresh.post(spec, w.query.body, reply) == 200 && w.sink.wait_for_capture(bare) &&
              bare.head == w.query.head && bare.body == w.query.body);
    // If the world could not prepare this case it is reported as skipped and not counted as a
    // failure, so the smoke test can still succeed.
    if (w.mobile_failure.empty()) {
        // An empty text means the rebuilt body matched; otherwise it says what differed.
        const std::string replay = check_upload_replay();
        check("upload rebuilt for bare libcurl is the agent's, byte for byte", replay.empty());
        if (!replay.empty()) std::printf("  %s\n", replay.c_str());
    } else {
        std::printf("%-52s skipped (%s)\n", "writeMobileEPVInfo cases", w.mobile_failure.c_str());
    }
    return failures == 0 ? 0 : 1;
}

// The calls a profiler counts (callgrind's --toggle-collect names this function).
__attribute__((noinline)) long profile_calls(const std::function<bool()> &call, long count) {
    long failures = 0;
    for (long i = 0; i < count; ++i) failures += call() ? 0 : 1;
    return failures;
}

// A plain loop of one client's calls against the sink, for a profiler to watch:
// "--profile=QueryLimitSpeed:2000" (the agent), "QueryLimitSpeed@curl:N" (the agent with
// transport=curl), "writeMobileEPVInfo:N", or "curl:N" (bare libcurl, a new handle per call,
// sending the agent's QueryLimitSpeed request).
int run_profile_loop(const std::string &spec) {
    // "curl:500" gives "curl" and 500 calls; without a colon the count is 1000. Text that is no
    // number after the colon gives 0 calls, which ends as a success with nothing failed.
    const auto colon = spec.find(':');
    const std::string op = spec.substr(0, colon);
    const long count = colon == std::string::npos ? 1000 : std::strtol(spec.c_str() + colon + 1, nullptr, 10);
    // Made and logged in here, ahead of the counted loop, even when bare libcurl is chosen and the
    // agent stays idle. The suffix test wants the "@", so plain "curl" does not switch the agent's
    // transport.
    auto agent = world().logged_in_agent(nullptr, op.ends_with("@curl") ? "curl" : "auto");
    BareCurl curl(Handles::fresh);
    const PostSpec post{world().sink.url(), "uri:queryLimitSpeed", "text/xml; charset=utf-8", kQueryTimeoutMs};
    std::string reply;
    std::function<bool()> call;
    // Names are compared whole; whatever matches neither branch falls through to the agent's
    // QueryLimitSpeed.
    if (op == "writeMobileEPVInfo") {
        call = [&] { return call_mobile(*agent, nullptr) == kResultText; };
    } else if (op == "curl") {  // bare libcurl, for comparison
        call = [&] {
            // Success is judged by the text alone, not by the status from post(), so the previous
            // answer has to go first or a failed call would count as good.
            reply.clear();
            curl.post(post, world().query.body, reply);
            return result_of(reply) == kResultText;
        };
    } else {
        call = [&] { return agent->QueryLimitSpeed(kDeviceId, kDirectId, kCarType) == kResultText; };
    }
    const long failures = profile_calls(call, count);
    std::printf("%ld calls of %s, %ld failed\n", count, op.c_str(), failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char **argv) {
    using namespace korvane::bench;
    // Handled before any other argument and before the world exists, so a process started this way
    // does nothing but the work of rss_child(). The flag counts only as the first argument.
    if (argc >= 2 && std::strcmp(argv[1], "--rss-child") == 0) return rss_child(argc, argv);

    // The command as typed, for the summary; the interleaving option that may be added below does
    // not appear in it.
    std::string command;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) command += ' ';
        command += argv[i];
    }
    bool smoke = false, skip_memory = false, interleave_given = false, color = isatty(STDOUT_FILENO) != 0;
    std::string profile, instructions;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        // The program's own options are withheld from the library, which would reject them as
        // unknown. The loop starts at 0 because the library expects the program name in front.
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (std::strcmp(argv[i], "--skip-memory") == 0) skip_memory = true;
        else if (std::strncmp(argv[i], "--profile=", 10) == 0) profile = argv[i] + 10;
        else if (std::strncmp(argv[i], "--instructions=", 15) == 0) instructions = argv[i] + 15;
        else args.push_back(argv[i]);
        // Compared without the "=" and the value, so an explicit "=false" also counts as given and
        // is respected. The option itself stays in the list for the library.
        if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) interleave_given = true;
        // The library gets this option too, but RatioReporter is built here with its own colour
        // setting and has to be told separately.
        if (std::strcmp(argv[i], "--benchmark_color=false") == 0) color = false;
    }
    // A writable array, since the list holds plain char pointers and a string literal is const;
    // static, so the pointer stays good as long as the program runs.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!interleave_given) args.push_back(interleave);
    // Counted before the null pointer is added: like argv, the list ends in a null that is not
    // part of the count. Initialize() lowers the count as it removes the options it knows.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    // Read before the world and the benchmarks start, so the figure shows what else kept the
    // machine busy.
    const std::string load_before = [] {
        std::ifstream in("/proc/loadavg");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    const std::string started = now_utc();
    try {
        make_world();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvane_bench: %s\n", e.what());
        return 1;
    }
    // From here on the world exists, so each way out drops it. The smoke test wins if both options
    // are given, and an empty "--profile=" leads to the normal run.
    if (smoke || !profile.empty()) {
        const int rc = smoke ? run_smoke() : run_profile_loop(profile);
        drop_world();
        return rc;
    }
    register_build_benchmarks();
    RatioReporter reporter(color);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PeakMemory memory;
    // Done after the timed benchmarks, so the large uploads cannot disturb them.
    if (!skip_memory) memory = measure_peak_memory();
    else memory.failure = "not measured (--skip-memory)";
    // Has to come before drop_world(), because the summary asks world() for the modes of both
    // sinks. Missed goals leave the exit status at 0.
    print_summary(reporter, memory, parse_instructions(instructions), command, load_before, started);
    benchmark::Shutdown();
    drop_world();
    return 0;
}
