// The signing module's readers of outside bytes: the key readers (PEM and
// the DER beneath them), the launcher's key set, base64, ECDSA signature DER
// and the signature document, read and verified. The first byte picks the
// reader, the rest is its input. Besides not crashing, what a reader takes
// must be the one canonical form: the same bytes written back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signing/detail/base64.h"
#include "signing/detail/p256_der.h"
#include "signing/release_signature.h"

namespace {

// The key of tests/signing/openssl_made_keys.h, so that a seed holding the
// document signed there reaches the signature check.
constexpr char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIoi2gISQ0m499etIg56saQOR8rlX\n"
    "cToXmInxIafL+YlME7Ufzr9G3Kqkkxr5uolnqgEO2q+Yn+ODTqCjZWQaKQ==\n"
    "-----END PUBLIC KEY-----\n";

// The order is part of the input format: the first byte modulo kReaderCount selects the reader, so
// 0x0A (10 % 9 = 1) selects kPublicPem. Inserting or reordering entries sends saved inputs to
// other readers, and kReaderCount has to stay last to equal the number of readers.
enum Reader : uint8_t {
    kPrivatePem,
    kPublicPem,
    kKeySet,
    kPublicKeyDer,
    kPkcs8Der,
    kSec1Der,
    kSignatureDer,
    kBase64,
    kDocument,
    kReaderCount,
};

// Aborting is what makes the fuzzer record the input as a failure; a plain return would let a
// broken rule pass unnoticed.
[[noreturn]] void fail(char const* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A refused key passes, since refusal is a normal outcome here. An accepted one must have 32-byte
// coordinates, and a 32-byte d only if it came from a private key reader; for a public key d must
// be empty.
void check_key_numbers(ql::Result<ql::detail::P256KeyNumbers> const& key, bool is_private) {
    if (!key.ok()) return;
    if (key->x.size() != 32 || key->y.size() != 32 || key->d.size() != (is_private ? 32u : 0u))
        fail("key numbers of the wrong size");
}

void check_document(std::string_view document) {
    // Static, so the PEM is parsed on the first document only and both objects serve every later
    // input.
    static ql::ReleaseKey const key = std::move(ql::ReleaseKey::from_public_pem(kPublicKey)).value();
    static ql::ReleaseKeySet const keys = std::move(ql::ReleaseKeySet::from_public_pem(kPublicKey)).value();
    auto statement = ql::read_release_statement(document);
    auto verified = ql::verify_release_signature(document, key);
    auto by_set = ql::verify_release_signature(document, keys);
    // Compared before the early return so that a disagreement in either direction is caught. Past
    // that return, by_set is known to hold a value too.
    if (verified.ok() != by_set.ok()) fail("the key and its set disagree");
    if (!verified.ok()) {
        if (verified.error_text() != by_set.error_text()) fail("the key and its set refuse differently");
        return;
    }
    // Only one direction is required: what verifies must also read without a key, with the same
    // serial. A statement that reads but fails verification has already returned above.
    if (!statement.ok() || statement->serial != verified->serial || by_set->statement.serial != verified->serial ||
        by_set->key_id != key.id())
        fail("a verified document reads as another statement");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    std::string_view const input(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % kReaderCount) {
        case kPrivatePem: {
            auto key = ql::ReleaseKey::from_private_pem(input);
            if (key.ok()) {
                // A key taken is one that can be written and read again.
                auto again = ql::ReleaseKey::from_private_pem(*key->private_pem());
                // Compared by id, not by text, so the input's PEM may differ from the written one
                // as long as it holds the same key.
                if (!again.ok() || again->id() != key->id()) fail("a private key does not survive its PEM form");
            }
            break;
        }
        case kPublicPem: {
            auto key = ql::ReleaseKey::from_public_pem(input);
            if (key.ok()) {
                auto again = ql::ReleaseKey::from_public_pem(*key->public_pem());
                if (!again.ok() || again->id() != key->id()) fail("a public key does not survive its PEM form");
            }
            break;
        }
        case kKeySet: {
            auto keys = ql::ReleaseKeySet::from_public_pem(input);
            if (keys.ok() && keys->keys().empty()) fail("an empty key set");
            break;
        }
        case kPublicKeyDer: {
            auto key = ql::detail::read_p256_public_key_der(input);
            check_key_numbers(key, false);
            if (key.ok() && ql::detail::p256_public_key_der(*key) != input) fail("a public key DER of another form");
            break;
        }
        // Unlike the public key DER, the two private forms are checked for number sizes only and
        // are not written back.
        case kPkcs8Der:
            check_key_numbers(ql::detail::read_p256_pkcs8_private_key_der(input), true);
            break;
        case kSec1Der:
            check_key_numbers(ql::detail::read_p256_sec1_private_key_der(input), true);
            break;
        case kSignatureDer: {
            auto numbers = ql::detail::ecdsa_signature_numbers(input);
            if (!numbers) break;
            // r and s take 32 bytes each, r first.
            if (numbers->size() != 64) fail("signature numbers of the wrong size");
            if (ql::detail::ecdsa_signature_der(*numbers) != input) fail("a signature DER of another form");
            // Replacing s by its negative modulo the group order leaves an ECDSA signature valid,
            // so the twin may change the second half only.
            std::string const low = ql::detail::low_s_twin(*numbers);
            if (!ql::detail::has_low_s(low) || low.substr(0, 32) != numbers->substr(0, 32))
                fail("the low-S twin is not low or has another r");
            break;
        }
        case kBase64: {
            auto bytes = ql::detail::base64_bytes(input);
            // A lenient decoder would read both "Zg==" and "Zh==" as "f", differing only in unused
            // bits. Writing "f" gives "Zg==", so accepting "Zh==" fails here.
            if (bytes && ql::detail::base64_text(*bytes) != input) fail("base64 of another form");
            // Here the input serves as raw bytes instead. A refusal fails as well, because an
            // empty optional never equals a string, not even an empty one.
            if (ql::detail::base64_bytes(ql::detail::base64_text(input)) != std::string(input))
                fail("base64 does not read back what it wrote");
            break;
        }
        case kDocument:
            check_document(input);
            break;
        default:
            break;
    }
    return 0;
}
