// WinHTTP's error codes as the HTTP client's error texts: the words the
// libcurl client gives for the same fault where callers and tests rely on
// them, otherwise the system's own message. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ql::detail {

// Where a failed request stood when it failed.
struct RequestSite {
    std::string host;  // the server connected to: the proxy when there is one
    uint16_t port = 0;
    bool proxied = false;
    bool head_arrived = false;
    std::optional<uint64_t> content_length;  // of the final response
    uint64_t received = 0;                   // body bytes of the final response
};

std::string winhttp_error_text(DWORD code, RequestSite const& site);

// The system's message for a WinHTTP (12xxx) or system error code, as UTF-8.
std::string winhttp_system_text(DWORD code);

// Why a body ended early: the bytes still owed by its declared length, or
// that its chunked framing never ended.
std::string truncated_body_text(RequestSite const& site);

}  // namespace ql::detail
