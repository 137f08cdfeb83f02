// bench_calls.cpp - one call, end to end, on a new loopback connection: the agent against
// libcurl driven bare, gSOAP and raw sockets (the same request, the same sink), and calls
// per second on one and two threads.
//
// The clients take turns call by call ("rounds"), so that whatever the machine does at a
// given moment falls on all of them alike; every repetition yields its own ratios, and the
// summary takes their medians. A virtual machine's speed can change twofold within seconds
// (a vCPU woken from idle, a busy neighbour); benchmarks run one after the other would
// compare different machines.
#include "world.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

namespace korvane::bench {
namespace {

constexpr int kRepetitions = 30;

bool is_fixed_reply(const std::string &body) { return result_of(body) == kResultText; }

PostSpec query_spec() {
    return {world().sink.url(), "uri:queryLimitSpeed", "text/xml; charset=utf-8", kQueryTimeoutMs};
}

PostSpec mobile_spec() {
    return {world().sink.url(), "uri:writeMobileEPVInfo", world().mobile.header("Content-Type"), 0};
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One contestant of a round: a name, one call, and the sink it calls.
struct Client {
    std::string name;
    std::function<bool()> call;
    Sink *sink;
};

// What a ratio of a round divides: the per-call time of `over` by that of `under`.
struct Ratio {
    std::string name;
    std::string over, under;
};

// Runs the clients in turn, rotating who goes first, and sets the counters "<name> us"
// (wall time per call), "<name> cpu" (this thread's CPU time per call), "<name> sink" (the
// sink's CPU per call) and each ratio.
void run_round(benchmark::State &state, std::vector<Client> &clients, const std::vector<Ratio> &ratios) {
    const std::size_t n = clients.size();
    std::vector<double> wall(n), cpu(n), sink(n);
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (turn + k) % n;
            Client &c = clients[i];
            const double sink_before = c.sink->cpu_seconds();
            const double cpu_before = thread_cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            const bool ok = c.call();
            const auto end = std::chrono::steady_clock::now();
            cpu[i] += thread_cpu_seconds() - cpu_before;
            sink[i] += c.sink->cpu_seconds() - sink_before;
            wall[i] += std::chrono::duration<double>(end - start).count();
            if (!ok) {
                state.SkipWithError((c.name + " failed").c_str());
                return;
            }
        }
        ++turn;
    }
    const double calls = static_cast<double>(state.iterations());
    auto index = [&](const std::string &name) {
        for (std::size_t i = 0; i < n; ++i)
            if (clients[i].name == name) return i;
        return n;
    };
    for (std::size_t i = 0; i < n; ++i) {
        state.counters[clients[i].name + " us"] = wall[i] / calls * 1e6;
        state.counters[clients[i].name + " cpu"] = cpu[i] / calls * 1e6;
        state.counters[clients[i].name + " sink"] = sink[i] / calls * 1e6;
    }
    for (const Ratio &r : ratios) {
        const std::size_t a = index(r.over), b = index(r.under);
        if (a < n && b < n) {
            state.counters[r.name] = wall[a] / wall[b];
            state.counters[r.name + " cpu"] = cpu[a] / cpu[b];
        }
    }
}

// --- QueryLimitSpeed ----------------------------------------------------------------------

void query_round(benchmark::State &state) {
    World &w = world();
    auto agent = w.logged_in_agent();
    auto agent2 = w.logged_in_agent(&w.second_sink);
    auto agent_curl = w.logged_in_agent(nullptr, "curl");
    BareCurl fresh(Handles::fresh), kept(Handles::kept), kept_multi(Handles::kept_multi);
    GsoapClient gsoap_default(false), gsoap_buffered(true);
    const PostSpec spec = query_spec();
    const std::string &body = w.query.body;
    const std::string request = w.query.head + w.query.body;
    const std::string url = w.sink.url();
    // The session id the agent sends: the digits after "0000," of the login reply.
    const std::string sid(kResultText.substr(5));
    std::string reply;
    auto curl = [&](BareCurl &c) {
        reply.clear();
        return c.post(spec, body, reply) == 200 && is_fixed_reply(reply);
    };
    auto gsoap = [&](GsoapClient &c) {
        bool ok = false;
        return c.query_limit_speed(url, sid.c_str(), kDeviceId, kDirectId, kCarType, ok) == kResultText && ok;
    };
    std::vector<Client> clients{
        {"agent", [&] { return agent->QueryLimitSpeed(kDeviceId, kDirectId, kCarType) == kResultText; }, &w.sink},
        {"agent_curl", [&] { return agent_curl->QueryLimitSpeed(kDeviceId, kDirectId, kCarType) == kResultText; },
         &w.sink},
        {"curl_new", [&] { return curl(fresh); }, &w.sink},
        {"curl_kept", [&] { return curl(kept); }, &w.sink},
        {"curl_kept_multi", [&] { return curl(kept_multi); }, &w.sink},
        {"gsoap_default", [&] { return gsoap(gsoap_default); }, &w.sink},
        {"gsoap_buffered", [&] { return gsoap(gsoap_buffered); }, &w.sink},
        {"raw", [&] { return raw_call(w.sink.port(), request, reply) && is_fixed_reply(reply); }, &w.sink},
        {"agent@2nd", [&] { return agent2->QueryLimitSpeed(kDeviceId, kDirectId, kCarType) == kResultText; },
         &w.second_sink},
        {"raw@2nd", [&] { return raw_call(w.second_sink.port(), request, reply) && is_fixed_reply(reply); },
         &w.second_sink},
    };
    run_round(state, clients,
              {{"r1", "agent", "curl_new"},
               {"r3_default", "gsoap_default", "agent"},
               {"r3_buffered", "gsoap_buffered", "agent"},
               {"r3b", "agent", "raw"},
               {"r1_curl", "agent_curl", "curl_new"},
               {"r3_default_curl", "gsoap_default", "agent_curl"},
               {"r3_buffered_curl", "gsoap_buffered", "agent_curl"},
               {"r3b_curl", "agent_curl", "raw"},
               {"r3b@2nd", "agent@2nd", "raw@2nd"},
               {"kept_over_new", "curl_kept", "curl_new"},
               {"kept_multi_over_new", "curl_kept_multi", "curl_new"},
               {"agent_over_kept", "agent", "curl_kept"},
               {"curl_new_over_raw", "curl_new", "raw"},
               {"curl_kept_over_raw", "curl_kept", "raw"},
               {"gsoap_buffered_over_raw", "gsoap_buffered", "raw"}});
}

// --- writeMobileEPVInfo without attachments -----------------------------------------------

void mobile_round(benchmark::State &state) {
    World &w = world();
    if (!w.mobile_failure.empty()) {
        state.SkipWithError(w.mobile_failure.c_str());
        return;
    }
    auto agent = w.logged_in_agent();
    auto agent_curl = w.logged_in_agent(nullptr, "curl");
    BareCurl fresh(Handles::fresh), kept(Handles::kept), streaming(Handles::fresh);
    const PostSpec spec = mobile_spec();
    const std::string &body = w.mobile.body;
    // The same bytes pulled through a read callback, as a streamed body is sent.
    auto streamed_body = UploadBody::from_capture(w.mobile, {});
    if (!streamed_body) {
        state.SkipWithError("the agent's DIME request has an unexpected shape");
        return;
    }
    std::string reply;
    auto curl = [&](BareCurl &c) {
        reply.clear();
        return c.post(spec, body, reply) == 200 && is_fixed_reply(reply);
    };
    std::vector<Client> clients{
        {"agent", [&] { return call_mobile(*agent, nullptr) == kResultText; }, &w.sink},
        {"agent_curl", [&] { return call_mobile(*agent_curl, nullptr) == kResultText; }, &w.sink},
        {"curl_new", [&] { return curl(fresh); }, &w.sink},
        {"curl_kept", [&] { return curl(kept); }, &w.sink},
        {"curl_new_streamed",
         [&] {
             reply.clear();
             return streaming.upload(spec, *streamed_body, reply) == 200 && is_fixed_reply(reply);
         },
         &w.sink},
    };
    run_round(state, clients,
              {{"r2", "agent", "curl_new"},
               {"r2_curl", "agent_curl", "curl_new"},
               {"streamed_over_memory", "curl_new_streamed", "curl_new"},
               {"agent_over_kept", "agent", "curl_kept"}});
}

// --- Calls per second on one and two threads ----------------------------------------------

// Runs `threads` threads making calls for `span`; returns calls per second.
double run_phase(std::vector<std::function<bool()>> &callers, std::size_t threads, std::chrono::milliseconds span,
                 bool &failed) {
    std::atomic<bool> go{false};
    std::vector<std::uint64_t> counts(threads);
    std::vector<std::thread> pool;
    std::chrono::steady_clock::time_point start, deadline;
    std::atomic<bool> any_failed{false};
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            while (std::chrono::steady_clock::now() < deadline) {
                if (!callers[t]()) {
                    any_failed = true;
                    return;
                }
                ++counts[t];
            }
        });
    }
    start = std::chrono::steady_clock::now();
    deadline = start + span;
    go.store(true, std::memory_order_release);
    for (std::thread &t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failed = failed || any_failed;
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    return static_cast<double>(total) / elapsed;
}

void rate_round(benchmark::State &state) {
    World &w = world();
    // Each thread its own agent, and its own bare libcurl client.
    std::vector<std::unique_ptr<Agent>> agents;
    std::vector<std::unique_ptr<BareCurl>> curls;
    std::vector<std::string> replies(2);
    const PostSpec spec = query_spec();
    std::vector<std::unique_ptr<Agent>> curl_agents;
    std::vector<std::function<bool()>> agent_calls, curl_calls, curl_agent_calls;
    for (std::size_t t = 0; t < 2; ++t) {
        agents.push_back(w.logged_in_agent());
        curl_agents.push_back(w.logged_in_agent(nullptr, "curl"));
        curls.push_back(std::make_unique<BareCurl>(Handles::fresh));
    }
    for (std::size_t t = 0; t < 2; ++t) {
        agent_calls.push_back([&, t] { return agents[t]->QueryLimitSpeed(kDeviceId, kDirectId, kCarType) == kResultText; });
        curl_agent_calls.push_back(
            [&, t] { return curl_agents[t]->QueryLimitSpeed(kDeviceId, kDirectId, kCarType) == kResultText; });
        curl_calls.push_back([&, t] {
            replies[t].clear();
            return curls[t]->post(spec, w.query.body, replies[t]) == 200 && is_fixed_reply(replies[t]);
        });
    }
    struct Phase {
        std::vector<std::function<bool()>> *callers;
        std::size_t threads;
        double rate_sum = 0, sink_busy_sum = 0;
    };
    std::vector<Phase> phases{{&agent_calls, 1},      {&agent_calls, 2},      {&curl_calls, 1},
                              {&curl_calls, 2},       {&curl_agent_calls, 1}, {&curl_agent_calls, 2}};
    constexpr std::chrono::milliseconds kSpan{60};
    bool failed = false;
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < phases.size(); ++k) {
            Phase &p = phases[(turn + k) % phases.size()];
            const double sink_before = w.sink.cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            p.rate_sum += run_phase(*p.callers, p.threads, kSpan, failed);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            p.sink_busy_sum += (w.sink.cpu_seconds() - sink_before) / wall;
        }
        ++turn;
        if (failed) {
            state.SkipWithError("a call failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["agent 1t"] = phases[0].rate_sum / n;
    state.counters["agent 2t"] = phases[1].rate_sum / n;
    state.counters["curl 1t"] = phases[2].rate_sum / n;
    state.counters["curl 2t"] = phases[3].rate_sum / n;
    state.counters["agent_curl 1t"] = phases[4].rate_sum / n;
    state.counters["agent_curl 2t"] = phases[5].rate_sum / n;
    state.counters["agent_curl scaling"] = phases[5].rate_sum / phases[4].rate_sum;
    state.counters["sink busy agent 2t"] = phases[1].sink_busy_sum / n;
    // Two agents against two bare libcurl clients that share nothing by construction: with both
    // CPUs full, a lock or any other shared state in the agent would hold it well below.
    state.counters["r6"] = phases[1].rate_sum / phases[3].rate_sum;
    state.counters["agent scaling"] = phases[1].rate_sum / phases[0].rate_sum;
    state.counters["curl scaling"] = phases[3].rate_sum / phases[2].rate_sum;
}

BENCHMARK(query_round)->Name("round/QueryLimitSpeed")->Repetitions(kRepetitions)->MinTime(0.5)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(mobile_round)->Name("round/writeMobileEPVInfo")->Repetitions(kRepetitions)->MinTime(0.3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(rate_round)->Name("round/calls_per_second")->Repetitions(20)->Iterations(3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::bench
