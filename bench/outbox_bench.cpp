// outbox_bench.cpp - the outbox's figures: a put of a record with three 100 KB pictures beside
// a raw write-and-fsync of the same bytes on the same disk; bytes the disk was given per put
// over the payload (/proc/self/io); draining 1000 small records on loopback beside 1000 direct
// agent calls; the process's memory while a 1 GiB video goes in and out.
//   korvane_outbox_bench [--smoke] [--no-video] [--dir FOLDER]   (FOLDER: on the disk to measure; default .)
#include "service.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>
#include <korvane/outbox.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Takes the vector by value, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values: for 60 puts that is index 30, the 31st smallest. An empty vector
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The same seed gives the same bytes on every run. The whole content is built in memory first,
// which suits the 100 KB pictures; the video goes through write_big instead.
void write_random(const std::string &path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` bytes written in pieces, so that making it takes no memory.
void write_big(const std::string &path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string piece(1 << 20, 'v');
    // The last piece is cut to what is left, so a size that is no multiple of 1 MiB still comes
    // out exact. A failed write ends the loop early.
    for (std::uint64_t done = 0; done < size; done += piece.size())
        if (::write(fd, piece.data(), std::min<std::uint64_t>(piece.size(), size - done)) < 0) break;
    ::close(fd);
}

// The file is read as pairs of a key and a number. The key is compared whole, so
// "cancelled_write_bytes:" does not match. The counter covers the whole process since its start,
// so callers take the difference of two readings.
std::uint64_t io_write_bytes() {
    std::ifstream in("/proc/self/io");
    for (std::string key; in >> key;) {
        std::uint64_t value = 0;
        in >> value;
        if (key == "write_bytes:") return value;
    }
    return 0;
}

std::uint64_t rss_kib() {
    std::ifstream in("/proc/self/status");
    // A line looks like "VmRSS:     5120 kB": dropping the six characters of the label leaves text
    // from which stoull skips the blanks and stops before the unit, giving 5120.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    return 0;
}

// Finds the first operation with an ok reply, a session element, at least one parameter, and
// attachments or none as `files` asks. With `video` it must also have exactly seven file
// parameters. If no row fits, the table's first row is returned, whatever its shape.
const Operation &first_row(bool files, bool video) {
    for (const Operation &op : operations()) {
        if (op.service_reply != ServiceReply::ok || op.has_attachments() != files || op.session_element.empty() ||
            op.parameters.empty())
            continue;
        std::size_t n = 0;
        for (const Parameter &p : op.parameters) n += p.kind == ParameterKind::file;
        if (!video || n == 7) return op;
    }
    return operations()[0];
}

// Arguments of a row: texts "b", numbers 1, files from `paths` then "".
struct Args {
    // The variants are built from views of these strings, so an Args object has to outlive every
    // use of its variants.
    std::vector<std::string> keep;
    std::vector<Variant> variants;
};
// Builds the arguments in two passes: first the texts, then the variants over them. Three paths
// for four file parameters give p0, p1, p2, "". With `last_file` the single path goes to the last
// file parameter and the earlier ones stay empty; `paths` must then hold at least one entry.
Args args_for(const Operation &op, const std::vector<std::string> &paths, bool last_file = false) {
    Args a;
    a.keep.reserve(op.parameters.size());
    std::size_t next = 0, files = 0, file_count = 0;
    for (const Parameter &p : op.parameters) file_count += p.kind == ParameterKind::file;
    for (const Parameter &p : op.parameters) {
        if (p.is_number()) {
            // An unused placeholder, so that keep[i] still belongs to parameter i in the second
            // pass.
            a.keep.emplace_back();
            continue;
        }
        if (p.kind == ParameterKind::file) {
            ++files;
            const bool take = last_file ? files == file_count : next < paths.size();
            a.keep.push_back(take ? paths[last_file ? 0 : next++] : std::string());
        } else {
            a.keep.push_back("b");
        }
    }
    // The views are taken after `keep` has stopped growing. A reallocation would move the strings,
    // and a short string's characters may lie inside the string object itself, so earlier views
    // would dangle.
    for (std::size_t i = 0; i < op.parameters.size(); ++i) {
        if (op.parameters[i].is_number()) a.variants.emplace_back(std::int32_t{1});
        else a.variants.emplace_back(std::string_view(a.keep[i]));
    }
    return a;
}

// Returns null after printing the reason when the outbox cannot be opened.
std::unique_ptr<Outbox> open(const std::string &dir) {
    OutboxOptions options;
    options.limits.reserve_bytes = 0;
    options.limits.max_bytes = 0;
    OutboxError error;
    auto outbox = Outbox::open(dir, options, error);
    if (!outbox) std::fprintf(stderr, "outbox: %s\n", error.text.c_str());
    return outbox;
}

// The same bytes made durable by hand: each file written and synced, the folder synced.
void raw_put(const std::string &dir, int n, const std::vector<std::string> &contents) {
    for (std::size_t k = 0; k < contents.size(); ++k) {
        // The put's number is part of the name, so each round creates new files, not rewriting the
        // blocks of earlier ones.
        const std::string path = dir + "/raw-" + std::to_string(n) + "-" + std::to_string(k);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, contents[k].data(), contents[k].size()) < 0 || ::fsync(fd) != 0) std::perror("raw");
        ::close(fd);
    }
    // Syncing a file does not by itself make its name in the folder durable, hence the separate
    // sync of the folder.
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(d);
    ::close(d);
}

// `max_body` has to cover a whole request, attachments included, so each caller sizes it for its
// own records.
std::unique_ptr<service::Service> start_service(const std::string &store, std::uint64_t max_body) {
    service::Settings settings;
    settings.store = store;
    settings.http.max_body = max_body;
    settings.http.idle_timeout = std::chrono::minutes(5);
    auto s = std::make_unique<service::Service>(settings);
    std::string error;
    if (!s->start(&error)) std::fprintf(stderr, "service: %s\n", error.c_str());
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false, video_row = true;
    std::string base = ".";
    // Unknown options are ignored, and so is a --dir with no value after it, which leaves the
    // current folder as the base.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) base = argv[++i];
        else if (std::strcmp(argv[i], "--no-video") == 0) video_row = false;
    }
    // The process id keeps runs in the same base folder apart. Everything measured lives below
    // this folder, and therefore on the disk that --dir names.
    const fs::path root = fs::path(base) / ("korvane-outbox-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const int puts = smoke ? 5 : 60;
    const int drain = smoke ? 50 : 1000;
    const std::uint64_t video_bytes = smoke ? (16ull << 20) : (1ull << 30);

    // 1 and 2: put beside raw write-and-fsync; bytes written per payload byte.
    const Operation &pictured = first_row(true, false);
    std::vector<std::string> pictures, contents;
    for (int k = 0; k < 3; ++k) {
        pictures.push_back((root / ("pic" + std::to_string(k) + ".jpg")).string());
        write_random(pictures.back(), 100 * 1024, static_cast<unsigned>(k));
        // Read back into memory, so that raw_put writes the very bytes the record's files hold
        // without reading files inside its timed span.
        std::ifstream in(pictures.back(), std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const Args record = args_for(pictured, pictures);
    fs::create_directories(root / "raw");
    std::vector<double> put_ms, raw_ms;
    double payload = 0;
    // Pictures alone, 3 x 102400 = 307200 bytes; the record's text fields are not counted in the
    // payload.
    for (const auto &c : contents) payload += static_cast<double>(c.size());
    std::uint64_t written = 0;
    {
        auto outbox = open((root / "ob").string());
        if (!outbox) return 1;
        for (int i = 0; i < puts; ++i) {
            // Alternated, so that the disk's drift falls on both alike.
            auto t = Clock::now();
            raw_put((root / "raw").string(), i, contents);
            raw_ms.push_back(ms_since(t));
            // Read after raw_put and before the put, so the raw files' bytes stay out of
            // `written`. Both readings also lie outside the timed span.
            const std::uint64_t before = io_write_bytes();
            t = Clock::now();
            const PutResult r = outbox->put(pictured.dispid, record.variants);
            put_ms.push_back(ms_since(t));
            written += io_write_bytes() - before;
            if (!r.ok()) {
                std::fprintf(stderr, "put: %s\n", r.error.text.c_str());
                return 1;
            }
        }
    }
    const double put_median = median(put_ms), raw_median = median(raw_ms);
    std::printf("put, 3 x 100 KB pictures:     %.2f ms median (%.0f puts/s); raw write+fsync %.2f ms; ratio %.2f (goal <= 2.0)\n",
                put_median, 1000 / put_median, raw_median, put_median / raw_median);
    // With 307200 bytes of payload, 460800 bytes written per put would be exactly the goal of 1.5.
    std::printf("bytes written per put / payload: %.3f (goal <= 1.5; %.0f bytes per put)\n",
                static_cast<double>(written) / puts / payload, static_cast<double>(written) / puts);

    // 3: draining small records beside direct calls, on loopback.
    {
        auto service = start_service((root / "store").string(), 64u << 20);
        const std::string key = encode_device_key(service->url());
        const Operation &small = first_row(false, false);
        const Args a = args_for(small, {});
        const Operation *login = nullptr;
        const Operation *logout = nullptr;
        for (const Operation &op : operations()) {
            if (op.rule == Rule::login) login = &op;
            if (op.service_reply == ServiceReply::logout) logout = &op;
        }
        double drain_ms = 0, direct_ms = 0;
        for (int round = 0; round < (smoke ? 1 : 3); ++round) {
            // A new folder per round, so each drain starts with just its own records. Filling the
            // outbox is not timed.
            auto outbox = open((root / ("drain" + std::to_string(round))).string());
            for (int i = 0; i < drain; ++i) outbox->put(small.dispid, a.variants);
            Agent agent;
            auto t = Clock::now();
            const DeliverReport r = outbox->deliver(agent, std::string_view("bench"), std::string_view(key));
            const double d = ms_since(t);
            if (r.delivered != static_cast<std::uint64_t>(drain)) std::fprintf(stderr, "drain: %s\n", r.text.c_str());
            Agent direct;
            t = Clock::now();
            std::string result;
            // Login and logout are inside the timed span: for 1000 records the direct figure
            // covers 1002 calls.
            const std::vector<Variant> login_args{Variant("bench"), Variant(std::string_view(key))};
            invoke(direct, login->dispid, login_args, &result);
            for (int i = 0; i < drain; ++i) invoke(direct, small.dispid, a.variants, &result);
            invoke(direct, logout->dispid, {}, &result);
            const double c = ms_since(t);
            // The first round sets the figure and later ones can only lower it, so the fastest of
            // the rounds is reported.
            drain_ms = round ? std::min(drain_ms, d) : d;
            direct_ms = round ? std::min(direct_ms, c) : c;
        }
        // The ratio is direct over drain, so higher is better: 800 ms direct against 1000 ms
        // draining gives 0.8.
        std::printf("drain %d small records:        %.0f ms; %d direct agent calls %.0f ms; ratio %.2f (goal >= 0.8)\n", drain,
                    drain_ms, drain, direct_ms, direct_ms / drain_ms);
        service->stop();
    }

    // 4: memory while a large video goes in and out.
    if (video_row) {
        // The extra 1 MiB leaves room for the rest of the request around the video.
        auto service = start_service((root / "store-video").string(), video_bytes + (1u << 20));
        const std::string video = (root / "video.mp4").string();
        write_big(video, video_bytes);
        const Operation &mobile = first_row(true, true);
        const Args a = args_for(mobile, {video}, true);
        auto outbox = open((root / "video-ob").string());
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> peak{0};
        // Taken once the service and the outbox exist, so their starting cost is in the baseline.
        // The service runs in this process, so memory it uses while receiving the video counts
        // towards the peak too.
        const std::uint64_t before = rss_kib();
        // Samples every 20 ms, so a shorter spike can be missed. `done` and `peak` are atomic
        // because two threads use them.
        std::thread watch([&] {
            while (!done) {
                peak = std::max<std::uint64_t>(peak, rss_kib());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto t = Clock::now();
        const PutResult put = outbox->put(mobile.dispid, a.variants);
        const double in_ms = ms_since(t);
        Agent agent;
        t = Clock::now();
        const DeliverReport r = outbox->deliver(agent, std::string_view("bench"), std::string_view(encode_device_key(service->url())));
        const double out_ms = ms_since(t);
        done = true;
        // The join must come before `peak` is read for the report and before the locals that the
        // thread captured by reference go away.
        watch.join();
        if (!put.ok() || r.delivered != 1) std::fprintf(stderr, "video: %s %s\n", put.error.text.c_str(), r.text.c_str());
        // The difference is taken in signed numbers, so a peak below the starting value prints as
        // negative and does not wrap round.
        std::printf("%llu MiB video in %.0f ms and out %.0f ms: RSS %llu KiB before, peak +%lld KiB (goal < 8192)\n",
                    static_cast<unsigned long long>(video_bytes >> 20), in_ms, out_ms,
                    static_cast<unsigned long long>(before),
                    static_cast<long long>(peak.load()) - static_cast<long long>(before));
        service->stop();
    }
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, and the exit status
    // stays 0.
    fs::remove_all(root, ignored);
    return 0;
}
