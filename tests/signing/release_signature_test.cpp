// Release signatures: what one key signs, only that key verifies, over
// exactly the bytes signed, in one form only (canonical base64 of strict DER
// with a low S); a key set verifies what any of its keys signed; the key
// readers refuse malformed DER as values; the checks against received
// documents, the accepted serial and the clock refuse with their fixed
// texts. Built for both systems: each runs the same cases.
#include "signing/release_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signing/detail/base64.h"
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
// n, the order of P-256's group.
std::string const kGroupOrder(
    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
    "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51",
    32);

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
        {"r equal to the group order", sequence(integer('\0' + kGroupOrder) + integer("\x05"))},
        {"s above the group order", sequence(integer(r) + integer('\0' + std::string(32, '\xff')))},
    };
    for (auto const& test : refused) {
        SCOPED_TRACE(test.name);
        EXPECT_FALSE(detail::ecdsa_signature_numbers(test.der).has_value());
    }
}

// ------------------------------------------------------------ canonical forms

// The signature text of a document, and the document with another one.
std::string signature_text_of(std::string const& document) {
    size_t const at = document.find("\nsignature ") + 11;
    return document.substr(at, document.size() - 1 - at);
}
std::string with_signature_text(std::string const& document, std::string_view text) {
    size_t const at = document.find("\nsignature ") + 11;
    return document.substr(0, at) + std::string(text) + "\n";
}

// The bytes of a PEM text's body.
std::string pem_der(std::string_view pem) {
    std::string body;
    for (size_t at = pem.find('\n') + 1, end; (end = pem.find('\n', at)) != std::string_view::npos; at = end + 1) {
        std::string_view line = pem.substr(at, end - at);
        if (!line.starts_with("-----")) body.append(line);
    }
    auto der = detail::base64_bytes(body);
    EXPECT_TRUE(der.has_value());
    return der.value_or("");
}

TEST(Base64, WritesAndReadsTheCanonicalTextOnly) {
    // RFC 4648's vectors, both ways.
    std::pair<std::string_view, std::string_view> const vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detail::base64_text(bytes), text);
        EXPECT_EQ(detail::base64_bytes(text), std::string(bytes));
    }
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
    for (size_t length = 0; length <= every_byte.size(); length += 7) {
        std::string const bytes = every_byte.substr(every_byte.size() - length);
        EXPECT_EQ(detail::base64_bytes(detail::base64_text(bytes)), bytes) << length;
    }

    // Each of these either decodes to the bytes of a canonical text with
    // some decoder or is no base64 at all; none is taken here.
    std::string_view const refused[] = {
        "Zm9v Zg==",  // a blank inside
        " Zm9vZg==",  "Zm9vZg== ",
        "Zm9vZg==\n", "Zm9vZg==\r",
        "\tZm9vZg==",
        "Zm9vZ\ng==",  // a line break inside
        "Zg==Zm9v",    // padding in the middle
        "Zm=vZg==",    // '=' inside a group
        "Zg=",         // a group cut short
        "Zg",         "Z===",
        "====",       "Zg===",
        "Zh==",                                          // unused bits set: "Zg==" with one more bit
        "Zm9=",                                          // the same for a two-byte group ("Zm8=")
        "Zm9vYg-_",                                      // the URL-safe alphabet
        "Zm9vYg.=",   std::string_view("Zm9v\0Zg=", 8),  // a zero byte inside
    };
    for (std::string_view text : refused) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_FALSE(detail::base64_bytes(text).has_value());
    }
}

TEST(EcdsaSignatureDer, TwinsAndTheLowOne) {
    // n / 2 is the highest low S; one more is high.
    std::string const r(32, '\x11');
    std::string const half = std::string(
        "\x7f\xff\xff\xff\x80\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff"
        "\xde\x73\x7d\x56\xd3\x8b\xcf\x42\x79\xdc\xe5\x61\x7e\x31\x92\xa8",
        32);
    std::string above_half = half;
    above_half[31] = '\xa9';
    std::string one(32, '\0');
    one[31] = '\x01';
    EXPECT_TRUE(detail::has_low_s(r + half));
    EXPECT_TRUE(detail::has_low_s(r + one));
    EXPECT_FALSE(detail::has_low_s(r + above_half));
    EXPECT_FALSE(detail::has_low_s(r + std::string(32, '\xff')));
    EXPECT_FALSE(detail::has_low_s(r));  // not r || s at all

    // n - 1 is the twin of 1, and n / 2 + 1 that of n / 2: the two sides of
    // the line meet there.
    std::string const n_minus_one = detail::other_twin(r + one).substr(32);
    std::string expected_n_minus_one = kGroupOrder;
    expected_n_minus_one[31] = '\x50';
    EXPECT_EQ(n_minus_one, expected_n_minus_one);
    EXPECT_EQ(detail::other_twin(r + half).substr(32), above_half);
    for (std::string const& s : {one, half, above_half, n_minus_one}) {
        EXPECT_EQ(detail::other_twin(detail::other_twin(r + s)), r + s);
        EXPECT_TRUE(detail::has_low_s(detail::low_s_twin(r + s)));
        EXPECT_EQ(detail::low_s_twin(r + s).substr(0, 32), r);
    }
    EXPECT_EQ(detail::low_s_twin(r + above_half), r + half);
    EXPECT_EQ(detail::low_s_twin(r + one), r + one);
}

// Whichever twin the system's signer drew, the document carries the low-S
// one (about every other signature needs turning).
TEST(ReleaseSignature, SignaturesAreTheirLowSTwin) {
    ReleaseKey key = fresh_key();
    ReleaseKeySet keys = *ReleaseKeySet::from_public_pem(*key.public_pem());
    for (uint64_t serial = 1; serial <= 40; ++serial) {
        SCOPED_TRACE(serial);
        auto document = sign_release(statement(serial), key);
        ASSERT_TRUE(document.ok()) << document.error_text();
        auto der = detail::base64_bytes(signature_text_of(*document));
        ASSERT_TRUE(der.has_value());
        auto numbers = detail::ecdsa_signature_numbers(*der);
        ASSERT_TRUE(numbers.has_value());
        EXPECT_TRUE(detail::has_low_s(*numbers));
        EXPECT_EQ(detail::ecdsa_signature_der(*numbers), *der);
        auto verified = verify_release_signature(*document, keys);
        ASSERT_TRUE(verified.ok()) << verified.error_text();
        EXPECT_EQ(verified->statement.serial, serial);
    }
}

// A document stays one text: every other form of its signature is refused,
// though each one carries (or decodes, in a lenient reader, to) the very
// signature that verifies.
TEST(ReleaseSignature, EveryOtherFormOfAGoodSignatureIsRefused) {
    ReleaseKey key = fresh_key();
    // A signature whose base64 ends in padding, so that its unused bits can
    // be set (DER of 70 or 71 bytes; 69 happens once in a while).
    std::string document;
    for (uint64_t serial = 1; serial <= 50 && !document.ends_with("=\n"); ++serial)
        document = *sign_release(statement(serial), key);
    ASSERT_TRUE(document.ends_with("=\n")) << document;
    ASSERT_TRUE(verify_release_signature(document, key).ok());

    std::string const text = signature_text_of(document);
    std::string const der = *detail::base64_bytes(text);
    std::string const numbers = *detail::ecdsa_signature_numbers(der);
    auto with_der = [&](std::string const& other) { return with_signature_text(document, detail::base64_text(other)); };
    // The last letter before the padding with its lowest (unused) bit set.
    std::string spare_bit_set = text;
    size_t const last_letter = text.find('=') - 1;
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    spare_bit_set[last_letter] = kAlphabet[kAlphabet.find(text[last_letter]) | 1];
    std::string inner_padding = text;
    inner_padding.replace(6, 2, "==");
    // r with a needless zero byte before it: BER, not DER.
    std::string const padded_r =
        std::string{'\x30', static_cast<char>(der[1] + 1), '\x02', static_cast<char>(der[3] + 1), '\0'} + der.substr(4);

    struct Case {
        char const* name;
        std::string document;
        char const* expected;
    };
    Case const cases[] = {
        {"the high-S twin", with_der(detail::ecdsa_signature_der(detail::other_twin(numbers))), "bad signature"},
        {"a blank before the base64", with_signature_text(document, " " + text),
         "malformed signature document: signature is not base64"},
        {"four blanks before the base64", with_signature_text(document, "    " + text),
         "malformed signature document: signature is not base64"},
        {"a tab before the base64", with_signature_text(document, "\t" + text),
         "malformed signature document: signature is not base64"},
        {"a blank after the base64", with_signature_text(document, text + " "),
         "malformed signature document: signature is not base64"},
        {"a carriage return before the line end", with_signature_text(document, text + "\r"),
         "malformed signature document: signature is not base64"},
        {"a blank inside the base64", with_signature_text(document, text.substr(0, 8) + "    " + text.substr(8)),
         "malformed signature document: signature is not base64"},
        {"'=' inside the base64", with_signature_text(document, inner_padding),
         "malformed signature document: signature is not base64"},
        {"a padding group after it", with_signature_text(document, text + "===="),
         "malformed signature document: signature is not base64"},
        {"the padding dropped", with_signature_text(document, text.substr(0, text.find('='))),
         "malformed signature document: signature is not base64"},
        {"an unused bit set", with_signature_text(document, spare_bit_set),
         "malformed signature document: signature is not base64"},
        {"a letter of the URL-safe alphabet", with_signature_text(document, "-" + text.substr(1)),
         "malformed signature document: signature is not base64"},
        {"a line break inside the base64", with_signature_text(document, text.substr(0, 8) + "\n" + text.substr(8)),
         "malformed signature document: text after the signature line"},
        {"an integer with a needless zero byte", with_der(padded_r), "bad signature"},
        {"a byte after the DER", with_der(der + '\0'), "bad signature"},
        {"a long length form", with_der(std::string{'\x30', '\x81', der[1]} + der.substr(2)), "bad signature"},
    };
    ReleaseKeySet keys = *ReleaseKeySet::from_public_pem(*key.public_pem());
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_NE(test.document, document);
        auto verified = verify_release_signature(test.document, key);
        ASSERT_FALSE(verified.ok());
        EXPECT_EQ(verified.error_text(), test.expected);
        auto by_set = verify_release_signature(test.document, keys);
        ASSERT_FALSE(by_set.ok());
        EXPECT_EQ(by_set.error_text(), test.expected);
    }
}

// ------------------------------------------------------------ key sets

TEST(ReleaseKeySet, VerifiesWhatAnyOfItsKeysSigned) {
    ReleaseKey old_key = fresh_key();
    ReleaseKey new_key = fresh_key();
    ReleaseKey stranger = fresh_key();
    // Lines between the blocks, as an operator may note which key is which.
    std::string const both =
        "retiring key\n" + *old_key.public_pem() + "\nnew key, from 2.4 on\n" + *new_key.public_pem();
    auto keys = ReleaseKeySet::from_public_pem(both);
    ASSERT_TRUE(keys.ok()) << keys.error_text();
    ASSERT_EQ(keys->keys().size(), 2u);
    EXPECT_EQ(keys->keys()[0].id(), old_key.id());
    EXPECT_EQ(keys->keys()[1].id(), new_key.id());
    EXPECT_EQ(keys->find(new_key.id()), &keys->keys()[1]);
    EXPECT_EQ(keys->find(stranger.id()), nullptr);

    for (ReleaseKey const* signer : {&old_key, &new_key}) {
        auto verified = verify_release_signature(*sign_release(statement(9), *signer), *keys);
        ASSERT_TRUE(verified.ok()) << verified.error_text();
        EXPECT_EQ(verified->statement.serial, 9u);
        EXPECT_EQ(verified->key_id, signer->id());
    }
    auto foreign = verify_release_signature(*sign_release(statement(9), stranger), *keys);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error_text(), "wrong key");
    // The key line picks the key; claiming the other key of the set does not
    // make its signature count.
    std::string claimed = *sign_release(statement(9), old_key);
    claimed.replace(claimed.find(old_key.id()), old_key.id().size(), new_key.id());
    auto swapped = verify_release_signature(claimed, *keys);
    ASSERT_FALSE(swapped.ok());
    EXPECT_EQ(swapped.error_text(), "bad signature");

    // A file of one key is a set of one, as before.
    auto one = ReleaseKeySet::from_public_pem(test::kOpenSslPublicKey);
    ASSERT_TRUE(one.ok()) << one.error_text();
    ASSERT_EQ(one->keys().size(), 1u);
    EXPECT_EQ(verify_release_signature(test::kOpenSslSignedDocument, *one)->key_id, test::kOpenSslKeyId);
}

TEST(ReleaseKeySet, RefusesAFileThatIsNotAllGoodKeys) {
    std::string const good = test::kOpenSslPublicKey;
    std::string const not_a_key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    struct Case {
        char const* name;
        std::string pem;
        char const* expected;  // the whole text, or its start when it ends in ": "
    };
    Case const cases[] = {
        {"empty", "", "not a PEM public key: "},
        {"no block", "release key\n", "not a PEM public key: "},
        {"a block without an end line", good + "-----BEGIN PUBLIC KEY-----\nMFkw\n",
         "not a PEM public key: a PUBLIC KEY block has no end line"},
        {"a bad second key", good + not_a_key, "key 2 of 2: not a PEM public key: "},
        {"a P-384 key first", std::string(test::kP384PublicKey) + good, "key 1 of 2: not a P-256 key"},
        {"an RSA key alone", test::kRsaPublicKey, "not an EC key"},
        {"longer than a key file can be", good + std::string(ReleaseKeySet::kMaxPemBytes, '\n'),
         "not a PEM public key: the text is longer than 65536 bytes"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto keys = ReleaseKeySet::from_public_pem(test.pem);
        ASSERT_FALSE(keys.ok());
        std::string_view expected = test.expected;
        if (expected.ends_with(": "))
            EXPECT_TRUE(keys.error_text().starts_with(expected)) << keys.error_text();
        else
            EXPECT_EQ(keys.error_text(), expected);
    }
}

// ------------------------------------------------------------ DER readers

// Malformed keys are error values: the elements cut short anywhere, and a
// curve element whose length is a long form with no bytes behind it.
TEST(P256Der, MalformedKeysAreRefusedAsValues) {
    std::string const pkcs8 = pem_der(test::kOpenSslPrivateKey);
    std::string const sec1 = pem_der(test::kOpenSslSec1PrivateKey);
    std::string const spki = pem_der(test::kOpenSslPublicKey);
    ASSERT_TRUE(detail::read_p256_pkcs8_private_key_der(pkcs8).ok());
    ASSERT_TRUE(detail::read_p256_sec1_private_key_der(sec1).ok());
    ASSERT_TRUE(detail::read_p256_public_key_der(spki).ok());

    std::string const curve_length_cut{"\x30\x08\x02\x01\x01\x04\x01\x01\xa0\x85", 10};
    auto refused = detail::read_p256_sec1_private_key_der(curve_length_cut);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "not a PEM private key: the curve is not a DER element");
    // A [0] whose length runs past the end.
    std::string const curve_past_end{"\x30\x0a\x02\x01\x01\x04\x01\x01\xa0\x05\x06\x03", 12};
    EXPECT_FALSE(detail::read_p256_sec1_private_key_der(curve_past_end).ok());

    for (size_t length = 0; length < pkcs8.size(); ++length)
        EXPECT_FALSE(detail::read_p256_pkcs8_private_key_der(pkcs8.substr(0, length)).ok()) << length;
    for (size_t length = 0; length < sec1.size(); ++length)
        EXPECT_FALSE(detail::read_p256_sec1_private_key_der(sec1.substr(0, length)).ok()) << length;
    for (size_t length = 0; length < spki.size(); ++length)
        EXPECT_FALSE(detail::read_p256_public_key_der(spki.substr(0, length)).ok()) << length;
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
