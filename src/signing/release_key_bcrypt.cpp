// ReleaseKey through the system's BCrypt. BCrypt takes keys and signatures
// as raw numbers, so the PEM and DER forms the release files share with
// other systems are read and written here (detail/p256_der.h); the
// arithmetic is all the system's.
#include <windows.h>
// bcrypt.h needs windows.h before it.
#include <bcrypt.h>

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "signing/detail/base64.h"
#include "signing/detail/p256_der.h"
#include "signing/release_signature.h"
#include "signing/sha256.h"

namespace ql {
namespace {

using detail::kP256FieldLength;
using detail::P256KeyNumbers;

struct DestroyKey {
    void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};
using KeyHandle = std::unique_ptr<void, DestroyKey>;

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// BCrypt reports NTSTATUS codes, which have no message text of their own in
// the system's usual tables; the code is what a support request needs.
std::string status_text(NTSTATUS status) {
    char text[48];
    std::snprintf(text, sizeof text, "system status 0x%08lX", static_cast<unsigned long>(status));
    return text;
}

// One provider for the process: opening it is the costly part, and its
// handle serves every thread.
Result<BCRYPT_ALG_HANDLE> ecdsa_p256_provider() {
    static NTSTATUS status = 0;
    static BCRYPT_ALG_HANDLE const provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
        return succeeded(status) ? handle : BCRYPT_ALG_HANDLE{};
    }();
    if (provider == nullptr) return error("ECDSA P-256 unavailable: " + status_text(status));
    return provider;
}

// BCRYPT_ECCKEY_BLOB, then X and Y, then d for a private key.
std::string key_blob(P256KeyNumbers const& key) {
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic = key.d.empty() ? BCRYPT_ECDSA_PUBLIC_P256_MAGIC : BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
    header.cbKey = kP256FieldLength;
    std::string blob(reinterpret_cast<char const*>(&header), sizeof header);
    return blob + key.x + key.y + key.d;
}

Result<KeyHandle> import_key(P256KeyNumbers const& key) {
    QL_TRY(BCRYPT_ALG_HANDLE provider, ecdsa_p256_provider());
    std::string blob = key_blob(key);
    BCRYPT_KEY_HANDLE handle = nullptr;
    NTSTATUS status =
        BCryptImportKeyPair(provider, nullptr, key.d.empty() ? BCRYPT_ECCPUBLIC_BLOB : BCRYPT_ECCPRIVATE_BLOB, &handle,
                            reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0);
    if (!succeeded(status)) return error(status_text(status));
    return KeyHandle(handle);
}

// SHA-256 of `message` as the 32 bytes the signature functions take.
std::string message_digest(std::string_view message) {
    std::string hex = sha256_hex(message);
    std::string digest;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        digest.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return digest;
}

std::string pem_text(std::string_view label, std::string_view der) {
    // 64 characters a line, LF line ends: what OpenSSL writes.
    constexpr size_t kLine = 64;
    std::string body = detail::base64_text(der);
    std::string text = "-----BEGIN " + std::string(label) + "-----\n";
    for (size_t at = 0; at < body.size(); at += kLine) text.append(body.substr(at, kLine)).append("\n");
    return text + "-----END " + std::string(label) + "-----\n";
}

struct PemBlock {
    std::string label;
    std::string der;
};

// The first block of `pem` whose label is one of `labels`; other blocks
// (and text around them) are passed over, as OpenSSL's readers do.
Result<PemBlock> read_pem_block(std::string_view pem, std::initializer_list<std::string_view> labels) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
        if (at != 0 && pem[at - 1] != '\n') continue;
        size_t label_start = at + kBegin.size();
        size_t label_end = pem.find(kDashes, label_start);
        if (label_end == std::string_view::npos) break;
        std::string_view label = pem.substr(label_start, label_end - label_start);
        bool wanted = false;
        for (auto candidate : labels) wanted = wanted || candidate == label;
        if (!wanted) continue;
        std::string end_line = "-----END " + std::string(label) + "-----";
        size_t body_start = pem.find('\n', label_end);
        size_t body_end = pem.find(end_line, label_start);
        if (body_start == std::string_view::npos || body_end == std::string_view::npos || body_end < body_start)
            return error("the PEM block has no end line");
        std::string body;
        for (char c : pem.substr(body_start, body_end - body_start))
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
        auto der = detail::base64_bytes(body);
        if (!der) return error("the PEM block is not base64");
        return PemBlock{std::string(label), std::move(*der)};
    }
    return error("no PEM block of this kind");
}

// A key read from a file is handed to the system once, so that a point off
// the curve or a scalar that does not match it is refused when the key is
// loaded rather than when it first signs.
Result<void> check_importable(P256KeyNumbers const& key, std::string_view kind) {
    if (auto imported = import_key(key); !imported.ok())
        return error("not a PEM " + std::string(kind) + " key: the system refuses the key: " + imported.error_text());
    return {};
}

}  // namespace

struct ReleaseKey::Native {
    P256KeyNumbers numbers;
};

void ReleaseKey::NativeFree::operator()(Native* native) const {
    delete native;
}

ReleaseKey::ReleaseKey(std::unique_ptr<Native, NativeFree> native) : native_(std::move(native)) {}
ReleaseKey::ReleaseKey(ReleaseKey&& other) noexcept = default;
ReleaseKey& ReleaseKey::operator=(ReleaseKey&& other) noexcept = default;
ReleaseKey::~ReleaseKey() = default;

Result<ReleaseKey> ReleaseKey::generate() {
    auto provider = ecdsa_p256_provider();
    if (!provider.ok()) return error("cannot generate a key: " + provider.error_text());
    BCRYPT_KEY_HANDLE handle = nullptr;
    NTSTATUS status = BCryptGenerateKeyPair(*provider, &handle, 256, 0);
    if (!succeeded(status)) return error("cannot generate a key: " + status_text(status));
    KeyHandle key(handle);
    status = BCryptFinalizeKeyPair(key.get(), 0);
    ULONG size = 0;
    if (succeeded(status)) status = BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0);
    std::string blob(size, '\0');
    if (succeeded(status))
        status = BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, reinterpret_cast<PUCHAR>(blob.data()),
                                 size, &size, 0);
    if (!succeeded(status)) return error("cannot generate a key: " + status_text(status));
    if (size != sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kP256FieldLength)
        return error("cannot generate a key: the system exported a key of another size");
    std::string_view numbers = std::string_view(blob).substr(sizeof(BCRYPT_ECCKEY_BLOB));
    std::unique_ptr<Native, NativeFree> native(new Native);
    native->numbers.x = std::string(numbers.substr(0, kP256FieldLength));
    native->numbers.y = std::string(numbers.substr(kP256FieldLength, kP256FieldLength));
    native->numbers.d = std::string(numbers.substr(2 * kP256FieldLength));
    return ReleaseKey(std::move(native));
}

Result<ReleaseKey> ReleaseKey::from_private_pem(std::string_view pem) {
    // Traditional RSA and DSA files are private keys too, only not ours.
    auto block = read_pem_block(
        pem, {"PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY", "DSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY"});
    if (!block.ok()) return error("not a PEM private key: " + block.error_text());
    if (block->label == "RSA PRIVATE KEY" || block->label == "DSA PRIVATE KEY") return error("not an EC key");
    if (block->label == "ENCRYPTED PRIVATE KEY") return error("not a PEM private key: the key is encrypted");
    QL_TRY(P256KeyNumbers numbers, block->label == "PRIVATE KEY" ? detail::read_p256_pkcs8_private_key_der(block->der)
                                                                 : detail::read_p256_sec1_private_key_der(block->der));
    QL_CHECK(check_importable(numbers, "private"));
    return ReleaseKey(std::unique_ptr<Native, NativeFree>(new Native{std::move(numbers)}));
}

Result<ReleaseKey> ReleaseKey::from_public_pem(std::string_view pem) {
    auto block = read_pem_block(pem, {"PUBLIC KEY"});
    if (!block.ok()) return error("not a PEM public key: " + block.error_text());
    QL_TRY(P256KeyNumbers numbers, detail::read_p256_public_key_der(block->der));
    QL_CHECK(check_importable(numbers, "public"));
    return ReleaseKey(std::unique_ptr<Native, NativeFree>(new Native{std::move(numbers)}));
}

Result<std::string> ReleaseKey::private_pem() const {
    if (native_->numbers.d.empty()) return error("cannot write the private key: the key has no private half");
    return pem_text("PRIVATE KEY", detail::p256_private_key_der(native_->numbers));
}

Result<std::string> ReleaseKey::public_pem() const {
    return pem_text("PUBLIC KEY", detail::p256_public_key_der(native_->numbers));
}

std::string ReleaseKey::id() const {
    return sha256_hex(detail::p256_public_key_der(native_->numbers));
}

Result<std::string> ReleaseKey::sign_der(std::string_view message) const {
    if (native_->numbers.d.empty()) return error("cannot sign: the key has no private half");
    auto key = import_key(native_->numbers);
    if (!key.ok()) return error("cannot sign: " + key.error_text());
    std::string digest = message_digest(message);
    std::string numbers(2 * kP256FieldLength, '\0');
    ULONG size = 0;
    NTSTATUS status =
        BCryptSignHash(key->get(), nullptr, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                       reinterpret_cast<PUCHAR>(numbers.data()), static_cast<ULONG>(numbers.size()), &size, 0);
    if (!succeeded(status)) return error("cannot sign: " + status_text(status));
    if (size != numbers.size()) return error("cannot sign: the system gave a signature of another size");
    // The system gives either twin of the signature; only the low-S one is
    // accepted (see has_low_s).
    return detail::ecdsa_signature_der(detail::low_s_twin(numbers));
}

Result<void> ReleaseKey::check_signature_der(std::string_view message, std::string_view signature) const {
    // Anything but strict DER is refused, as OpenSSL refuses it.
    auto numbers = detail::ecdsa_signature_numbers(signature);
    if (!numbers) return error("bad signature");
    P256KeyNumbers public_half{native_->numbers.x, native_->numbers.y, {}};
    auto key = import_key(public_half);
    if (!key.ok()) return error("cannot verify: " + key.error_text());
    std::string digest = message_digest(message);
    NTSTATUS status = BCryptVerifySignature(
        key->get(), nullptr, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
        reinterpret_cast<PUCHAR>(numbers->data()), static_cast<ULONG>(numbers->size()), 0);
    if (!succeeded(status)) return error("bad signature");
    return {};
}

}  // namespace ql
