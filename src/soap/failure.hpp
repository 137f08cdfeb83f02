// failure.hpp - the one exception that travels inside an operation: a 32-bit status and,
// where it helps a person act, a detail (which file, which HTTP status, the fault text).
// Each operation catches it once, at its end, and turns it into "CODE^message".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvane {

class Failure {
public:
    explicit Failure(std::uint32_t status, std::string detail = {})
        : status_(status), detail_(std::move(detail)) {}
    std::uint32_t status() const noexcept { return status_; }
    const std::string &detail() const noexcept { return detail_; }

private:
    std::uint32_t status_;
    std::string detail_;
};

// A message text loses a final line feed when it is longer than one character, and then a
// carriage return before it; nothing else is trimmed (a lone final "\r" stays).
std::string trim_message_end(std::string message);

// The message of a failure: the status message, then ": " and the detail when there is one.
std::string failure_message(const Failure &failure);

}  // namespace korvane
