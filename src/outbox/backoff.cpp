// backoff.cpp - exponential backoff with full jitter, and the clock it is timed on.
#include "outbox/backoff.hpp"

#include <algorithm>
#include <fstream>
#include <random>

namespace korvane::outbox {

std::chrono::milliseconds backoff_delay(std::uint32_t failures, std::chrono::milliseconds base,
                                        std::chrono::milliseconds cap) {
    if (failures == 0 || base.count() <= 0) return std::chrono::milliseconds{0};
    std::int64_t ceiling = base.count();
    for (std::uint32_t i = 1; i < failures && ceiling < cap.count(); ++i) ceiling *= 2;
    ceiling = std::min<std::int64_t>(ceiling, cap.count());
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::chrono::milliseconds{std::uniform_int_distribution<std::int64_t>(0, ceiling)(random)};
}

std::int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::string &boot_id() {
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string text;
        std::getline(in, text);
        return text;
    }();
    return id;
}

}  // namespace korvane::outbox
