// Release signatures: what one key signs, only that key verifies, over
// exactly the bytes signed; the checks against received documents, the
// accepted serial and the clock refuse with their fixed texts.
#include "signing/release_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "signing/sha256.h"

namespace ql {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersionBytes = "sealed version document";
constexpr std::string_view kListBytes = "sealed file list";

UtcSeconds at(std::string_view text) {
    return *parse_utc_text(text);
}

ReleaseStatement statement(uint64_t serial = 5) {
    return {.serial = serial,
            .expires = at("2026-12-01T00:00:00Z"),
            .version_sha256 = sha256_hex(kVersionBytes),
            .list_sha256 = sha256_hex(kListBytes)};
}

ReleaseKey fresh_key() {
    auto key = ReleaseKey::generate();
    EXPECT_TRUE(key.ok()) << key.error_text();
    return std::move(key).value();
}

TEST(Sha256, KnownDigestsAndStreamingAgree) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto streaming = Sha256::start();
    ASSERT_TRUE(streaming.ok());
    streaming->update("a");
    streaming->update("");
    streaming->update("bc");
    EXPECT_EQ(streaming->finish_hex(), sha256_hex("abc"));
    EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
}

TEST(ReleaseSignature, KeysSurviveTheirPemFormsAndSignaturesVerify) {
    ReleaseKey key = fresh_key();
    auto private_pem = key.private_pem();
    auto public_pem = key.public_pem();
    ASSERT_TRUE(private_pem.ok() && public_pem.ok());
    EXPECT_TRUE(private_pem->starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(public_pem->starts_with("-----BEGIN PUBLIC KEY-----"));

    auto signer = ReleaseKey::from_private_pem(*private_pem);
    auto verifier = ReleaseKey::from_public_pem(*public_pem);
    ASSERT_TRUE(signer.ok()) << signer.error_text();
    ASSERT_TRUE(verifier.ok()) << verifier.error_text();
    EXPECT_EQ(signer->id(), verifier->id());

    auto document = sign_release(statement(), *signer);
    ASSERT_TRUE(document.ok()) << document.error_text();
    auto verified = verify_release_signature(*document, *verifier);
    ASSERT_TRUE(verified.ok()) << verified.error_text();
    EXPECT_EQ(verified->serial, 5u);
    EXPECT_EQ(verified->expires, at("2026-12-01T00:00:00Z"));
    EXPECT_EQ(verified->list_sha256, sha256_hex(kListBytes));
    EXPECT_EQ(read_release_statement(*document)->serial, 5u);
}

// The signature is plain ECDSA P-256 over SHA-256 of the signed lines, so any
// verifier of that algorithm (not only this module) accepts it.
TEST(ReleaseSignature, IsAPlainEcdsaSignatureOverTheStatementLines) {
    ReleaseKey key = fresh_key();
    auto document = sign_release(statement(), key);
    ASSERT_TRUE(document.ok());
    size_t signature_line = document->find("\nsignature ");
    ASSERT_NE(signature_line, std::string::npos);
    std::string signed_bytes = document->substr(0, signature_line + 1);
    std::string encoded = document->substr(signature_line + 11);
    encoded.pop_back();  // the final newline
    std::string der(encoded.size(), '\0');
    int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                  reinterpret_cast<unsigned char const*>(encoded.data()), int(encoded.size()));
    ASSERT_GT(decoded, 0);
    der.resize(size_t(decoded) - (encoded.ends_with("==") ? 2 : encoded.ends_with("=") ? 1 : 0));

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key.native()), 1);
    EXPECT_EQ(EVP_DigestVerify(context, reinterpret_cast<unsigned char const*>(der.data()), der.size(),
                               reinterpret_cast<unsigned char const*>(signed_bytes.data()), signed_bytes.size()),
              1);
    EVP_MD_CTX_free(context);
}

TEST(ReleaseSignature, RefusesEveryChangeAndEveryOtherKey) {
    ReleaseKey key = fresh_key();
    ReleaseKey other = fresh_key();
    auto document = sign_release(statement(), key);
    ASSERT_TRUE(document.ok());

    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = *document;
        size_t at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return changed.replace(at, from.size(), to);
    };
    std::string const other_document = *sign_release(statement(), other);
    struct Case {
        char const* name;
        std::string document;
        char const* expected;
    };
    Case const cases[] = {
        {"serial raised", replaced("serial 5\n", "serial 6\n"), "bad signature"},
        {"expiry moved", replaced("2026-12-01", "2027-12-01"), "bad signature"},
        {"list digest swapped", replaced(sha256_hex(kListBytes), sha256_hex("forged list")), "bad signature"},
        {"signed by another key", other_document, "wrong key"},
        {"another key's name claimed", replaced(key.id(), other.id()), "wrong key"},
        {"signature cut short", replaced("\nsignature ", "\nsignature AAAA"), "bad signature"},
        {"empty", "", "malformed signature document: not a release signature of format 1"},
        {"serial line missing", replaced("serial 5\n", ""), "malformed signature document: expected a \"serial\" line"},
        {"serial with a leading zero", replaced("serial 5\n", "serial 05\n"),
         "malformed signature document: serial is not a positive whole number"},
        {"expiry of another shape", replaced("2026-12-01T00:00:00Z", "2026-12-01 00:00:00"),
         "malformed signature document: expires is not a UTC time like 2026-12-01T00:00:00Z"},
        {"text after the signature", *document + "more\n",
         "malformed signature document: text after the signature line"},
        {"signature not base64", replaced("\nsignature ", "\nsignature !"),
         "malformed signature document: signature is not base64"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto verified = verify_release_signature(test.document, key);
        ASSERT_FALSE(verified.ok());
        EXPECT_EQ(verified.error_text(), test.expected);
    }
}

TEST(ReleaseSignature, KeysOfAnotherKindAreRefused) {
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    ASSERT_NE(rsa, nullptr);
    EVP_PKEY* other_curve = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    ASSERT_NE(other_curve, nullptr);
    auto public_pem_of = [](EVP_PKEY* key) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        std::string pem(data, size_t(size));
        BIO_free(bio);
        return pem;
    };
    auto rsa_key = ReleaseKey::from_public_pem(public_pem_of(rsa));
    auto p384_key = ReleaseKey::from_public_pem(public_pem_of(other_curve));
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(other_curve);
    ASSERT_FALSE(rsa_key.ok());
    EXPECT_EQ(rsa_key.error_text(), "not an EC key");
    ASSERT_FALSE(p384_key.ok());
    EXPECT_EQ(p384_key.error_text(), "not a P-256 key");
    auto garbage = ReleaseKey::from_public_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    ASSERT_FALSE(garbage.ok());
    EXPECT_TRUE(garbage.error_text().starts_with("not a PEM public key: ")) << garbage.error_text();
    // A public key cannot sign.
    ReleaseKey key = fresh_key();
    auto public_only = ReleaseKey::from_public_pem(*key.public_pem());
    ASSERT_TRUE(public_only.ok());
    EXPECT_FALSE(sign_release(statement(), *public_only).ok());
}

TEST(CheckRelease, RefusesWhatDoesNotMatchWhatIsKnown) {
    UtcSeconds const before_expiry = at("2026-11-30T23:59:59Z");
    struct Case {
        char const* name;
        ReceivedDocuments received;
        uint64_t highest_accepted;
        UtcSeconds now;
        char const* expected;  // empty: accepted
    };
    Case const cases[] = {
        {"both documents as signed", {kVersionBytes, kListBytes}, 4, before_expiry, ""},
        {"the same serial again", {kVersionBytes, std::nullopt}, 5, before_expiry, ""},
        {"nothing received yet", {}, 0, before_expiry, ""},
        {"a changed list byte",
         {kVersionBytes, "sealed file lisT"},
         0,
         before_expiry,
         "listfile.qx does not match the signature"},
        {"another version document",
         {"other", std::nullopt},
         0,
         before_expiry,
         "version.xq does not match the signature"},
        {"an older release", {kVersionBytes, kListBytes}, 9, before_expiry, "serial rolled back from 9 to 5"},
        {"expired at the second",
         {kVersionBytes, kListBytes},
         0,
         at("2026-12-01T00:00:00Z"),
         "expired on 2026-12-01T00:00:00Z"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto checked = check_release(statement(), test.received, test.highest_accepted, test.now);
        if (std::string_view(test.expected).empty())
            EXPECT_TRUE(checked.ok()) << checked.error_text();
        else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error_text(), test.expected);
        }
    }
}

TEST(UtcText, RoundTripsAndRefusesOtherShapes) {
    for (auto text : {"1970-01-01T00:00:00Z", "2026-12-01T00:00:00Z", "2028-02-29T23:59:59Z"}) {
        SCOPED_TRACE(text);
        auto time = parse_utc_text(text);
        ASSERT_TRUE(time.has_value());
        EXPECT_EQ(utc_text(*time), text);
    }
    EXPECT_EQ(parse_utc_text("2026-12-01T00:00:00Z")->time_since_epoch(), std::chrono::seconds(1796083200));
    for (auto text : {"2026-02-30T00:00:00Z", "2026-12-01T24:00:00Z", "2026-12-01T00:00:00", "2026-12-1T00:00:00Z",
                      "2026-12-01t00:00:00Z", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_utc_text(text).has_value());
    }
}

}  // namespace
}  // namespace ql
