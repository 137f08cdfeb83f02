// deadlines.cpp - the head and body deadlines and the body's rate floor.
#include "deadlines.hpp"

#include <algorithm>

namespace korvane::service {

ConnectionDeadlines::ConnectionDeadlines(const HttpLimits &limits, Clock::time_point opened)
    : head_timeout_(limits.head_timeout),
      body_timeout_(limits.body_timeout),
      rate_window_(limits.rate_window),
      min_rate_(limits.min_rate),
      opened_(opened) {}

void ConnectionDeadlines::head_done(Clock::time_point at) { head_at_ = at; }

bool ConnectionDeadlines::late(Clock::time_point now, std::uint64_t body_bytes) {
    if (!head_at_) return now - opened_ > head_timeout_;
    if (body_timeout_.count() > 0 && now - *head_at_ > body_timeout_) return true;
    return too_slow(now, body_bytes);
}

bool ConnectionDeadlines::too_slow(Clock::time_point now, std::uint64_t body_bytes) {
    if (min_rate_ == 0 || rate_window_.count() <= 0) return false;
    if (samples_.empty()) samples_.emplace_back(*head_at_, 0);
    if (now - samples_.back().first >= rate_window_ / 8) samples_.emplace_back(now, body_bytes);
    // The newest sample a whole window old is where the window starts.
    std::size_t start = samples_.size();
    for (std::size_t i = 0; i < samples_.size(); ++i)
        if (now - samples_[i].first >= rate_window_) start = i;
    if (start == samples_.size()) return false;  // not a whole window yet
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(start));
    const auto [since, bytes_then] = samples_.front();
    const double seconds = std::chrono::duration<double>(now - since).count();
    return static_cast<double>(body_bytes - bytes_then) < static_cast<double>(min_rate_) * seconds;
}

std::chrono::milliseconds ConnectionDeadlines::tick(const HttpLimits &limits) {
    auto shortest = limits.head_timeout;
    if (limits.body_timeout.count() > 0) shortest = std::min(shortest, limits.body_timeout);
    if (limits.min_rate > 0 && limits.rate_window.count() > 0) shortest = std::min(shortest, limits.rate_window);
    return std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(5),
                                                 std::chrono::milliseconds(200));
}

}  // namespace korvane::service
