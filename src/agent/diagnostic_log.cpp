// diagnostic_log.cpp - one open, one write, one close per entry.
#include "agent/diagnostic_log.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace korvane {

void append_diagnostic_log(const std::string &path, std::string_view bytes) noexcept {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (!bytes.empty()) {
        [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    }
    ::close(fd);
}

}  // namespace korvane
