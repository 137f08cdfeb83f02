// bench_upload.hpp - the parts of the upload case main() calls: the peak-memory measurement,
// its child process, and the check that bare libcurl resends the agent's bytes exactly.
#pragma once

#include <string>

namespace korvane::bench {

struct PeakMemory {
    long small_kib = -1;  // peak RSS of a process uploading with a 1 MiB video
    long big_kib = -1;    // ... with a 1 GiB video
    std::string failure;
};

PeakMemory measure_peak_memory();
// The child: argv = {exe, "--rss-child", port, dir, video bytes}; prints its VmHWM in KiB.
int rss_child(int argc, char **argv);
// "" when a small upload rebuilt for bare libcurl is byte for byte the agent's.
std::string check_upload_replay();

}  // namespace korvane::bench
