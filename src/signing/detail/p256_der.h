// The DER forms of ECDSA P-256 keys and signatures, for systems whose crypto
// API takes raw numbers (BCrypt wants a key as X, Y and d, a signature as r
// and s, each 32 big-endian bytes) while the release files carry what
// OpenSSL reads and writes. Platform-neutral; used by release_key_bcrypt.cpp
// and tested against OpenSSL on Linux.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql::detail {

inline constexpr size_t kP256FieldLength = 32;

// A P-256 key as raw big-endian numbers: the public point (x, y) and, for a
// signing key, the private scalar d; each exactly 32 bytes, d empty for a
// public key.
struct P256KeyNumbers {
    std::string x;
    std::string y;
    std::string d;
};

// SubjectPublicKeyInfo of the point, named curve, uncompressed: what
// OpenSSL's i2d_PUBKEY gives, and what a key id is the digest of.
std::string p256_public_key_der(P256KeyNumbers const& key);
// PKCS#8 PrivateKeyInfo as OpenSSL 3 writes it (the curve named once, in the
// algorithm, and the public point inside the private key).
std::string p256_private_key_der(P256KeyNumbers const& key);

// Readers with the product's texts: "not an EC key" and "not a P-256 key"
// for a well-formed key of another kind; any other refusal reads
// "not a PEM public key: {what}" or "not a PEM private key: {what}".
Result<P256KeyNumbers> read_p256_public_key_der(std::string_view der);         // SubjectPublicKeyInfo
Result<P256KeyNumbers> read_p256_pkcs8_private_key_der(std::string_view der);  // PrivateKeyInfo
Result<P256KeyNumbers> read_p256_sec1_private_key_der(std::string_view der);   // ECPrivateKey

// ECDSA-Sig-Value { r INTEGER, s INTEGER } in strict DER (minimal lengths
// and integers, nothing after it), r and s each from 1 to n - 1, as r || s;
// nothing for anything else.
std::optional<std::string> ecdsa_signature_numbers(std::string_view der);
// r || s (64 bytes) as ECDSA-Sig-Value with minimal integers.
std::string ecdsa_signature_der(std::string_view numbers);

// ECDSA signatures come in twins: with n the order of the curve's group,
// (r, s) and (r, n - s) verify alike. Only the twin whose s is at most n / 2
// ("low S") counts, so that a signature has one form only. Both take r || s
// (64 bytes).
bool has_low_s(std::string_view numbers);
// (r, n - s) for (r, s) with 0 < s < n.
std::string other_twin(std::string_view numbers);
// The low-S twin: `numbers` itself when its s is low, else the other.
std::string low_s_twin(std::string_view numbers);

}  // namespace ql::detail
