// posix/send_watch.cpp - the send queue of a TCP socket, read with SIOCOUTQ.
#include "soap/posix/send_watch.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace korvane {

void SendWatch::observe(int fd, std::uint64_t written, bool all_written, WaitRule &rule,
                        WaitRule::Clock::time_point now) noexcept {
    int queued_bytes = 0;
    // A socket whose queue cannot be read counts what it was handed as taken.
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued_bytes) != 0 || queued_bytes < 0) queued_bytes = 0;
    const auto queued = static_cast<std::uint64_t>(queued_bytes);
    if (written > written_ || queued < queued_) rule.moved(now);
    written_ = written;
    queued_ = queued;
    if (all_written && queued == 0) rule.request_taken(now);
}

}  // namespace korvane
