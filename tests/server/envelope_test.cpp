// Opening the encrypted envelope: lengths, key size, and the padding rule
// (which accepts a pad longer than one block when all its bytes match).
#include "server/envelope.h"

#include <gtest/gtest.h>

#include "support/test_envelope.h"
#include "support/test_server.h"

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

}  // namespace
}  // namespace ql
