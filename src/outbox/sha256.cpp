// sha256.cpp - SHA-256 through OpenSSL's EVP interface.
#include "outbox/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace korvane::outbox {

// Owns the OpenSSL digest state; EVP_MD_CTX_free accepts null, so a constructor that throws after
// a failed allocation still unwinds cleanly.
struct Sha256::Context {
    EVP_MD_CTX *md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

// Defaulted here, where Context is complete, since unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void *bytes, std::size_t size) noexcept { EVP_DigestUpdate(context_->md, bytes, size); }

// Finalising ends the digest state, so call this once, after the last update().
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: byte 0xA7 gives 10, then 7, appended as "a7".
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

}  // namespace korvane::outbox
