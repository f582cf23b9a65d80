// SHA-256 through OpenSSL's EVP digests.
#include <openssl/evp.h>

#include <array>

#include "signing/detail/hex_text.h"
#include "signing/sha256.h"

namespace ql {

struct Sha256::Context {
    EVP_MD_CTX* digest = nullptr;
};

// EVP_MD_CTX_free does nothing for null, so a context whose EVP_MD_CTX_new failed can pass through
// here too.
void Sha256::ContextFree::operator()(Context* context) const {
    EVP_MD_CTX_free(context->digest);
    delete context;
}

Result<Sha256> Sha256::start() {
    // The owner exists before the first check, so both failures below release what was made.
    std::unique_ptr<Context, ContextFree> context(new Context{EVP_MD_CTX_new()});
    if (!context->digest || EVP_DigestInit_ex(context->digest, EVP_sha256(), nullptr) != 1)
        return error("SHA-256 unavailable");
    return Sha256(std::move(context));
}

void Sha256::update(std::string_view bytes) {
    // Cannot fail for a software digest once initialised.
    EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // Sets size to 32 for SHA-256, so only that part of the larger buffer becomes text: 64 digits.
    EVP_DigestFinal_ex(context_->digest, digest.data(), &size);
    return detail::hex_text(digest.data(), size);
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // OpenSSL sets up and frees its own context here, so no Sha256 object is needed.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return detail::hex_text(digest.data(), size);
}

}  // namespace ql
