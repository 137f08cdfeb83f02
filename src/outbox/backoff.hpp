// backoff.hpp - when the next round may run after one that stopped early: exponential with
// full jitter, on the monotonic clock. The due time is kept as milliseconds of this boot's
// monotonic clock with the boot's id, so a wall-clock jump changes nothing and a reboot makes
// the next round due at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korvane::outbox {

// The wait after the `failures`-th round in a row that stopped early (failures >= 1): a
// uniformly random time in [0, min(cap, base * 2^(failures-1))].
std::chrono::milliseconds backoff_delay(std::uint32_t failures, std::chrono::milliseconds base,
                                        std::chrono::milliseconds cap);

// Milliseconds of the monotonic clock (CLOCK_MONOTONIC), and this boot's id.
std::int64_t monotonic_ms();
const std::string &boot_id();

}  // namespace korvane::outbox
