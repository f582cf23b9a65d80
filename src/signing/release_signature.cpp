#include "signing/release_signature.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

#include "signing/openssl_error.h"
#include "signing/sha256.h"

namespace ql {
namespace {

// The document, one "name value" line each, LF-terminated, in this order.
// The signature covers every byte before the "signature" line.
constexpr std::string_view kFormatLine = "release-signature 1";
constexpr std::string_view kKeyName = "key";
constexpr std::string_view kSerialName = "serial";
constexpr std::string_view kExpiresName = "expires";
constexpr std::string_view kVersionName = "version.xq";
constexpr std::string_view kListName = "listfile.qx";
constexpr std::string_view kSignatureName = "signature";

// A DER ECDSA P-256 signature is at most 72 bytes; base64 of it far less.
constexpr size_t kMaxSignatureText = 128;

using BioPointer = std::unique_ptr<BIO, decltype(&BIO_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

BioPointer memory_bio(std::string_view text) {
    return BioPointer(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, size > 0 ? static_cast<size_t>(size) : 0);
}

// Only ECDSA on P-256: what every verifier we ship for can check.
Result<void> check_curve(EVP_PKEY* key) {
    if (!EVP_PKEY_is_a(key, "EC")) return error("not an EC key");
    char group[64] = "";
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1 ||
        std::string_view(group) != "prime256v1")
        return error("not a P-256 key");
    return {};
}

std::string base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

std::optional<std::string> from_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxSignatureText) return std::nullopt;
    std::string bytes(text.size() / 4 * 3, '\0');
    int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    if (decoded < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    bytes.resize(static_cast<size_t>(decoded) - padding);
    return bytes;
}

struct ParsedDocument {
    std::string key_id;
    ReleaseStatement statement;
    std::string_view signed_bytes;
    std::string signature;
};

Error malformed(std::string const& what) {
    return error("malformed signature document: " + what);
}

Result<ParsedDocument> parse_document(std::string_view document) {
    ParsedDocument parsed;
    size_t position = 0;
    // The value of the next line, which must be "{name} {value}\n".
    auto next_value = [&](std::string_view name) -> Result<std::string_view> {
        size_t end = document.find('\n', position);
        if (end == std::string_view::npos) return malformed("expected a \"" + std::string(name) + "\" line");
        std::string_view line = document.substr(position, end - position);
        position = end + 1;
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ')
            return malformed("expected a \"" + std::string(name) + "\" line");
        return line.substr(name.size() + 1);
    };
    auto digest_value = [&](std::string_view name) -> Result<std::string> {
        QL_TRY(std::string_view value, next_value(name));
        if (!is_sha256_hex(value)) return malformed(std::string(name) + " is not a SHA-256 digest");
        return std::string(value);
    };

    size_t first_end = document.find('\n');
    if (first_end == std::string_view::npos || document.substr(0, first_end) != kFormatLine)
        return malformed("not a release signature of format 1");
    position = first_end + 1;

    QL_TRY(parsed.key_id, digest_value(kKeyName));
    QL_TRY(std::string_view serial, next_value(kSerialName));
    auto [serial_end, serial_error] =
        std::from_chars(serial.data(), serial.data() + serial.size(), parsed.statement.serial);
    if (serial_error != std::errc() || serial_end != serial.data() + serial.size() || serial.starts_with('0') ||
        serial.starts_with('+'))
        return malformed("serial is not a positive whole number");
    QL_TRY(std::string_view expires, next_value(kExpiresName));
    auto expiry = parse_utc_text(expires);
    if (!expiry) return malformed("expires is not a UTC time like 2026-12-01T00:00:00Z");
    parsed.statement.expires = *expiry;
    QL_TRY(parsed.statement.version_sha256, digest_value(kVersionName));
    QL_TRY(parsed.statement.list_sha256, digest_value(kListName));
    parsed.signed_bytes = document.substr(0, position);

    QL_TRY(std::string_view signature_text, next_value(kSignatureName));
    if (position != document.size()) return malformed("text after the signature line");
    auto signature = from_base64(signature_text);
    if (!signature) return malformed("signature is not base64");
    parsed.signature = std::move(*signature);
    return parsed;
}

std::string statement_text(ReleaseStatement const& statement, std::string const& key_id) {
    std::string text;
    auto line = [&](std::string_view name, std::string_view value) {
        text.append(name).append(" ").append(value).append("\n");
    };
    text.append(kFormatLine).append("\n");
    line(kKeyName, key_id);
    line(kSerialName, std::to_string(statement.serial));
    line(kExpiresName, utc_text(statement.expires));
    line(kVersionName, statement.version_sha256);
    line(kListName, statement.list_sha256);
    return text;
}

}  // namespace

void ReleaseKey::KeyFree::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

Result<ReleaseKey> ReleaseKey::generate() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return error(openssl_error_text("cannot generate a key"));
    return ReleaseKey(std::move(key));
}

Result<ReleaseKey> ReleaseKey::from_private_pem(std::string_view pem) {
    auto bio = memory_bio(pem);
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return error(openssl_error_text("not a PEM private key"));
    QL_CHECK(check_curve(key.get()));
    return ReleaseKey(std::move(key));
}

Result<ReleaseKey> ReleaseKey::from_public_pem(std::string_view pem) {
    auto bio = memory_bio(pem);
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return error(openssl_error_text("not a PEM public key"));
    QL_CHECK(check_curve(key.get()));
    return ReleaseKey(std::move(key));
}

Result<std::string> ReleaseKey::private_pem() const {
    BioPointer bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return error(openssl_error_text("cannot write the private key"));
    return bio_text(bio.get());
}

Result<std::string> ReleaseKey::public_pem() const {
    BioPointer bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1)
        return error(openssl_error_text("cannot write the public key"));
    return bio_text(bio.get());
}

std::string ReleaseKey::id() const {
    unsigned char* der = nullptr;
    int size = i2d_PUBKEY(key_.get(), &der);
    if (size <= 0) return {};
    std::string id = sha256_hex(std::string_view(reinterpret_cast<char const*>(der), static_cast<size_t>(size)));
    OPENSSL_free(der);
    return id;
}

Result<std::string> sign_release(ReleaseStatement const& statement, ReleaseKey const& key) {
    if (!is_sha256_hex(statement.version_sha256) || !is_sha256_hex(statement.list_sha256))
        return error("cannot sign: the document digests are not SHA-256 digests");
    if (statement.serial == 0) return error("cannot sign: serials start at 1");
    std::string text = statement_text(statement, key.id());

    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.native()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<unsigned char const*>(text.data()),
                       text.size()) != 1)
        return error(openssl_error_text("cannot sign"));
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<unsigned char const*>(text.data()), text.size()) != 1)
        return error(openssl_error_text("cannot sign"));
    signature.resize(size);
    text.append(kSignatureName).append(" ").append(base64(signature)).append("\n");
    return text;
}

Result<ReleaseStatement> read_release_statement(std::string_view document) {
    QL_TRY(ParsedDocument parsed, parse_document(document));
    return parsed.statement;
}

Result<ReleaseStatement> verify_release_signature(std::string_view document, ReleaseKey const& key) {
    QL_TRY(ParsedDocument parsed, parse_document(document));
    if (parsed.key_id != key.id()) return error("wrong key");
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.native()) != 1)
        return error(openssl_error_text("cannot verify"));
    int verified = EVP_DigestVerify(
        context.get(), reinterpret_cast<unsigned char const*>(parsed.signature.data()), parsed.signature.size(),
        reinterpret_cast<unsigned char const*>(parsed.signed_bytes.data()), parsed.signed_bytes.size());
    if (verified != 1) {
        // A signature that does not parse as DER queues an error; it says
        // nothing more than "bad signature" does.
        ERR_clear_error();
        return error("bad signature");
    }
    return parsed.statement;
}

Result<void> check_release(ReleaseStatement const& statement, ReceivedDocuments const& received,
                           uint64_t highest_accepted, UtcSeconds now) {
    if (received.version && sha256_hex(*received.version) != statement.version_sha256)
        return error("version.xq does not match the signature");
    if (received.list && sha256_hex(*received.list) != statement.list_sha256)
        return error("listfile.qx does not match the signature");
    if (now >= statement.expires) return error("expired on " + utc_text(statement.expires));
    if (statement.serial < highest_accepted)
        return error("serial rolled back from " + std::to_string(highest_accepted) + " to " +
                     std::to_string(statement.serial));
    return {};
}

std::string utc_text(UtcSeconds time) {
    auto day = std::chrono::floor<std::chrono::days>(time);
    std::chrono::year_month_day date{day};
    std::chrono::hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<UtcSeconds> parse_utc_text(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ, digits where digits belong.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i)
        if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return std::nullopt;
    auto number = [&](size_t offset, size_t length) {
        int value = 0;
        for (size_t i = offset; i < offset + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    std::chrono::year_month_day date{std::chrono::year(number(0, 4)), std::chrono::month(unsigned(number(5, 2))),
                                     std::chrono::day(unsigned(number(8, 2)))};
    int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
    if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds);
}

}  // namespace ql
