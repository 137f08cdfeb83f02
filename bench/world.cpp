// world.cpp - the shared state of the benchmarks, and the agent calls they share.
#include "world.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace korvane::bench {
namespace {

std::unique_ptr<World> the_world;

// A file of `size` random bytes: a block of up to 2 MiB drawn from `seed`, over and over (a
// picture is one block; the video, of real data, repeats it). Written back before it is used,
// so that no timed round shares the CPUs with the write-back of a gigabyte. A sparse file would
// not do for the video: the file system fills holes with zeros on every read, and no camera
// records holes.
void write_random_file(const std::string &path, std::uint64_t size, unsigned seed) {
    std::vector<unsigned char> block(static_cast<std::size_t>(std::min<std::uint64_t>(size, 2u << 20)));
    std::mt19937 random(seed);
    for (auto &b : block) b = static_cast<unsigned char>(random());
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    for (std::uint64_t left = size; ok && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        ok = std::fwrite(block.data(), 1, n, f) == n;
        left -= n;
    }
    if (ok && (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0)) ok = false;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::vector<std::string> UploadFiles::all() const {
    std::vector<std::string> files(pictures.begin(), pictures.end());
    files.push_back(video);
    return files;
}

UploadFiles upload_file_names(const std::string &dir, std::uint64_t video_bytes) {
    UploadFiles files;
    for (std::size_t i = 0; i < files.pictures.size(); ++i)
        files.pictures[i] = dir + "/picture" + std::to_string(i + 1) + ".jpg";
    files.video = dir + "/video-" + std::to_string(video_bytes) + ".mp4";
    return files;
}

World &world() { return *the_world; }
void make_world() { the_world = std::make_unique<World>(); }
void drop_world() { the_world.reset(); }

World::World() {
    auto agent = logged_in_agent();
    sink.capture_next();
    const std::string result = agent->QueryLimitSpeed(kDeviceId, kDirectId, kCarType);
    if (result != kResultText || !sink.wait_for_capture(query))
        throw std::runtime_error("QueryLimitSpeed against the sink gave \"" + result + "\"");
    // writeMobileEPVInfo needs the DIME composer; without it only its own cases fail.
    sink.capture_next();
    const std::string mobile_result = call_mobile(*agent, nullptr);
    if (mobile_result != kResultText || !sink.wait_for_capture(mobile))
        mobile_failure = "writeMobileEPVInfo against the sink gave \"" + mobile_result + "\"";
}

World::~World() {
    if (!temp_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temp_dir_, ignored);
    }
}

std::unique_ptr<Agent> World::logged_in_agent(Sink *at, const char *transport) {
    auto agent = std::make_unique<Agent>();
    agent->set_option("diagnostic_log", "");
    if (agent->set_option("transport", transport) != 0) throw std::runtime_error("no transport option");
    const std::string key = (at ? *at : sink).device_key();
    const std::string result = agent->InitTrans(kDeviceId, key);
    if (result != kResultText) throw std::runtime_error("InitTrans against the sink gave \"" + result + "\"");
    return agent;
}

const std::string &World::temp_dir() {
    if (temp_dir_.empty()) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvane-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        temp_dir_ = pattern;
    }
    return temp_dir_;
}

UploadFiles World::upload_files(std::uint64_t video_bytes) {
    UploadFiles files = upload_file_names(temp_dir(), video_bytes);
    for (std::size_t i = 0; i < files.pictures.size(); ++i) {
        if (!std::filesystem::exists(files.pictures[i]))
            write_random_file(files.pictures[i], 2u << 20, static_cast<unsigned>(i + 1));
    }
    if (!std::filesystem::exists(files.video)) write_random_file(files.video, video_bytes, 7);
    return files;
}

std::string call_mobile(Agent &agent, const UploadFiles *f) {
    const char *none = "";
    auto picture = [&](std::size_t i) -> Text { return f ? f->pictures[i].c_str() : none; };
    return agent.writeMobileEPVInfo(
        kDeviceId, "V20240601120000000123", "2", "01", "南京方向", "3", "苏A12345", "02",
        "2024-06-01 12:00:00.123", "2024-06-01 11:59:58", "2", "320102001", "中山路与北京东路交叉口",
        87, 100, 60, "1302", "1625", 450, "蓝", "K33", picture(0), picture(1), picture(2),
        picture(3), picture(4), picture(5), f ? f->video.c_str() : none,
        "/data/pic/20240601/320100100001/", "1", "0", "320100000000", "1", 12, 345, "白",
        "320101", "320100", "13912345678", "320105", "张三", "CGD20240601001", "", "", "");
}

}  // namespace korvane::bench
