// failing_allocator.cpp - replaces every form of the global operator new and delete of the
// test program with malloc and free, and fails the size a FailAllocationsOfSize names. All of
// them are replaced, so that sanitizers see malloc and free paired throughout.
#include "failing_allocator.hpp"

#include <cstdlib>
#include <new>

namespace korvane::test {
namespace {

// Serves the global operator new and delete from malloc, aligned_alloc and free, and makes
// requests of one chosen size fail. The new forms go through allocate or allocate_aligned, which
// ask must_fail first; the throwing forms turn a null result into std::bad_alloc. A
// FailAllocationsOfSize sets the size for its thread and puts the previous one back when
// destroyed, so nested objects have to end in reverse order, on the thread that made them.
thread_local std::size_t failing_size = 0;  // 0 : none
// One counter per thread, not per object: it counts from the construction of the latest
// FailAllocationsOfSize.
thread_local std::size_t failures = 0;

// Compares the size the caller asked for, before any rounding: a 20-byte request aligned to 16
// matches 20, not 32.
bool must_fail(std::size_t size) noexcept {
    if (failing_size == 0 || size != failing_size) return false;
    ++failures;
    return true;
}

void *allocate(std::size_t size) noexcept {
    if (must_fail(size)) return nullptr;
    // malloc(0) may return null, which the throwing forms would take for a failure, so an empty
    // request gets one byte.
    return std::malloc(size ? size : 1);
}

void *allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
    if (must_fail(size)) return nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    // Rounds up to a multiple of the alignment, as aligned_alloc may require: 20 bytes at 16 give
    // 35 / 16 * 16 = 32.
    const std::size_t rounded = (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded ? rounded : align);
}

}  // namespace

// previous_ takes the old size before the body overwrites it. Passing 0 suspends failures for the
// object's lifetime.
FailAllocationsOfSize::FailAllocationsOfSize(std::size_t bytes) noexcept : previous_(failing_size) {
    failing_size = bytes;
    failures = 0;
}

FailAllocationsOfSize::~FailAllocationsOfSize() { failing_size = previous_; }

std::size_t FailAllocationsOfSize::failed() const noexcept { return failures; }

}  // namespace korvane::test

using korvane::test::allocate;
using korvane::test::allocate_aligned;

void *operator new(std::size_t size) {
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new(std::size_t size, std::align_val_t alignment) {
    if (void *p = allocate_aligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
    if (void *p = allocate_aligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return allocate_aligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return allocate_aligned(size, alignment);
}

// free accepts null and takes memory from malloc and aligned_alloc alike, so the forms below can
// ignore size and alignment.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
