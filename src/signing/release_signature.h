// Signed releases: the statement that binds a published release (the exact
// bytes of its version document and file list, a serial that only grows and
// an expiry time), signed with ECDSA P-256 over SHA-256 by a key kept
// offline. The publisher makes keys and signs; the launcher verifies what it
// fetched with the public keys its settings name (more than one while a key
// is being rotated). The document's format is in docs/publishing.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ql {

// Served beside version.xq and listfile.qx.
inline constexpr char kReleaseSignatureDocument[] = "release.sig";

using UtcSeconds = std::chrono::sys_seconds;

// What a signature vouches for.
struct ReleaseStatement {
    uint64_t serial = 0;         // 1 for a first release, one more for each later one
    UtcSeconds expires{};        // refused from this moment on
    std::string version_sha256;  // of version.xq as served
    std::string list_sha256;     // of listfile.qx as served
};

// An ECDSA P-256 key, private (signs) or public (verifies).
class ReleaseKey {
public:
    // A fresh key pair.
    static Result<ReleaseKey> generate();
    // PEM text: "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" for a signing key,
    // "PUBLIC KEY" for a verifying one. Any other kind or curve is refused.
    static Result<ReleaseKey> from_private_pem(std::string_view pem);
    static Result<ReleaseKey> from_public_pem(std::string_view pem);

    Result<std::string> private_pem() const;  // only for a key that has its private half
    Result<std::string> public_pem() const;
    // SHA-256 of the public key's DER form: what a statement names its
    // signer by, so that a verifier can tell "wrong key" from "bad signature".
    std::string id() const;

    ReleaseKey(ReleaseKey&& other) noexcept;
    ReleaseKey& operator=(ReleaseKey&& other) noexcept;
    ~ReleaseKey();

private:
    // The key as the system's crypto library holds it, defined by the one
    // implementation file CMake builds (release_key_openssl.cpp,
    // release_key_bcrypt.cpp).
    struct Native;
    struct NativeFree {
        void operator()(Native* native) const;
    };
    explicit ReleaseKey(std::unique_ptr<Native, NativeFree> native);

    // ECDSA over SHA-256 of `message`; the signature in DER, as OpenSSL
    // writes it, always the low-S twin (detail/p256_der.h). Fails with
    // "cannot sign: {reason}".
    Result<std::string> sign_der(std::string_view message) const;
    // Fails with "bad signature" for a signature (DER) this key does not
    // verify over `message`, "cannot verify: {reason}" when it cannot check.
    // The signature's form (strict DER, low S) is checked before, by the
    // caller, the same way on every system.
    Result<void> check_signature_der(std::string_view message, std::string_view signature) const;

    friend Result<std::string> sign_release(ReleaseStatement const& statement, ReleaseKey const& key);
    friend Result<ReleaseStatement> verify_release_signature(std::string_view document, ReleaseKey const& key);

    std::unique_ptr<Native, NativeFree> native_;
};

// The public keys a launcher trusts. While a key is rotated, the launcher's
// key file holds the retiring key and its successor, and a release signed
// by either verifies (docs/publishing.md, "Rotating the key").
class ReleaseKeySet {
public:
    // No key file holds more: two keys take under 400 bytes.
    static constexpr size_t kMaxPemBytes = 64 * 1024;

    // Every "PUBLIC KEY" block of `pem`, in order; text around and between
    // the blocks is passed over (a line saying which key is which may stand
    // there). Texts: "not a PEM public key: {what}" for a text without a
    // block, longer than kMaxPemBytes, or with a block that has no end line;
    // a block's own refusal as ReleaseKey::from_public_pem words it, after
    // "key {n} of {count}: " when there is more than one block.
    static Result<ReleaseKeySet> from_public_pem(std::string_view pem);

    explicit ReleaseKeySet(std::vector<ReleaseKey> keys) : keys_(std::move(keys)) {}

    // The key whose id() is `id`, or none.
    ReleaseKey const* find(std::string_view id) const;
    std::vector<ReleaseKey> const& keys() const { return keys_; }

private:
    std::vector<ReleaseKey> keys_;
};

// The signature document for `statement`, signed by `key` (which must hold
// its private half).
Result<std::string> sign_release(ReleaseStatement const& statement, ReleaseKey const& key);

// The statement of a signature document, read without checking the
// signature: how the publisher learns the last serial. Fails with
// "malformed signature document: {what}".
Result<ReleaseStatement> read_release_statement(std::string_view document);

// A statement whose signature verified, and the id of the key of the set
// that signed it.
struct VerifiedRelease {
    ReleaseStatement statement;
    std::string key_id;
};

// The statement of a signature document whose signature one of `keys`
// verifies: the one its "key" line names. Only the canonical form of a
// signature counts: strict DER with the low-S twin, in canonical base64.
// Texts: "malformed signature document: {what}", "wrong key" (signed by a key
// not in the set), "bad signature".
Result<VerifiedRelease> verify_release_signature(std::string_view document, ReleaseKeySet const& keys);
// The same for a set of one key.
Result<ReleaseStatement> verify_release_signature(std::string_view document, ReleaseKey const& key);

// The bytes a client received, to be matched against a verified statement;
// a document it did not fetch stays unset.
struct ReceivedDocuments {
    std::optional<std::string_view> version;
    std::optional<std::string_view> list;
};

// Checks a verified statement against what the client received and knows.
// Texts: "version.xq does not match the signature", "listfile.qx does not
// match the signature", "expired on {time}", "serial rolled back from
// {highest_accepted} to {serial}". The same serial again is accepted.
Result<void> check_release(ReleaseStatement const& statement, ReceivedDocuments const& received,
                           uint64_t highest_accepted, UtcSeconds now);

// "2026-12-01T00:00:00Z", and back (exactly that form).
std::string utc_text(UtcSeconds time);
std::optional<UtcSeconds> parse_utc_text(std::string_view text);

}  // namespace ql
