// watchdog.hpp - turns a hang into a failed test: a call runs on its own thread, and one
// that has not ended within its bound fails the test and is let go by `unstick`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace korvane::test {

// Runs `work` on its own thread. When it has not ended within `bound` it has hung: the test
// fails, and `unstick` (stopping a service, draining a pipe) lets it end so the test can finish.
inline std::string within(std::chrono::seconds bound, const std::function<std::string()> &work,
                          const std::function<void()> &unstick) {
    auto future = std::async(std::launch::async, work);
    if (future.wait_for(bound) == std::future_status::timeout) {
        ADD_FAILURE() << "the call was still running after " << bound.count() << " s";
        unstick();
    }
    return future.get();
}

}  // namespace korvane::test
