#pragma once
// Streaming SHA-256 for release files, on OpenSSL's libcrypto (already linked through the HTTPS client):
// its hardware-accelerated form hashes a 40 MiB release about eight times faster than libsodium's portable
// one, which would otherwise dominate the download and the swap's verification.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

#include "portable/update/manifest.hpp"

namespace qm::portable::update {

class Sha256Stream {
  public:
    Sha256Stream() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 unavailable");
    }
    void update(std::span<const std::uint8_t> bytes) {
        EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }
    Sha256 finish() {
        Sha256 digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
        return digest;
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace qm::portable::update
