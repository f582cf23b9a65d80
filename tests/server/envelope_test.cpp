// Opening the encrypted envelope: lengths, key size, and the padding rule
// (which accepts a pad longer than one block when all its bytes match).
#include "server/envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/detail/aes_cbc.h"
#include "support/test_envelope.h"

namespace ql {
namespace {

using ql::testing::kTestContentKey;
using ql::testing::Padding;
using ql::testing::seal_envelope;

constexpr char kIv[] = "0123456789abcdef";
constexpr char kTooShort[] = "Ciphertext too short";
constexpr char kBlockMode[] = "Decrypt failed: BlockModeError";

// An envelope whose ciphertext decrypts to exactly `decrypted` (no padding
// added), so a test controls the bytes the padding rule sees.
std::string envelope_decrypting_to(std::string const& decrypted) {
    return seal_envelope(decrypted, kTestContentKey, Padding::None, kIv);
}

TEST(DecryptEnvelope, RoundTripOfAPublishedDocument) {
    std::string json = R"({"version":"1.4.2"})";
    auto plaintext = decrypt_envelope(seal_envelope(json, kTestContentKey), kTestContentKey);
    ASSERT_TRUE(plaintext.ok()) << plaintext.error_text();
    EXPECT_EQ(*plaintext, json);
}

// Large bodies reach the cipher in slices (the library counts bytes in int);
// whatever the slice size, the text comes out whole and the padding rule
// still sees the last block.
TEST(DecryptEnvelope, SlicedDecryptionGivesTheWholeText) {
    std::string json = "[";
    for (int i = 0; i < 1000; ++i) json += std::to_string(i * 7919) + ",";
    json += "0]";
    std::string envelope = seal_envelope(json, kTestContentKey);
    for (size_t slice : {size_t{16}, size_t{48}, size_t{4096}, envelope.size()}) {
        SCOPED_TRACE(slice);
        auto plaintext = detail::decrypt_envelope_in_slices(envelope, kTestContentKey, slice);
        ASSERT_TRUE(plaintext.ok()) << plaintext.error_text();
        EXPECT_EQ(*plaintext, json);
    }
}

TEST(DecryptEnvelope, PaddingRule) {
    struct Case {
        char const* name;
        std::string decrypted;
        std::optional<std::string> expected;  // nothing: BlockModeError
    } const cases[] = {
        {"a whole block of pad 16 leaves nothing", std::string(16, '\x10'), std::string()},
        {"pad 1 drops the last byte", std::string("fifteen bytes..") + '\x01', std::string("fifteen bytes..")},
        {"pad 0 is refused", std::string("fifteen bytes..") + '\0', std::nullopt},
        {"pad of two blocks is accepted", std::string(16, 'p') + std::string(32, '\x20'), std::string(16, 'p')},
        {"pad longer than the data is refused", std::string(31, '\x21') + '\x21', std::nullopt},
        {"pad bytes that differ are refused", std::string(12, 'x') + "\x04\x03\x04\x04", std::nullopt},
        {"pad of the whole data leaves nothing", std::string(32, '\x20'), std::string()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto plaintext = decrypt_envelope(envelope_decrypting_to(c.decrypted), kTestContentKey);
        if (c.expected) {
            ASSERT_TRUE(plaintext.ok()) << plaintext.error_text();
            EXPECT_EQ(*plaintext, *c.expected);
        } else {
            ASSERT_FALSE(plaintext.ok());
            EXPECT_EQ(plaintext.error_text(), kBlockMode);
        }
    }
}

TEST(DecryptEnvelope, LengthsAndKeySize) {
    std::string valid = seal_envelope("{}", kTestContentKey);
    struct Case {
        char const* name;
        std::string envelope;
        std::string key;
        char const* expected;
    } const cases[] = {
        {"empty body", "", kTestContentKey, kTooShort},
        {"ten bytes", std::string(10, 'x'), kTestContentKey, kTooShort},
        {"exactly one block", std::string(16, 'x'), kTestContentKey, kTooShort},
        {"seventeen bytes", std::string(17, 'x'), kTestContentKey, kBlockMode},
        {"ciphertext not whole blocks", valid + "x", kTestContentKey, kBlockMode},
        {"key of 31 bytes", valid, std::string(31, 'k'), "Cipher init failed: InvalidKeyIvLength"},
        {"key of 33 bytes", valid, std::string(33, 'k'), "Cipher init failed: InvalidKeyIvLength"},
        {"short body before a bad key", std::string(16, 'x'), "short", kTooShort},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto plaintext = decrypt_envelope(c.envelope, c.key);
        ASSERT_FALSE(plaintext.ok());
        EXPECT_EQ(plaintext.error_text(), c.expected);
    }
}

TEST(DecryptEnvelope, WrongKeyFailsThePaddingTest) {
    std::string envelope = seal_envelope(R"({"version":"1.4.2"})", kTestContentKey, Padding::Pkcs7, kIv);
    auto plaintext = decrypt_envelope(envelope, "AnotherKeyAnotherKeyAnotherKey!!");
    ASSERT_FALSE(plaintext.ok());
    EXPECT_EQ(plaintext.error_text(), kBlockMode);
}

// The published AES-256 CBC example (NIST SP 800-38A, F.2.6): the system's
// cipher gives the standard's plaintext, whatever the slices it is fed in,
// so the chaining value carries from one slice to the next.
TEST(DecryptAes256CbcBlocks, GivesThePublishedPlaintextInAnySlices) {
    auto const bytes = [](std::string_view hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
        return out;
    };
    std::string const key = bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    std::string const iv = bytes("000102030405060708090a0b0c0d0e0f");
    std::string const ciphertext = bytes(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    std::string const expected = bytes(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    for (size_t slice : {size_t{16}, size_t{32}, size_t{48}, size_t{64}}) {
        SCOPED_TRACE(slice);
        auto plaintext = detail::decrypt_aes256_cbc_blocks(key, iv, ciphertext, slice);
        ASSERT_TRUE(plaintext.ok()) << plaintext.error_text();
        EXPECT_EQ(*plaintext, expected);
    }
}

}  // namespace
}  // namespace ql
