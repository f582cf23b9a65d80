/*
 * Turns a PEM bundle into an in-memory certificate store and a chain engine whose only roots are
 * that store, then judges server certificates with them. Loading happens once, in from_pem_file,
 * which hands both handles to a CertificateTrust that frees them when it goes. Each check builds a
 * chain with the engine, looks at the chain's own status, and only then applies the SSL policy
 * that compares the host name. A failure at any stage comes back as error text, and nothing in the
 * object changes after construction.
 */
#include "runtime/detail/winhttp_certificate_trust.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/utf8.h"
#include "platform/win32_text.h"

namespace ql::detail {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Adds every certificate of `pem` to `store`; how many were added.
int add_pem_certificates(std::string_view pem, HCERTSTORE store) {
    int added = 0;
    // The loop header does not step past a block; the body moves `begin` beyond the END line
    // before anything can `continue`, so a block that fails to decode is skipped rather than found
    // again.
    for (size_t begin = pem.find(kBegin); begin != std::string_view::npos; begin = pem.find(kBegin, begin)) {
        size_t const end = pem.find(kEnd, begin);
        // A BEGIN with no END after it ends the scan; the certificates already added stay in the
        // store.
        if (end == std::string_view::npos) break;
        std::string_view const block = pem.substr(begin, end + kEnd.size() - begin);
        begin = end + kEnd.size();
        DWORD size = 0;
        // With no output buffer this call only reports the decoded size; the second call decodes
        // and sets `size` to the bytes written.
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr))
            continue;
        std::string der(size, '\0');
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
            continue;
        // A certificate that occurs twice in the bundle replaces its first copy and is counted
        // again, so the result counts successful adds, not distinct certificates.
        if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<BYTE const*>(der.data()), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            ++added;
    }
    return added;
}

// An engine that trusts only the certificates of `authorities`. Wine takes
// the configuration only in the size that ends at hExclusiveTrustedPeople;
// Windows 7 and later take that size too, and the longer ones are tried in
// case a system refuses it.
HCERTCHAINENGINE exclusive_engine(HCERTSTORE authorities) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.hExclusiveRoot = authorities;
    HCERTCHAINENGINE engine = nullptr;
    // `cbSize` tells the system how much of the structure to read: up to dwExclusiveFlags, then
    // including it, then all of it. The fields past hExclusiveRoot stay zero in each attempt.
    for (DWORD size : {static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags)),
                       static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags) + sizeof(DWORD)),
                       static_cast<DWORD>(sizeof(config))}) {
        config.cbSize = size;
        if (CertCreateCertificateChainEngine(&config, &engine)) return engine;
    }
    // The last attempt's error code is still set here, and from_pem_file reads it with
    // GetLastError.
    return nullptr;
}

// What is wrong with a chain, in the words OpenSSL uses for the same fault.
std::string chain_problem(DWORD status) {
    // `status` is a set of bits and several may be raised at once; the first test that matches
    // gives the text. An expired certificate from an unknown authority is therefore reported as
    // expired.
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
        return "unable to get local issuer certificate";
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
    if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
    // A status with none of the bits above is shown in hex: 0x10 gives "(chain status 0x10)". Its
    // 32 bits need at most 8 digits, which fit in `hex` with the terminator.
    return "certificate verify failed (chain status 0x" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(status));
        return std::string(hex);
    }() + ")";
}

}  // namespace

Result<std::shared_ptr<CertificateTrust const>> CertificateTrust::from_pem_file(std::string const& path) {
    std::ifstream file(utf8_path(path), std::ios::binary);
    if (!file.is_open()) return error("error setting certificate file: " + path);
    std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!store)
        return error("error setting certificate file: " + path + ": " +
                     platform::win32::system_error_text(GetLastError()));
    // One usable certificate is enough: blocks that did not decode are passed over silently, and
    // only a bundle that yields none is an error.
    if (add_pem_certificates(pem, store) == 0) {
        CertCloseStore(store, 0);
        return error("error setting certificate file: " + path + ": no certificate in it");
    }
    HCERTCHAINENGINE engine = exclusive_engine(store);
    if (!engine) {
        // Saved before the store is closed, since that call may overwrite the thread's last error.
        DWORD const failure = GetLastError();
        CertCloseStore(store, 0);
        return error("error setting certificate file: " + path + ": " + platform::win32::system_error_text(failure));
    }
    // From here the object owns both handles; the early returns above close the store themselves.
    return std::shared_ptr<CertificateTrust const>(std::make_shared<CertificateTrust>(store, engine));
}

CertificateTrust::~CertificateTrust() {
    // The engine goes before the store it was built on.
    CertFreeCertificateChainEngine(engine_);
    CertCloseStore(authorities_, 0);
}

Result<void> CertificateTrust::check(PCCERT_CONTEXT server, std::wstring const& host) const {
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof(parameters);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // A null time means the chain is judged as of now. An untrusted or expired chain still counts
    // as success for this call and is reported in its TrustStatus; failure means that no chain
    // could be built.
    if (!CertGetCertificateChain(engine_, server, nullptr, server->hCertStore, &parameters, 0, nullptr, &chain))
        return error("SSL certificate problem: " + platform::win32::system_error_text(GetLastError()));
    std::unique_ptr<CERT_CHAIN_CONTEXT const, decltype(&CertFreeCertificateChain)> owned(chain,
                                                                                         &CertFreeCertificateChain);
    // The chain's own status first: Wine's SSL policy check alone passes a
    // chain that ends at an authority outside the engine's roots.
    if (DWORD const status = chain->TrustStatus.dwErrorStatus; status != CERT_TRUST_NO_ERROR)
        return error("SSL certificate problem: " + chain_problem(status));

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // The field is not const, hence the cast; `host` has to stay alive until the policy call below
    // returns.
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof(verdict);
    // A false return means the policy could not be evaluated. A certificate that breaks the policy
    // returns true with the reason in `verdict.dwError`, so both have to be looked at.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict))
        return error("SSL certificate problem: " + platform::win32::system_error_text(GetLastError()));
    // `dwError` is unsigned while the CERT_E_ codes are negative HRESULTs, so it is converted
    // before the comparison.
    switch (static_cast<HRESULT>(verdict.dwError)) {
        case S_OK:
            return {};
        case CERT_E_CN_NO_MATCH:
            return error("SSL certificate problem: the certificate does not name the host " +
                         platform::win32::to_utf8_display(host));
        case CERT_E_EXPIRED:
            return error("SSL certificate problem: certificate has expired or is not yet valid");
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
            return error("SSL certificate problem: unable to get local issuer certificate");
        default:
            return error("SSL certificate problem: " + platform::win32::system_error_text(verdict.dwError));
    }
}

}  // namespace ql::detail
