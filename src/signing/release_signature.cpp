/*
 * Writes, reads and checks a signed text document that binds two SHA-256 digests to a serial, an
 * expiry time and a key id. Signing lays out the lines, signs them and appends the signature as
 * the last line. Reading walks the same lines in the same order and keeps a view of the bytes
 * before that last line, which verification hands to the key together with the decoded signature.
 * A statement that was only read is unproven. check_release does not look at signatures, so it
 * belongs after verification, with the received documents, the clock and the highest serial
 * accepted so far.
 */
#include "signing/release_signature.h"

#include <charconv>
#include <cstdio>

#include "signing/detail/base64.h"
#include "signing/detail/p256_der.h"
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

// Canonical base64 only (detail/base64.h): a signature has one text, the
// same on every system.
std::optional<std::string> from_base64(std::string_view text) {
    // The longest signature, 72 bytes, takes 96 base64 characters, so the limit leaves room and
    // still stops oversized text before it is decoded.
    if (text.empty() || text.size() > kMaxSignatureText) return std::nullopt;
    return detail::base64_bytes(text);
}

// Of the forms one signature can take, only strict DER of the low-S twin is
// handed on to the system's verifier, so that the rule is the same whatever
// that verifier would let through.
bool is_canonical_signature(std::string_view der) {
    auto numbers = detail::ecdsa_signature_numbers(der);
    return numbers && detail::has_low_s(*numbers);
}

struct ParsedDocument {
    std::string key_id;
    ReleaseStatement statement;
    // A view into the document given to parse_document, which must outlive it; the other fields
    // own their data.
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
        // Moves on before the name is checked; a wrong name ends the whole parse, so the position
        // no longer matters then.
        position = end + 1;
        // The space must follow the name directly: for "serial 12", line[6] is the space and the
        // value is "12". A second space would become part of the value.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ')
            return malformed("expected a \"" + std::string(name) + "\" line");
        // The value may be empty, as in "serial " with nothing after it; refusing that is left to
        // the check on each value.
        return line.substr(name.size() + 1);
    };
    auto digest_value = [&](std::string_view name) -> Result<std::string> {
        QL_TRY(std::string_view value, next_value(name));
        if (!is_sha256_hex(value)) return malformed(std::string(name) + " is not a SHA-256 digest");
        return std::string(value);
    };

    size_t first_end = document.find('\n');
    // The whole line is compared, so "release-signature 10" is refused too.
    if (first_end == std::string_view::npos || document.substr(0, first_end) != kFormatLine)
        return malformed("not a release signature of format 1");
    position = first_end + 1;

    QL_TRY(parsed.key_id, digest_value(kKeyName));
    QL_TRY(std::string_view serial, next_value(kSerialName));
    auto [serial_end, serial_error] =
        std::from_chars(serial.data(), serial.data() + serial.size(), parsed.statement.serial);
    // from_chars stops at the first character that is no digit, so the end is compared as well:
    // "12x" and "12\r" fail, as does a number too large for the field. Refusing a leading 0 rules
    // out zero itself and second spellings such as "012".
    if (serial_error != std::errc() || serial_end != serial.data() + serial.size() || serial.starts_with('0') ||
        serial.starts_with('+'))
        return malformed("serial is not a positive whole number");
    QL_TRY(std::string_view expires, next_value(kExpiresName));
    auto expiry = parse_utc_text(expires);
    if (!expiry) return malformed("expires is not a UTC time like 2026-12-01T00:00:00Z");
    parsed.statement.expires = *expiry;
    QL_TRY(parsed.statement.version_sha256, digest_value(kVersionName));
    QL_TRY(parsed.statement.list_sha256, digest_value(kListName));
    // Must be taken before the signature line is read: `position` is now just past the line feed
    // of the list line, where the text passed to sign_der ended.
    parsed.signed_bytes = document.substr(0, position);

    QL_TRY(std::string_view signature_text, next_value(kSignatureName));
    // The signature does not cover what follows its own line, so nothing may stand there.
    if (position != document.size()) return malformed("text after the signature line");
    auto signature = from_base64(signature_text);
    if (!signature) return malformed("signature is not base64");
    parsed.signature = std::move(*signature);
    return parsed;
}

// Gives exactly the bytes that are signed. The order and spacing must match what parse_document
// expects, or signed documents could not be read back.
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

Result<std::string> sign_release(ReleaseStatement const& statement, ReleaseKey const& key) {
    // Checked before signing, since parse_document would refuse a document with such values and
    // the signature would be of no use.
    if (!is_sha256_hex(statement.version_sha256) || !is_sha256_hex(statement.list_sha256))
        return error("cannot sign: the document digests are not SHA-256 digests");
    if (statement.serial == 0) return error("cannot sign: serials start at 1");
    std::string text = statement_text(statement, key.id());

    QL_TRY(std::string signature, key.sign_der(text));
    // Appended after signing, so the signed bytes stay an unchanged prefix of the document.
    text.append(kSignatureName).append(" ").append(detail::base64_text(signature)).append("\n");
    return text;
}

// Checks the form only; neither the key id nor the signature is compared with anything.
Result<ReleaseStatement> read_release_statement(std::string_view document) {
    QL_TRY(ParsedDocument parsed, parse_document(document));
    return parsed.statement;
}

Result<ReleaseStatement> verify_release_signature(std::string_view document, ReleaseKey const& key) {
    QL_TRY(ParsedDocument parsed, parse_document(document));
    if (parsed.key_id != key.id()) return error("wrong key");
    // For a valid (r, s) with low s, (r, n - s) satisfies the same equation, yet ends here as a
    // bad signature.
    if (!is_canonical_signature(parsed.signature)) return error("bad signature");
    QL_CHECK(key.check_signature_der(parsed.signed_bytes, parsed.signature));
    return parsed.statement;
}

Result<VerifiedRelease> verify_release_signature(std::string_view document, ReleaseKeySet const& keys) {
    // The key id is still an unproven claim here and serves only to pick a key; the call below
    // parses the document again and checks the signature with that key.
    QL_TRY(ParsedDocument parsed, parse_document(document));
    ReleaseKey const* signer = keys.find(parsed.key_id);
    if (signer == nullptr) return error("wrong key");
    QL_TRY(ReleaseStatement statement, verify_release_signature(document, *signer));
    return VerifiedRelease{.statement = std::move(statement), .key_id = std::move(parsed.key_id)};
}

Result<ReleaseKeySet> ReleaseKeySet::from_public_pem(std::string_view pem) {
    constexpr std::string_view kBeginLine = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view kEndLine = "-----END PUBLIC KEY-----";
    if (pem.size() > kMaxPemBytes)
        return error("not a PEM public key: the text is longer than " + std::to_string(kMaxPemBytes) + " bytes");
    // Each block as a text of its own, for the system's PEM reader.
    std::vector<std::string_view> blocks;
    // Collects the blocks before reading any key, so that an error can say which of how many
    // failed.
    for (size_t at = pem.find(kBeginLine); at != std::string_view::npos; at = pem.find(kBeginLine, at + 1)) {
        // A begin line counts only at the start of a line; the search then resumes one character
        // on.
        if (at != 0 && pem[at - 1] != '\n') continue;
        size_t const end = pem.find(kEndLine, at + kBeginLine.size());
        if (end == std::string_view::npos) return error("not a PEM public key: a PUBLIC KEY block has no end line");
        blocks.push_back(pem.substr(at, end + kEndLine.size() - at));
        // Resumes at the end line, so a begin line inside a block's body does not start another
        // block.
        at = end;
    }
    // Without a block, the system's reader says what is wrong with the text.
    if (blocks.empty()) {
        QL_TRY(ReleaseKey key, ReleaseKey::from_public_pem(pem));
        std::vector<ReleaseKey> keys;
        keys.push_back(std::move(key));
        return ReleaseKeySet(std::move(keys));
    }
    std::vector<ReleaseKey> keys;
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto key = ReleaseKey::from_public_pem(std::string(blocks[i]) + "\n");
        // One bad key refuses the whole set. With three blocks and a fault in the second, the
        // error starts with "key 2 of 3: "; a lone key needs no such prefix.
        if (!key.ok() && blocks.size() > 1)
            return std::move(key)
                .prefixed("key " + std::to_string(i + 1) + " of " + std::to_string(blocks.size()) + ": ")
                .take_error();
        if (!key.ok()) return std::move(key).take_error();
        keys.push_back(std::move(key).value());
    }
    return ReleaseKeySet(std::move(keys));
}

// Computes each key's id anew, an encoding and a hash per key. The pointer leads into this set and
// is valid only while the set keeps its keys in place; null means no key has the id.
ReleaseKey const* ReleaseKeySet::find(std::string_view id) const {
    for (auto const& key : keys_)
        if (key.id() == id) return &key;
    return nullptr;
}

// The first failing check gives the error: contents, then expiry, then serial. The caller keeps
// `highest_accepted`; nothing is stored here.
Result<void> check_release(ReleaseStatement const& statement, ReceivedDocuments const& received,
                           uint64_t highest_accepted, UtcSeconds now) {
    // A document that was not received is skipped, so success says nothing about it.
    if (received.version && sha256_hex(*received.version) != statement.version_sha256)
        return error("version.xq does not match the signature");
    if (received.list && sha256_hex(*received.list) != statement.list_sha256)
        return error("listfile.qx does not match the signature");
    // The expiry second itself is already too late.
    if (now >= statement.expires) return error("expired on " + utc_text(statement.expires));
    // An equal serial passes, so the same release can be checked again: with 7 accepted, 7 is fine
    // and 6 is refused.
    if (statement.serial < highest_accepted)
        return error("serial rolled back from " + std::to_string(highest_accepted) + " to " +
                     std::to_string(statement.serial));
    return {};
}

std::string utc_text(UtcSeconds time) {
    // floor rounds towards the past, so the clock part is never negative: one second before 1970
    // gives 1969-12-31T23:59:59Z.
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
    // In the shape, 'd' stands for any digit and other characters for themselves. After this loop
    // number() can rely on digits at its offsets.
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
    // ok() knows month lengths and leap years, so 2026-02-29 is refused while 2028-02-29 passes.
    // Hour 24 and second 60 are refused as well, which leaves each time one spelling.
    if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds);
}

}  // namespace ql
