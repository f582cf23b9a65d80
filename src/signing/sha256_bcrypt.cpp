// SHA-256 through the system's BCrypt.
#include <windows.h>
// bcrypt.h needs windows.h before it.
#include <bcrypt.h>

#include <array>

#include "signing/detail/hex_text.h"
#include "signing/sha256.h"

namespace ql {
namespace {

constexpr size_t kDigestLength = 32;

// One provider for the process: opening it is the costly part, and a
// provider handle may make hashes on any thread. Null when the system has no
// SHA-256, which every later start reports.
BCRYPT_ALG_HANDLE sha256_provider() {
    static BCRYPT_ALG_HANDLE const provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256::Context {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

void Sha256::ContextFree::operator()(Context* context) const {
    if (context->hash != nullptr) BCryptDestroyHash(context->hash);
    delete context;
}

Result<Sha256> Sha256::start() {
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    std::unique_ptr<Context, ContextFree> context(new Context);
    // The system allocates the hash object itself when given none.
    if (provider == nullptr || BCryptCreateHash(provider, &context->hash, nullptr, 0, nullptr, 0, 0) < 0)
        return error("SHA-256 unavailable");
    return Sha256(std::move(context));
}

void Sha256::update(std::string_view bytes) {
    // The system counts in ULONG: feed anything larger in parts. Hashing a
    // valid handle in memory cannot fail.
    constexpr size_t kLargestPart = size_t{1} << 30;
    while (!bytes.empty()) {
        std::string_view part = bytes.substr(0, kLargestPart);
        BCryptHashData(context_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(part.data())),
                       static_cast<ULONG>(part.size()), 0);
        bytes.remove_prefix(part.size());
    }
}

std::string Sha256::finish_hex() {
    std::array<unsigned char, kDigestLength> digest{};
    BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return detail::hex_text(digest.data(), digest.size());
}

std::string sha256_hex(std::string_view bytes) {
    auto digest = Sha256::start();
    // As on other systems, no digest is the empty text, which matches none.
    if (!digest.ok()) return {};
    digest->update(bytes);
    return digest->finish_hex();
}

}  // namespace ql
