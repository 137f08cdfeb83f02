// diagnostic_log.hpp - the agent's one local output: rejected login session ids.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Where the log goes unless the "diagnostic_log" option says otherwise.
inline constexpr std::string_view kDefaultDiagnosticLog = "/var/log/korvane.log";

// Appends the bytes alone (no separator, time or line end) with one write on a descriptor
// opened for appending, so that writers in several threads or processes never interleave.
// Creates the file readable and writable by its owner only. A log that cannot be opened is
// passed over silently, as is an empty path.
void append_diagnostic_log(const std::string &path, std::string_view bytes) noexcept;

}  // namespace korvane
