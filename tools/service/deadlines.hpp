// deadlines.hpp - when a connection of the HTTP engine has had its time: the whole-head
// deadline from its opening, the whole-body deadline from the end of its head, and the floor
// under the rate its body comes at. Pure arithmetic over the times it is given; the engine's
// sweeper asks it about every open connection on each tick.
//
//   ConnectionDeadlines d(limits, opened);
//   d.head_done(t);                        // the head was whole at t
//   if (d.late(now, body_bytes)) ...       // close the connection
#pragma once

#include "http_engine.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::service {

class ConnectionDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionDeadlines(const HttpLimits &limits, Clock::time_point opened);

    void head_done(Clock::time_point at);
    bool head_is_done() const noexcept { return head_at_.has_value(); }

    // Whether the connection has had its time at `now`, its body having brought `body_bytes`
    // so far: a head not whole within the head deadline; a body not whole within the body
    // deadline (when set); or a body that came at less than the floor over the last whole
    // rate window (the first window counted from the end of the head). Asked at ever later
    // times, a part of the rate window apart or less, it keeps what it needs of earlier calls.
    bool late(Clock::time_point now, std::uint64_t body_bytes);

    // How often the sweeper asks: a tenth of the shortest bound, within 5 and 200 ms.
    static std::chrono::milliseconds tick(const HttpLimits &limits);

private:
    bool too_slow(Clock::time_point now, std::uint64_t body_bytes);

    std::chrono::milliseconds head_timeout_, body_timeout_, rate_window_;
    std::uint64_t min_rate_;
    Clock::time_point opened_;
    std::optional<Clock::time_point> head_at_;
    // (time, body bytes) taken an eighth of the rate window apart, oldest first.
    std::vector<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace korvane::service
