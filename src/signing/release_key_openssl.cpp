// ReleaseKey through OpenSSL: its PEM readers and writers, EVP signatures
// (normalised to their low-S twin, as detail/p256_der.h says).
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "signing/detail/p256_der.h"
#include "signing/openssl_error.h"
#include "signing/release_signature.h"
#include "signing/sha256.h"

namespace ql {
namespace {

using BioPointer = std::unique_ptr<BIO, decltype(&BIO_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the caller's bytes in place, so `text` must outlive it; the length goes along
// because a string_view need not end in a null byte.
BioPointer memory_bio(std::string_view text) {
    return BioPointer(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// The bytes BIO_get_mem_data points at belong to the BIO, hence the copy before the caller frees
// it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, size > 0 ? static_cast<size_t>(size) : 0);
}

// Only ECDSA on P-256: what every verifier we ship for can check.
Result<void> check_curve(EVP_PKEY* key) {
    // The type comes first so that an RSA key is told apart from an EC key on another curve, such
    // as P-384.
    if (!EVP_PKEY_is_a(key, "EC")) return error("not an EC key");
    char group[64] = "";
    size_t length = 0;
    // prime256v1 is OpenSSL's own name for P-256, also for the keys generate() asks for as
    // "P-256". A group name that cannot be read is refused like a wrong one.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1 ||
        std::string_view(group) != "prime256v1")
        return error("not a P-256 key");
    return {};
}

}  // namespace

struct ReleaseKey::Native {
    // The deleter is a function pointer, so it has to be given even while there is no key.
    KeyPointer key{nullptr, &EVP_PKEY_free};
};

void ReleaseKey::NativeFree::operator()(Native* native) const {
    delete native;
}

ReleaseKey::ReleaseKey(std::unique_ptr<Native, NativeFree> native) : native_(std::move(native)) {}
ReleaseKey::ReleaseKey(ReleaseKey&& other) noexcept = default;
ReleaseKey& ReleaseKey::operator=(ReleaseKey&& other) noexcept = default;
ReleaseKey::~ReleaseKey() = default;

Result<ReleaseKey> ReleaseKey::generate() {
    std::unique_ptr<Native, NativeFree> native(new Native);
    // No check_curve is needed after this, as the request itself names the curve.
    native->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!native->key) return error(openssl_error_text("cannot generate a key"));
    return ReleaseKey(std::move(native));
}

Result<ReleaseKey> ReleaseKey::from_private_pem(std::string_view pem) {
    auto bio = memory_bio(pem);
    std::unique_ptr<Native, NativeFree> native(new Native);
    // This reader takes private keys of several algorithms, so check_curve has to pass before the
    // key becomes a ReleaseKey.
    native->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!native->key) return error(openssl_error_text("not a PEM private key"));
    QL_CHECK(check_curve(native->key.get()));
    return ReleaseKey(std::move(native));
}

Result<ReleaseKey> ReleaseKey::from_public_pem(std::string_view pem) {
    auto bio = memory_bio(pem);
    std::unique_ptr<Native, NativeFree> native(new Native);
    native->key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!native->key) return error(openssl_error_text("not a PEM public key"));
    QL_CHECK(check_curve(native->key.get()));
    return ReleaseKey(std::move(native));
}

Result<std::string> ReleaseKey::private_pem() const {
    BioPointer bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher is given, so the key is written unencrypted and the returned text is as secret as
    // the key.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), native_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return error(openssl_error_text("cannot write the private key"));
    return bio_text(bio.get());
}

Result<std::string> ReleaseKey::public_pem() const {
    BioPointer bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), native_->key.get()) != 1)
        return error(openssl_error_text("cannot write the public key"));
    return bio_text(bio.get());
}

// The digest covers the public half alone, so a private key and its public PEM give the same id.
// An encoding failure gives an empty id.
std::string ReleaseKey::id() const {
    unsigned char* der = nullptr;
    // With `der` null, i2d_PUBKEY allocates the buffer itself, which is why OPENSSL_free has to
    // release it after hashing.
    int size = i2d_PUBKEY(native_->key.get(), &der);
    if (size <= 0) return {};
    std::string id = sha256_hex(std::string_view(reinterpret_cast<char const*>(der), static_cast<size_t>(size)));
    OPENSSL_free(der);
    return id;
}

Result<std::string> ReleaseKey::sign_der(std::string_view message) const {
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t size = 0;
    auto const* bytes = reinterpret_cast<unsigned char const*>(message.data());
    // With no output buffer, EVP_DigestSign only reports the largest size a signature can have;
    // the second call signs.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, native_->key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, bytes, message.size()) != 1)
        return error(openssl_error_text("cannot sign"));
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes,
                       message.size()) != 1)
        return error(openssl_error_text("cannot sign"));
    // `size` is now the real length: of 72 bytes reserved, a signature may fill 70. Without the
    // cut, the zero bytes left at the end would make the strict DER reader below refuse it.
    signature.resize(size);
    // OpenSSL gives either twin of the signature; only the low-S one is
    // accepted (see has_low_s).
    auto numbers = detail::ecdsa_signature_numbers(signature);
    if (!numbers) return error("cannot sign: the system gave a signature that is not strict DER");
    return detail::ecdsa_signature_der(detail::low_s_twin(*numbers));
}

// Either twin can pass here; verify_release_signature applies the low-S rule before it calls this.
Result<void> ReleaseKey::check_signature_der(std::string_view message, std::string_view signature) const {
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, native_->key.get()) != 1)
        return error(openssl_error_text("cannot verify"));
    int verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
                         reinterpret_cast<unsigned char const*>(message.data()), message.size());
    // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so it
    // cannot be tested as a plain bool.
    if (verified != 1) {
        // A signature that does not parse as DER queues an error; it says
        // nothing more than "bad signature" does.
        ERR_clear_error();
        return error("bad signature");
    }
    return {};
}

}  // namespace ql
