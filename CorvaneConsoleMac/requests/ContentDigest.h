#pragma once
// The running SHA-256 of a file's bytes as they pass, by OpenSSL, which uses the processor's SHA
// instructions where it has them: several times faster than the portable code, which matters at
// the rate files travel. Content only; keys go through libsodium.
#include <cstddef>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "CorvaneCore/link/Types.h"

namespace corvane {

class ContentDigest {
public:
    ContentDigest() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 did not start");
    }

    void update(const std::uint8_t* data, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
    }

    // The 32 bytes of the digest; once.
    Bytes finish() {
        Bytes digest(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1) throw std::runtime_error("SHA-256 failed");
        digest.resize(size);
        return digest;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace corvane
