// emulator.hpp - whether this test program runs under a user-mode emulator (qemu-user running
// a program built for another CPU), for the few checks that the emulator itself defeats.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::test {

// A user-mode emulator answers readlink("/proc/self/exe") with the emulated program's path,
// but the link itself still leads to the emulator's binary: the two are different files.
inline bool under_user_mode_emulator() {
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    struct stat program {}, link {};
    if (::stat(target, &program) != 0 || ::stat("/proc/self/exe", &link) != 0) return false;
    return program.st_dev != link.st_dev || program.st_ino != link.st_ino;
}

}  // namespace korvane::test
