// The HTTP engine's deadlines and rate floor as arithmetic: a connection swept every 100 ms of
// a made-up clock, no socket. Each row says when the connection must first be found late.
#include "deadlines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace korvane::service {
namespace {

using std::chrono::milliseconds;

struct DeadlineCase {
    const char *name;
    milliseconds head_timeout, body_timeout;
    std::uint64_t min_rate;  // bytes a second
    milliseconds rate_window;
    std::optional<int> head_at;        // ms after the opening; none: the head never comes
    std::uint64_t rate;                // the body's bytes a second from the head on
    std::optional<int> stall_at;       // ms after the opening; from then no byte comes
    std::optional<int> late_after;     // first found late in (late_after, late_by] ms; none: never
    int late_by;
};
void PrintTo(const DeadlineCase &c, std::ostream *os) { *os << c.name; }

constexpr int kHorizon = 12000;  // ms swept
constexpr int kStep = 100;

// The first sweep at which the connection is late, or none within the horizon.
std::optional<int> first_late(const DeadlineCase &c) {
    HttpLimits limits;
    limits.head_timeout = c.head_timeout;
    limits.body_timeout = c.body_timeout;
    limits.min_rate = c.min_rate;
    limits.rate_window = c.rate_window;
    const ConnectionDeadlines::Clock::time_point opened{};
    ConnectionDeadlines deadlines(limits, opened);
    for (int t = 0; t <= kHorizon; t += kStep) {
        if (c.head_at && t >= *c.head_at && !deadlines.head_is_done()) deadlines.head_done(opened + milliseconds(*c.head_at));
        std::uint64_t bytes = 0;
        if (c.head_at && t > *c.head_at) {
            const int until = c.stall_at ? std::min(t, *c.stall_at) : t;
            bytes = c.rate * static_cast<std::uint64_t>(std::max(0, until - *c.head_at)) / 1000;
        }
        if (deadlines.late(opened + milliseconds(t), bytes)) return t;
    }
    return std::nullopt;
}

class DeadlinesTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlinesTest, FindsTheConnectionLateWhenItsTimeIsUp) {
    const DeadlineCase &c = GetParam();
    const std::optional<int> late = first_late(c);
    if (!c.late_after) {
        EXPECT_FALSE(late) << "late at " << *late << " ms";
        return;
    }
    ASSERT_TRUE(late) << "never late within " << kHorizon << " ms";
    EXPECT_GT(*late, *c.late_after);
    EXPECT_LE(*late, c.late_by);
}

constexpr milliseconds s(int seconds) { return milliseconds(seconds * 1000); }
constexpr milliseconds kNone{0};

INSTANTIATE_TEST_SUITE_P(
    Connections, DeadlinesTest,
    ::testing::Values(
        DeadlineCase{"head_never_whole", s(1), kNone, 0, kNone, std::nullopt, 0, std::nullopt, 1000, 1100},
        DeadlineCase{"head_whole_in_time_no_body_bounds", s(1), kNone, 0, kNone, 900, 0, std::nullopt, std::nullopt, 0},
        DeadlineCase{"body_deadline_from_the_head", s(1), s(2), 0, kNone, 500, 100, std::nullopt, 2500, 2600},
        DeadlineCase{"body_above_the_floor", s(10), kNone, 1000, s(1), 0, 2000, std::nullopt, std::nullopt, 0},
        DeadlineCase{"body_exactly_at_the_floor", s(10), kNone, 1000, s(1), 0, 1000, std::nullopt, std::nullopt, 0},
        DeadlineCase{"body_below_the_floor_after_one_window", s(10), kNone, 1000, s(1), 0, 500, std::nullopt, 900, 1000},
        // The first window runs from the end of the head, however long the head took.
        DeadlineCase{"slow_head_then_fast_body", s(10), kNone, 1000, s(1), 5000, 2000, std::nullopt, std::nullopt, 0},
        // 2000 B/s for 3 s, then nothing: the last window falls below 1000 B/s a little
        // after half a window, within the sampling's eighth of a window.
        DeadlineCase{"body_stalls_after_three_seconds", s(10), kNone, 1000, s(1), 0, 2000, 3000, 3500, 3700},
        DeadlineCase{"floor_off_without_a_window", s(10), kNone, 1000, kNone, 0, 0, std::nullopt, std::nullopt, 0},
        DeadlineCase{"floor_off_at_rate_zero", s(10), kNone, 0, s(1), 0, 0, std::nullopt, std::nullopt, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct TickCase {
    const char *name;
    milliseconds head_timeout, body_timeout;
    std::uint64_t min_rate;
    milliseconds rate_window;
    milliseconds tick;
};
void PrintTo(const TickCase &c, std::ostream *os) { *os << c.name; }

class SweepTickTest : public ::testing::TestWithParam<TickCase> {};

TEST_P(SweepTickTest, IsATenthOfTheShortestBoundWithinLimits) {
    const TickCase &c = GetParam();
    HttpLimits limits;
    limits.head_timeout = c.head_timeout;
    limits.body_timeout = c.body_timeout;
    limits.min_rate = c.min_rate;
    limits.rate_window = c.rate_window;
    EXPECT_EQ(ConnectionDeadlines::tick(limits).count(), c.tick.count());
}

INSTANTIATE_TEST_SUITE_P(Limits, SweepTickTest,
                         ::testing::Values(TickCase{"defaults_clamped_high", s(10), kNone, 1024, s(30), milliseconds(200)},
                                           TickCase{"body_deadline_shortest", s(10), milliseconds(500), 1024, s(30),
                                                    milliseconds(50)},
                                           TickCase{"window_ignored_without_a_floor", s(1), kNone, 0, milliseconds(100),
                                                    milliseconds(100)},
                                           TickCase{"clamped_low", milliseconds(20), kNone, 0, kNone, milliseconds(5)}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::service
