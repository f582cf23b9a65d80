// OpenSSL as the independent judge of what the signing module makes: its
// signatures verify with OpenSSL's own verifier, the DER forms the Windows
// build writes by hand (keys, and signatures converted from r || s) are
// exactly the bytes OpenSSL writes for the same key and signature, the
// shared base64 writes what OpenSSL writes, and the high-S twin the launcher
// refuses is one that OpenSSL itself takes.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "signing/detail/base64.h"
#include "signing/detail/p256_der.h"
#include "signing/release_signature.h"
#include "signing/sha256.h"

namespace ql {
namespace {

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPointer read_public_key(std::string const& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    KeyPointer key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr), &EVP_PKEY_free);
    BIO_free(bio);
    return key;
}

std::string decoded_base64(std::string const& encoded) {
    std::string bytes(encoded.size(), '\0');
    int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<unsigned char const*>(encoded.data()), int(encoded.size()));
    if (decoded < 0) return {};
    bytes.resize(size_t(decoded) - (encoded.ends_with("==") ? 2 : encoded.ends_with("=") ? 1 : 0));
    return bytes;
}

// The signature is plain ECDSA P-256 over SHA-256 of the signed lines, so any
// verifier of that algorithm (not only this module) accepts it.
TEST(ReleaseSignature, IsAPlainEcdsaSignatureOverTheStatementLines) {
    auto key = ReleaseKey::generate();
    ASSERT_TRUE(key.ok()) << key.error_text();
    ReleaseStatement statement{.serial = 5,
                               .expires = *parse_utc_text("2026-12-01T00:00:00Z"),
                               .version_sha256 = sha256_hex("version"),
                               .list_sha256 = sha256_hex("list")};
    auto document = sign_release(statement, *key);
    ASSERT_TRUE(document.ok());
    size_t signature_line = document->find("\nsignature ");
    ASSERT_NE(signature_line, std::string::npos);
    std::string signed_bytes = document->substr(0, signature_line + 1);
    std::string encoded = document->substr(signature_line + 11);
    encoded.pop_back();  // the final newline
    std::string der = decoded_base64(encoded);
    ASSERT_FALSE(der.empty());

    KeyPointer verifier = read_public_key(*key->public_pem());
    ASSERT_NE(verifier, nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, verifier.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(context, reinterpret_cast<unsigned char const*>(der.data()), der.size(),
                               reinterpret_cast<unsigned char const*>(signed_bytes.data()), signed_bytes.size()),
              1);
    EVP_MD_CTX_free(context);
}

bool openssl_verifies(EVP_PKEY* key, std::string_view der, std::string_view message) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool const verified = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                          EVP_DigestVerify(context, reinterpret_cast<unsigned char const*>(der.data()), der.size(),
                                           reinterpret_cast<unsigned char const*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    return verified;
}

// Both twins of a signature are good ECDSA signatures to OpenSSL; only the
// low-S one, which the signer writes, passes the launcher's check.
TEST(ReleaseSignature, TheHighSTwinThatOpenSslTakesIsRefused) {
    auto key = ReleaseKey::generate();
    ASSERT_TRUE(key.ok()) << key.error_text();
    KeyPointer verifier = read_public_key(*key->public_pem());
    ASSERT_NE(verifier, nullptr);
    for (uint64_t serial = 1; serial <= 8; ++serial) {
        SCOPED_TRACE(serial);
        ReleaseStatement statement{.serial = serial,
                                   .expires = *parse_utc_text("2026-12-01T00:00:00Z"),
                                   .version_sha256 = sha256_hex("version"),
                                   .list_sha256 = sha256_hex("list")};
        std::string const document = *sign_release(statement, *key);
        size_t const signature_line = document.find("\nsignature ");
        std::string const signed_bytes = document.substr(0, signature_line + 1);
        std::string const der =
            decoded_base64(document.substr(signature_line + 11, document.size() - signature_line - 12));
        std::string const twin = detail::ecdsa_signature_der(detail::other_twin(*detail::ecdsa_signature_numbers(der)));
        ASSERT_NE(twin, der);
        EXPECT_TRUE(openssl_verifies(verifier.get(), der, signed_bytes));
        EXPECT_TRUE(openssl_verifies(verifier.get(), twin, signed_bytes));

        std::string const twin_document = signed_bytes + "signature " + detail::base64_text(twin) + "\n";
        EXPECT_TRUE(verify_release_signature(document, *key).ok());
        auto refused = verify_release_signature(twin_document, *key);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_text(), "bad signature");
    }
}

// The shared base64 writes what OpenSSL writes, and reads it back.
TEST(Base64, WritesWhatOpenSslWrites) {
    std::string bytes;
    for (size_t length = 0; length <= 200; ++length) {
        SCOPED_TRACE(length);
        std::string expected(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        int const written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                            reinterpret_cast<unsigned char const*>(bytes.data()), int(bytes.size()));
        expected.resize(size_t(written));
        EXPECT_EQ(detail::base64_text(bytes), expected);
        EXPECT_EQ(detail::base64_bytes(expected), bytes);
        bytes.push_back(static_cast<char>(length * 37 + 11));
    }
}

// For fresh OpenSSL keys: reading OpenSSL's SubjectPublicKeyInfo and PKCS#8
// into numbers and writing them again gives OpenSSL's bytes, and so does the
// key id computed from the numbers.
TEST(P256Der, KeyFormsAreTheBytesOpenSslWrites) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        KeyPointer key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
        ASSERT_NE(key, nullptr);
        unsigned char* bytes = nullptr;
        int size = i2d_PUBKEY(key.get(), &bytes);
        ASSERT_GT(size, 0);
        std::string public_der(reinterpret_cast<char*>(bytes), size_t(size));
        OPENSSL_free(bytes);
        bytes = nullptr;
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
        ASSERT_NE(info, nullptr);
        size = i2d_PKCS8_PRIV_KEY_INFO(info, &bytes);
        PKCS8_PRIV_KEY_INFO_free(info);
        ASSERT_GT(size, 0);
        std::string private_der(reinterpret_cast<char*>(bytes), size_t(size));
        OPENSSL_free(bytes);

        auto from_public = detail::read_p256_public_key_der(public_der);
        auto from_private = detail::read_p256_pkcs8_private_key_der(private_der);
        ASSERT_TRUE(from_public.ok()) << from_public.error_text();
        ASSERT_TRUE(from_private.ok()) << from_private.error_text();
        EXPECT_EQ(detail::p256_public_key_der(*from_public), public_der);
        EXPECT_EQ(detail::p256_public_key_der(*from_private), public_der);
        EXPECT_EQ(detail::p256_private_key_der(*from_private), private_der);
    }
}

// Signatures of OpenSSL (whose r and s vary in length and top bit) convert to
// r || s and back to the very same DER.
TEST(P256Der, SignatureConversionKeepsOpenSslsBytes) {
    KeyPointer key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    int with_sign_byte = 0;
    for (int round = 0; round < 200; ++round) {
        std::string message = "message " + std::to_string(round);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t size = 0;
        ASSERT_EQ(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key.get()), 1);
        ASSERT_EQ(EVP_DigestSign(context, nullptr, &size, reinterpret_cast<unsigned char const*>(message.data()),
                                 message.size()),
                  1);
        std::string der(size, '\0');
        ASSERT_EQ(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &size,
                                 reinterpret_cast<unsigned char const*>(message.data()), message.size()),
                  1);
        EVP_MD_CTX_free(context);
        der.resize(size);
        if (der[3] == 33) ++with_sign_byte;
        auto numbers = detail::ecdsa_signature_numbers(der);
        ASSERT_TRUE(numbers.has_value()) << round;
        ASSERT_EQ(numbers->size(), 64u);
        EXPECT_EQ(detail::ecdsa_signature_der(*numbers), der) << round;
    }
    // About half of the r values need the sign byte; both shapes were met.
    EXPECT_GT(with_sign_byte, 0);
    EXPECT_LT(with_sign_byte, 200);
}

}  // namespace
}  // namespace ql
