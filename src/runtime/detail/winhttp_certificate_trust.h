// Trust in a PEM bundle of certificate authorities for WinHTTP, which trusts
// only the system's store: the transfer loop (winhttp_transfer_loop.cpp) lets
// WinHTTP accept an unknown authority and checks the server's certificate
// here instead, on every connection a request is about to go out on.
// Windows only.
#pragma once

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <memory>
#include <string>

#include "base/result.h"

namespace ql::detail {

class CertificateTrust {
public:
    // The authorities of the PEM bundle at `path` (UTF-8); fails when the file
    // cannot be read or holds no certificate.
    static Result<std::shared_ptr<CertificateTrust const>> from_pem_file(std::string const& path);

    CertificateTrust(HCERTSTORE authorities, HCERTCHAINENGINE engine) : authorities_(authorities), engine_(engine) {}
    CertificateTrust(CertificateTrust const&) = delete;
    CertificateTrust& operator=(CertificateTrust const&) = delete;
    ~CertificateTrust();

    // Whether `server` (with the intermediates its store holds) chains to one
    // of the authorities, is in its validity period and names `host`. Fails
    // with "SSL certificate problem: ...". Safe from any thread.
    Result<void> check(PCCERT_CONTEXT server, std::wstring const& host) const;

private:
    HCERTSTORE authorities_;
    HCERTCHAINENGINE engine_;
};

}  // namespace ql::detail
