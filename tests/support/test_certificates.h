// A throwaway certificate authority and a server certificate signed by it,
// made in memory for the HTTPS servers of the tests.
#pragma once

#include <string>

namespace ql::testing {

// The name the server's certificate is made out to. Both are signed by the
// test authority; only Loopback matches the address the launcher connects to,
// so OtherName ("example.invalid") shows a certificate for the wrong host.
enum class CertificateName { Loopback, OtherName };

struct TestCertificates {
    std::string authority_pem;           // the authority's certificate, for the client to trust
    std::string server_certificate_pem;  // the server's certificate
    std::string server_key_pem;          // its private key
};

// Fresh P-256 keys each call. Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(CertificateName name = CertificateName::Loopback);

}  // namespace ql::testing
