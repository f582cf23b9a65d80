// Release signatures: what one key signs, only that key verifies, over
// exactly the bytes signed; the checks against received documents, the
// accepted serial and the clock refuse with their fixed texts.
#include "signing/release_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "signing/detail/p256_der.h"
#include "signing/openssl_made_keys.h"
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
    struct Case {
        char const* name;
        Result<ReleaseKey> (*read)(std::string_view);
        std::string_view pem;
        char const* expected;  // the whole text, or its start when it ends in ": "
    };
    Case const cases[] = {
        {"an RSA public key", ReleaseKey::from_public_pem, test::kRsaPublicKey, "not an EC key"},
        {"a P-384 public key", ReleaseKey::from_public_pem, test::kP384PublicKey, "not a P-256 key"},
        {"an RSA private key", ReleaseKey::from_private_pem, test::kRsaPrivateKey, "not an EC key"},
        {"a P-384 private key", ReleaseKey::from_private_pem, test::kP384PrivateKey, "not a P-256 key"},
        {"no key in the block", ReleaseKey::from_public_pem,
         "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "not a PEM public key: "},
        {"a private key where a public one belongs", ReleaseKey::from_public_pem, test::kOpenSslPrivateKey,
         "not a PEM public key: "},
        {"a public key where a private one belongs", ReleaseKey::from_private_pem, test::kOpenSslPublicKey,
         "not a PEM private key: "},
        {"not PEM at all", ReleaseKey::from_private_pem, "private key", "not a PEM private key: "},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto key = test.read(test.pem);
        ASSERT_FALSE(key.ok());
        std::string_view expected = test.expected;
        if (expected.ends_with(": "))
            EXPECT_TRUE(key.error_text().starts_with(expected)) << key.error_text();
        else
            EXPECT_EQ(key.error_text(), expected);
    }
    // A public key cannot sign.
    ReleaseKey key = fresh_key();
    auto public_only = ReleaseKey::from_public_pem(*key.public_pem());
    ASSERT_TRUE(public_only.ok());
    EXPECT_FALSE(sign_release(statement(), *public_only).ok());
    EXPECT_FALSE(public_only->private_pem().ok());
}

// What OpenSSL made on Linux is read, written back byte for byte and
// verified here, whichever system's crypto this build uses.
TEST(ReleaseSignature, KeysAndSignaturesMadeByOpenSslAreReadAsTheyAre) {
    auto verifier = ReleaseKey::from_public_pem(test::kOpenSslPublicKey);
    ASSERT_TRUE(verifier.ok()) << verifier.error_text();
    EXPECT_EQ(verifier->id(), test::kOpenSslKeyId);
    EXPECT_EQ(*verifier->public_pem(), test::kOpenSslPublicKey);
    for (std::string_view pem : {test::kOpenSslPrivateKey, test::kOpenSslSec1PrivateKey}) {
        auto signer = ReleaseKey::from_private_pem(pem);
        ASSERT_TRUE(signer.ok()) << signer.error_text();
        EXPECT_EQ(signer->id(), test::kOpenSslKeyId);
        // Written back as PKCS#8, the form keygen gives, whatever it was read from.
        EXPECT_EQ(*signer->private_pem(), test::kOpenSslPrivateKey);
        EXPECT_EQ(*signer->public_pem(), test::kOpenSslPublicKey);
    }

    std::string const document = test::kOpenSslSignedDocument;
    auto verified = verify_release_signature(document, *verifier);
    ASSERT_TRUE(verified.ok()) << verified.error_text();
    EXPECT_EQ(verified->serial, 7u);
    EXPECT_EQ(verified->expires, at("2027-01-15T16:59:45Z"));
    EXPECT_EQ(verified->version_sha256, sha256_hex(kVersionBytes));
    EXPECT_EQ(verified->list_sha256, sha256_hex(kListBytes));

    // One byte changed anywhere in the signed lines or the signature.
    size_t const signature_at = document.find("\nsignature ") + 11;
    for (size_t at : {document.find("serial 7") + 7, document.find("2027") + 3, document.find("listfile.qx ") + 20,
                      signature_at + 10, signature_at + 40}) {
        SCOPED_TRACE(at);
        std::string changed = document;
        changed[at] = changed[at] == '7' ? '8' : '7';
        auto refused = verify_release_signature(changed, *verifier);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_text(), "bad signature");
    }
}

// The other way: a document signed here verifies with the key read back
// from the PEM written here, and the PEM forms are the ones OpenSSL reads
// (the DER inside matches the fixed forms OpenSSL writes).
TEST(ReleaseSignature, KeysMadeHereHaveTheFormsOpenSslWrites) {
    ReleaseKey key = fresh_key();
    std::string private_pem = *key.private_pem();
    std::string public_pem = *key.public_pem();
    auto lines_of = [](std::string const& pem) {
        std::vector<size_t> lengths;
        for (size_t at = 0, end; (end = pem.find('\n', at)) != std::string::npos; at = end + 1)
            lengths.push_back(end - at);
        return lengths;
    };
    // PKCS#8 of a P-256 key is 138 bytes, its SubjectPublicKeyInfo 91.
    EXPECT_EQ(lines_of(private_pem), (std::vector<size_t>{27, 64, 64, 56, 25}));
    EXPECT_EQ(lines_of(public_pem), (std::vector<size_t>{26, 64, 60, 24}));
    EXPECT_TRUE(
        private_pem.starts_with("-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg"));
    EXPECT_TRUE(public_pem.starts_with("-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"));
    EXPECT_TRUE(private_pem.ends_with("\n-----END PRIVATE KEY-----\n"));
    EXPECT_TRUE(public_pem.ends_with("\n-----END PUBLIC KEY-----\n"));

    auto reread = ReleaseKey::from_private_pem(private_pem);
    ASSERT_TRUE(reread.ok()) << reread.error_text();
    EXPECT_EQ(*reread->private_pem(), private_pem);
    auto verified =
        verify_release_signature(*sign_release(statement(), *reread), *ReleaseKey::from_public_pem(public_pem));
    EXPECT_TRUE(verified.ok()) << verified.error_text();
}

// BCrypt takes signatures as r || s; a document carries DER. Only strict DER
// passes, as with OpenSSL, and writing gives the shortest integers.
TEST(EcdsaSignatureDer, ConvertsStrictDerOnly) {
    std::string const r(32, '\x11');
    std::string s(32, '\0');
    s[31] = '\x05';
    std::string const high_r(32, '\x80');  // needs a sign byte
    auto integer = [](std::string contents) { return std::string{'\x02', char(contents.size())} + contents; };
    auto sequence = [](std::string contents) { return std::string{'\x30', char(contents.size())} + contents; };
    std::string const good = sequence(integer(r) + integer("\x05"));
    EXPECT_EQ(detail::ecdsa_signature_der(r + s), good);
    EXPECT_EQ(detail::ecdsa_signature_numbers(good), r + s);
    std::string const with_sign = sequence(integer('\0' + high_r) + integer("\x05"));
    EXPECT_EQ(detail::ecdsa_signature_der(high_r + s), with_sign);
    EXPECT_EQ(detail::ecdsa_signature_numbers(with_sign), high_r + s);

    struct Case {
        char const* name;
        std::string der;
    };
    Case const refused[] = {
        {"empty", ""},
        {"one number", sequence(integer(r))},
        {"three numbers", sequence(integer(r) + integer("\x05") + integer("\x05"))},
        {"bytes after it", good + '\0'},
        {"a length past the end", good.substr(0, good.size() - 1)},
        {"a padded integer", sequence(integer('\0' + r) + integer("\x05"))},
        {"a negative integer", sequence(integer(high_r) + integer("\x05"))},
        {"a number too long", sequence(integer(r + '\x01') + integer("\x05"))},
        {"a zero", sequence(integer(r) + integer(std::string(1, '\0')))},
        {"an empty integer", sequence(integer(r) + integer(""))},
        {"a long length form", std::string{'\x30', '\x81', char(good.size() - 2)} + good.substr(2)},
        {"an octet string", std::string{'\x04'} + good.substr(1)},
    };
    for (auto const& test : refused) {
        SCOPED_TRACE(test.name);
        EXPECT_FALSE(detail::ecdsa_signature_numbers(test.der).has_value());
    }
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
