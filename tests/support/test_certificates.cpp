/*
 * Builds a two-certificate chain with OpenSSL and returns it as PEM text: a self-signed authority
 * first, then a server certificate signed with the authority's key. Both go through
 * make_certificate, which fills in the fields, adds the extensions and signs last, because the
 * signature covers everything before it. Failures caught by check become exceptions, and the
 * owning pointers free the keys and certificates on the way out.
 */
#include "support/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace ql::testing {
namespace {

// OpenSSL objects with their matching free functions.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, char const* what) {
    if (!ok) throw std::runtime_error(std::string("test server certificates: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, char const* value) {
    // The context tells OpenSSL which certificates to derive values from: "hash" is computed from
    // the public key of cert, "keyid" is copied from the issuer's key identifier. So the public
    // key must be set before this is called.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, at the end for position -1, so the original is freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Whether both integers of the certificate's ECDSA signature take all 32
// bytes of a P-256 value.
bool has_full_length_signature(X509 const* cert) {
    ASN1_BIT_STRING const* signature = nullptr;
    // The signature still belongs to the certificate and is not freed. d2i_ECDSA_SIG moves the der
    // pointer forward, but that is only a local copy.
    X509_get0_signature(&signature, nullptr, cert);
    check(signature != nullptr, "X509_get0_signature");
    unsigned char const* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    check(parsed != nullptr, "d2i_ECDSA_SIG");
    // BN_num_bytes leaves out leading zero bytes, so a value below 2^248 counts as 31 bytes or
    // fewer and fails the test.
    bool const full = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
    ECDSA_SIG_free(parsed);
    return full;
}

// A certificate for `key` named `common_name`, signed by `issuer_key`
// (self-signed when `issuer` is null); a server certificate carries
// `subject_alt_names`.
Cert make_certificate(EVP_PKEY* key, char const* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      char const* subject_alt_names = nullptr) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which tolerates a client clock slightly behind, until seven days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This is the certificate's own name object, so the entry lands in the certificate directly
    // and nothing needs freeing.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1,
                               0);
    // A self-signed certificate is its own issuer, so its subject must be filled in before it is
    // copied as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Works because the authority got its subject key identifier when it was made; "always"
        // makes a missing one an error.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
    }
    // Wine's certificate check rejects an ECDSA signature whose r or s is
    // shorter than the curve's 32 bytes (one signature in about sixty), so
    // the certificate is signed again until both are full length; each
    // signature draws a fresh nonce.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // X509_sign returns the signature's size, or 0 on failure, and replaces the signature of
        // the previous round.
        check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
        if (has_full_length_signature(cert.get())) return cert;
    }
    // This check throws, so the return after it is never reached.
    check(false, "no full-length signature in 100 attempts");
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data lies inside the BIO's buffer, so it is copied before the BIO is freed.
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string pem_of_key(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher given the key is written unencrypted, so a server can load it without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace

TestCertificates make_test_certificates(CertificateName name) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "EVP_EC_gen");
    Cert ca = make_certificate(ca_key.get(), "Launcher Test Authority", nullptr, ca_key.get(), 1);
    bool const loopback = name == CertificateName::Loopback;
    Cert leaf = make_certificate(server_key.get(), loopback ? "127.0.0.1" : "example.invalid", ca.get(), ca_key.get(),
                                 2, loopback ? "IP:127.0.0.1,DNS:localhost" : "DNS:example.invalid");
    // The authority's private key is not returned and is freed here, so nothing more can be signed
    // by this authority.
    return {pem_of(ca.get()), pem_of(leaf.get()), pem_of_key(server_key.get())};
}

}  // namespace ql::testing
