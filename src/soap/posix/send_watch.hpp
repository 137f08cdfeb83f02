// posix/send_watch.hpp - sees the network take a request's bytes from a socket: bytes handed
// to the socket count once they have left its send queue (the service has acknowledged them),
// so a full socket buffer never passes for progress, and the request counts as taken only when
// its last byte has been acknowledged.
#pragma once

#include "soap/wait_rule.hpp"

#include <cstdint>

namespace korvane {

// While a request is in the send queue, the waits are cut into slices of this many
// milliseconds, so that the queue is looked at again however long the wait's bound.
inline constexpr long long kSendWatchSliceMs = 100;

class SendWatch {
public:
    // Looks at the send queue of `fd`, with `written` bytes of the request handed to the socket
    // so far (`all_written`: the whole request), and tells `rule` what the network took.
    void observe(int fd, std::uint64_t written, bool all_written, WaitRule &rule,
                 WaitRule::Clock::time_point now = WaitRule::Clock::now()) noexcept;

private:
    std::uint64_t written_ = 0;
    std::uint64_t queued_ = UINT64_MAX;
};

}  // namespace korvane
