// wait_rule.hpp - how long each wait of one exchange may last. A time-out bounds waiting, not
// moving: an exchange goes through three waits, each with its own bound, and however long a
// request takes to go out, it goes through as long as the network keeps taking it.
//   connecting  from the start (name lookup included) until the connection is made;
//   sending     while the request goes out, from the last byte the network took (an upload
//               that keeps moving never runs out);
//   replying    from the moment the network has taken the request's last byte until the
//               reply is whole.
// With an operation's time-out T every bound is T; without one, kConnectLimit, kStallLimit
// and the settings' reply limit. Every transport keeps this one rule; they differ only in how
// they see the network take bytes.
#pragma once

#include "soap/failure.hpp"
#include "soap/transport.hpp"

#include <chrono>
#include <cstdint>

namespace korvane {

class WaitRule {
public:
    using Clock = std::chrono::steady_clock;
    enum class Phase { connecting, sending, replying };

    WaitRule(std::uint32_t timeout_ms, const TransportSettings &settings, Clock::time_point start = Clock::now());

    Phase phase() const noexcept { return phase_; }
    Clock::time_point start() const noexcept { return start_; }
    std::chrono::milliseconds limit(Phase phase) const noexcept;

    // The connection is made: the sending starts (once; later calls change nothing).
    void connected(Clock::time_point now = Clock::now()) noexcept;
    // The network took bytes of the request: the sending's bound starts again.
    void moved(Clock::time_point now = Clock::now()) noexcept;
    // The network took the request's last byte: the reply's bound starts (once).
    void request_taken(Clock::time_point now = Clock::now()) noexcept;

    // When the current wait runs out.
    Clock::time_point until() const noexcept;
    bool expired(Clock::time_point now = Clock::now()) const noexcept { return now >= until(); }
    // Milliseconds left of the current wait, rounded up (a wait never ends just short of its
    // bound and spins), at most `cap`; throws the time-out once nothing is left.
    long long wait_ms(long long cap, Clock::time_point now = Clock::now()) const;
    // The time-out of the current wait, with the words that say which wait ran out.
    Failure failure() const;

private:
    Clock::time_point start_;
    Clock::time_point mark_;  // when the current wait's bound started
    Phase phase_ = Phase::connecting;
    std::chrono::milliseconds connect_, send_, reply_;
};

}  // namespace korvane
