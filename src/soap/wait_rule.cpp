// wait_rule.cpp - the three waits of an exchange and the words for each one that runs out.
#include "soap/wait_rule.hpp"

#include <korvane/status.hpp>

#include <algorithm>

namespace korvane {

using Ms = std::chrono::milliseconds;  // no bare name: unity builds join this file with others

WaitRule::WaitRule(std::uint32_t timeout_ms, const TransportSettings &settings, Clock::time_point start)
    : start_(start), mark_(start),
      connect_(timeout_ms > 0 ? Ms(timeout_ms) : Ms(kConnectLimit)),
      send_(timeout_ms > 0 ? Ms(timeout_ms) : Ms(kStallLimit)),
      reply_(timeout_ms > 0 ? Ms(timeout_ms) : settings.reply_limit) {}

Ms WaitRule::limit(Phase phase) const noexcept {
    switch (phase) {
        case Phase::connecting: return connect_;
        case Phase::sending: return send_;
        case Phase::replying: break;
    }
    return reply_;
}

void WaitRule::connected(Clock::time_point now) noexcept {
    if (phase_ != Phase::connecting) return;
    phase_ = Phase::sending;
    mark_ = now;
}

void WaitRule::moved(Clock::time_point now) noexcept {
    if (phase_ == Phase::sending) mark_ = now;
}

void WaitRule::request_taken(Clock::time_point now) noexcept {
    if (phase_ == Phase::replying) return;
    phase_ = Phase::replying;
    mark_ = now;
}

WaitRule::Clock::time_point WaitRule::until() const noexcept { return mark_ + limit(phase_); }

long long WaitRule::wait_ms(long long cap, Clock::time_point now) const {
    const Clock::time_point end = until();
    if (now >= end) throw failure();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
    return std::min<long long>((us + 999) / 1000, cap);
}

Failure WaitRule::failure() const {
    const std::string ms = std::to_string(limit(phase_).count());
    switch (phase_) {
        case Phase::connecting: return Failure(status::timed_out, "no connection within " + ms + " ms");
        case Phase::sending:
            return Failure(status::timed_out,
                           "the service took nothing for " + ms + " ms while the request was being sent");
        case Phase::replying: break;
    }
    return Failure(status::timed_out, "no whole reply within " + ms + " ms after the request was sent");
}

}  // namespace korvane
