// bench_build.cpp - the agent's own work without the network: building each operation's
// request (serializer, escaping, code-page conversion off and on) and reading the reply.
#include "world.hpp"

#include "agent/agent_impl.hpp"
#include "agent/code_page.hpp"
#include "soap/reply_reader.hpp"
#include "soap/rpc_call.hpp"
#include "soap/xml_writer.hpp"

#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>

#include <benchmark/benchmark.h>

#include <deque>

namespace korvane::bench {
namespace {

// A plausible value for a parameter, by its element (UTF-8). Place names carry an "&" so
// that escaping has work to do.
std::string sample_text(const Parameter &parameter) {
    const std::string_view e = parameter.element;
    // The kind is tested before the element's name, so a key gets this 82-character text whatever
    // it is called.
    if (parameter.kind == ParameterKind::key) return "3C" + std::string(80, 'A');
    if (e.find("Path") != std::string_view::npos) return "/data/pic/20240601/320100100001/0001.jpg";
    // The tests match substrings and the first hit wins, so LicenseType and LicenseColor must come
    // before the plain "License" test; after it, both would receive a plate number.
    if (e.find("LicenseType") != std::string_view::npos) return "02";
    if (e.find("LicenseColor") != std::string_view::npos || e.find("CarColor") != std::string_view::npos)
        return "蓝";
    if (e.find("License") != std::string_view::npos) return "苏A12345";
    if (e.find("Name") != std::string_view::npos) return "中山路&北京东路交叉口";
    if (e.find("Time") != std::string_view::npos || e.find("Period") != std::string_view::npos)
        return "2024-06-01 12:00:00";
    if (e.find("Temperature") != std::string_view::npos) return "36.5";
    return "320100100001";
}

// The arguments of one operation, kept alive for the benchmark that uses them.
struct Arguments {
    // The views in `values` point into these strings. A deque's push_back leaves existing elements
    // where they are; a vector would move them as it grew, and the views of short strings, whose
    // characters lie inside the string object, would dangle. A copy of Arguments would still view
    // the original's texts.
    std::deque<std::string> texts;
    std::vector<Variant> values;
};

Arguments sample_arguments(const Operation &d, bool gbk) {
    Arguments a;
    for (const Parameter &parameter : d.parameters) {
        if (parameter.is_number()) {
            a.values.push_back(std::int32_t{87});
            continue;
        }
        std::string text = sample_text(parameter);
        // Converted before it is stored, so that the view taken below covers the final GBK bytes.
        if (gbk) text = convert(text, "UTF-8", "GBK");
        a.texts.push_back(std::move(text));
        a.values.push_back(std::string_view(a.texts.back()));
    }
    return a;
}

// Agent, code page and arguments are prepared before the loop, so only build_request and the
// release of its result are timed.
void build(benchmark::State &state, const Operation *d, bool gbk) {
    Agent::Impl agent;
    if (gbk && agent.code_page.select("GBK") != 0) {
        state.SkipWithError("iconv has no GBK");
        return;
    }
    // Set directly, so no login call is needed before building requests.
    agent.session_id = "20240601120000";
    const Arguments args = sample_arguments(*d, gbk);
    std::size_t bytes = 0;
    for (auto _ : state) {
        CallRequest request = build_request(agent, *d, args.values);
        bytes = request.envelope.size();
        benchmark::DoNotOptimize(request.envelope.data());
    }
    state.counters["envelope_bytes"] = static_cast<double>(bytes);
    // Takes the last envelope's size for every pass: 1000 iterations at 500 bytes count as 500000
    // bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void escape(benchmark::State &state) {
    const std::string value = "中山路&北京东路交叉口<东>";
    std::string out;
    for (auto _ : state) {
        // Emptied on each pass, or the output would grow with the iteration count.
        out.clear();
        append_escaped(out, value);
        benchmark::DoNotOptimize(out.data());
    }
}

void gbk_to_utf8(benchmark::State &state) {
    CodePage page;
    page.select("GBK");
    const std::string value = convert("中山路&北京东路交叉口", "UTF-8", "GBK");
    for (auto _ : state) benchmark::DoNotOptimize(page.to_utf8(value));
}

void read_reply(benchmark::State &state, bool gbk) {
    CodePage page;
    if (gbk) page.select("GBK");
    HttpReply reply;
    reply.status = 200;
    reply.content_type = "text/xml; charset=utf-8";
    const std::string &whole = Sink::reply();
    // The sink's reply is a whole HTTP message; the body starts after the blank line, 4 being the
    // length of "\r\n\r\n".
    reply.body = whole.substr(whole.find("\r\n\r\n") + 4);
    for (auto _ : state) {
        // Times both steps together: extracting the result and converting it from UTF-8.
        std::string text = page.from_utf8(read_rpc_result(reply));
        benchmark::DoNotOptimize(text.data());
    }
}

}  // namespace

void register_build_benchmarks() {
    // The lambda below keeps a reference to `d` and runs only after registration, so the
    // operations must outlive this function; `gbk` changes per pass and is captured by value.
    for (const Operation &d : operations()) {
        for (const bool gbk : {false, true}) {
            benchmark::RegisterBenchmark(
                ("build/" + std::string(d.method) + (gbk ? "/gbk" : "/utf8")).c_str(),
                [&d, gbk](benchmark::State &state) { build(state, &d, gbk); })
                ->MinTime(0.1)
                ->Unit(benchmark::kNanosecond);
        }
    }
    benchmark::RegisterBenchmark("build/part/escape_text", escape)->MinTime(0.1);
    benchmark::RegisterBenchmark("build/part/gbk_to_utf8_text", gbk_to_utf8)->MinTime(0.1);
    benchmark::RegisterBenchmark("read/reply/utf8", [](benchmark::State &s) { read_reply(s, false); })
        ->MinTime(0.1);
    benchmark::RegisterBenchmark("read/reply/gbk", [](benchmark::State &s) { read_reply(s, true); })
        ->MinTime(0.1);
}

}  // namespace korvane::bench
