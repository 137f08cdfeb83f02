// failing_allocator.hpp - a fault-injecting stand-in for the C++ allocator: while a
// FailAllocationsOfSize lives on a thread, every operator new of exactly that many bytes on
// that thread throws std::bad_alloc (nothrow forms return null). Other threads and other sizes
// allocate as usual. It reaches out-of-memory paths no real service can provoke: a text of
// n characters is the one allocation of n + 1 bytes.
#pragma once

#include <cstddef>

namespace korvane::test {

class FailAllocationsOfSize {
public:
    explicit FailAllocationsOfSize(std::size_t bytes) noexcept;
    ~FailAllocationsOfSize();
    FailAllocationsOfSize(const FailAllocationsOfSize &) = delete;
    FailAllocationsOfSize &operator=(const FailAllocationsOfSize &) = delete;

    // How many allocations it has failed so far.
    std::size_t failed() const noexcept;

private:
    std::size_t previous_;
};

}  // namespace korvane::test
