// sha256.hpp - SHA-256 of a file's bytes as they stream past (OpenSSL's libcrypto).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace korvane::outbox {

class Sha256 {
public:
    Sha256();  // throws std::bad_alloc
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(const void *bytes, std::size_t size) noexcept;
    std::string hex();  // 64 lower-case hex digits; ends the hash

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace korvane::outbox
