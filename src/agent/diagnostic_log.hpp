// diagnostic_log.hpp - the agent's one local output: rejected login session ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Where the log goes unless the "diagnostic_log" option says otherwise.
#ifdef _WIN32
// The host account's own local application data folder, "Korvane\Korvane.log" in it
// (windows/diagnostic_log.cpp says why).
std::string default_diagnostic_log();
#else
inline constexpr std::string_view kDefaultDiagnosticLog = "/var/log/korvane.log";
inline std::string default_diagnostic_log() { return std::string(kDefaultDiagnosticLog); }
#endif

// Longest entry the log takes; a longer one is cut to its first this many bytes.
inline constexpr std::size_t kDiagnosticLogEntryCap = 4096;

// Appends the bytes alone (no separator, time or line end), cut to kDiagnosticLogEntryCap,
// with one write on a descriptor opened for appending, so that writers in several threads or
// processes never interleave. Creates the file readable and writable by its owner only.
// Writes only to a regular file reached without following a symbolic link anywhere on the
// path (neither the file nor any folder may be one), and never waits: a pipe, a device or a
// socket at the path is passed over, as is a log that cannot be opened and an empty path.
void append_diagnostic_log(const std::string &path, std::string_view bytes) noexcept;

}  // namespace korvane
