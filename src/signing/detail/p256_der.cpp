#include "signing/detail/p256_der.h"

#include <cstdint>

namespace ql::detail {
namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kObjectIdentifier = 0x06;
constexpr uint8_t kExplicit0 = 0xa0;  // [0], the curve inside an ECPrivateKey
constexpr uint8_t kExplicit1 = 0xa1;  // [1], the public point inside an ECPrivateKey

// n, the order of P-256's group, and n / 2 rounded down, big-endian.
constexpr std::string_view kGroupOrder{
    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
    "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51",
    32};
constexpr std::string_view kHalfGroupOrder{
    "\x7f\xff\xff\xff\x80\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff"
    "\xde\x73\x7d\x56\xd3\x8b\xcf\x42\x79\xdc\xe5\x61\x7e\x31\x92\xa8",
    32};

// Contents of the object identifiers (after tag and length).
constexpr std::string_view kEcPublicKeyOid{"\x2a\x86\x48\xce\x3d\x02\x01", 7};     // 1.2.840.10045.2.1
constexpr std::string_view kPrime256v1Oid{"\x2a\x86\x48\xce\x3d\x03\x01\x07", 8};  // 1.2.840.10045.3.1.7
constexpr std::string_view kUncompressedPoint{"\x04", 1};

// One pass over DER elements, refusing what strict DER does not allow (long
// forms where a short one fits, lengths past the end). Only the lengths these
// small structures need (below 64 KiB) are read.
class DerReader {
public:
    explicit DerReader(std::string_view bytes) : rest_(bytes) {}

    bool at_end() const { return rest_.empty(); }
    std::string_view rest() const { return rest_; }
    bool next_is(uint8_t tag) const { return !rest_.empty() && static_cast<uint8_t>(rest_[0]) == tag; }

    // The contents of the next element when it has `tag`.
    std::optional<std::string_view> read(uint8_t tag) {
        if (!next_is(tag) || rest_.size() < 2) return std::nullopt;
        size_t length = static_cast<uint8_t>(rest_[1]);
        size_t header = 2;
        if (length == 0x81 || length == 0x82) {
            size_t const count = length - 0x80;
            if (rest_.size() < 2 + count) return std::nullopt;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(rest_[2 + i]);
            // The shortest form only.
            if (length < 0x80 || (count == 2 && length < 0x100)) return std::nullopt;
            header += count;
        } else if (length >= 0x80) {
            return std::nullopt;
        }
        if (rest_.size() - header < length) return std::nullopt;
        std::string_view contents = rest_.substr(header, length);
        rest_.remove_prefix(header + length);
        return contents;
    }

private:
    std::string_view rest_;
};

void append_element(std::string& out, uint8_t tag, std::string_view contents) {
    out.push_back(static_cast<char>(tag));
    if (contents.size() >= 0x100) {
        out.push_back(static_cast<char>(0x82));
        out.push_back(static_cast<char>(contents.size() >> 8));
    } else if (contents.size() >= 0x80) {
        out.push_back(static_cast<char>(0x81));
    }
    out.push_back(static_cast<char>(contents.size() & 0xff));
    out.append(contents);
}

std::string element(uint8_t tag, std::string_view contents) {
    std::string out;
    append_element(out, tag, contents);
    return out;
}

std::string algorithm_identifier() {
    return element(kSequence, element(kObjectIdentifier, kEcPublicKeyOid) + element(kObjectIdentifier, kPrime256v1Oid));
}

// The public point as a BIT STRING's contents: no unused bits, uncompressed.
std::string point_bits(P256KeyNumbers const& key) {
    return std::string(1, '\0') + std::string(kUncompressedPoint) + key.x + key.y;
}

Error malformed(std::string_view kind, std::string_view what) {
    return error("not a PEM " + std::string(kind) + " key: " + std::string(what));
}

// The curve named by an algorithm's parameters or an ECPrivateKey's [0].
Result<void> check_named_curve(std::string_view parameters) {
    DerReader reader(parameters);
    auto curve = reader.read(kObjectIdentifier);
    // Explicit curve parameters, or none: not the named P-256 we sign with.
    if (!curve || !reader.at_end() || *curve != kPrime256v1Oid) return error("not a P-256 key");
    return {};
}

// The AlgorithmIdentifier of a SubjectPublicKeyInfo or PrivateKeyInfo.
Result<void> check_algorithm(std::string_view algorithm, std::string_view kind) {
    DerReader reader(algorithm);
    auto oid = reader.read(kObjectIdentifier);
    if (!oid) return malformed(kind, "no algorithm identifier");
    if (*oid != kEcPublicKeyOid) return error("not an EC key");
    // What follows the identifier is its parameters: the curve's name.
    return check_named_curve(reader.rest());
}

// The point of a BIT STRING's contents, uncompressed only.
Result<void> read_point(std::string_view bits, std::string_view kind, P256KeyNumbers& key) {
    if (bits.size() != 2 + 2 * kP256FieldLength || bits[0] != '\0' || bits.substr(1, 1) != kUncompressedPoint)
        return malformed(kind, "the public point is not an uncompressed P-256 point");
    key.x = std::string(bits.substr(2, kP256FieldLength));
    key.y = std::string(bits.substr(2 + kP256FieldLength));
    return {};
}

enum class CurveNamed { Inside, Outside };

// ECPrivateKey (SEC 1): version 1, the scalar, [0] the curve, [1] the point.
// Inside PKCS#8 the curve is named by the algorithm instead.
Result<P256KeyNumbers> read_ec_private_key(std::string_view der, CurveNamed curve_named) {
    constexpr std::string_view kKind = "private";
    DerReader outer(der);
    auto sequence = outer.read(kSequence);
    if (!sequence || !outer.at_end()) return malformed(kKind, "not an EC private key structure");
    DerReader reader(*sequence);
    auto version = reader.read(kInteger);
    if (!version || *version != std::string_view("\x01", 1)) return malformed(kKind, "not an EC private key structure");
    auto scalar = reader.read(kOctetString);
    if (!scalar || scalar->empty() || scalar->size() > kP256FieldLength)
        return malformed(kKind, "the private scalar is not a P-256 number");
    P256KeyNumbers key;
    // Some writers drop leading zero bytes of the scalar.
    key.d = std::string(kP256FieldLength - scalar->size(), '\0') + std::string(*scalar);
    if (reader.next_is(kExplicit0)) {
        // The tag alone says nothing of the length after it.
        auto curve = reader.read(kExplicit0);
        if (!curve) return malformed(kKind, "the curve is not a DER element");
        QL_CHECK(check_named_curve(*curve));
    } else if (curve_named == CurveNamed::Inside) {
        return malformed(kKind, "the key names no curve");
    }
    auto public_part = reader.read(kExplicit1);
    // OpenSSL always writes the point; computing it from the scalar is not
    // something the system's API offers.
    if (!public_part) return malformed(kKind, "the key carries no public point");
    DerReader public_reader(*public_part);
    auto bits = public_reader.read(kBitString);
    if (!bits || !public_reader.at_end()) return malformed(kKind, "the public point is not a BIT STRING");
    QL_CHECK(read_point(*bits, kKind, key));
    if (!reader.at_end()) return malformed(kKind, "unexpected data in the EC private key");
    return key;
}

// Strips the sign byte DER puts before a number whose top bit is set, and
// refuses a negative, non-minimal, zero or too long integer.
std::optional<std::string> unsigned_number(std::string_view integer) {
    if (integer.empty() || (static_cast<uint8_t>(integer[0]) & 0x80) != 0) return std::nullopt;
    if (integer.size() > 1 && integer[0] == '\0') {
        if ((static_cast<uint8_t>(integer[1]) & 0x80) == 0) return std::nullopt;
        integer.remove_prefix(1);
    }
    if (integer.size() > kP256FieldLength || integer.find_first_not_of('\0') == std::string_view::npos)
        return std::nullopt;
    return std::string(kP256FieldLength - integer.size(), '\0') + std::string(integer);
}

std::string minimal_integer(std::string_view number) {
    size_t first = number.find_first_not_of('\0');
    std::string contents(first == std::string_view::npos ? std::string(1, '\0') : std::string(number.substr(first)));
    if ((static_cast<uint8_t>(contents[0]) & 0x80) != 0) contents.insert(0, 1, '\0');
    return element(kInteger, contents);
}

}  // namespace

std::string p256_public_key_der(P256KeyNumbers const& key) {
    return element(kSequence, algorithm_identifier() + element(kBitString, point_bits(key)));
}

std::string p256_private_key_der(P256KeyNumbers const& key) {
    std::string ec_private_key =
        element(kSequence, element(kInteger, std::string_view("\x01", 1)) + element(kOctetString, key.d) +
                               element(kExplicit1, element(kBitString, point_bits(key))));
    return element(kSequence, element(kInteger, std::string_view("\x00", 1)) + algorithm_identifier() +
                                  element(kOctetString, ec_private_key));
}

Result<P256KeyNumbers> read_p256_public_key_der(std::string_view der) {
    constexpr std::string_view kKind = "public";
    DerReader outer(der);
    auto info = outer.read(kSequence);
    if (!info || !outer.at_end()) return malformed(kKind, "not a SubjectPublicKeyInfo");
    DerReader reader(*info);
    auto algorithm = reader.read(kSequence);
    auto bits = reader.read(kBitString);
    if (!algorithm || !bits || !reader.at_end()) return malformed(kKind, "not a SubjectPublicKeyInfo");
    QL_CHECK(check_algorithm(*algorithm, kKind));
    P256KeyNumbers key;
    QL_CHECK(read_point(*bits, kKind, key));
    return key;
}

Result<P256KeyNumbers> read_p256_pkcs8_private_key_der(std::string_view der) {
    constexpr std::string_view kKind = "private";
    DerReader outer(der);
    auto info = outer.read(kSequence);
    if (!info || !outer.at_end()) return malformed(kKind, "not a PrivateKeyInfo");
    DerReader reader(*info);
    auto version = reader.read(kInteger);
    auto algorithm = reader.read(kSequence);
    auto private_key = reader.read(kOctetString);
    // Attributes and a second public key (version 2) may follow; neither
    // changes the key.
    if (!version || version->size() != 1 || static_cast<uint8_t>((*version)[0]) > 1 || !algorithm || !private_key)
        return malformed(kKind, "not a PrivateKeyInfo");
    QL_CHECK(check_algorithm(*algorithm, kKind));
    return read_ec_private_key(*private_key, CurveNamed::Outside);
}

Result<P256KeyNumbers> read_p256_sec1_private_key_der(std::string_view der) {
    return read_ec_private_key(der, CurveNamed::Inside);
}

std::optional<std::string> ecdsa_signature_numbers(std::string_view der) {
    DerReader outer(der);
    auto sequence = outer.read(kSequence);
    if (!sequence || !outer.at_end()) return std::nullopt;
    DerReader reader(*sequence);
    auto r = reader.read(kInteger);
    auto s = reader.read(kInteger);
    if (!r || !s || !reader.at_end()) return std::nullopt;
    auto r_number = unsigned_number(*r);
    auto s_number = unsigned_number(*s);
    // Numbers of n or more are no signature of any message.
    if (!r_number || !s_number || *r_number >= kGroupOrder || *s_number >= kGroupOrder) return std::nullopt;
    return *r_number + *s_number;
}

bool has_low_s(std::string_view numbers) {
    if (numbers.size() != 2 * kP256FieldLength) return false;
    std::string_view const s = numbers.substr(kP256FieldLength);
    // Equal lengths, so bytes compare as the numbers do.
    for (size_t i = 0; i < kP256FieldLength; ++i) {
        auto const byte = static_cast<uint8_t>(s[i]), half = static_cast<uint8_t>(kHalfGroupOrder[i]);
        if (byte != half) return byte < half;
    }
    return true;
}

std::string other_twin(std::string_view numbers) {
    std::string twin(numbers);
    if (numbers.size() != 2 * kP256FieldLength) return twin;
    // n - s, byte by byte from the least significant, with a borrow. s < n
    // for any signature that verifies; a larger s gives a number that does not.
    unsigned borrow = 0;
    for (size_t i = kP256FieldLength; i-- > 0;) {
        int const difference = static_cast<uint8_t>(kGroupOrder[i]) -
                               static_cast<uint8_t>(numbers[kP256FieldLength + i]) - static_cast<int>(borrow);
        borrow = difference < 0 ? 1 : 0;
        twin[kP256FieldLength + i] = static_cast<char>(difference + (difference < 0 ? 256 : 0));
    }
    return twin;
}

std::string low_s_twin(std::string_view numbers) {
    return has_low_s(numbers) ? std::string(numbers) : other_twin(numbers);
}

std::string ecdsa_signature_der(std::string_view numbers) {
    return element(kSequence, minimal_integer(numbers.substr(0, kP256FieldLength)) +
                                  minimal_integer(numbers.substr(kP256FieldLength)));
}

}  // namespace ql::detail
