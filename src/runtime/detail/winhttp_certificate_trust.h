// The check of a server's certificate for the WinHTTP transfer loop, against
// a PEM bundle of certificate authorities or the system's store. The loop
// (winhttp_transfer_loop.cpp) lets WinHTTP accept an unknown authority and
// checks the certificate here instead, before the request goes out: WinHTTP
// knows only the system's store. Windows only.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace ql::detail {

class CertificateTrust {
public:
    // The authorities of the PEM bundle at `path` (UTF-8); fails when the file
    // cannot be read or holds no certificate.
    static Result<std::shared_ptr<CertificateTrust const>> from_pem_file(std::string const& path);
    // The system's own authorities.
    static std::shared_ptr<CertificateTrust const> system();

    CertificateTrust(HCERTSTORE authorities, HCERTCHAINENGINE engine) : authorities_(authorities), engine_(engine) {}
    CertificateTrust(CertificateTrust const&) = delete;
    CertificateTrust& operator=(CertificateTrust const&) = delete;
    ~CertificateTrust();

    // Whether `server` (with the intermediates its store holds) chains to one
    // of the authorities, is in its validity period and names `host`. Fails
    // with "SSL certificate problem: ...". Safe from any thread.
    Result<void> check(PCCERT_CONTEXT server, std::wstring const& host) const;

private:
    HCERTSTORE authorities_;   // null for the system's
    HCERTCHAINENGINE engine_;  // null: the system's default engine
};

}  // namespace ql::detail
