// SHA-256 as 64 lower-case hexadecimal digits: what the signed release
// statement records of each document and the file list of each file. The
// download run feeds a body through Sha256 while it streams.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql {

inline constexpr size_t kSha256HexLength = 64;

class Sha256 {
public:
    // Fails only when the system's crypto cannot set up the digest.
    static Result<Sha256> start();

    void update(std::string_view bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    std::string finish_hex();

private:
    // The digest state of the system's crypto library, defined by the one
    // implementation file that CMake builds (sha256_openssl.cpp,
    // sha256_bcrypt.cpp).
    struct Context;
    struct ContextFree {
        void operator()(Context* context) const;
    };
    explicit Sha256(std::unique_ptr<Context, ContextFree> context) : context_(std::move(context)) {}
    std::unique_ptr<Context, ContextFree> context_;
};

// The digest of `bytes` in one call.
std::string sha256_hex(std::string_view bytes);

// True for 64 lower-case hexadecimal digits: the only form a list or a
// statement may carry, so that comparing texts compares digests.
bool is_sha256_hex(std::string_view text);

}  // namespace ql
